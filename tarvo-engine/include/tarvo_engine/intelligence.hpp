#pragma once
// What the engine object carries beside its own state: the node table the
// connect flow counts results in (read by the latency test and auto-select),
// the probe store of measured outcomes with its anomaly detection, the
// intelligence service with its event store, the AI client; and the small
// engine helpers that choose a node's back end and name its files.
//
//   engine.node_table->record_result(node.id, BackendKind::Embedded, false, false, 0);
//   engine.intelligence->ingest_event(node.id, BackendKind::Embedded, false, std::nullopt);
//   engine.probe_store->record_outcome(connection_failure(node.id, "koru", now_ms, {}, {}, {},
//   "connection_failed")); for (const NodeRecord& r : engine.node_table->snapshot()) ...
//
// Every mutable part sits behind a lock of its own; callers take one at a
// time. Recordings are serialized by the engine lock the connect flow holds.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <koru_common/time/clock.hpp>
#include <tarvo_node/node.hpp>

#include "tarvo_engine/intelligence/events_ingest.hpp"
#include "tarvo_engine/intelligence/memory/assistant_store.hpp"
#include "tarvo_engine/intelligence/memory/learning.hpp"
#include "tarvo_engine/intelligence/memory/memory_state.hpp"
#include "tarvo_engine/intelligence/memory/scheduler.hpp"
#include "tarvo_engine/state.hpp"

namespace koru_transport::http {
class Client;
}

namespace tarvo_engine::intelligence {

// The service's time source: its `wall_now` is the current UTC date-time.
using UtcTime = std::chrono::system_clock::time_point;

// Milliseconds since 1970-01-01 UTC; 0 for an earlier time.
std::int64_t unix_ms(UtcTime at) noexcept;

// ---- outcomes --------------------------------------------------------------

enum class FailureStage : std::uint8_t { Dns, Tcp, Tls, Alpn, Transport, Request, Response, Unknown };
enum class FailureKind : std::uint8_t {
  DnsResolutionFailed,
  TcpConnectionRefused,
  TcpTimeout,
  TcpReset,
  TcpUnreachable,
  TlsHandshakeFailed,
  TlsTimeout,
  TlsCertificateFailed,
  RealityHandshakeFailed,
  AlpnNegotiationFailed,
  Http2HandshakeFailed,
  Http2StreamFailed,
  Http2Reset,
  XHttpSessionFailed,
  XHttpRequestFailed,
  XHttpResponseTimeout,
  RemoteReset,
  RemoteTimeout,
  AuthenticationFailed,
  TransportHandshakeFailed,
  RequestFailed,
  Cancelled,
  Unknown
};

// One measured outcome of a probe or connection attempt.
struct ProbeOutcome {
  std::string node_id;
  std::string transport;  // the back end's name: "koru" or "xray"
  std::int64_t timestamp_unix_ms = 0;
  bool success = false;
  std::optional<std::uint64_t> dns_ms, tcp_ms, tls_ms, alpn_ms, transport_ms, request_ms, response_ms,
      total_ms, ttfb_ms;
  std::optional<FailureStage> failure_stage;
  std::optional<FailureKind> failure_kind;
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// A failed outcome: the engine's upper-case failure codes give their stage
// and kind, any other text (also "connection_failed") "unknown" for both.
ProbeOutcome connection_failure(std::string node_id, std::string transport, std::int64_t timestamp_unix_ms,
                                std::optional<std::uint64_t> dns_ms, std::optional<std::uint64_t> tcp_ms,
                                std::optional<std::uint64_t> tls_ms, std::string_view failure_text);

// "koru" for the embedded core, "xray" for the Xray child.
std::string_view transport_name(BackendKind backend) noexcept;

// ---- the node table --------------------------------------------------------

struct NodeRecord {
  std::optional<std::int64_t> reserved_a, reserved_b;  // never set
  std::optional<std::int64_t> last_success_at;         // Unix ms
  std::optional<std::int64_t> last_failure_at;
  std::optional<std::int64_t> last_result_at;
  std::string node_id;
  std::optional<std::uint32_t> latency_ms;
  std::uint32_t reserved_field = 0;   // never set
  std::optional<float> success_rate;  // percent, 0 to 100
  std::uint64_t result_count = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint8_t reserved_state = 255;  // never changed
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

class NodeTable {
 public:
  explicit NodeTable(std::shared_ptr<const TimeSource> time = system_time());

