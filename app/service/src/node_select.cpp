#include "pendra_service/node_select.hpp"

#include "pendra_service/node_probe.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/deadline_read.hpp>
#include <koru_common/log.hpp>
#include <koru_common/sync/semaphore.hpp>
#include <koru_common/task.hpp>
#include <koru_transport/http_client.hpp>
#include <tarvo_engine/adapter.hpp>
#include <tarvo_engine/compiler.hpp>
#include <tarvo_engine/engine.hpp>

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using tarvo_stability::StabilityEvent;

const koru_common::time::TimeSource& clock_of(const LatencySettings& settings) {
  static const auto steady = koru_common::time::steady_time_source();
  return settings.time ? *settings.time : *steady;
}

void record_success(SelectHost& host, const std::string& node_id, std::uint32_t ms) {
  host.stability().record(StabilityEvent::latency(ms));
  host.stability().record(StabilityEvent::success(ms));
  host.note_latency(node_id, ms);
}

// What a temporary engine's round says when it does not pass.
struct RoundTexts {
  std::string_view start_failed;  // followed by the engine's error
  std::string_view no_listener;
  std::string_view probe_failed;
};
constexpr RoundTexts kUdpRound{"hy2 临时引擎启动失败：", "hy2 临时引擎未监听", "hy2 节点出口不可达（QUIC 拨测失败）"};
constexpr RoundTexts kExchangeRound{"测速临时引擎启动失败：", "测速临时引擎未监听",
                                    "节点不可用：入口可连，但经节点的请求没有回应"};

