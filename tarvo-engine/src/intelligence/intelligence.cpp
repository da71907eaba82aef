// The node table, the intelligence service with its event store, the AI
// client, and the outcome helpers.

#include <algorithm>
#include <limits>

#include <koru_common/thread_rng.hpp>
#include <koru_transport/http_client.hpp>

#include "tarvo_engine/error.hpp"
#include "tarvo_engine/intelligence.hpp"

namespace tarvo_engine::intelligence {

// Times before the epoch read as 0, so the result is never negative.
std::int64_t unix_ms(UtcTime at) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string_view transport_name(BackendKind backend) noexcept {
  return backend == BackendKind::Xray ? "xray" : "koru";
}

// Builds a failed outcome from the timings that were reached. The stage and kind come from the
// failure text alone, not from which of the timings are present.
ProbeOutcome connection_failure(std::string node_id, std::string transport, std::int64_t timestamp_unix_ms,
                                std::optional<std::uint64_t> dns_ms, std::optional<std::uint64_t> tcp_ms,
                                std::optional<std::uint64_t> tls_ms, std::string_view failure_text) {
  ProbeOutcome o;
  o.node_id = std::move(node_id);
  o.transport = std::move(transport);
  o.timestamp_unix_ms = timestamp_unix_ms;
  o.success = false;
  o.dns_ms = dns_ms;
  o.tcp_ms = tcp_ms;
  o.tls_ms = tls_ms;
  // Only the engine's own codes name where a connect broke.
  FailureStage stage = FailureStage::Unknown;
  FailureKind kind = FailureKind::Unknown;
  // A text that maps to none of these codes leaves both stage and kind Unknown. A handshake
  // timeout counts against TLS, a connect timeout against TCP.
  switch (failure_code_from_text(failure_text)) {
    case FailureCode::VlessAuthFailed:
      stage = FailureStage::Transport, kind = FailureKind::AuthenticationFailed;
      break;
    case FailureCode::ConnectionRefused:
      stage = FailureStage::Tcp, kind = FailureKind::TcpConnectionRefused;
      break;
    case FailureCode::HandshakeTimeout:
      stage = FailureStage::Tls, kind = FailureKind::TlsTimeout;
      break;
    case FailureCode::ConnectTimeout:
      stage = FailureStage::Tcp, kind = FailureKind::TcpTimeout;
      break;
    case FailureCode::DnsFailed:
      stage = FailureStage::Dns, kind = FailureKind::DnsResolutionFailed;
      break;
    case FailureCode::TlsFailed:
      stage = FailureStage::Tls, kind = FailureKind::TlsHandshakeFailed;
      break;
    default:
      break;
  }
  o.failure_stage = stage;
  o.failure_kind = kind;
  return o;
}

// ---- node table ----

NodeTable::NodeTable(std::shared_ptr<const TimeSource> time) : time_(std::move(time)) {}

// Updates the per-backend counters and then the node's record, each under its own mutex and never
// both at once. A reader can therefore see the new count before the record has caught up. The
// record is shared by all backends of a node, while the counters are kept apart.
void NodeTable::record_result(std::string_view node_id, BackendKind backend, bool success, bool has_latency,
                              std::uint32_t latency_ms) {
  {
    std::lock_guard g(counters_mu_);
    auto& entry = counters_[std::pair(backend, std::string(node_id))];
    ++(success ? entry.first : entry.second);
  }
  std::lock_guard g(records_mu_);
  auto it = records_.find(node_id);
  if (it == records_.end()) {
    NodeRecord fresh;
    fresh.node_id = std::string(node_id);
    it = records_.emplace(fresh.node_id, std::move(fresh)).first;
  }
  NodeRecord& r = it->second;
  const float count = static_cast<float>(r.result_count);
  const float gained = success ? 100.0f : 0.0f;
  // Running mean in percent, weighted by the results so far, so result_count must be raised only
  // afterwards. A first success gives 100; a failure after it gives (100 * 1 + 0) / 2 = 50.
  r.success_rate = r.success_rate ? (*r.success_rate * count + gained) / (count + 1.0f) : gained;
  ++r.result_count;
  if (success) {
    r.consecutive_failures = 0;
    // A success without a latency, like a failure, leaves the last known latency in place.
    if (has_latency) r.latency_ms = latency_ms;
    r.last_success_at = unix_ms(time_->wall_now());
  } else {
    // The failure streak stops at the largest 32-bit value instead of wrapping to 0, which would
    // look like a fresh success.
    if (r.consecutive_failures != std::numeric_limits<std::uint32_t>::max()) ++r.consecutive_failures;
    r.last_failure_at = unix_ms(time_->wall_now());
  }
  r.last_result_at = unix_ms(time_->wall_now());
}

// Copies the records under the lock and sorts the copy by node id after releasing it, so writers
// don't wait for the sort.
std::vector<NodeRecord> NodeTable::snapshot() const {
  std::vector<NodeRecord> out;
  {
    std::lock_guard g(records_mu_);
    out.reserve(records_.size());
    for (const auto& [id, r] : records_) out.push_back(r);
  }
  std::sort(out.begin(), out.end(),
            [](const NodeRecord& a, const NodeRecord& b) { return a.node_id < b.node_id; });
  return out;
}

// Returns successes first, then failures. An unknown pair of backend and node gives two zeros and
// adds no entry to the table.
std::pair<std::uint64_t, std::uint64_t> NodeTable::counters(BackendKind backend,
                                                            std::string_view node_id) const {
  std::lock_guard g(counters_mu_);
  const auto it = counters_.find(std::pair(backend, std::string(node_id)));
  return it == counters_.end() ? std::pair<std::uint64_t, std::uint64_t>{} : it->second;
}

// ---- AI client ----

AiClient::AiClient(AiSettings s) : settings(std::move(s)) {
  koru_transport::http::ClientSettings client;
  // The cap of 365 days (31,536,000 seconds) comes before the conversion, because a huge unsigned
  // figure could turn negative in signed seconds.
  client.timeout = std::chrono::seconds(std::min<std::uint64_t>(settings.timeout_secs, 365ULL * 86'400));
  http = std::make_shared<const koru_transport::http::Client>(std::move(client));
}

// ---- intelligence service ----

IntelligenceService::IntelligenceService(std::shared_ptr<const TimeSource> time)
    : memory(MemoryState::load(std::nullopt)),
      assistant(AssistantStore::load(std::nullopt)),
      learning(LearningState::load(std::nullopt)),
      scheduler(SchedulerStore::load(std::nullopt, system_time())),
      time_(std::move(time)) {
  // The stores above are loaded without a path, so they start empty and their save() does nothing
  // as long as no path is set.
  inert_connectivity.value.since = time_->wall_now();
}
IntelligenceService::~IntelligenceService() = default;

void IntelligenceService::ingest_event(std::string_view node_id, BackendKind backend, bool success,
                                       std::optional<std::uint32_t> latency_ms) {
  ingestor_.ingest_event({std::string(node_id), backend, success, latency_ms}, {events_, memory, current_node_},
                         *time_);
}

// Picks the baseline for a latency event in three steps: the memory's figure, the mean over the
// event ring, and last the new latency itself. This happens before ingest() stores the event, so
// the new measurement doesn't sway the mean. Each guard ends with its own if statement, before
// ingest() takes the same locks again.
void IntelligenceService::ingest_latency(std::string_view node_id, std::uint32_t latency_ms) {
  std::string id(node_id);
  std::optional<std::uint32_t> baseline;
  if (auto held = memory.lock()) baseline = (**held).node_baseline_ms(id);
  if (!baseline) {
    // No figure in the memory yet: the mean of the node's own latencies the
    // event ring still holds.
    std::uint64_t sum = 0, count = 0;
    if (auto held = events_.lock())
      (**held).for_each_newest_first([&](const IntelEvent& e) {
        if (const auto* l = std::get_if<NodeLatency>(&e.payload); l && l->node_id == id) sum += l->latency_ms, ++count;
      });
    // The division drops the fraction: 40, 60 and 81 ms give 181 / 3 = 60. The sum is 64 bits
    // wide, and a mean of 32-bit values fits in 32 bits again.
    if (count > 0) baseline = static_cast<std::uint32_t>(sum / count);
  }
  IntelEvent event;
  // With no earlier figure the baseline equals the new latency, so a node's first measurement
  // shows no change. The id is moved only here, after the lookups that compare against it.
  event.payload = NodeLatency{std::move(id), latency_ms, baseline.value_or(latency_ms)};
  event.event_type = EventType::LatencyChanged;
  event.severity = EventSeverity::Info;
  event.source = 1;
  event.id = Uuid::v4();
  event.timestamp = utc_now(*time_);
  ingestor_.ingest(std::move(event), {events_, memory, current_node_}, *time_);
}

// An empty list can mean either that nothing is stored or that the lock gave no guard.
std::vector<IntelEvent> IntelligenceService::recent_events(std::size_t limit) const {
  auto held = events_.lock();
  return held ? (**held).recent(limit) : std::vector<IntelEvent>{};
}

IntelligenceService::EventCounters IntelligenceService::event_counters() const {
  auto held = events_.lock();
  if (!held) return {};
  // The ingestor's store counters are guarded by the event store's lock, so its guard is passed
  // along and the three figures belong to one moment.
  const StoreCounters c = ingestor_.store_counters(*held);
  return {c.offered, c.admitted, c.duplicates};
}

// Returns a copy made under the lock; no node chosen and no guard both read as an empty optional.
std::optional<std::string> IntelligenceService::current_node() const {
  auto held = current_node_.lock();
  return held ? **held : std::optional<std::string>{};
}

}  // namespace tarvo_engine::intelligence
