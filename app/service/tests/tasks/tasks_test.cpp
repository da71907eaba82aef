// The service's background tasks on a clock the test drives: the egress
// watch through the engine's listener to danted nodes (warnings, the
// automatic switch, the leak suggestion), the system-proxy guard against
// the fake registry, and the statistics loop against the scripted server.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include <koru_common/log.hpp>
#include <koru_test/require_peer.hpp>
#include <pendra_service/rooms/ai.hpp>
#include <pendra_service/rooms/selection.hpp>
#include <pendra_service/rooms/connections.hpp>
#include <pendra_service/rooms/egress.hpp>
#include <pendra_service/rooms/stats.hpp>
#include <pendra_service/rooms/settings.hpp>

#include "support/http_fixture.hpp"
#include "support/service_peers.hpp"

// Scored nodes are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pendra_service {
namespace {

using namespace std::chrono_literals;
using tarvo_profile_test::p1_row;
using koru_common::log::Capture;
using koru_common::log::Level;
using pendra_service_test::eventually;
namespace sysproxy = tarvo_runtime::sysproxy;

TEST(EgressWatchRecord, BaselineAndItsLimits) {
  struct Case {
    std::vector<std::uint32_t> kept;
    std::uint32_t ms;
    std::optional<std::uint32_t> baseline;
  };
  const std::vector<std::uint32_t> six = {100, 110, 120, 130, 140, 150};
  const Case cases[] = {
      {six, 261, 130},                                   // upper middle of an even count
      {six, 260, std::nullopt},                          // not more than twice
      {{100, 110, 120, 130, 140}, 900, std::nullopt},    // five values are not enough
      {{90, 90, 90, 90, 90, 90}, 190, std::nullopt},     // not over 200
      {{90, 90, 90, 90, 90, 90}, 201, 90},
      {{0, 0, 0, 0, 0, 0}, 5000, std::nullopt},          // no baseline at 0
      {{150, 100, 140, 110, 130, 120, 500}, 260, std::nullopt},  // median 130 of seven, unsorted
      {{150, 100, 140, 110, 130, 120, 500}, 261, 130},
  };
  for (const Case& c : cases) {
    auto kept = c.kept;
    EXPECT_EQ(note_egress_latency(kept, c.ms), c.baseline) << c.ms;
    EXPECT_EQ(kept.back(), c.ms);  // compared first, then kept
  }
  // Never more than twelve, the oldest dropped.
  std::vector<std::uint32_t> kept;
  for (std::uint32_t i = 1; i <= 20; ++i) (void)note_egress_latency(kept, i);
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
}

TEST(EgressWatchRecord, LeakHostsSkipLocalAndProxiedOnes) {
  std::vector<ConnStat> history;
  auto add = [&](std::string host, std::string rule) {
    ConnStat s;
    s.host = std::move(host);
    s.rule = std::move(rule);
    history.push_back(std::move(s));
  };
  for (const char* local : {"10.1.2.3", "192.168.1.1", "172.16.0.9", "172.17.0.1", "printer.local", "localhost"})
    add(local, "DIRECT");
  add("proxied.example", "PROXY");
  add("a.example", "DIRECT");
  add("b.example", "direct");
  add("c.example", "Direct");
  EXPECT_EQ(direct_leak_hosts(history), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  for (int i = 0; i < 20; ++i) add("x" + std::to_string(i) + ".example", "DIRECT");
  EXPECT_EQ(direct_leak_hosts(history).size(), 10U);
}

class Tasks : public ::testing::Test, public pendra_service_test::ServiceWithPeers {
 protected:
  void tick() { ASSERT_TRUE(run_void(service->rooms().egress.egress_tick())); }
  // The node as the service holds it (under its row id), connected.
  void connect(const tarvo_node::Node& node) {
    auto resolved = run(service->rooms().connection.resolve_node(node.id));
    ASSERT_TRUE(resolved && *resolved);
    auto r = run(service->rooms().connection.connect_node(**resolved, /*force=*/true));
    ASSERT_TRUE(r) << "timed out";
    ASSERT_TRUE(*r) << r->error();
  }
};

// Through the engine's listener: a success counts and resets; a node that
// stops answering warns 1 of 3 and 2 of 3, the third failure switches to
// the node that answers, and the count starts again.
TEST_F(Tasks, EgressWatchWarnsThenSwitchesAfterThreeFailures) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  auto b = start_dante("b");
  ASSERT_TRUE(b);
  build({a->node, b->node});

  // Nothing connected: a tick probes nothing and counts nothing.
  Capture capture;
  tick();
  EXPECT_FALSE(capture.contains(Level::Info, "background egress probe"));
  EXPECT_FALSE(capture.contains(Level::Warn, "background egress probe"));

  connect(a->node);
  events->clear();
  tick();
  EXPECT_TRUE(capture.contains(Level::Info, "background egress probe ok"));
  EXPECT_EQ(service->rooms().egress.egress_latencies().size(), 1U);
  EXPECT_EQ(service->rooms().selection.stability().assess().failure_count, 0U);

  a->peer->stop();
  tick();
  EXPECT_EQ(service->rooms().egress.egress_failures(), 1U);
  tick();
  EXPECT_EQ(service->rooms().egress.egress_failures(), 2U);
  tick();
  EXPECT_EQ(service->rooms().egress.egress_failures(), 0U);
  EXPECT_EQ(service->rooms().connection.current_node(), p1_row(b->node));
  EXPECT_EQ(events->titles(), (std::vector<std::string>{"节点延迟/失败", "节点延迟/失败", "节点持续失败", "已自动切换"}));
  const auto payloads = events->payloads();
  EXPECT_EQ(payloads[0]["detail"], "连续失败 1/3 次，将在第 3 次自动切换");
  EXPECT_EQ(payloads[1]["detail"], "连续失败 2/3 次，将在第 3 次自动切换");
  EXPECT_EQ(payloads[0]["kind"], "warn");
  EXPECT_TRUE(payloads[0]["action"].is_null());
  EXPECT_EQ(payloads[3]["kind"], "ok");
  EXPECT_TRUE(payloads[3]["detail"].get<std::string>().starts_with("新节点 b · ")) << payloads[3]["detail"];
  EXPECT_EQ(capture.count(Level::Warn, "background egress probe FAILED"), 3U);
  // The switch's latency tests record too.
  EXPECT_GE(service->rooms().selection.stability().assess().failure_count, 3U);

  // Through the new node the probe passes again.
  tick();
  EXPECT_EQ(service->rooms().egress.egress_failures(), 0U);
  EXPECT_EQ(service->rooms().egress.egress_latencies().size(), 2U);
}

// Each passed probe of the watch is a latency of the connected node for the
// intelligence; a failed one is none.
TEST_F(Tasks, EgressWatchLatenciesReachTheIntelligence) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  build({a->node});
  connect(a->node);
  auto& intelligence = service->rooms().connection.intelligence();
  const auto offered = [&] { return intelligence.event_counters().offered; };
  const std::uint64_t before = offered();

