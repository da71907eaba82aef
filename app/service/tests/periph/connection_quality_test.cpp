#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <tarvo_stability/stability_monitor.hpp>

#include "pendra_service/connection_quality.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using pendra_service::ConnStat;
using pendra_service::connection_quality;
using tarvo_stability::StabilityAssessment;

ConnStat stat(std::string host, std::string rule, std::uint64_t downs = 0, std::uint64_t ups = 0) {
  return {.host = std::move(host), .ip = "", .rule = std::move(rule), .chain = "", .ups = ups, .downs = downs,
          .count = 1, .last_start = 0, .active = false};
}

std::vector<std::string> actions(const json& answer) {
  std::vector<std::string> out;
  for (const auto& r : answer["recommendations"]) out.push_back(r["action"]);
  return out;
}

std::vector<std::string> hosts(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["host"]);
  return out;
}

TEST(ConnectionQuality, EmptyHistoryAsksToConnect) {
  StabilityAssessment health;
  const auto answer = connection_quality(health, std::nullopt, {});
  EXPECT_EQ(answer["total_hosts"], 0);
  EXPECT_EQ(answer["total_down"], 0);
  EXPECT_EQ(answer["total_up"], 0);
  EXPECT_EQ(answer["top_sites"], json::array());
  EXPECT_EQ(answer["direct_leaks"], json::array());
  EXPECT_EQ(answer["recommendations"],
            json::array({{{"action", "connect"}, {"text", "尚未观测到流量，连接节点并浏览网页后自动生成分析"}}}));
  EXPECT_EQ(answer["connected_node"], nullptr);
  EXPECT_EQ(answer["latency_ms"], nullptr);
  EXPECT_EQ(answer["note"], "基于真实连接历史；未观测到的指标为 null");
  // Keys in byte order, every one present.
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected_node", "consecutive_failures", "direct_leaks", "failure_count",
                                            "health_level", "latency_ms", "note", "reason", "recommendations",
                                            "stability_score", "success_rate", "top_sites", "total_down",
                                            "total_hosts", "total_up"}));
}

TEST(ConnectionQuality, ConsecutiveFailuresAboveOneSuggestSwitching) {
  struct Case {
    std::uint32_t failures;
    std::vector<std::string> actions;
  };
  const Case cases[] = {{0, {"connect"}}, {1, {"connect"}}, {2, {"auto_switch", "connect"}}, {7, {"auto_switch", "connect"}}};
  for (const auto& c : cases) {
    StabilityAssessment health;
    health.consecutive_failures = c.failures;
    const auto answer = connection_quality(health, std::nullopt, {});
    EXPECT_EQ(actions(answer), c.actions) << c.failures;
    if (c.failures > 1) {
      EXPECT_EQ(answer["recommendations"][0]["text"],
                "当前节点连续失败 " + std::to_string(c.failures) + " 次，建议切换到备用节点");
    }
  }
}

TEST(ConnectionQuality, DirectLeaksSkipLocalHostsAndStopAtTen) {
  std::vector<ConnStat> history;
  for (const char* local : {"10.1.2.3", "192.168.1.1", "printer.local", "172.16.0.1", "localhost", "127.0.0.1",
                            "169.254.9.9", "::1", "fd00::1", "fe80::2"})
    history.push_back(stat(local, "DIRECT", 5));
  history.push_back(stat("proxied.example", "Proxy", 5));
  for (int i = 0; i < 12; ++i) history.push_back(stat("site" + std::to_string(i) + ".example", i % 2 ? "Direct" : "direct"));
  const auto answer = connection_quality(StabilityAssessment{}, "node-1", history);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("site" + std::to_string(i) + ".example");
  EXPECT_EQ(hosts(answer["direct_leaks"]), expected);
  EXPECT_EQ(answer["direct_leaks"][0], json({{"host", "site0.example"}, {"down", 0}}));
  EXPECT_EQ(actions(answer), std::vector<std::string>{"add_rule"});
  EXPECT_EQ(answer["recommendations"][0]["text"], "10 个境外域名走了直连，建议在分流规则中改为走代理");
  EXPECT_EQ(answer["total_hosts"], history.size());
  EXPECT_EQ(answer["connected_node"], "node-1");
}

