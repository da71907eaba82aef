// The engine's intelligence members, the node table, the event store and
// the engine helpers that pick a node's back end and name its files.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <koru_transport/http_client.hpp>

#include "tarvo_engine/engine.hpp"
#include "tarvo_engine/intelligence.hpp"

namespace tarvo_engine::intelligence {
namespace {

using tarvo_node::Node;
using tarvo_node::ProtocolKind;
using tarvo_node::TransportKind;

// A driven time source and its date and time in Unix milliseconds.
struct FixedClock {
  // Must stay declared before source: members are initialised in order, and the source starts from
  // this value.
  std::int64_t ms = 1'700'000'000'000;
  std::shared_ptr<koru_common::time::ManualTimeSource> source =
      std::make_shared<koru_common::time::ManualTimeSource>(UtcTime(std::chrono::milliseconds(ms)));
  // The caller shares the same source, so a later advance is seen by the service or table under
  // test.
  std::shared_ptr<const TimeSource> clock() const { return source; }
  // Both have to move together, since the tests take ms as the expected time stamp.
  void advance(std::int64_t by_ms) {
    source->advance(std::chrono::milliseconds(by_ms));
    ms += by_ms;
  }
};

// Two engines run on one io_context to show that their intelligence members are separate objects
// and start out empty.
TEST(EngineIntelligence, EachEngineHasItsOwnEmptyIntelligence) {
  asio::io_context io;
  Engine a(io.get_executor()), b(io.get_executor());
  for (Engine* e : {&a, &b}) {
    // Asserted because the pointers are used right after.
    ASSERT_TRUE(e->ai_client && e->node_table && e->intelligence && e->probe_store);
    EXPECT_TRUE(e->node_table->snapshot().empty());
    EXPECT_TRUE(e->intelligence->recent_events().empty());
    EXPECT_FALSE(e->intelligence->current_node());
    EXPECT_FALSE(e->probe_store->dirty());
    EXPECT_EQ(e->probe_store->last_saved_ms(), 0);
  }
  const AiSettings& s = a.ai_client->settings;
  EXPECT_EQ(s.base_url.size(), 27u);
  EXPECT_TRUE(s.base_url.ends_with("/v1"));
  EXPECT_EQ(s.model, "deepseek-chat");
  EXPECT_TRUE(s.api_key.empty());
  EXPECT_EQ(s.timeout_secs, 30u);
  EXPECT_EQ(s.temperature, 0.3f);
  EXPECT_EQ(s.max_tokens, 2048u);
  EXPECT_FALSE(s.enabled);
  // The HTTP client has its own timeout, which must agree with the 30 seconds in the settings.
  EXPECT_EQ(a.ai_client->http->settings().timeout, std::chrono::milliseconds(30'000));

  // Only the first engine gets a report, and the second must still be empty afterwards; a shared
  // service would show it in both.
  a.intelligence->ingest_event("n1", BackendKind::Xray, false, std::nullopt);
  EXPECT_TRUE(b.intelligence->recent_events().empty());
  const auto events = a.intelligence->recent_events();
  ASSERT_EQ(events.size(), 1u);
  // std::get throws if the payload is of another type, so this also checks the kind of event that
  // was made. The missing latency stays empty and does not become 0.
  EXPECT_EQ(std::get<BackendConnection>(events[0].payload),
            (BackendConnection{"n1", std::nullopt, BackendKind::Xray}));
  // The false in the report selects both the failed type and the warning level; a success gives
  // the other type at info level.
  EXPECT_EQ(events[0].event_type, EventType::BackendConnectionFailed);
  EXPECT_EQ(events[0].severity, EventSeverity::Warning);
  EXPECT_EQ(events[0].source, 1);
  // The high half of byte 6 holds the version, and the top two bits of byte 8 are binary 10, which
  // is 2 after the shift.
  EXPECT_EQ(events[0].id.bytes[6] >> 4, 4) << "a version 4 UUID";
  EXPECT_EQ(events[0].id.bytes[8] >> 6, 2) << "of the RFC 4122 variant";
}

TEST(EngineIntelligence, AReportIsStampedWithTheServiceClock) {
  FixedClock fixed;
  IntelligenceService service(fixed.clock());
  service.ingest_event("n", BackendKind::Embedded, true, 40);
  // The five milliseconds separate the two stamps, so the order of the list can be told from the
  // times alone.
  fixed.advance(5);
  service.ingest_event("n", BackendKind::Embedded, false, std::nullopt);
  const auto events = service.recent_events();
  ASSERT_EQ(events.size(), 2u);
  // Whole seconds and nanoseconds are joined into Unix milliseconds; anything below a millisecond
  // is cut off.
  const auto ms = [](const Time& t) { return t.seconds * 1000 + t.nanos / 1'000'000; };
  EXPECT_EQ(ms(events[0].timestamp), fixed.ms) << "newest first";
  EXPECT_EQ(ms(events[1].timestamp), fixed.ms - 5);
  EXPECT_EQ(events[1].event_type, EventType::BackendConnectionSucceeded);
  EXPECT_EQ(events[1].severity, EventSeverity::Info);
  EXPECT_EQ(std::get<BackendConnection>(events[1].payload).latency_ms, 40u);
  EXPECT_NE(events[0].id, events[1].id);
  // The counter counts reports handed in, successes and failures alike.
  EXPECT_EQ(service.event_counters().offered, 2u);
}

TEST(EventStore, KeepsTheNewestUpToItsMaximum) {
  EventStore<int> store(3);
  EXPECT_TRUE(store.recent(10).empty());
  // Five pushes into a store of three drop 1 and 2 and leave 3, 4 and 5.
  for (int i = 1; i <= 5; ++i) store.push(i);
  EXPECT_EQ(store.size(), 3u);
  struct Case {
    std::size_t limit;
    std::vector<int> expected;
  };
  // A limit above the size is cut to the size. The largest size_t is tried because arithmetic on
  // such a limit could overflow.
  for (const Case& c : {Case{0, {}}, Case{2, {5, 4}}, Case{3, {5, 4, 3}},
                        Case{std::numeric_limits<std::size_t>::max(), {5, 4, 3}}})
    EXPECT_EQ(store.recent(c.limit), c.expected) << c.limit;
  EventStore<int> none(0);
  none.push(1);  // an empty ring of maximum 0 drops nothing first
  EXPECT_EQ(none.size(), 1u);
}

TEST(NodeTable, CountsResultsIntoARunningRateAndStreak) {
  FixedClock fixed;
  NodeTable table(fixed.clock());
  // The last two arguments go together: the flag says whether the latency counts. With false, the
  // 999 must not appear in the record.
  table.record_result("n", BackendKind::Embedded, false, false, 999);
  auto r = table.snapshot().at(0);
  EXPECT_EQ(r.result_count, 1u);
  EXPECT_EQ(r.success_rate, 0.0f);
  EXPECT_EQ(r.consecutive_failures, 1u);
  EXPECT_FALSE(r.latency_ms);
  EXPECT_EQ(r.last_failure_at, fixed.ms);
  EXPECT_EQ(r.last_result_at, fixed.ms);
  EXPECT_FALSE(r.last_success_at);

  fixed.advance(1000);
  table.record_result("n", BackendKind::Embedded, true, true, 120);
  // The snapshot is taken again because r is a copy and does not follow the table.
  r = table.snapshot().at(0);
  EXPECT_EQ(r.result_count, 2u);
  // One failure and one success: (0 * 1 + 100) / 2 = 50, so the rate is a percentage.
  EXPECT_EQ(r.success_rate, 50.0f);
  // One success sets the streak back to zero, whatever its length.
  EXPECT_EQ(r.consecutive_failures, 0u);
  EXPECT_EQ(r.latency_ms, 120u);
  EXPECT_EQ(r.last_success_at, fixed.ms);
  // A success leaves the time of the last failure alone, here one second back.
  EXPECT_EQ(r.last_failure_at, fixed.ms - 1000);

  // A success without a latency keeps the last one; the rate runs on in
  // 32-bit floats.
  table.record_result("n", BackendKind::Xray, true, false, 7);
  r = table.snapshot().at(0);
  EXPECT_EQ(r.latency_ms, 120u);
  // About 66.67. The expected value repeats the arithmetic in floats because the comparison is
  // exact and a rounded literal could differ in the last bit.
  EXPECT_EQ(r.success_rate, (50.0f * 2.0f + 100.0f) / 3.0f);
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  // Each pair is successes, then failures. The record of a node is shared by its back ends, but
  // these counters are kept for each of them.
  EXPECT_EQ(table.counters(BackendKind::Embedded, "n"), Counts(1, 1));
  EXPECT_EQ(table.counters(BackendKind::Xray, "n"), Counts(1, 0));
  EXPECT_EQ(r.reserved_state, 255);
  EXPECT_EQ(r.reserved_field, 0u);
  EXPECT_FALSE(r.reserved_a || r.reserved_b);
}

TEST(NodeTable, SnapshotIsInByteOrderOfTheIds) {
  NodeTable table;
  for (const char* id : {"b", "ab", "a", "\xc3\xa9", "B"})
    table.record_result(id, BackendKind::Embedded, true, false, 0);
  std::vector<std::string> ids;
  for (const auto& r : table.snapshot()) ids.push_back(r.node_id);
  // Bytes compare as unsigned: "B" is 0x42 and comes before "a" at 0x61, and the two-byte
  // character starts with 0xC3 and comes last. A signed comparison would put it first.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

Node node_of(ProtocolKind protocol, std::optional<TransportKind> transport) {
  Node n;
  n.id = "n";
  n.protocol = protocol;
  // Without a value the node has no transport at all, which is a different input from an explicit
  // Tcp.
  if (transport) {
    n.transport.emplace();
    n.transport->kind = *transport;
  }
  return n;
}

// The preferred back end is taken if it can carry both protocol and transport; otherwise the other
// one is tried, and with neither the result is empty.
TEST(BackendForNode, ByProtocolAndTransport) {
  using P = ProtocolKind;
  using T = TransportKind;
  constexpr auto E = BackendKind::Embedded, X = BackendKind::Xray;
  struct Case {
    P protocol;
    std::optional<T> transport;
    BackendKind preferred;
    std::optional<BackendKind> expected;
  };
  // The Http and Xhttp transports rule out the embedded back end, so Vless over Xhttp moves to
  // Xray. Hysteria2 over Http has nowhere to go, because Xray does not take that protocol. Socks5
  // with Xray preferred falls back to the embedded one for the same reason.
  const std::vector<Case> cases = {
      {P::Vless, std::nullopt, E, E},
      {P::Vless, T::Xhttp, E, X},
      {P::Vless, T::Http, E, X},
      {P::Vmess, T::WebSocket, E, E},
      {P::Trojan, T::Grpc, E, E},
      {P::Shadowsocks, std::nullopt, E, E},
      {P::Http, T::Http, E, X},
      {P::Hysteria2, std::nullopt, E, E},
      {P::Hysteria2, T::Http, E, std::nullopt},
      {P::Socks5, T::Xhttp, E, std::nullopt},
      {P::AnyTls, std::nullopt, E, E},
      {P::Snell, T::Tcp, E, E},
      {P::Direct, std::nullopt, E, std::nullopt},
      {P::Unknown, T::Http, E, std::nullopt},
      // The preferred one first, else the other.
      {P::Vless, std::nullopt, X, X},
      {P::Socks5, std::nullopt, X, E},
      {P::Vless, T::Xhttp, X, X},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backend_for_node(c.preferred, node_of(c.protocol, c.transport)), c.expected)
        << node_protocol_text(c.protocol) << " transport "
        << (c.transport ? static_cast<int>(*c.transport) : -1) << " preferred "
        << static_cast<int>(c.preferred);
  }
}

TEST(EngineHelpers, ListenerLabelsAndXrayConfigPaths) {
  struct Endpoint {
    asio::ip::tcp::endpoint at;
    std::string text;
  };
  // An IPv6 address needs the brackets, or its own colons could not be told from the one before
  // the port.
  for (const Endpoint& e : {Endpoint{{asio::ip::make_address("127.0.0.1"), 7890}, "127.0.0.1:7890"},
                            Endpoint{{asio::ip::make_address("::1"), 7890}, "[::1]:7890"},
                            Endpoint{{asio::ip::make_address("fe80::1"), 1}, "[fe80::1]:1"}}) {
    const EngineEndpoint made = EngineEndpoint::make("SOCKS5", e.at);
    EXPECT_EQ(made.protocol, "SOCKS5");
    EXPECT_EQ(made.address, e.text);
  }
  struct Path {
    std::string folder, name, expected;
  };
  // The slashes in this name would lead into other folders, so the file name uses a token in its
  // place.
  const std::string hashed = "xray-" + xray_file_token("a/../b") + ".json";
  EXPECT_EQ(xray_file_token("a/../b").size(), 64u);
  // A plain short name is used as it is; a name with slashes, an empty one and one of 65
  // characters go through the token. The expected paths call xray_file_token themselves, so the
  // cases check which names are replaced, not how the token is computed. A slash at the end of the
  // folder must not be doubled.
  for (const Path& p :
       {Path{"/run/x", "a1", "/run/x/xray-a1.json"}, Path{"/run/x/", "a1", "/run/x/xray-a1.json"},
        Path{"/run/x", "a/../b", "/run/x/" + hashed},
        Path{"/run/x", "", "/run/x/xray-" + xray_file_token("") + ".json"},
        Path{"/run/x", std::string(65, 'a'),
             "/run/x/xray-" + xray_file_token(std::string(65, 'a')) + ".json"}})
    EXPECT_EQ(xray_config_path(p.folder, p.name).string(), p.expected) << p.name;
  EXPECT_EQ(transport_name(BackendKind::Embedded), "koru");
  EXPECT_EQ(transport_name(BackendKind::Xray), "xray");
}

TEST(ConnectionFailure, EngineCodesNameTheirStageOtherTextsUnknown) {
  struct Case {
    std::string text;
    FailureStage stage;
    FailureKind kind;
  };
  // Codes match exactly: "CONNECTION_REFUSED" is known, while the same words in lower case with a
  // space are not.
  for (const Case& c : {Case{"connection_failed", FailureStage::Unknown, FailureKind::Unknown},
                        Case{"CONNECTION_REFUSED", FailureStage::Tcp, FailureKind::TcpConnectionRefused},
                        Case{"DNS_FAILED", FailureStage::Dns, FailureKind::DnsResolutionFailed},
                        Case{"connection refused", FailureStage::Unknown, FailureKind::Unknown}}) {
    // After the time 5 come the DNS, TCP and TLS durations. The TCP one is left empty, and it must
    // stay empty even when the code names the TCP stage.
    const ProbeOutcome o = connection_failure("n", "koru", 5, 1, std::nullopt, 3, c.text);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.failure_stage, c.stage) << c.text;
    EXPECT_EQ(o.failure_kind, c.kind) << c.text;
    EXPECT_EQ(o.dns_ms, 1u);
    EXPECT_EQ(o.tls_ms, 3u);
    EXPECT_FALSE(o.total_ms || o.tcp_ms || o.ttfb_ms);
  }
}

}  // namespace
}  // namespace tarvo_engine::intelligence