// The temporary engine's start and its probe: the probe's figure, or the
// text that ends the test.
// With `url` the probe is a GET of it through the engine's listener as an
// HTTP proxy (a status from 200 to 299 passes, within the probe's step
// limit), the connect's own check; without, the SOCKS5 probe of the
// connectivity-check host.
asio::awaitable<koru_common::Result<std::uint32_t, std::string>> temp_engine_round(tarvo_engine::Engine& engine,
                                                                                  std::string yaml,
                                                                                  LatencySettings settings,
                                                                                  RoundTexts texts,
                                                                                  std::optional<std::string> url) {
  auto start = settings.temp_engine_ops
                   ? settings.temp_engine_ops->start(engine, std::move(yaml))
                   : tarvo_engine::start_embedded_engine(engine, yaml, tarvo_engine::StartReason::InitialStart);
  auto started = co_await std::move(start);
  if (!started)
    co_return koru_common::fail(std::string(texts.start_failed) +
                                tarvo_engine::adapter::redact_secrets(started.error().message()));
  if (!engine.listen_addr) co_return koru_common::fail(std::string(texts.no_listener));
  if (url) {
    const asio::ip::tcp::endpoint at = *engine.listen_addr;
    const std::chrono::seconds limit{std::clamp<std::uint64_t>(settings.probe_step_seconds, 1, 86'400)};
    auto fetching =
        probe_node(ProbeOptions::http_egress(at.address().to_string(), at.port(), std::move(*url), limit), settings.time);
    auto ms = co_await std::move(fetching);
    if (!ms) co_return koru_common::fail(std::string(texts.probe_failed));
    co_return *ms;
  }
  auto probe = socks5_egress_probe(*engine.listen_addr, settings.check_host, settings.check_port,
                                   connectivity_request(settings.check_host), settings.probe_step_seconds,
                                   settings.time);
  auto ms = co_await std::move(probe);
  if (!ms) co_return koru_common::fail(std::string(texts.probe_failed));
  co_return *ms;
}

// Temporary engines running at once, across every test: each is a whole
// core with its own loader, so a test of many live nodes takes turns here
// while the TCP connects of the other nodes go on.
constexpr std::size_t kTempEnginesAtOnce = 32;

// The turns, each with the listener port its engines take. The first turn
// is the settings' port. Another turn first tries that port too and falls
// back to one the system chooses; it keeps that port for its later
// engines, so a run of thousands of tests binds a few known ports again
// instead of having the system search, for every engine, its whole range
// past the ports the earlier tests' closed connections still hold.
class TempEngineTurns {
 public:
  struct Turn {
    std::size_t index = 0;
    std::optional<std::uint16_t> port;  // none: the settings' port
  };

  // A turn, or none when the wait was cancelled.
  asio::awaitable<std::optional<Turn>> take() {
    auto waiting = permits_.acquire(1);
    if (!co_await std::move(waiting)) co_return std::nullopt;
    std::lock_guard g(mu_);
    for (std::size_t i = 0; i < kTempEnginesAtOnce; ++i)
      if (!busy_[i]) {
        busy_[i] = true;
        co_return Turn{i, i == 0 ? std::nullopt : ports_[i]};
      }
    permits_.release(1);  // not reached: a permit stands for a free turn
    co_return std::nullopt;
  }

  // Gives the turn back; `listened` is the port its engine listened on, if
  // it did, kept for the turn unless it is the settings' port.
  void give_back(std::size_t index, std::optional<std::uint16_t> listened, std::uint16_t settings_port) {
    {
      std::lock_guard g(mu_);
      if (index != 0 && listened) ports_[index] = *listened == settings_port ? std::nullopt : listened;
      busy_[index] = false;
    }
    permits_.release(1);
  }

 private:
  koru_common::sync::Semaphore permits_{kTempEnginesAtOnce};
  std::mutex mu_;
  std::array<bool, kTempEnginesAtOnce> busy_{};
  std::array<std::optional<std::uint16_t>, kTempEnginesAtOnce> ports_{};
};

TempEngineTurns& temp_engine_turns() {
  static TempEngineTurns turns;
  return turns;
}

// A temporary engine set up for `node` (`yaml`: its document on the
// settings' port), its round within the settings' limit, and the engine
// stopped again whatever happened: the round's outcome, or none when the
// limit ran out.
asio::awaitable<std::optional<koru_common::Result<std::uint32_t, std::string>>> through_temp_engine(
    const tarvo_node::Node& node, std::string yaml, const LatencySettings& settings, RoundTexts texts,
    std::optional<std::string> url) {
  auto taking = temp_engine_turns().take();
  const std::optional<TempEngineTurns::Turn> turn = co_await std::move(taking);
  if (!turn) co_return std::nullopt;
  std::optional<std::uint16_t> listened;
  struct GiveBack {
    const TempEngineTurns::Turn& turn;
    const std::optional<std::uint16_t>& listened;
    std::uint16_t settings_port;
    ~GiveBack() { temp_engine_turns().give_back(turn.index, listened, settings_port); }
  } give_back{*turn, listened, settings.temp_engine_port};
  if (turn->port)
    if (auto on_turn_port = tarvo_engine::compile_latency_test_node(node, *turn->port))
      yaml = std::move(*on_turn_port);
  tarvo_engine::Engine engine(co_await asio::this_coro::executor);
  auto round = temp_engine_round(engine, std::move(yaml), settings, texts, std::move(url));
  const auto limit = koru_common::time::deadline_after(koru_common::time::Clock::now(), settings.temp_engine_limit);
  auto outcome = co_await koru_common::within(std::move(round), limit);
  if (engine.listen_addr) listened = engine.listen_addr->port();
  // The stop has a limit of its own, the same again: a stop that never ends
  // must not keep the turn. What it leaves running goes with the engine.
  auto stop = settings.temp_engine_ops ? settings.temp_engine_ops->stop(engine) : tarvo_engine::stop_engine(engine);
  const auto stop_limit =
      koru_common::time::deadline_after(koru_common::time::Clock::now(), settings.temp_engine_limit);
  const auto stopped = co_await koru_common::within(std::move(stop), stop_limit);
  if (!stopped) {
    log::warn(kServiceTarget, "TEST: temporary engine stop timed out");
    listened.reset();  // its listener may still hold the port
  }
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

asio::awaitable<koru_common::Result<std::uint32_t, std::string>> test_udp_node(SelectHost& host,
                                                                              const tarvo_node::Node& node,
                                                                              const LatencySettings& settings) {
  auto look = host.probe_summaries();
  const ProbeSummaries summaries = co_await std::move(look);
  if (auto it = summaries.find(node.id); it != summaries.end() && it->second.real_latency_ms) {
    const std::uint32_t ms = *it->second.real_latency_ms;
    record_success(host, node.id, ms);
    log::info(kServiceTarget, "TEST: latency ok (UDP node, real egress sample)",
              {{"node_id", node.id}, {"latency_ms", ms}});
    co_return ms;
  }

  const auto& time = clock_of(settings);
  const auto began = time.now();
  log::info(kServiceTarget, "TEST: udp probe begin (temporary engine)", {{"node_id", node.id}});
  auto yaml = tarvo_engine::compile_latency_test_node(node, settings.temp_engine_port);
  if (!yaml) {
    log::warn(kServiceTarget, "TEST: udp probe failed",
              {{"node_id", node.id}, {"error", tarvo_engine::adapter::redact_secrets(to_string(yaml.error()))}});
    co_return koru_common::fail("hy2 测速编译失败：" + tarvo_engine::adapter::redact_secrets(to_string(yaml.error())));
  }

  auto through = through_temp_engine(node, std::move(*yaml), settings, kUdpRound, std::nullopt);
  auto outcome = co_await std::move(through);
  if (!outcome) {
    log::warn(kServiceTarget, "TEST: udp probe timeout", {{"node_id", node.id}});
    co_return koru_common::fail(std::string("hy2 节点测速超时（节点可能不可用）"));
  }
  if (!*outcome) {
    log::warn(kServiceTarget, "TEST: udp probe failed", {{"node_id", node.id}, {"error", outcome->error()}});
    co_return koru_common::fail(outcome->error());
  }
  const std::uint32_t ms = elapsed_ms(time, began);
  record_success(host, node.id, ms);
  log::info(kServiceTarget, "TEST: udp probe ok", {{"node_id", node.id}, {"latency_ms", ms}});
  co_return ms;
}

struct Candidate {
  std::string id;
  std::string name;
};

// Shared by the test workers of one scoring; they run on the caller's
// executor, the lock only covers the hand-out and the results.
struct TestPool {
  std::mutex mu;
  std::size_t next = 0;
  std::vector<Measured> finished;  // in the order the tests finished
};

asio::awaitable<void> test_worker(SelectHost& host, const std::vector<Candidate>& candidates, TestPool& pool,
                                  const LatencySettings& settings) {
  for (;;) {
    std::size_t i = 0;
    {
      std::lock_guard g(pool.mu);
      if (pool.next >= candidates.size()) co_return;
      i = pool.next++;
    }
    auto test = test_latency(host, candidates[i].id, settings);
    auto ms = co_await std::move(test);
    if (!ms) continue;  // the test has logged it
    std::lock_guard g(pool.mu);
    pool.finished.push_back({candidates[i].id, candidates[i].name, *ms});
  }
}

}  // namespace

std::string connectivity_request(std::string_view host) {
  koru_transport::http::Target target;
  target.host = std::string(host);
  target.port = 80;
  target.request_target = "/generate_204";
  return koru_transport::http::request_head("GET", target, {}, 0, {});
}

asio::awaitable<std::optional<std::uint32_t>> socks5_egress_probe(
    asio::ip::tcp::endpoint proxy, std::string host, std::uint16_t port, std::string request,
    std::uint64_t step_seconds, std::shared_ptr<const koru_common::time::TimeSource> time) {
  const std::chrono::seconds step{std::clamp<std::uint64_t>(step_seconds, 1, 86'400)};
  auto probing = probe_node(ProbeOptions::socks5_egress(proxy, std::move(host), port, std::move(request), step),
                            std::move(time));
  co_return co_await std::move(probing);
}

asio::awaitable<koru_common::Result<std::uint32_t, std::string>> test_latency(SelectHost& host, std::string node_id,
                                                                             const LatencySettings& settings) {
  log::info(kServiceTarget, "TEST: latency begin", {{"node_id", node_id}});
  auto resolving = host.resolve_node(node_id);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return koru_common::fail(std::move(resolved.error()));
  const tarvo_node::Node& node = *resolved;
  if (node.protocol == tarvo_node::ProtocolKind::Hysteria2) {
    auto udp = test_udp_node(host, node, settings);
    co_return co_await std::move(udp);
  }

  auto reaching = probe_node(ProbeOptions::latency(node.server, node.port, settings.tcp_limit), settings.time);
  const std::optional<std::uint32_t> reached = co_await std::move(reaching);
  if (!reached) {
    host.stability().record(StabilityEvent::failure(0));
    log::warn(kServiceTarget, "TEST: latency failed",
              {{"node_id", node_id}, {"protocol", tarvo_node::display_name(node.protocol)}});
    // The probe does not tell a refused port from one that never answered.
    co_return koru_common::fail(std::string("节点入口不可达（TCP 连接失败或超时）"));
  }
  const std::uint32_t ms = *reached;
  if (settings.exchange && !settings.check_url.empty()) {
    // A node only Xray serves has no temporary engine: its entry's answer
    // is all the test can tell.
    if (auto yaml = tarvo_engine::compile_latency_test_node(node, settings.temp_engine_port)) {
      log::info(kServiceTarget, "TEST: exchange probe begin (temporary engine)", {{"node_id", node_id}});
      auto through =
          through_temp_engine(node, std::move(*yaml), settings, kExchangeRound, settings.check_url);
      auto outcome = co_await std::move(through);
      std::optional<std::string> why;
      if (!outcome)
        why = "节点测速超时（经节点的请求没有回应）";
      else if (!*outcome)
        why = outcome->error();
      if (why) {
        host.stability().record(StabilityEvent::failure(0));
        log::warn(kServiceTarget, "TEST: latency failed",
                  {{"node_id", node_id}, {"protocol", tarvo_node::display_name(node.protocol)}, {"error", *why}});
        co_return koru_common::fail(std::move(*why));
      }
    }
  }
  record_success(host, node.id, ms);
  log::info(kServiceTarget, "TEST: latency ok", {{"node_id", node_id}, {"latency_ms", ms}});
  co_return ms;
}

std::uint32_t saturate_u32(float value) noexcept {
  if (!(value > 0.0f)) return 0;  // NaN too
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::uint32_t composite_score(std::uint32_t latency_ms, const ProbeSummary* summary) noexcept {
  const float latency = static_cast<float>(latency_ms);
  float score = latency;
  if (summary != nullptr) {
    const ProbeSummary& s = *summary;
    float adjusted = latency;
    if (s.success_rate && s.sample_count != 0 && 80.0f > *s.success_rate) adjusted = latency + 200.0f;
    if (s.volume && s.sample_count >= 2 && *s.volume >= 5'000'000) adjusted -= std::min(latency * 0.5f, 100.0f);
    if (s.real_latency_ms && s.sample_count >= 3)
      score = adjusted * 0.7f + static_cast<float>(*s.real_latency_ms) * 0.3f;
    else
      score = adjusted;
  }
  return saturate_u32(score < 1.0f ? 1.0f : score);
}

std::vector<ScoredNode> rank(const std::vector<Measured>& measured, const ProbeSummaries& summaries) {
  std::vector<ScoredNode> scored;
  for (const Measured& m : measured) {
    const auto it = summaries.find(m.id);
    const ProbeSummary* summary = it == summaries.end() ? nullptr : &it->second;
    if (summary != nullptr && summary->consecutive_failures > 2) {
      log::info(kServiceTarget, "AUTO-SELECT: skipped (recently failing)", {{"node_id", m.id}});
      continue;
    }
    const std::uint32_t score = composite_score(m.latency_ms, summary);
    log::info(kServiceTarget, "AUTO-SELECT: scored",
              {{"node_id", m.id}, {"rtt_ms", m.latency_ms}, {"adjusted_ms", score}});
    scored.push_back({m.id, m.name, score, m.latency_ms});
  }
  // A tie goes to the node with fewer failures in a row: one whose probes
  // just failed never wins it against one without.
  const auto failures = [&](const ScoredNode& n) -> std::uint32_t {
    const auto it = summaries.find(n.id);
    return it == summaries.end() ? 0 : it->second.consecutive_failures;
  };
  std::stable_sort(scored.begin(), scored.end(), [&](const ScoredNode& a, const ScoredNode& b) {
    if (a.score != b.score) return a.score < b.score;
    return failures(a) < failures(b);
  });
  return scored;
}

asio::awaitable<koru_common::Result<std::vector<ScoredNode>, std::string>> score_nodes(
    SelectHost& host, const LatencySettings& settings) {
  log::info(kServiceTarget, "AUTO-SELECT: begin");
  std::vector<Candidate> candidates;
  std::function<void(tarvo_profile::ProfileStore&)> collect = [&candidates](tarvo_profile::ProfileStore& store) {
    for (const tarvo_profile::Profile& profile : store.list()) {
      auto nodes = store.node_rows(profile.id);
      if (!nodes) continue;
      for (tarvo_node::Node& node : *nodes) candidates.push_back({std::move(node.id), std::move(node.name)});
    }
  };
  auto collecting = host.profiles().with(std::move(collect));
  co_await std::move(collecting);
  if (candidates.empty()) co_return koru_common::fail(std::string("没有节点可测速"));

  auto look = host.probe_summaries();
  const ProbeSummaries summaries = co_await std::move(look);

  // As many workers as tests may run at once, each taking the next
  // candidate when its test ends; all of them joined before the frame
  // they share goes.
  TestPool pool;
  const auto ex = co_await asio::this_coro::executor;
  std::vector<koru_common::task::TaskPtr> workers;
  const std::size_t count = std::min(candidates.size(), kMaxConcurrentTests);
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    workers.push_back(koru_common::task::spawn(ex, test_worker(host, candidates, pool, settings)));
  for (const auto& worker : workers) {
    while (!worker->finished()) {
      auto joining = worker->join();
      (void)co_await std::move(joining);
    }
  }

  std::vector<ScoredNode> scored = rank(pool.finished, summaries);
  if (scored.empty())
    co_return koru_common::fail(std::string("所有节点 TCP 都不可达或近期持续失败，无法自动优选"));
  co_return scored;
}

bool keep_current_node(const std::vector<ScoredNode>& scored, const std::optional<std::string>& current,
                       std::uint32_t tolerance_ms) {
  if (!current || scored.empty()) return false;
  for (const auto& entry : scored) {
    if (entry.id != *current) continue;
    const std::uint64_t limit = std::uint64_t{tolerance_ms} + scored.front().score;
    return std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()) >= entry.score;
  }
  return false;
}

asio::awaitable<koru_common::Result<Switch, std::string>> switch_to_best(SelectHost& host, LatencySettings settings,
                                                                          std::optional<std::string> current,
                                                                          std::optional<std::uint32_t> keep_within) {
  auto scoring = score_nodes(host, settings);
  auto scored = co_await std::move(scoring);
  if (!scored) co_return koru_common::fail(std::move(scored.error()));
  Switch outcome{scored->front(), false};
  const ScoredNode& best = outcome.best;
  if (keep_within && keep_current_node(*scored, current, *keep_within)) {
    log::info(kServiceTarget, "URLTEST: keep current (within tolerance)", {{"current", *current}, {"best", best.id}});
    co_return outcome;
  }
  log::info(kServiceTarget, "AUTO-SELECT: chose fastest (composite score)",
            {{"node_id", best.id}, {"node_name", best.name}, {"latency_ms", best.score}});
  auto selecting = select_node(host, best.id);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return koru_common::fail(std::move(selected.error()));
  outcome.switched = true;
  co_return outcome;
}

asio::awaitable<koru_common::Result<ScoredNode, std::string>> auto_select(SelectHost& host,
                                                                         const LatencySettings& settings) {
  auto switching = switch_to_best(host, settings, std::nullopt, std::nullopt);
  auto switched = co_await std::move(switching);
  if (!switched) co_return koru_common::fail(std::move(switched.error()));
  co_return std::move(switched->best);
}

koru_common::Result<void, std::string> select_in_store(tarvo_profile::ProfileStore& store, std::string_view node_id) {
  const auto found = store.find_node(node_id);
  if (!found) return koru_common::fail(fmt::format("node {} not found in any profile", node_id));
  if (auto r = store.select(found->profile_id, found->stored_id); !r) return koru_common::fail(r.error().message());
  return {};
}

asio::awaitable<koru_common::Result<void, std::string>> select_node(SelectHost& host, std::string node_id) {
  log::info(kServiceTarget, "NODE: user selected", {{"node_id", node_id}});
  auto picking =
      host.profiles().with([&](tarvo_profile::ProfileStore& store) { return select_in_store(store, node_id); });
  auto outcome = co_await std::move(picking);
  if (!outcome) co_return outcome;

  auto asking = host.engine_running();
  if (!co_await std::move(asking)) co_return outcome;
  auto connecting = host.connect(node_id);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return koru_common::fail(std::move(connected.error()));
  co_return outcome;
}

}  // namespace pendra_service
