/*
 * Holds the long-term memory of entries, nodes and histories, and moves it between maps in use and
 * lists in a JSON file. load() reads the file, indexes it by id and compacts the node samples;
 * save() turns the maps back into lists and writes them. A file that exists but can't be used is
 * renamed to a backup, and the state starts empty under the same path. The rest updates node
 * records and answers queries for baselines, entries and recall.
 */
#include "tarvo_engine/intelligence/memory/memory_state.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace tarvo_engine::intelligence {

// The enum value indexes the codec's name table, so the names must stay in the order of the
// enumerators.
std::string_view memory_type_name(MemoryType type) noexcept {
  return tarvo_profile::json_record::Enum<MemoryType>::names[static_cast<std::size_t>(type)];
}

}  // namespace tarvo_engine::intelligence

namespace tarvo_profile::json_record {

namespace {

using tarvo_engine::intelligence::MemoryFile;

// The version of a memory file given as an object, as the loader brings it up
// to date: missing, not a non-negative integer, or one whose low 32 bits are
// 1 (version 1), it reads as 2; any other integer stands (and must fit).
struct LoaderVersion {
  std::uint32_t value = 2;
};

// Used for writing and for reading a file given as an array. Array elements are matched by
// position, so the order of these fields is part of the format.
constexpr auto kFileFields = std::make_tuple(
    required("schema_version", &MemoryFile::schema_version), required("entries", &MemoryFile::entries),
    defaulted("node_memories", &MemoryFile::node_memories),
    defaulted("connection_memory", &MemoryFile::connection_memory),
    defaulted("network_memory", &MemoryFile::network_memory),
    defaulted("user_behavior", &MemoryFile::user_behavior),
    defaulted("recommendation_history", &MemoryFile::recommendation_history),
    defaulted("action_history", &MemoryFile::action_history));

// Used only for reading an object. It differs from kFileFields in the version, which may be
// missing here and passes through LoaderVersion.
constexpr auto kObjectFields = std::make_tuple(
    access<MemoryFile, LoaderVersion>(
        "schema_version", Presence::Defaulted,
        [](const MemoryFile& f) { return LoaderVersion{f.schema_version}; },
        [](MemoryFile& f, LoaderVersion&& v) { f.schema_version = v.value; }),
    required("entries", &MemoryFile::entries), defaulted("node_memories", &MemoryFile::node_memories),
    defaulted("connection_memory", &MemoryFile::connection_memory),
    defaulted("network_memory", &MemoryFile::network_memory),
    defaulted("user_behavior", &MemoryFile::user_behavior),
    defaulted("recommendation_history", &MemoryFile::recommendation_history),
    defaulted("action_history", &MemoryFile::action_history));

constexpr std::string_view kExpecting = "the memory state";

}  // namespace

template <>
struct Codec<LoaderVersion> {
  static Read<LoaderVersion> read(Value v) {
    if (v.kind() != Value::Kind::Unsigned) return LoaderVersion{};
    const std::uint64_t x = v.unsigned_value();
    // This test must come before the range check: 4,294,967,297 has low 32 bits of 1 and reads as
    // 2, while 4,294,967,296 goes on and is refused.
    if ((x & 0xFFFF'FFFFu) == 1) return LoaderVersion{};
    if (x > 0xFFFF'FFFFu) return koru_common::fail(v.invalid_value("a 32-bit unsigned integer"));
    return LoaderVersion{static_cast<std::uint32_t>(x)};
  }
  static void write(Writer& w, LoaderVersion v) { w.number(static_cast<std::uint64_t>(v.value)); }
};

// An object is read by member name and an array by position; anything else is a type error. The
// first error ends the read, and no partly filled file is returned.
Read<MemoryFile> Codec<MemoryFile>::read(Value v) {
  MemoryFile out{};
  Read<void> r;
  if (v.is_object()) {
    r = detail::read_members(
        kObjectFields, out, [&](auto&& fn) { return v.each(fn); }, v);
  } else if (v.is_array()) {
    r = detail::read_elements(kFileFields, out, v, kExpecting);
  } else {
    return koru_common::fail(v.invalid_type(kExpecting));
  }
  if (!r) return koru_common::fail(std::move(r.error()));
  return out;
}

void Codec<MemoryFile>::write(Writer& w, const MemoryFile& file) {
  w.begin_object();
  detail::write_fields(w, file, kFileFields);
  w.end_object();
}

}  // namespace tarvo_profile::json_record

namespace tarvo_engine::intelligence {

namespace {

// Sets an unreadable memory file aside: ".json.corrupt.1" becomes ".2",
// ".json.corrupt" becomes ".1", and the file becomes ".json.corrupt", so the
// two backups before it survive. Errors are ignored.
void set_aside(const std::filesystem::path& path) {
  std::error_code ec;
  const auto backup = state_file::sibling(path, "json.corrupt");
  const auto first = state_file::sibling(path, "json.corrupt.1");
  const auto second = state_file::sibling(path, "json.corrupt.2");
  // The oldest backup moves first, because a rename replaces its target: in the reverse order each
  // file would overwrite the next before that one had moved. The old ".2" is the one given up.
  if (std::filesystem::exists(first, ec)) std::filesystem::rename(first, second, ec);
  if (std::filesystem::exists(backup, ec)) std::filesystem::rename(backup, first, ec);
  std::filesystem::rename(path, backup, ec);
}

}  // namespace

koru_common::Result<MemoryFile, tarvo_profile::json_record::ReadError> MemoryState::from_json_text(
    std::string_view text) {
  return state_file::parse<MemoryFile>(text);
}

// Indexes the lists by id. If an id occurs twice, the later element wins. The file's version isn't
// kept, since to_file() sets it anew.
MemoryState MemoryState::from_file(MemoryFile file, std::optional<std::filesystem::path> path) {
  MemoryState state;
  for (MemoryEntry& e : file.entries) {
    // The key is copied out first, because the element it comes from is moved in the same call.
    std::string id = e.id;
    state.entries.insert_or_assign(std::move(id), std::move(e));
  }
  for (NodeMemory& n : file.node_memories) {
    std::string id = n.node_id;
    state.node_memories.insert_or_assign(std::move(id), std::move(n));
  }
  state.connection_memory = std::move(file.connection_memory);
  state.network_memory = std::move(file.network_memory);
  state.user_behavior = std::move(file.user_behavior);
  state.recommendation_history = std::move(file.recommendation_history);
  state.action_history = std::move(file.action_history);
  state.path = std::move(path);
  return state;
}

// Writes the current version, 2, whatever version was loaded. Lists follow the order of their
// maps, so node records may come out in a different order from the one read.
MemoryFile MemoryState::to_file() const {
  MemoryFile file;
  file.schema_version = 2;
  file.entries.reserve(entries.size());
  for (const auto& [id, e] : entries) file.entries.push_back(e);
  file.node_memories.reserve(node_memories.size());
  for (const auto& [id, n] : node_memories) file.node_memories.push_back(n);
  file.connection_memory = connection_memory;
  file.network_memory = network_memory;
  file.user_behavior = user_behavior;
  file.recommendation_history = recommendation_history;
  file.action_history = action_history;
  return file;
}

MemoryState MemoryState::load(std::optional<std::filesystem::path> path, const TimeSource& time) {
  MemoryState empty;
  if (!path) return empty;
  const state_file::StateText text = state_file::read(*path);
  // A missing file is a normal first start, so there is nothing to set aside.
  if (text.outcome == state_file::ReadOutcome::Missing) {
    empty.path = std::move(path);
    return empty;
  }
  if (text.outcome == state_file::ReadOutcome::Text) {
    if (auto file = from_json_text(text.text)) {
      // The path is moved only once parsing has succeeded; on failure it is still intact for
      // set_aside() below.
      MemoryState state = from_file(std::move(*file), std::move(path));
      state.compact_node_memories(utc_now(time));
      return state;
    }
  }
  set_aside(*path);
  empty.path = std::move(path);
  return empty;
}

// Does nothing without a path, and leaves the file alone if the state can't be written as JSON.
void MemoryState::save() const {
  if (!path) return;
  auto text = tarvo_profile::json_record::write(to_file());
  if (!text) return;
  state_file::save(*path, *text);
}

namespace {
// Finds the node's record or creates it. Only a new record gets its id and first_seen here, so a
// known node keeps the time it was first met.
NodeMemory& node_record(std::unordered_map<std::string, NodeMemory>& nodes, const std::string& id,
                        const Time& now) {
  auto [it, created] = nodes.try_emplace(id);
  if (created) {
    it->second.node_id = id;
    it->second.first_seen = now;
    it->second.last_seen = now;
  }
  return it->second;
}
}  // namespace

// Changes the record in memory only; the caller must call save() to keep it, as the event ingest
// does.
void MemoryState::record_node_degraded(const std::string& node_id, const Time& now) {
  NodeMemory& node = node_record(node_memories, node_id, now);
  ++node.degradation_count;
  node.last_seen = now;
}

void MemoryState::record_node_recovered(const std::string& node_id, const Time& now) {
  NodeMemory& node = node_record(node_memories, node_id, now);
  ++node.recovery_count;
  node.last_seen = now;
}

void MemoryState::compact_node_memories(const Time& now) {
  for (auto& [id, node] : node_memories) compact_node_memory(node, now);
}

// Prefers the mean of the successful samples, rounded down: 40, 50 and 61 ms give 151 / 3 = 50.
// Without one it falls back to the newest usable daily fact, and without that it returns nothing.
std::optional<std::uint32_t> MemoryState::node_baseline_ms(const std::string& node_id) const {
  const auto it = node_memories.find(node_id);
  if (it == node_memories.end()) return std::nullopt;
  const NodeMemory& node = it->second;
  std::uint64_t sum = 0, count = 0;
  for (const NodePerformanceSample& s : node.samples)
    if (s.success) sum += s.latency_ms, ++count;
  if (count > 0) return static_cast<std::uint32_t>(sum / count);
  // Days without samples and means that are not finite or lie below 1 ms are passed over. Of two
  // facts with the same date, the first is kept.
  const NodeDailyFact* newest = nullptr;
  for (const NodeDailyFact& f : node.daily_facts)
    if (f.sample_count > 0 && std::isfinite(f.mean_latency) && f.mean_latency >= 1.0f &&
        (!newest || f.date > newest->date))
      newest = &f;
  if (!newest) return std::nullopt;
  // A mean of 42.6 becomes 43. The cap matters at the top end, where a float can round up to
  // 4,294,967,296, one more than 32 bits hold.
  return static_cast<std::uint32_t>(std::min(std::lround(newest->mean_latency), 4'294'967'295L));
}

// Returns copies, newest update first. kAllMemoryTypes turns the type filter off.
std::vector<MemoryEntry> MemoryState::entries_of_type(std::uint8_t type_index) const {
  std::vector<MemoryEntry> out;
  for (const auto& [id, e] : entries)
    if (type_index == kAllMemoryTypes || static_cast<std::uint8_t>(e.memory_type) == type_index)
      out.push_back(e);
  std::stable_sort(out.begin(), out.end(),
                   [](const MemoryEntry& a, const MemoryEntry& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::vector<RecallCandidate> MemoryState::recall_memories(float min_confidence) const {
  std::vector<RecallCandidate> out;
  // The entries are copies, so moving their strings out leaves the store untouched.
  for (MemoryEntry& e : entries_of_type(kAllMemoryTypes)) {
    if (e.confidence < min_confidence || e.memory_type == MemoryType::Temporary) continue;
    out.push_back({std::move(e.key), std::move(e.value), e.updated_at, e.confidence, e.memory_type});
  }
  // The list arrives newest first and this sort is stable, so candidates of equal confidence stay
  // newest first.
  std::stable_sort(out.begin(), out.end(), [](const RecallCandidate& a, const RecallCandidate& b) {
    return a.confidence > b.confidence;
  });
  return out;
}

}  // namespace tarvo_engine::intelligence