TEST(ConnectionQuality, TopSitesByBytesDownWithTiesInHistoryOrder) {
  std::vector<ConnStat> history = {stat("a", "Proxy", 10, 1), stat("b", "Proxy", 30, 2), stat("c", "Proxy", 10, 3),
                                   stat("d", "Proxy", 30, 4), stat("e", "Proxy", 0, 5),  stat("f", "Proxy", 1, 6),
                                   stat("g", "Proxy", 2, 7),  stat("h", "Proxy", 3, 8),  stat("i", "Proxy", 4, 9),
                                   stat("j", "Proxy", 10, 10)};
  history[1].count = 42;
  const auto answer = connection_quality(StabilityAssessment{}, std::nullopt, history);
  EXPECT_EQ(hosts(answer["top_sites"]), (std::vector<std::string>{"b", "d", "a", "c", "j", "i", "h", "g"}));
  EXPECT_EQ(answer["top_sites"][0], json({{"host", "b"}, {"down", 30}, {"up", 2}, {"rule", "Proxy"}, {"count", 42}}));
  EXPECT_EQ(answer["total_down"], 100);
  EXPECT_EQ(answer["total_up"], 55);
  EXPECT_EQ(answer["recommendations"], json::array());
}

TEST(ConnectionQuality, TotalsSaturateAndOddFiguresStayReadable) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<ConnStat> history = {stat("a", "Proxy", kMax, kMax), stat("b", "Proxy", 5, 5)};
  StabilityAssessment health;
  health.level = tarvo_stability::HealthLevel::Critical;
  health.reason = "critical_consecutive_failures";
  health.score = 0;
  health.success_rate = std::nan("");
  health.avg_latency_ms = 1234;
  health.failure_count = 9;
  health.consecutive_failures = 1;
  const auto answer = connection_quality(health, std::nullopt, history);
  EXPECT_EQ(answer["total_down"].get<std::uint64_t>(), kMax);
  EXPECT_EQ(answer["total_up"].get<std::uint64_t>(), kMax);
  EXPECT_EQ(answer["success_rate"], nullptr);
  EXPECT_EQ(answer["latency_ms"], 1234);
  EXPECT_EQ(answer["health_level"], "critical");
  EXPECT_EQ(answer["reason"], "critical_consecutive_failures");
  EXPECT_EQ(answer["failure_count"], 9);
  EXPECT_EQ(answer["stability_score"], 0);
  EXPECT_NO_THROW((void)answer.dump());
}

// The service's road: the monitor's assessment, the node and the history
// read under their own locks.
TEST(ConnectionQuality, ReadsTheMonitorNodeAndHistoryOfTheService) {
  pendra_service_test::TempDir dir("quality");
  tarvo_stability::StabilityMonitor monitor(dir / "stability.json");
  monitor.record(tarvo_stability::StabilityEvent::success(200));
  monitor.record(tarvo_stability::StabilityEvent::failure());
  monitor.record(tarvo_stability::StabilityEvent::failure());
  std::mutex node_lock, history_lock;
  const std::optional<std::string> node = "n1";
  const std::vector<ConnStat> history = {stat("example.com", "DIRECT", 3)};
  const auto answer = connection_quality(monitor, node_lock, node, history_lock, history);
  const auto health = monitor.assess();
  EXPECT_EQ(answer["consecutive_failures"], 2);
  EXPECT_EQ(answer["latency_ms"], 200);
  EXPECT_EQ(answer["success_rate"], health.success_rate);
  EXPECT_EQ(answer["health_level"], tarvo_stability::to_string(health.level));
  EXPECT_EQ(answer["connected_node"], "n1");
  EXPECT_EQ(actions(answer), (std::vector<std::string>{"auto_switch", "add_rule"}));
  // Every lock is free again.
  EXPECT_TRUE(node_lock.try_lock());
  EXPECT_TRUE(history_lock.try_lock());
  node_lock.unlock();
  history_lock.unlock();
}

