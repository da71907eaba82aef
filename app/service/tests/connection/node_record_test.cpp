// What a connect leaves in the engine's intelligence: an egress check that
// fails counts in the node table, as an event and as a probe outcome of the
// back end; one that passes counts as a success with its latency, so an
// earlier failure does not keep the node's success rate at 0.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <koru_test/require_peer.hpp>
#include <tarvo_engine/intelligence.hpp>
#include <pendra_service/rooms/egress.hpp>

#include "support/service_peers.hpp"

namespace pendra_service {
namespace {

using tarvo_engine::BackendKind;

class NodeRecords : public ::testing::Test, public pendra_service_test::ServiceWithPeers {
 protected:
  void connect(const tarvo_node::Node& node) {
    auto r = run(service->rooms().connection.connect_node(node, /*force=*/true));
    ASSERT_TRUE(r) << "timed out";
    ASSERT_TRUE(*r) << r->error();
  }
  tarvo_engine::intelligence::NodeRecord record_of(const std::string& id) {
    for (const auto& r : engine->node_table->snapshot())
      if (r.node_id == id) return r;
    ADD_FAILURE() << "no record of " << id;
    return {};
  }
};

TEST_F(NodeRecords, AFailedCheckCountsEverywhereAndALaterPassCountsToo) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  const std::uint16_t port = a->node.port;
  build({a->node});
  // The node's server is gone: the engine starts, its check fails.
  a->peer.reset();
  connect(a->node);
  auto r = record_of(a->node.id);
  EXPECT_EQ(r.result_count, 1U);
  EXPECT_EQ(r.success_rate, 0.0f);
  EXPECT_EQ(r.consecutive_failures, 1U);
  EXPECT_FALSE(r.latency_ms);
  EXPECT_EQ(engine->node_table->counters(BackendKind::Embedded, a->node.id),
            (std::pair<std::uint64_t, std::uint64_t>(0, 1)));
  const auto reports = engine->intelligence->recent_events();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].event_type, tarvo_engine::intelligence::EventType::BackendConnectionFailed);
  const auto& report = std::get<tarvo_engine::intelligence::BackendConnection>(reports[0].payload);
  EXPECT_EQ(report.node_id, a->node.id);
  EXPECT_EQ(report.backend, BackendKind::Embedded);
  EXPECT_FALSE(report.latency_ms);
  const auto doc = nlohmann::json::parse(engine->probe_store->document());
  ASSERT_EQ(doc["aggregates"].size(), 1U);
  EXPECT_EQ(doc["aggregates"][0]["node_id"], a->node.id);
  EXPECT_EQ(doc["aggregates"][0]["transport"], "koru");
  EXPECT_EQ(doc["aggregates"][0]["failure_count"], 1);
  EXPECT_EQ(doc["aggregates"][0]["last_failure_stage"], "unknown");
  EXPECT_EQ(doc["aggregates"][0]["last_failure_kind"], "unknown");
  ASSERT_EQ(doc["history"].size(), 1U);
  EXPECT_EQ(doc["history"][0]["total_ms"], nullptr);
  EXPECT_EQ(service->rooms().egress.probe_record()[a->node.id].success_rate, 0.0f);

  // The server is back on its port: the check passes and counts.
  auto danted = koru_test::find_program("danted");
  ASSERT_TRUE(danted);
  a->peer = koru_test::start_dante(*danted, *a->dir, port);
  ASSERT_TRUE(a->peer);
  connect(a->node);
  r = record_of(a->node.id);
  EXPECT_EQ(r.result_count, 2U);
  EXPECT_EQ(r.success_rate, 50.0f);
  EXPECT_EQ(r.consecutive_failures, 0U);
  EXPECT_TRUE(r.latency_ms);
  EXPECT_TRUE(r.last_success_at);
  EXPECT_EQ(engine->node_table->counters(BackendKind::Embedded, a->node.id),
            (std::pair<std::uint64_t, std::uint64_t>(1, 1)));
  const ProbeSummary summary = service->rooms().egress.probe_record()[a->node.id];
  EXPECT_EQ(summary.success_rate, 50.0f);
  EXPECT_EQ(summary.consecutive_failures, 0U);
  EXPECT_EQ(summary.sample_count, 2U);
  // A pass is a latency of the node for the intelligence, beside its own
  // baseline (this first figure), and no probe outcome.
  const auto learnt = engine->intelligence->recent_events();
  ASSERT_EQ(learnt.size(), 2U);
  EXPECT_EQ(learnt[0].event_type, tarvo_engine::intelligence::EventType::LatencyChanged);
  EXPECT_EQ(std::get<tarvo_engine::intelligence::NodeLatency>(learnt[0].payload),
            (tarvo_engine::intelligence::NodeLatency{a->node.id, r.latency_ms.value_or(0), r.latency_ms.value_or(0)}));
  EXPECT_EQ(nlohmann::json::parse(engine->probe_store->document())["history"].size(), 1U);
}

}  // namespace
}  // namespace pendra_service