  tick();
  ASSERT_EQ(service->rooms().egress.egress_latencies().size(), 1U);
  EXPECT_EQ(offered(), before + 1);
  const auto newest = intelligence.recent_events(1);
  ASSERT_EQ(newest.size(), 1U);
  const auto* latency = std::get_if<tarvo_engine::intelligence::NodeLatency>(&newest[0].payload);
  ASSERT_NE(latency, nullptr);
  EXPECT_EQ(latency->node_id, p1_row(a->node));
  EXPECT_EQ(newest[0].event_type, tarvo_engine::intelligence::EventType::LatencyChanged);

  a->peer->stop();
  tick();
  EXPECT_EQ(service->rooms().egress.egress_failures(), 1U);
  EXPECT_EQ(offered(), before + 1);
}

// What the probes leave is what the assistant and the chat's summary read:
// the samples behind the figures, the newest probe, the node in use.
TEST_F(Tasks, TheAssistantAndTheChatSummaryReadTheProbes) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  build({a->node});
  connect(a->node);
  const auto summary = [&] {
    auto text = run(service->rooms().ai.ai_context_snapshot());
    EXPECT_TRUE(text);
    return nlohmann::json::parse(text.value_or("null"));
  };
  nlohmann::json before = summary();
  EXPECT_EQ(before["connected_node"], (nlohmann::json{{"name", a->node.name}, {"protocol", "socks5"}}));
  EXPECT_EQ(before["engine_running"], true);
  EXPECT_TRUE(before["engine_status"].get<std::string>().starts_with("Running (SOCKS5 ")) << before["engine_status"];
  EXPECT_EQ(before["last_probe_ms"], nullptr);
  EXPECT_EQ(before["health"]["sample_count"], 0);
  EXPECT_EQ(service->rooms().ai.assistant_answer("为什么卡")["evidence"], "暂无探活样本 · 数据不足时只讲现状，不做判断");

  for (int i = 1; i <= 4; ++i) tick();
  ASSERT_EQ(service->rooms().egress.egress_latencies().size(), 4U);
  const nlohmann::json four = service->rooms().ai.assistant_answer("为什么卡");
  EXPECT_TRUE(four["evidence"].get<std::string>().starts_with("4 次探活样本（偏少，仅供参考）· 失败 ")) << four["evidence"];
  EXPECT_EQ(four["metrics"][2]["v"], "—");
  EXPECT_EQ(summary()["health"]["success_rate_pct"], nullptr);

  tick();
  const auto latencies = service->rooms().egress.egress_latencies();
  ASSERT_EQ(latencies.size(), 5U);
  const nlohmann::json five = service->rooms().ai.assistant_answer("为什么卡");
  EXPECT_TRUE(five["evidence"].get<std::string>().starts_with("5 次探活样本 · 失败 ")) << five["evidence"];
  EXPECT_NE(five["metrics"][2]["v"], "—");
  EXPECT_EQ(five["metrics"][1]["v"],
            std::to_string(std::accumulate(latencies.begin(), latencies.end(), std::uint64_t{0}) / 5));
  EXPECT_TRUE(five["answer"].get<std::string>().starts_with(p1_row(a->node) + " 当前延迟 ")) << five["answer"];
  const nlohmann::json after = summary();
  EXPECT_EQ(after["last_probe_ms"], latencies.back());
  EXPECT_EQ(after["health"]["sample_count"], 5);
  EXPECT_EQ(after["health"]["success_rate_pct"],
            std::round(service->rooms().selection.stability().assess().success_rate * 100.0));
}

