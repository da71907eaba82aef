#pragma once
// The intelligence's long-term memory: free-form memory entries, the node,
// connection, network and behaviour records, the histories of
// recommendations and actions, and the memory file that holds them.
//
//   auto memory = MemoryState::load(path);      // never fails; a bad file is set aside
//   memory.record_node_degraded("n1", now);
//   memory.save();                              // silent; nothing without a path

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvo_engine/intelligence/memory/node_memory.hpp"
#include "tarvo_engine/intelligence/memory/state_file.hpp"

namespace tarvo_engine::intelligence {

enum class MemoryType : std::uint8_t { Preference, Habit, Performance, Decision, Temporary };
// "preference", "habit", "performance", "decision", "temporary".
std::string_view memory_type_name(MemoryType type) noexcept;
// Index 255 asks for every type.
inline constexpr std::uint8_t kAllMemoryTypes = 255;

struct MemoryEntry {
  std::string id;
  MemoryType memory_type = MemoryType::Preference;
  std::string key;
  std::string value;
  float confidence = 0;
  Time created_at;
  Time updated_at;
  std::optional<Time> expires_at;
  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

struct RecommendationRecord {
  std::string id;
  std::string title;
  std::string kind;
  std::optional<float> confidence;
  Time created_at;
  std::optional<std::string> feedback;
  friend bool operator==(const RecommendationRecord&, const RecommendationRecord&) = default;
};

struct ActionRecord {
  std::string id;
  std::string action_type;
  std::optional<std::string> target;
  bool success = false;
  Time executed_at;
  friend bool operator==(const ActionRecord&, const ActionRecord&) = default;
};

// The memory file's record, lists in document order.
struct MemoryFile {
  std::uint32_t schema_version = 2;
  std::vector<MemoryEntry> entries;
  std::vector<NodeMemory> node_memories;
  ConnectionMemory connection_memory;
  NetworkMemory network_memory;
  UserBehaviorMemory user_behavior;
  std::vector<RecommendationRecord> recommendation_history;
  std::vector<ActionRecord> action_history;
  friend bool operator==(const MemoryFile&, const MemoryFile&) = default;
};

// An entry worth recalling, with what the decision context shows of it.
struct RecallCandidate {
  std::string key;
  std::string value;
  Time updated_at;
  float confidence = 0;
  MemoryType memory_type = MemoryType::Preference;
};

struct MemoryState {
  std::unordered_map<std::string, MemoryEntry> entries;
  std::unordered_map<std::string, NodeMemory> node_memories;
  ConnectionMemory connection_memory;
  NetworkMemory network_memory;
  UserBehaviorMemory user_behavior;
  std::vector<RecommendationRecord> recommendation_history;
  std::vector<ActionRecord> action_history;
  std::optional<std::filesystem::path> path;

  // Without a path: empty. With one: the file read (its version fixed up),
  // node samples compacted at `now`; a file that is missing gives the empty
  // state, one that cannot be read is set aside as "<name>.json.corrupt" (the
  // backups before it move to ".1" and ".2") and gives the empty state. The
  // path is kept either way.
  static MemoryState load(std::optional<std::filesystem::path> path,
                          const TimeSource& time = *system_time());

  // The memory file's text as its record: the first read error, or the record.
  // An object's "schema_version" is fixed up first: missing, not a
  // non-negative integer, or one whose low 32 bits are 1, it counts as 2.
  static koru_common::Result<MemoryFile, tarvo_profile::json_record::ReadError> from_json_text(
      std::string_view text);
  static MemoryState from_file(MemoryFile file, std::optional<std::filesystem::path> path);
  MemoryFile to_file() const;

  // Writes the whole state (version 2) to the file; silent, and nothing
  // without a path.
  void save() const;

  // One degradation (recovery) of the node at `now`; creates its record.
  void record_node_degraded(const std::string& node_id, const Time& now);
  void record_node_recovered(const std::string& node_id, const Time& now);
  void compact_node_memories(const Time& now);
  // The node's usual latency as the memory keeps it: the mean of its
  // successful samples, else the mean of its newest daily fact with
  // samples; none for a node the memory has no figure of.
  std::optional<std::uint32_t> node_baseline_ms(const std::string& node_id) const;

  // Copies of the entries of a type (or of all, kAllMemoryTypes), newest
  // update first.
  std::vector<MemoryEntry> entries_of_type(std::uint8_t type_index) const;
  // Entries of at least `min_confidence`, temporary ones left out, by
  // confidence, highest first (equal ones newest first).
  std::vector<RecallCandidate> recall_memories(float min_confidence) const;

  friend bool operator==(const MemoryState&, const MemoryState&) = default;
};

}  // namespace tarvo_engine::intelligence

namespace tarvo_profile::json_record {

template <>
struct Enum<tarvo_engine::intelligence::MemoryType> {
  static constexpr std::array<std::string_view, 5> names{"preference", "habit", "performance", "decision",
                                                         "temporary"};
};

template <>
struct Record<tarvo_engine::intelligence::MemoryEntry> {
  using T = tarvo_engine::intelligence::MemoryEntry;
  static constexpr std::string_view expecting = "a memory entry";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("memory_type", &T::memory_type),
                      required("key", &T::key), required("value", &T::value),
                      required("confidence", &T::confidence), required("created_at", &T::created_at),
                      required("updated_at", &T::updated_at), optional("expires_at", &T::expires_at));
};

template <>
struct Record<tarvo_engine::intelligence::RecommendationRecord> {
  using T = tarvo_engine::intelligence::RecommendationRecord;
  static constexpr std::string_view expecting = "a recommendation record";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("title", &T::title), required("kind", &T::kind),
                      optional("confidence", &T::confidence), required("created_at", &T::created_at),
                      optional("feedback", &T::feedback));
};

template <>
struct Record<tarvo_engine::intelligence::ActionRecord> {
  using T = tarvo_engine::intelligence::ActionRecord;
  static constexpr std::string_view expecting = "an action record";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("action_type", &T::action_type), optional("target", &T::target),
      required("success", &T::success), required("executed_at", &T::executed_at));
};

template <>
struct Codec<tarvo_engine::intelligence::MemoryFile> {
  static Read<tarvo_engine::intelligence::MemoryFile> read(Value v);
  static void write(Writer& w, const tarvo_engine::intelligence::MemoryFile& file);
};

}  // namespace tarvo_profile::json_record
