/*
 * Keeps the learned profile on disk and derives a bias for each known category from its scores.
 * The biases aren't saved; load() works them out afresh, and a failed read or parse leaves the
 * default state with its path set.
 */
#include "tarvo_engine/intelligence/memory/learning.hpp"

#include <algorithm>

namespace tarvo_engine::intelligence {

std::optional<PreferenceCategory> preference_category(std::string_view key) noexcept {
  if (key == "performance") return PreferenceCategory::Performance;
  if (key == "stability") return PreferenceCategory::Stability;
  if (key == "preference") return PreferenceCategory::Preference;
  if (key == "optimization") return PreferenceCategory::Optimization;
  return std::nullopt;
}

LearningState LearningState::load(std::optional<std::filesystem::path> path) {
  LearningState state;
  state.path = std::move(path);
  if (!state.path) return state;
  const state_file::StateText text = state_file::read(*state.path);
  if (text.outcome != state_file::ReadOutcome::Text) return state;
  auto file = state_file::parse<LearningFile>(text.text);
  if (!file) return state;
  state.profile = std::move(file->profile);
  for (const auto& [key, score] : state.profile.category_scores) {
    const auto category = preference_category(key);
    if (!category) continue;
    // A score of 0.5 is neutral and gets no entry. A score of 0.7 asks for about +0.2 and one of
    // 0.4 for about -0.1, each then held within bias_limit on either side.
    const float bias = std::clamp(score - 0.5f, -state.bias_limit, state.bias_limit);
    if (bias != 0.0f) state.category_bias[*category] = bias;
  }
  return state;
}

void LearningState::save() const {
  if (!path) return;
  auto text = tarvo_profile::json_record::write(LearningFile{1, profile});
  if (text) state_file::save(*path, *text);
}

}  // namespace tarvo_engine::intelligence