// The failing node still takes connections (the latency test measures it
// as fast as the other): the switch never lands on it again.
TEST_F(Tasks, EgressWatchSwitchesAwayFromANodeThatStillAnswersTheLatencyTest) {
  auto b = start_dante("b");
  KORU_REQUIRE_PEER(b, "danted is not installed or does not start");
  // "a" is the web server's port: it accepts, but speaks no SOCKS5.
  const auto a = engine_test::upstream_node(tarvo_node::ProtocolKind::Socks5, web.port(), "a");
  // It never answers the probe's greeting: each step waits its limit, 1 s.
  build({a, b->node}, [](ServiceInputs& in) { in.background.egress_step_seconds = 1; });
  connect(a);
  EXPECT_EQ(service->rooms().egress.probe_record()[p1_row(a)].consecutive_failures, 1U) << "the connect's own check failed";
  events->clear();
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(service->rooms().connection.current_node(), p1_row(b->node));
  const auto payloads = events->payloads();
  ASSERT_EQ(payloads.size(), 4U) << nlohmann::json(payloads).dump();
  EXPECT_EQ(payloads[3]["title"], "已自动切换");
  EXPECT_TRUE(payloads[3]["detail"].get<std::string>().starts_with("新节点 b · ")) << payloads[3]["detail"];
  // Through b the probe passes, and b's record shows no failure; a's stays.
  tick();
  const auto record = service->rooms().egress.probe_record();
  ASSERT_TRUE(record.contains(p1_row(b->node)));
  EXPECT_EQ(record.at(p1_row(b->node)).consecutive_failures, 0U);
  EXPECT_EQ(record.at(p1_row(b->node)).success_rate, 100.0f);
  EXPECT_GE(record.at(p1_row(a)).consecutive_failures, 3U);
  EXPECT_EQ(record.at(p1_row(a)).success_rate, 0.0f);
}

