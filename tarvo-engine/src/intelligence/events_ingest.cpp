/*
 * Takes an incoming event through storage, rules and recommendations. A connect report is first
 * turned into an event; ingest() then stores it unless the deduplicator refuses it, gathers types,
 * times and latencies from the ring, builds a context from the memory and evaluates the rules. The
 * verdict may update a node's record in the memory and may add a recommendation. Locks are held
 * for single steps, and where one yields no guard that step is left out or the event ends there.
 */
#include "tarvo_engine/intelligence/events_ingest.hpp"

#include "tarvo_engine/intelligence/decision_context.hpp"

namespace tarvo_engine::intelligence {

void EventIngestor::count(std::uint64_t IngestCounters::*counter) {
  if (auto held = counters_.lock()) ++((**held).*counter);
}

IngestCounters EventIngestor::counters() {
  auto held = counters_.lock();
  return held ? **held : IngestCounters{};
}

std::vector<Recommendation> EventIngestor::recommendations() {
  auto held = recommendations_.lock();
  if (!held) return {};
  return {(**held).begin(), (**held).end()};
}

// The guard parameter is proof that the caller holds the event store's lock, which also covers
// store_counters_ and dedup_ while ingest() changes them.
StoreCounters EventIngestor::store_counters(const koru_common::BreakableLock<IntelEventStore>::Guard&) const {
  return store_counters_;
}

const EventDeduplicator& EventIngestor::deduplicator(
    const koru_common::BreakableLock<IntelEventStore>::Guard&) const {
  return dedup_;
}

void EventIngestor::ingest_event(const ConnectReport& report, IngestShared shared, const TimeSource& time) {
  IntelEvent event;
  event.payload = BackendConnection{report.node_id, report.latency_ms, report.backend};
  event.event_type =
      report.success ? EventType::BackendConnectionSucceeded : EventType::BackendConnectionFailed;
  event.severity = report.success ? EventSeverity::Info : EventSeverity::Warning;
  event.source = 1;
  event.id = Uuid::v4();
  event.timestamp = utc_now(time);
  ingest(std::move(event), shared, time);
}

void EventIngestor::ingest(IntelEvent event, IngestShared shared, const TimeSource& time) {
  const Time now = utc_now(time);
  count(&IngestCounters::events_received);

  bool admitted = false;
  {
    auto held = shared.events.lock();
    if (!held) return;
    ++store_counters_.offered;
    admitted = dedup_.admit(event);
    if (admitted) {
      (**held).push(event);
      ++store_counters_.admitted;
    } else {
      ++store_counters_.duplicates;
    }
  }
  count(admitted ? &IngestCounters::events_stored : &IngestCounters::events_deduplicated);
  if (!admitted) return;

  // A setting of 0 ends the work here: the event is stored and counted, but no rule runs. If the
  // setting can't be locked, the rules still run.
  if (auto held = setting_.lock(); held && **held == 0) return;

  // What the rules read of the stored events (newest first, the new one
  // first): their types and times, and the latencies they carry.
  std::vector<StoredEvent> stored;
  std::vector<std::uint32_t> samples;
  if (auto held = shared.events.lock()) {
    const IntelEventStore& ring = **held;
    stored.reserve(ring.size());
    samples.reserve(ring.size());
    // A connection event without a latency adds no sample, so samples can be shorter than stored.
    ring.for_each_newest_first([&](const IntelEvent& e) {
      stored.push_back({e.event_type, e.timestamp});
      if (const auto* b = std::get_if<BackendConnection>(&e.payload); b && b->latency_ms)
        samples.push_back(*b->latency_ms);
      else if (const auto* l = std::get_if<NodeLatency>(&e.payload))
        samples.push_back(l->latency_ms);
    });
  }

  // The rules run on this empty context when the memory can't be locked.
  DecisionContext context = DecisionContext::empty(now);
  if (auto memory = shared.memory.lock()) {
    DecisionInput input;
    if (auto node = shared.current_node.lock()) input.current_node = **node;
    input.recent_event_count = stored.size();
    context = DecisionContext::build(input, {}, **memory, now);
  }

  RuleDecision decision;
  {
    auto rules = rules_.lock();
    if (!rules) return;
    decision = evaluate(**rules, RuleInputs{event, context, samples, stored, now});
  }
  count(&IngestCounters::decisions_made);

  // Only a latency event can change a node's record here, and save() runs while the memory lock is
  // still held.
  if (const auto* l = std::get_if<NodeLatency>(&event.payload)) {
    const bool degraded = decision.classified_type == event_type_word(EventType::NodeDegraded);
    const bool recovered = decision.classified_type == event_type_word(EventType::NodeRecovered);
    if (degraded || recovered) {
      if (auto memory = shared.memory.lock()) {
        if (degraded)
          (**memory).record_node_degraded(l->node_id, now);
        else
          (**memory).record_node_recovered(l->node_id, now);
        (**memory).save();
      }
    }
  }

  // A recommendation needs both a level of at least 2 and a kind; *decision.kind below relies on
  // this check.
  if (decision.level < 2 || !decision.kind) return;
  Recommendation rec;
  rec.title = decision.explanation;
  for (const std::string& line : decision.evidence) {
    if (!rec.detail.empty()) rec.detail += "; ";
    rec.detail += line;
  }
  rec.evidence = decision.evidence;
  // Without a rule id the middle part stays empty, giving "decision::" and then the event's type
  // word.
  rec.source =
      fmt::format("decision:{}:{}", decision.rule_id.value_or(""), event_type_word(event.event_type));
  rec.confidence = decision.score;
  rec.id = Uuid::v4();
  rec.created_at = now;
  rec.priority = decision.level == 2 ? 1 : 2;
  rec.mode = *decision.kind == 4 ? 0 : 2;
  {
    // New entries go to the back and the oldest leave from the front, so the list stays within
    // kMaxRecommendations.
    auto list = recommendations_.lock();
    if (!list) return;
    (**list).push_back(std::move(rec));
    while ((**list).size() > kMaxRecommendations) (**list).pop_front();
  }
  count(&IngestCounters::recommendations_created);
}

}  // namespace tarvo_engine::intelligence
