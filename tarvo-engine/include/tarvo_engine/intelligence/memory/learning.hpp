#pragma once
// The learning store: the user's preference profile as loaded from its state
// file (or its defaults) and the category biases derived from it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tarvo_engine/intelligence/memory/state_file.hpp"

namespace tarvo_engine::intelligence {

struct UserPreferenceProfile {
  std::uint32_t schema_version = 1;
  std::map<std::string, float> category_scores;
  float notification_tolerance = 0.5f;
  float action_acceptance_rate = 0.5f;
  std::map<std::string, std::uint32_t> dismiss_patterns;
  std::uint32_t total_feedback = 0;
  std::optional<Time> last_updated;
  friend bool operator==(const UserPreferenceProfile&, const UserPreferenceProfile&) = default;
};

// The learning state file.
struct LearningFile {
  std::uint32_t schema_version = 1;
  UserPreferenceProfile profile;
  friend bool operator==(const LearningFile&, const LearningFile&) = default;
};

enum class PreferenceCategory : std::uint8_t { Performance, Stability, Preference, Optimization };
// The category a "category_scores" key names ("performance", "stability",
// "preference", "optimization"; exact case), if any.
std::optional<PreferenceCategory> preference_category(std::string_view key) noexcept;

struct LearningState {
  std::optional<std::filesystem::path> path;
  UserPreferenceProfile profile;
  std::map<PreferenceCategory, float> category_bias;  // each within +-bias_limit, never 0
  float bias_limit = 0.5f;

  // Without a path, or with a file that is missing, unreadable or not a
  // learning state: the defaults (the file is left alone). Never fails.
  static LearningState load(std::optional<std::filesystem::path> path);
  // Writes the profile by the common save (version 1); nothing without a path.
  void save() const;

  friend bool operator==(const LearningState&, const LearningState&) = default;
};

}  // namespace tarvo_engine::intelligence

namespace tarvo_profile::json_record {

template <>
struct Record<tarvo_engine::intelligence::UserPreferenceProfile> {
  using T = tarvo_engine::intelligence::UserPreferenceProfile;
  static constexpr std::string_view expecting = "a user preference profile";
  static constexpr auto fields = std::make_tuple(
      required("schema_version", &T::schema_version), required("category_scores", &T::category_scores),
      required("notification_tolerance", &T::notification_tolerance),
      required("action_acceptance_rate", &T::action_acceptance_rate),
      required("dismiss_patterns", &T::dismiss_patterns), required("total_feedback", &T::total_feedback),
      optional("last_updated", &T::last_updated));
};

template <>
struct Record<tarvo_engine::intelligence::LearningFile> {
  using T = tarvo_engine::intelligence::LearningFile;
  static constexpr std::string_view expecting = "the learning state";
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &T::schema_version), required("profile", &T::profile));
};

}  // namespace tarvo_profile::json_record
