/*
 * Loads and saves the scheduler's policy and statistics. The path and clock are set before
 * anything is read, so a missing or unreadable file still gives a usable store with default
 * figures. save() does nothing without a path.
 */
#include "tarvo_engine/intelligence/memory/scheduler.hpp"

namespace tarvo_engine::intelligence {

SchedulerStore SchedulerStore::load(std::optional<std::filesystem::path> path,
                                    std::shared_ptr<const TimeSource> time) {
  SchedulerStore store;
  store.path = std::move(path);
  store.time = std::move(time);
  if (!store.path) return store;
  const state_file::StateText text = state_file::read(*store.path);
  if (text.outcome != state_file::ReadOutcome::Text) return store;
  auto file = state_file::parse<SchedulerStateFile>(text.text);
  if (!file) return store;
  store.policy = file->policy;
  store.stats = file->stats;
  return store;
}

void SchedulerStore::save() const {
  if (!path) return;
  auto text = tarvo_profile::json_record::write(SchedulerStateFile{1, stats, policy});
  if (text) state_file::save(*path, *text);
}

}  // namespace tarvo_engine::intelligence