  // Counts one result of the node over `backend` and updates its record; the
  // latency is read only when `success` and `has_latency` are both set.
  void record_result(std::string_view node_id, BackendKind backend, bool success, bool has_latency,
                     std::uint32_t latency_ms);
  // Copies of every record, by node id in byte order (a prefix first).
  std::vector<NodeRecord> snapshot() const;
  // (successes, failures) of the node over `backend`.
  std::pair<std::uint64_t, std::uint64_t> counters(BackendKind backend, std::string_view node_id) const;

 private:
  std::shared_ptr<const TimeSource> time_;
  mutable std::mutex counters_mu_;
  std::map<std::pair<BackendKind, std::string>, std::pair<std::uint64_t, std::uint64_t>> counters_;
  mutable std::mutex records_mu_;
  std::map<std::string, NodeRecord, std::less<>> records_;
};

// ---- the probe store -------------------------------------------------------

// Running figures, latency series, the last 2,000 outcomes and the anomalies
// raised from them, per node and transport; saved, when given a file, as a
// JSON document after every recording (at most once per `save_interval_ms`
// of outcome time) and when dropped with unsaved changes.
class ProbeStore {
 public:
  struct State;  // the records and the detection's working state

  explicit ProbeStore(std::optional<std::filesystem::path> file = std::nullopt,
                      std::int64_t save_interval_ms = 0);
  ~ProbeStore();
  ProbeStore(const ProbeStore&) = delete;
  ProbeStore& operator=(const ProbeStore&) = delete;

  // Applies the outcome, runs the detection rules, keeps the bounds and
  // saves by the save rule; the outcome's time stamp is the clock of it all.
  void record_outcome(ProbeOutcome outcome);
  // Writes the whole store to its file ("json.tmp" beside it, then renamed
  // over it); nothing without a file. Errors are silent.
  void save();

  bool dirty() const noexcept;
  std::int64_t last_saved_ms() const;
  // The document of the store as a save writes it.
  std::string document() const;
  // Runs `use` on the state under the store lock.
  void inspect(const std::function<void(const State&)>& use) const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<State> state_;
  mutable std::mutex file_mu_;
  std::optional<std::filesystem::path> file_;
  mutable std::mutex interval_mu_;
  std::int64_t save_interval_ms_ = 0;
  mutable std::mutex saved_mu_;
  std::int64_t last_saved_ms_ = 0;
  std::atomic<bool> dirty_{false};
};

// ---- events ----------------------------------------------------------------
// The event record, the ring, deduplication, the rules and the stores are in
// tarvo_engine/intelligence/ (events_ingest.hpp and memory/).

// ---- AI settings and client ------------------------------------------------

struct AiSettings {
  std::string base_url = "https://api.deepseek.com/v1";
  std::string api_key;
  std::string model = "deepseek-chat";
  std::uint64_t timeout_secs = 30;
  float temperature = 0.3f;
  std::uint32_t max_tokens = 2048;
  bool enabled = false;
};

// An HTTP client with a whole-request time-out of the settings'
// `timeout_secs`, and the settings beside it.
struct AiClient {
  explicit AiClient(AiSettings settings);
  std::shared_ptr<const koru_transport::http::Client> http;
  mutable std::mutex mu;
  AiSettings settings;
};

// ---- the intelligence service ----------------------------------------------

class IntelligenceService {
 public:
  explicit IntelligenceService(std::shared_ptr<const TimeSource> time = system_time());
  ~IntelligenceService();
  IntelligenceService(const IntelligenceService&) = delete;
  IntelligenceService& operator=(const IntelligenceService&) = delete;

  // A connection report: the connect flow's, when a node connected but its
  // egress check failed. Builds the event and keeps it in the event store.
  void ingest_event(std::string_view node_id, BackendKind backend, bool success,
                    std::optional<std::uint32_t> latency_ms);
  // A latency measured of a node on the live road (a connect's or the
  // watch's egress check, a latency test) as a node-latency event, beside
  // the node's own baseline from the memory (the latency itself while the
  // memory has none, so a first sample raises nothing).
  void ingest_latency(std::string_view node_id, std::uint32_t latency_ms);