// Every node down: the switch fails, the page hears why, and the next
// failure counts 1 of 3 again.
TEST_F(Tasks, EgressWatchReportsAFailedSwitch) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  build({a->node});
  connect(a->node);
  a->peer->stop();
  events->clear();
  for (int i = 0; i < 4; ++i) tick();
  const auto payloads = events->payloads();
  ASSERT_EQ(payloads.size(), 5U) << nlohmann::json(payloads).dump();
  EXPECT_EQ(payloads[3]["kind"], "err");
  EXPECT_EQ(payloads[3]["title"], "自动切换失败");
  EXPECT_FALSE(payloads[3]["detail"].get<std::string>().empty());
  EXPECT_EQ(payloads[4]["detail"], "连续失败 1/3 次，将在第 3 次自动切换");
}

// The loop on the driven clock: the first tick at once, the next after 60
// seconds and not before; every fifth probe looks for leaks, at most one
// suggestion an hour.
TEST_F(Tasks, EgressLoopTicksOnTheClockAndHintsLeaksHourly) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  build({a->node});
  connect(a->node);
  std::vector<LiveConnection> live;
  for (const char* host : {"a.example", "10.0.0.1", "b.example", "c.example", "d.example", "e.example"})
    live.push_back(LiveConnection{host, "", "DIRECT", "", 0, 0, 1});
  service->rooms().connections.record_listing(live);
  events->clear();

  background->spawn(EgressRoom::run_egress_watch(std::shared_ptr<EgressRoom>(service, &service->rooms().egress)));
  auto probes = [&] { return service->rooms().egress.egress_latencies().size(); };
  ASSERT_TRUE(eventually([&] { return probes() == 1 && time->waiting() == 1; }));
  time->advance(59s);
  EXPECT_EQ(time->waiting(), 1U);
  EXPECT_EQ(probes(), 1U);
  for (std::size_t n = 2; n <= 5; ++n) {
    time->advance(n == 2 ? 1s : 60s);
    ASSERT_TRUE(eventually([&] { return probes() == n && time->waiting() == 1; })) << n;
  }
  ASSERT_EQ(events->titles(), std::vector<std::string>{"疑似分流泄漏"});
  const auto hint = events->payloads().front();
  EXPECT_EQ(hint["kind"], "suggestion");
  EXPECT_EQ(hint["action"], "fix_leak");
  EXPECT_EQ(hint["detail"], "5 个境外域名正在走直连（如 a.example）。需要我帮你修正分流规则吗？");

  // Five probes later, within the hour: nothing. After more than an hour: again.
  for (std::size_t n = 6; n <= 10; ++n) {
    time->advance(60s);
    ASSERT_TRUE(eventually([&] { return probes() == std::min<std::size_t>(n, 12) && time->waiting() == 1; }));
  }
  EXPECT_EQ(events->titles().size(), 1U);
  time->advance(3600s);  // the missed ticks run back to back
  ASSERT_TRUE(eventually([&] { return events->titles().size() == 2 && time->waiting() == 1; }));
  EXPECT_EQ(service->rooms().egress.egress_latencies().size(), 12U);
}