// The engine's findings beside the analysis: each node that the node table
// or the memory knows once, by id, with the other's figures at their zero;
// recommendations as kept, their 32-bit figures as they read.
TEST(EngineFindings, EveryKnownNodeOnceAndTheRecommendationsAsKept) {
  namespace intel = tarvo_engine::intelligence;
  intel::NodeRecord failing;
  failing.node_id = "n-b";
  failing.result_count = 3;
  failing.success_rate = 100.0f / 3.0f;
  failing.consecutive_failures = 2;
  failing.latency_ms = 87;
  failing.last_success_at = 1'700'000'000'000;
  failing.last_failure_at = 1'700'000'005'000;
  intel::NodeRecord fresh;
  fresh.node_id = "n-a";
  fresh.result_count = 1;
  fresh.success_rate = 0.0f;
  fresh.consecutive_failures = 1;
  fresh.last_failure_at = 1'700'000'009'000;
  intel::NodeMemory both;
  both.node_id = "n-b";
  both.degradation_count = 4;
  both.recovery_count = 1;
  intel::NodeMemory remembered;
  remembered.node_id = "n-c";
  remembered.degradation_count = 2;

  intel::Recommendation rec;
  rec.title = "最近 300s 内检测到 3 次连接失败，连接不稳定";
  rec.evidence = {"failure_count=3 (last 300s)", "threshold=3"};
  rec.detail = "failure_count=3 (last 300s); threshold=3";
  rec.source = "decision:R003:backend_connection_failed";
  rec.confidence = 0.65f;
  rec.created_at = {1'700'000'010, 500'000'000};
  rec.priority = 1;
  rec.mode = 2;
  intel::Recommendation later = rec;
  later.confidence = std::nullopt;
  later.priority = 2;

  const std::vector<intel::NodeRecord> records{failing, fresh};
  const std::vector<intel::Recommendation> recs{rec, later};
  const std::vector<intel::NodeMemory> memories{both, remembered};
  // The event ring, newest first: two latencies of n-b, one of a node only
  // the ring knows, and a connect report that counts for none.
  const auto latency = [](const char* node, std::uint32_t ms, std::uint32_t baseline) {
    intel::IntelEvent e;
    e.payload = intel::NodeLatency{node, ms, baseline};
    return e;
  };
  intel::IntelEvent report;
  report.payload = intel::BackendConnection{"n-a", std::nullopt, tarvo_engine::BackendKind::Embedded};
  const std::vector<intel::IntelEvent> events{latency("n-b", 300, 90), report, latency("n-b", 80, 80),
                                              latency("n-d", 40, 40)};
  const json found = pendra_service::engine_findings(records, recs, memories, events);

  const json none = nullptr;
  struct Row {
    const char* id;
    json result_count, success_rate, consecutive_failures, latency_ms, last_success_at, last_failure_at,
        degradation_count, recovery_count, latency_events, baseline_ms;
  };
  const Row rows[] = {
      {"n-a", 1, 0.0, 1, none, none, 1'700'000'009'000, 0, 0, 0, none},
      {"n-b", 3, 33.333332, 2, 87, 1'700'000'000'000, 1'700'000'005'000, 4, 1, 2, 90},
      {"n-c", 0, none, 0, none, none, none, 2, 0, 0, none},
      {"n-d", 0, none, 0, none, none, none, 0, 0, 1, 40},
  };
  ASSERT_EQ(found["node_memory"].size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(found["node_memory"][i], (json{{"node_id", r.id},
                                             {"result_count", r.result_count},
                                             {"success_rate", r.success_rate},
                                             {"consecutive_failures", r.consecutive_failures},
                                             {"latency_ms", r.latency_ms},
                                             {"last_success_at", r.last_success_at},
                                             {"last_failure_at", r.last_failure_at},
                                             {"degradation_count", r.degradation_count},
                                             {"recovery_count", r.recovery_count},
                                             {"latency_events", r.latency_events},
                                             {"baseline_ms", r.baseline_ms}}))
        << r.id;
  }

  ASSERT_EQ(found["engine_recommendations"].size(), 2u);
  const json& first = found["engine_recommendations"][0];
  EXPECT_EQ(first["title"], rec.title);
  EXPECT_EQ(first["detail"], rec.detail);
  EXPECT_EQ(first["evidence"], json(rec.evidence));
  EXPECT_EQ(first["source"], "decision:R003:backend_connection_failed");
  EXPECT_EQ(first["confidence"].dump(), "0.65");
  EXPECT_EQ(first["created_at"], "2023-11-14T22:13:30.500Z");
  EXPECT_EQ(first["id"], rec.id.to_string());
  EXPECT_EQ(first["priority"], 1);
  EXPECT_EQ(first["mode"], 2);
  EXPECT_EQ(found["engine_recommendations"][1]["confidence"], nullptr);
  EXPECT_EQ(found["engine_recommendations"][1]["priority"], 2);

  // Nothing learnt: both lists empty, not absent.
  const json empty = pendra_service::engine_findings({}, {}, {});
  EXPECT_EQ(empty, (json{{"engine_recommendations", json::array()}, {"node_memory", json::array()}}));
}

}  // namespace
