#pragma once
// The node latency test, the SOCKS5 egress probe, scoring with auto-select,
// and node selection. The selection room's `test_latency`, `score_nodes`,
// `auto_select` and `select_node` (rooms/selection.hpp) call the functions of
// the same names here with the service as their `SelectHost`; the egress watch calls
// socks5_egress_probe against the running engine. Every measurement is the
// node probe's (node_probe.hpp).
//
//   auto ms = co_await pendra_service::test_latency(host, "node-7");
//   auto best = co_await pendra_service::auto_select(host);   // {id, name, score}
//
// Nothing here takes a lock of the service itself: the host takes the
// profile-store and engine locks around what it is asked for, and none of
// them is held across a test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_node/node.hpp>
#include <tarvo_profile/store.hpp>
#include <tarvo_stability/stability_monitor.hpp>
#include "pendra_service/log_target.hpp"
#include "pendra_service/profile_store.hpp"

namespace pendra_service {


// What the intelligence service remembers of a node, as its probe store's
// aggregate snapshot gives it.
struct ProbeSummary {
  std::uint32_t consecutive_failures = 0;
  std::uint64_t sample_count = 0;
  std::optional<float> success_rate;            // percent, 0 to 100
  std::optional<std::uint64_t> volume;          // traffic volume figure
  std::optional<std::uint32_t> real_latency_ms;  // latest real-traffic latency
};
using ProbeSummaries = std::unordered_map<std::string, ProbeSummary>;

// What these operations need of the service object.
class SelectHost {
 public:
  virtual ~SelectHost() = default;
  // The node with that id or name, or the resolution's error text.
  virtual asio::awaitable<koru_common::Result<tarvo_node::Node, std::string>> resolve_node(std::string id) = 0;
  // The profile store under its lock (taken only around a read or a
  // change, never across a test).
  virtual GuardedProfileStore& profiles() = 0;
  // Under the engine lock: whether the engine runs.
  virtual asio::awaitable<bool> engine_running() = 0;
  // Under the engine lock: the probe store's aggregates, keyed by node id.
  virtual asio::awaitable<ProbeSummaries> probe_summaries() = 0;
  // The connect flow through the node; its listen address or error text.
  virtual asio::awaitable<koru_common::Result<std::string, std::string>> connect(std::string id) = 0;
  virtual tarvo_stability::StabilityMonitor& stability() = 0;
  // A latency test's result of a node, for the intelligence.
  virtual void note_latency(const std::string& node_id, std::uint32_t latency_ms) {
    (void)node_id, (void)latency_ms;
  }
};

// How a latency test starts and stops its temporary engine.
struct TempEngineOps {
  std::function<asio::awaitable<tarvo_engine::EngineResult>(tarvo_engine::Engine&, std::string yaml)> start;
  std::function<asio::awaitable<koru_common::Result<void, tarvo_engine::EngineError>>(tarvo_engine::Engine&)> stop;
};

// The fixed values of the latency test; tests shorten the waits and point
// the connectivity check at a loopback server. The service fills an empty
// check host from its settings ("connectivity_check_host").
struct LatencySettings {
  std::chrono::milliseconds tcp_limit{4'000};
  std::chrono::milliseconds temp_engine_limit{9'000};
  std::uint64_t probe_step_seconds = 6;
  std::uint16_t temp_engine_port = 17899;
  std::string check_host;
  std::uint16_t check_port = 80;
  // A node whose entry answers must also carry one real exchange: a GET of
  // `check_url` (the connect's own check, the settings' "test_url") through
  // a temporary engine of the embedded core, for the nodes that core serves,
  // so a port that accepts and then drops or ignores the node's protocol
  // does not pass. The service's own settings turn it on and fill an empty
  // URL; the figure stays the entry's connect time.
  bool exchange = false;
  std::string check_url;
  // The temporary engine's start and stop; none: the embedded engine's
  // own. Tests put in ones that fail or never end.
  std::shared_ptr<const TempEngineOps> temp_engine_ops;
  // The clock the figures are read off; none: the steady clock.
  std::shared_ptr<const koru_common::time::TimeSource> time;
};

// "GET /generate_204" for `host` as the HTTP client writes it, with
// Connection: close.
std::string connectivity_request(std::string_view host);

// Speaks SOCKS5 to `proxy`, has it connect to `host`:`port` by name, sends
// `request` and waits for the first byte of the answer. Every step has
// `step_seconds` (0 counts as 1). The elapsed milliseconds on `time` (none:
// the steady clock), or nothing: the node probe's egress kind.
asio::awaitable<std::optional<std::uint32_t>> socks5_egress_probe(
    asio::ip::tcp::endpoint proxy, std::string host, std::uint16_t port, std::string request,
    std::uint64_t step_seconds, std::shared_ptr<const koru_common::time::TimeSource> time = nullptr);

// The node's latency in milliseconds, or the text for the page.
asio::awaitable<koru_common::Result<std::uint32_t, std::string>> test_latency(SelectHost& host, std::string node_id,
                                                                             const LatencySettings& settings = {});

struct ScoredNode {
  std::string id;
  std::string name;
  std::uint32_t score = 0;       // milliseconds
  std::uint32_t latency_ms = 0;  // as measured
  bool operator==(const ScoredNode&) const = default;
};

// A float as an unsigned 32-bit count: truncated, NaN and negatives 0,
// values past the top the largest value.
std::uint32_t saturate_u32(float value) noexcept;
// The composite score of a node measured at `latency_ms`.
std::uint32_t composite_score(std::uint32_t latency_ms, const ProbeSummary* summary) noexcept;
// Drops recently failing nodes, scores the others and sorts them, best
// first; of equal scores the one with fewer consecutive failures comes
// first, then the order of `measured`.
struct Measured {
  std::string id;
  std::string name;
  std::uint32_t latency_ms = 0;
};
std::vector<ScoredNode> rank(const std::vector<Measured>& measured, const ProbeSummaries& summaries);

// Tests that scoring runs at once: a list of the usual size is tested all
// at once, as the page's test of every node runs it, so an auto-select
// takes about as long as its slowest test (a node that does not answer
// runs to its limit). The bound keeps a list of thousands within the
// process's sockets.
inline constexpr std::size_t kMaxConcurrentTests = 256;

// Every node of every profile (each profile's node under its row id),
// tested kMaxConcurrentTests at a time and ranked. Never an empty list.
asio::awaitable<koru_common::Result<std::vector<ScoredNode>, std::string>> score_nodes(
    SelectHost& host, const LatencySettings& settings = {});
// The first of score_nodes, selected.
asio::awaitable<koru_common::Result<ScoredNode, std::string>> auto_select(SelectHost& host,
                                                                         const LatencySettings& settings = {});
// Whether a test run keeps the current node: it is set, among `scored`
// (best first), and its score is no more than the best's plus the
// tolerance (the sum saturating).
bool keep_current_node(const std::vector<ScoredNode>& scored, const std::optional<std::string>& current,
                       std::uint32_t tolerance_ms);
// The automatic switch (the periodic latency test's, the egress watch's):
// every node scored, then the best selected, unless `keep_within` is given
// and keeps `current`. The best, and whether it was selected.
struct Switch {
  ScoredNode best;
  bool switched = false;
};
asio::awaitable<koru_common::Result<Switch, std::string>> switch_to_best(SelectHost& host, LatencySettings settings,
                                                                          std::optional<std::string> current,
                                                                          std::optional<std::uint32_t> keep_within);
// Makes the node the active node of its profile (select_in_store) and,
// while the engine runs, connects through it.
asio::awaitable<koru_common::Result<void, std::string>> select_node(SelectHost& host, std::string node_id);

// The store's part of a selection: the profile of the node `node_id` names
// (a row id, else the first node with that id or name, as resolve_node
// finds it) becomes the active profile, the node its active node, and the
// store is saved (nothing is written when both already were). "node {} not
// found in any profile", or the store's text.
koru_common::Result<void, std::string> select_in_store(tarvo_profile::ProfileStore& store, std::string_view node_id);

}  // namespace pendra_service