TEST(UrlTest, KeepOrSwitch) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* what;
    std::vector<ScoredNode> scored;
    std::optional<std::string> current;
    std::uint32_t tolerance;
    bool keep;
  } cases[] = {
      {"within tolerance", {{.id = "best", .score = 140}, {.id = "cur", .score = 180}}, "cur", 50, true},
      {"beyond tolerance", {{.id = "best", .score = 120}, {.id = "cur", .score = 180}}, "cur", 50, false},
      {"current is the best", {{.id = "cur", .score = 10}, {.id = "b", .score = 20}}, "cur", 0, true},
      {"tolerance 0, 1 ms faster",
       {{.id = "best", .score = 99}, {.id = "cur", .score = 100}},
       "cur",
       0,
       false},
      {"no current node", {{.id = "best", .score = 99}}, std::nullopt, 50, false},
      {"current not scored", {{.id = "best", .score = 99}, {.id = "b", .score = 100}}, "gone", 1000, false},
      // The sum saturates instead of wrapping to a small number.
      {"huge tolerance", {{.id = "best", .score = 10}, {.id = "cur", .score = 100}}, "cur", kMax, true},
      {"huge latencies", {{.id = "best", .score = kMax - 1}, {.id = "cur", .score = kMax}}, "cur", 5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_current_node(c.scored, c.current, c.tolerance), c.keep) << c.what;
}

// The periodic latency test on a clock of its own: it looks every 30 s and
// runs at the first look once its interval has passed, then waits a whole
// interval again.
class UrlTestLoop : public Tasks {
 protected:
  std::shared_ptr<koru_common::time::ManualTimeSource> clock;
  // The service over `nodes` with the test on, every `minutes`, within
  // `tolerance_ms`; its loop started.
  void start(const std::vector<tarvo_node::Node>& nodes, std::uint32_t minutes, std::uint32_t tolerance_ms = 0) {
    clock = std::make_shared<koru_common::time::ManualTimeSource>();
    build(nodes, [&](ServiceInputs& in) {
      in.background.time = clock;
      in.settings.url_test_enabled = true;
      in.settings.test_interval_minutes = minutes;
      in.settings.test_tolerance_ms = tolerance_ms;
    });
    background->spawn(SelectionRoom::run_url_test(std::shared_ptr<SelectionRoom>(service, &service->rooms().selection)));
  }
  // One look: the loop parked, 30 s on, parked again.
  void look() {
    ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
    clock->advance(30s);
    ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  }
};

TEST_F(UrlTestLoop, RunsAtTheFirstLookAfterTheInterval) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  struct Case {
    std::uint32_t interval_minutes;
    int looks_before_first_run;
  } cases[] = {{10, 20}, {0, 2}, {1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_minutes);
    start({a->node}, c.interval_minutes);
    connect(a->node);
    Capture capture;
    const auto runs = [&] { return capture.count(Level::Info, "AUTO-SELECT: begin"); };
    for (int i = 1; i < c.looks_before_first_run; ++i) look();
    EXPECT_EQ(runs(), 0U);
    look();
    EXPECT_EQ(runs(), 1U);
    look();
    EXPECT_EQ(runs(), 1U);
  }
}

TEST_F(UrlTestLoop, OffOrDisconnectedRunsNothing) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  start({a->node}, 1);
  service->rooms().settings.update([](AppSettings& s) { s.url_test_enabled = false; });
  connect(a->node);
  Capture capture;
  const auto runs = [&] { return capture.count(Level::Info, "AUTO-SELECT: begin"); };
  for (int i = 0; i < 6; ++i) look();
  EXPECT_EQ(runs(), 0U);
  // On while the engine does not run: still nothing.
  service->rooms().settings.update([](AppSettings& s) { s.url_test_enabled = true; });
  ASSERT_TRUE(run_void(service->rooms().connection.disconnect()));
  for (int i = 0; i < 6; ++i) look();
  EXPECT_EQ(runs(), 0U);
  // Connected: the next due look runs.
  connect(a->node);
  look();
  look();
  EXPECT_EQ(runs(), 1U);
}

