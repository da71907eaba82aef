/*
 * Loads and saves the assistant's messages and feedback as one JSON state. A file that can't be
 * read or parsed yields an empty store that keeps its path, and save() does nothing without a path
 * or when the JSON can't be written.
 */
#include "tarvo_engine/intelligence/memory/assistant_store.hpp"

namespace tarvo_engine::intelligence {

AssistantStore AssistantStore::load(std::optional<std::filesystem::path> path) {
  AssistantStore store;
  store.path = std::move(path);
  if (!store.path) return store;
  const state_file::StateText text = state_file::read(*store.path);
  if (text.outcome != state_file::ReadOutcome::Text) return store;
  auto state = state_file::parse<AssistantState>(text.text);
  if (!state) return store;
  store.messages = std::move(state->messages);
  store.feedback = std::move(state->feedback);
  return store;
}

void AssistantStore::save() const {
  if (!path) return;
  auto text = tarvo_profile::json_record::write(AssistantState{1, messages, feedback});
  if (text) state_file::save(*path, *text);
}

}  // namespace tarvo_engine::intelligence