  // Copies of at most `limit` stored events, newest first.
  std::vector<IntelEvent> recent_events(std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

  struct EventCounters {
    std::uint64_t offered = 0, admitted = 0, duplicates = 0;
  };
  EventCounters event_counters() const;
  std::optional<std::string> current_node() const;

  // Ingestion past the store: deduplication, the rules and their state, the
  // recommendations (at most 100) and the counters.
  EventIngestor& ingestor() noexcept { return ingestor_; }
  std::vector<Recommendation> recommendations() { return ingestor_.recommendations(); }
  IngestCounters ingest_counters() { return ingestor_.counters(); }

  // The stores (no file is named: each starts empty or with its defaults).
  koru_common::BreakableLock<MemoryState> memory;          // 10
  koru_common::BreakableLock<AssistantStore> assistant;    // 12
  koru_common::BreakableLock<LearningState> learning;      // 13
  koru_common::BreakableLock<SchedulerStore> scheduler;    // 14

  // Components that no operation reads or changes, each behind its own lock,
  // with their initial values.
  template <class T>
  struct Locked {
    std::mutex mu;
    T value;
  };
  struct Tuning {  // five windows and thresholds, a ratio, a bounded ring
    std::array<std::uint32_t, 9> settings{5, 15, 60, 300, 3, 2, 3, 100, 10};
    float ratio = 0.7f;
    std::deque<std::string> ring;
    std::size_t ring_max = 100;  // the eighth setting, at least 1
    std::vector<std::string> list;
    std::uint64_t count = 0;
    std::array<std::map<std::string, std::string>, 4> maps;
    std::shared_ptr<const TimeSource> time = system_time();
  };
  struct Budget {
    std::vector<std::string> list;
    std::uint64_t used = 0, limit = 100;
    std::map<std::string, std::uint64_t> map;
    std::uint64_t spent = 0;
    std::array<std::uint64_t, 5> bounds{60, 300, 100, 10, 4};
    bool flag = false;
  };
  struct Weights {
    std::vector<std::string> a, b;
    std::map<std::string, float> map;
    std::array<std::uint64_t, 3> sizes{300, 20, 50};
    std::array<float, 6> weights{0.4f, 0.3f, 0.2f, 0.1f, 0.6f, 0.85f};
  };
  struct Connectivity {
    std::string target = "1.1.1.1:443";
    std::uint64_t interval_secs = 30, timeout_ms = 5000;
    std::uint32_t failures_down = 3, successes_up = 2;
    bool enabled = true;
    std::uint64_t checks = 0;
    UtcTime since{};
    std::array<std::uint8_t, 3> codes{5, 1, 1};
  };
  struct Pending {
    std::vector<std::string> a, b;
    std::optional<std::string> current;
    std::uint64_t limit = 500, retries = 5, made = 0, failed = 0;
    bool flag = false;
  };
  Locked<std::map<std::string, std::string>> inert_map;  // 3
  Locked<std::vector<std::string>> inert_list_a;         // 5
  Locked<std::vector<std::string>> inert_list_b;         // 6
  Locked<Tuning> inert_tuning;                           // 7
  Locked<Budget> inert_budget;                           // 9
  Locked<Weights> inert_weights;                         // 11
  Locked<Connectivity> inert_connectivity;               // 18
  Locked<std::tuple<std::uint16_t, std::vector<std::string>, std::uint64_t>> inert_block_a{
      {}, {0, {}, 100}};                                                                  // 19
  Locked<std::pair<std::vector<std::string>, std::uint32_t>> inert_block_b{{}, {{}, 3}};  // 20
  Locked<Pending> inert_pending;                                                          // 21
  Locked<std::vector<std::string>> inert_list_c;                                          // 22

 private:
  std::shared_ptr<const TimeSource> time_;
  mutable koru_common::BreakableLock<IntelEventStore> events_{IntelEventStore(1000, 64)};
  mutable koru_common::BreakableLock<std::optional<std::string>> current_node_;
  EventIngestor ingestor_;
};

// ---- engine helpers --------------------------------------------------------

// The back end that serves the node: an HTTP or XHTTP transport only Xray;
// otherwise `preferred` when it serves the protocol, else the other one.
// None when neither does.
std::optional<BackendKind> backend_for_node(BackendKind preferred, const tarvo_node::Node& node);
// The node's protocol as the back ends name it ("vless", ...); Direct and
// Unknown "unknown".
std::string_view node_protocol_text(tarvo_node::ProtocolKind kind) noexcept;

// The generated Xray configuration inside `folder`: "xray-{token}.json",
// where the token is `name` when it is a plain token (letters, digits, "-",
// "_", at most 64) and its SHA-256 in hex otherwise.
std::filesystem::path xray_config_path(const std::filesystem::path& folder, std::string_view name);
std::string xray_file_token(std::string_view name);

// The signature schemes (TLS code points) the latency test's TLS probe
// offers, in order.
std::vector<std::uint16_t> probe_signature_schemes();

}  // namespace tarvo_engine::intelligence