// A current node that the test no longer reaches is left for the best,
// whatever the tolerance; a run where no node answers is logged and the
// loop goes on.
TEST_F(UrlTestLoop, SwitchesAwayFromAnUnreachableNodeAndLogsAFailedRun) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  auto b = start_dante("b");
  ASSERT_TRUE(b);
  start({a->node, b->node}, 1, std::numeric_limits<std::uint32_t>::max());
  connect(a->node);
  Capture capture;
  // Both answer: the huge tolerance keeps a.
  look();
  look();
  EXPECT_EQ(capture.count(Level::Info, "URLTEST: keep current (within tolerance)"), 1U);
  EXPECT_EQ(service->rooms().connection.current_node(), p1_row(a->node));
  a->peer->stop();
  look();
  look();
  EXPECT_EQ(capture.count(Level::Info, "URLTEST: switching to better node"), 1U);
  EXPECT_EQ(service->rooms().connection.current_node(), p1_row(b->node));
  EXPECT_TRUE(*run(service->rooms().connection.running()));
  b->peer->stop();
  look();
  look();
  EXPECT_EQ(capture.count(Level::Warn, "URLTEST: tick failed"), 1U);
  look();
  look();
  EXPECT_EQ(capture.count(Level::Info, "AUTO-SELECT: begin"), 4U);
}

// The guard's passes, each case from a connected engine with our proxy set.
TEST_F(Tasks, ProxyGuardRestoresOnlyWhatWasTamperedWith) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  ASSERT_TRUE(sysproxy::write_settings(registry, "10.9.9.9:3128", "", false));
  build({a->node});
  const std::string settings_key(tarvo_runtime::kInternetSettingsKey);
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::vector<std::pair<Level, std::string>> logged;
    std::vector<std::string> titles;
    bool marker_after;
  };
  const std::string tampered = "PROXY GUARD: proxy tampered, attempting restore";
  const std::string restored = "PROXY GUARD: proxy restored successfully";
  const std::string failed = "PROXY GUARD: proxy restore failed";
  const std::string was = "PROXY GUARD: system proxy was tampered with, restoring";
  const std::string no_marker = "PROXY GUARD: no tarvo marker found, skipping";
  const std::vector<Case> cases = {
      {"ours", [] {}, {}, {}, true},
      {"marker gone", [&] { sysproxy::clear_marker(registry); }, {{Level::Debug, no_marker}}, {}, false},
      {"server changed",
       [&] { ASSERT_TRUE(sysproxy::write_settings(registry, "10.1.1.1:8080", "", false)); },
       {{Level::Info, tampered}, {Level::Info, restored}, {Level::Warn, was}},
       {"系统代理被篡改"},
       false},
      {"switched off", [&] { ASSERT_TRUE(sysproxy::clear_enable(registry)); },
       {{Level::Info, tampered}, {Level::Info, restored}, {Level::Warn, was}},
       {"系统代理被篡改"},
       false},
      {"restore refused", [&] { registry.failing_keys.insert(settings_key); },
       {{Level::Info, tampered}, {Level::Warn, failed}, {Level::Warn, was}},
       {"系统代理恢复失败"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry.failing_keys.clear();
    connect(a->node);
    ASSERT_TRUE(sysproxy::is_own_proxy(registry).value_or(false));
    c.arrange();
    events->clear();
    Capture capture;
    ASSERT_TRUE(run_void(service->rooms().connection.proxy_guard_pass()));
    std::vector<std::pair<Level, std::string>> logged;
    for (const auto& r : capture.records())
      if (r.message.starts_with("PROXY GUARD")) logged.emplace_back(r.level, r.message);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(events->titles(), c.titles);
    EXPECT_EQ(sysproxy::marker_present(registry), c.marker_after);
    // While the marker stays, the next pass tries again; once it is gone,
    // passes only say so.
    capture.clear();
    ASSERT_TRUE(run_void(service->rooms().connection.proxy_guard_pass()));
    if (c.marker_after && !c.logged.empty()) {
      EXPECT_TRUE(capture.contains(Level::Info, tampered));
    } else if (!c.marker_after) {
      EXPECT_TRUE(capture.contains(Level::Debug, no_marker));
    }
  }
  registry.failing_keys.clear();

  // Engine stopped: no registry access, nothing logged.
  (void)run_void(service->rooms().connection.disconnect());
  sysproxy::clear_marker(registry);
  Capture capture;
  ASSERT_TRUE(run_void(service->rooms().connection.proxy_guard_pass()));
  for (const auto& r : capture.records()) EXPECT_FALSE(r.message.starts_with("PROXY GUARD")) << r.message;
}

// The guard's loop: a pass at once, then one every 30 s of the driven clock.
TEST_F(Tasks, ProxyGuardPassesEveryThirtySeconds) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  build({a->node});
  connect(a->node);
  sysproxy::clear_marker(registry);
  Capture capture;
  const std::string_view line = "PROXY GUARD: no tarvo marker found, skipping";
  background->spawn(
      ConnectionController::run_proxy_guard(std::shared_ptr<ConnectionController>(service, &service->rooms().connection)));
  ASSERT_TRUE(eventually([&] { return capture.count(Level::Debug, line) == 1 && time->waiting() == 1; }));
  time->advance(29s);
  EXPECT_EQ(capture.count(Level::Debug, line), 1U);
  time->advance(1s);
  ASSERT_TRUE(eventually([&] { return capture.count(Level::Debug, line) == 2 && time->waiting() == 1; }));
}

