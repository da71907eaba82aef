#pragma once
// Event ingestion: a report becomes an event, is dropped when seen within its
// window, kept in the event ring, judged by the rules over the stored events
// and the memory, may update the node memory (and save it), and a decision of
// level 2 or more with a kind becomes a recommendation.
//
//   EventIngestor ingestor;
//   ingestor.ingest_event({"node-1", BackendKind::Embedded, false, std::nullopt}, shared, *time);
//
// Locks are taken one at a time (the memory lock with the current-node lock
// inside it is the only nesting); a broken one skips its step as each step
// says. The deduplicator and the ring's three counters are touched only under
// the event-ring lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <koru_common/breakable_lock.hpp>

#include "tarvo_engine/intelligence/event_store.hpp"
#include "tarvo_engine/intelligence/events.hpp"
#include "tarvo_engine/intelligence/memory/memory_state.hpp"
#include "tarvo_engine/intelligence/rules.hpp"

namespace tarvo_engine::intelligence {

// What the connect flow reports: a node connected through a back end and
// whether its egress check passed.
struct ConnectReport {
  std::string node_id;
  BackendKind backend = BackendKind::Embedded;
  bool success = false;
  std::optional<std::uint32_t> latency_ms;
};

// The service's parts that ingestion reads and changes, each behind its lock.
struct IngestShared {
  koru_common::BreakableLock<IntelEventStore>& events;
  koru_common::BreakableLock<MemoryState>& memory;
  koru_common::BreakableLock<std::optional<std::string>>& current_node;
};

// The ring's counters, kept under the event-ring lock.
struct StoreCounters {
  std::uint64_t offered = 0;
  std::uint64_t admitted = 0;
  std::uint64_t duplicates = 0;
};

class EventIngestor {
 public:
  static constexpr std::size_t kMaxRecommendations = 100;

  EventIngestor() = default;

  // The connect flow's report as a backend-connection event (source 1).
  void ingest_event(const ConnectReport& report, IngestShared shared, const TimeSource& time);
  // Any event the caller built; the recommendation's source names its type.
  void ingest(IntelEvent event, IngestShared shared, const TimeSource& time);

  // Copies, each read under its own lock (empty or zero when it is broken).
  IngestCounters counters();
  std::vector<Recommendation> recommendations();
  // Under the event-ring lock the caller holds.
  StoreCounters store_counters(const koru_common::BreakableLock<IntelEventStore>::Guard& held) const;
  const EventDeduplicator& deduplicator(const koru_common::BreakableLock<IntelEventStore>::Guard& held) const;

  koru_common::BreakableLock<RulesState>& rules_state() { return rules_; }
  // 0 turns decisions off; 2 at start.
  koru_common::BreakableLock<std::uint8_t>& recommendation_setting() { return setting_; }

 private:
  void count(std::uint64_t IngestCounters::*counter);

  EventDeduplicator dedup_;
  StoreCounters store_counters_;
  koru_common::BreakableLock<RulesState> rules_;
  koru_common::BreakableLock<std::deque<Recommendation>> recommendations_;
  koru_common::BreakableLock<IngestCounters> counters_;
  koru_common::BreakableLock<std::uint8_t> setting_{2};
};

}  // namespace tarvo_engine::intelligence