// The statistics loop: "install" 3 s after the start, a "heartbeat" at
// once, the next one 300 s later; switched off, nothing is sent.
TEST_F(Tasks, StatsLoopOnTheDrivenClock) {
  auto server = tarvo_test::start_http_fixture(peers);
  KORU_REQUIRE_PEER(server, "python3 or the scripted HTTP server is missing");
  const std::string base = server->url("/status/204");
  build({}, [&](ServiceInputs& in) {
    in.stats.install_id = "0123456789abcdef";
    in.stats.enabled = true;
    in.stats_env = [base](const std::string& name) -> std::optional<std::string> {
      if (name == "TARVO_STATS_BASE") return base;
      return std::nullopt;
    };
  });
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& r : server->requests())
      out.push_back(nlohmann::json::parse(r["text"].get<std::string>())["kind"].get<std::string>());
    return out;
  };
  background->spawn(StatsRoom::run_loop(std::shared_ptr<StatsRoom>(service, &service->rooms().stats)));
  ASSERT_TRUE(eventually([&] { return time->waiting() == 1; }));
  time->advance(2999ms);
  EXPECT_TRUE(kinds().empty());
  time->advance(1ms);
  ASSERT_TRUE(eventually([&] { return kinds().size() == 2 && time->waiting() == 1; }));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"install", "heartbeat"}));
  EXPECT_EQ(server->requests()[0]["path"], "/status/204/v1/stats/ping");
  time->advance(300s);
  ASSERT_TRUE(eventually([&] { return kinds().size() == 3 && time->waiting() == 1; }));
  EXPECT_EQ(service->rooms().stats.view()["pings"], 3);
  EXPECT_EQ(read_stats_state(dir.path()).value().pings, 3U);

  (void)service->rooms().stats.set_enabled(false);
  time->advance(300s);
  ASSERT_TRUE(eventually([&] { return time->waiting() == 1; }));
  EXPECT_EQ(kinds().size(), 3U);
}

}  // namespace
}  // namespace pendra_service
