/*
 * Tests of usage statistics: masking the install id, choosing the upload address, sending pings,
 * keeping the count on disk and gathering the facts a ping carries. Most ping tests build a
 * `Stats` around a scripted HTTP server's URL, send through `ping()`, then compare three views of
 * the outcome: the requests the server recorded, the live state, and the state file read back from
 * the temporary directory. Environment, facts and clock are all injected, so expected bodies and
 * timestamps are exact. The concurrency and loop tests drive the room on an `io_context` of their
 * own, because `ping()` runs a single send to its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/time/clock.hpp>
#include <koru_common/sync/lock.hpp>

#include "koru_test/require_peer.hpp"
#include "pendra_service/rooms/stats.hpp"
#include "pendra_service/profile_store.hpp"
#include "pendra_service/usage_stats.hpp"
#include "support/harness.hpp"
#include "support/http_fixture.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_service::PingFacts;
using pendra_service::PingFactsSource;
using pendra_service::StatsRoom;
using pendra_service::StatsState;
using tarvo_profile::rfc3339::Timestamp;

using Env = std::map<std::string, std::string>;

// The map is moved into the returned function, so the reader can outlive the caller's copy. A name
// that is not in the map reads as unset, and the real process environment is not consulted.
tarvo_runtime::http::EnvReader reader(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

TEST(UsageStats, MaskedInstallId) {
  // The first eight characters are shown, and fewer than eight show none: the seven of "0123456"
  // give only dots. Characters are counted, not bytes: nine "é" take 18 bytes in UTF-8 and eight
  // of them, 16 bytes, stay. A stray byte such as \xe4 counts as one character, which makes
  // "abcdefg\xe4" just long enough.
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789abcdef", "01234567••••"}, {"01234567", "01234567••••"}, {"0123456", "••••"},
      {"", "••••"},                         {"ééééééééé", "éééééééé••••"}, {"\xff\xfe\xfd", "••••"},
      {"abcdefg\xe4", "abcdefg\xe4••••"},
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(pendra_service::mask_install_id(id), shown) << id;
}

// TARVO_STATS_BASE over the settings' address; neither: no address at all
// (no built-in host), and the statistics stay on this machine.
TEST(UsageStats, BaseUrlFromTheEnvironmentElseTheSettings) {
  struct Case {
    std::optional<std::string> env;
    std::string configured;
    std::string base;
  };
  // A variable that is empty or only white space falls back to the settings. "///" is nothing but
  // trailing slashes and ends as no address, and "\xff/" is not taken as an address either:
  // stripping its slash alone would have left "\xff".
  const Case cases[] = {
      {std::nullopt, "", ""},
      {std::nullopt, "https://stats.example/", "https://stats.example"},
      {"http://127.0.0.1:9//", "https://stats.example", "http://127.0.0.1:9"},
      {"  http://127.0.0.1:9/ ", "", "  http://127.0.0.1:9/ "},  // taken untrimmed; only "/" at the very end goes
      {" \t\n", "https://stats.example", "https://stats.example"},
      {"", "", ""},
      {"\xff/", "", ""},
      {"///", "", ""},
  };
  for (const auto& c : cases) {
    Env env;
    // Only a case with a value sets the variable, which keeps "unset" and "set to empty" as
    // separate cases.
    if (c.env) env["TARVO_STATS_BASE"] = *c.env;
    EXPECT_EQ(pendra_service::stats_base_url(reader(env), c.configured), c.base) << c.env.value_or("<unset>");
  }
}

// `state` refers into `m`, and `source` captures `this`, so an object has to stay where it was
// built. `dir` comes first because `m` is constructed from its path; it is also destroyed last,
// after the room that uses it.
struct Stats {
  pendra_service_test::TempDir dir{"stats"};
  StatsRoom m{dir.path(), StatsState{.install_id = "0123456789abcdef", .enabled = true,
                                     .first_seen = "2027-01-01T00:00:00+00:00", .last_ping = std::nullopt,
                                     .pings = 0}};
  StatsState& state = m.state;
  PingFacts facts{.connected = true, .node_count = 3, .mode = "rule"};
  int facts_asked = 0;
  // The counter rises when the coroutine body runs, so `facts_asked == 0` shows that a ping
  // stopped before it gathered any facts.
  PingFactsSource source = [this]() -> asio::awaitable<PingFacts> {
    ++facts_asked;
    co_return facts;
  };

  // An empty `base` still sets the variable, to an empty string, so the address then comes from
  // `configured_base`. The manual clock stands still, which lets a test expect the exact
  // `last_ping` text ending in "00.120+00:00".
  explicit Stats(std::string base) {
    m.env = reader({{"TARVO_STATS_BASE", std::move(base)}});
    m.facts = source;
    // 2027-01-01T00:00:00.12
    m.clock = std::make_shared<koru_common::time::ManualTimeSource>(
        std::chrono::sys_seconds{std::chrono::seconds{1798761600}} + std::chrono::milliseconds{120});
  }

  // The outer optional from `run_on` is empty when the send has not ended within 30 s. That is
  // recorded as a test failure and turned into an error result, so callers can inspect the return
  // value without a second check.
  koru_common::Result<void, std::string> ping(std::string kind = "heartbeat") {
    asio::io_context io;
    auto out = tarvo_test::run_on(io, m.send_ping(std::move(kind)), 30s);
    EXPECT_TRUE(out.has_value()) << "the ping did not end";
    return out ? *out : koru_common::fail(std::string("did not end"));
  }
};

// Expands to several statements that declare variables in the test's own scope, so it belongs at
// the top level of a test body and not under an unbraced `if`. The directory is declared before
// the server and therefore outlives it.
#define REQUIRE_FIXTURE(name)                                                          \
  KORU_REQUIRE_PEER(koru_test::have_python_modules(), "/usr/bin/python3 is missing"); \
  koru_test::TempDir name##_dir;                                                      \
  auto name = tarvo_test::start_http_fixture(name##_dir);                             \
  KORU_REQUIRE_PEER(name.has_value(), "the scripted HTTP server did not start")

TEST(UsageStats, SwitchedOffSendsNothingAndChangesNothing) {
  REQUIRE_FIXTURE(server);
  Stats s(server->url("/status/204"));
  const auto view = s.m.set_enabled(false);
  EXPECT_EQ(view["enabled"], false);
  const auto saved = pendra_service::read_stats_state(s.dir.path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->enabled);

  // A ping while switched off is a success, not an error; the checks below show that it did
  // nothing.
  EXPECT_TRUE(s.ping().has_value());
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(s.facts_asked, 0);
  EXPECT_EQ(s.state.pings, 0u);
  EXPECT_EQ(s.state.last_ping, std::nullopt);
}

TEST(UsageStats, PingPostsTheFactsAndCountsOnlyTwoHundreds) {
  REQUIRE_FIXTURE(server);
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"/status/204", std::nullopt},
      {"/status/200//", std::nullopt},
      {"/status/404", "HTTP 404 Not Found"},
      {"/status/500", "HTTP 500 Internal Server Error"},
      {"/status/503", "HTTP 503 Service Unavailable"},
      {"/status/599", "HTTP 599 <unknown status code>"},
      {"/status/301", "HTTP 301 Moved Permanently"},
  };
  // One server serves the whole table and its record keeps growing, so the expected size goes up
  // by one per case and `back()` is the current request. The exact size also shows that the 301
  // case led to no second request. `Stats` is new for each case, so its count starts at 0.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Stats s(server->url(c.path));
    const auto sent = s.ping("install");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), ++seen);
    const auto& request = requests.back();
    // The slashes at the end of the base go before the ping path is added: "/status/200//" must
    // arrive as "/status/200/v1/stats/ping".
    std::string base_path = c.path;
    while (base_path.back() == '/') base_path.pop_back();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], base_path + "/v1/stats/ping");
    EXPECT_EQ(request["headers"]["content-type"], "application/json");
    EXPECT_FALSE(request["headers"].contains("user-agent"));
    // The body is compared as text. `nlohmann::json` keeps object keys sorted, so the order
    // written here does not matter, but the sender must produce the same compact form.
    EXPECT_EQ(request["text"], json({{"install_id", "0123456789abcdef"}, {"kind", "install"},
                                     {"app_version", "0.2.0"}, {"platform", "windows"},
                                     {"architecture", "x86_64"}, {"connected", true},
                                     {"node_count", 3}, {"mode", "rule"}})
                                   .dump());
    if (c.error) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(), *c.error);
      EXPECT_EQ(s.state.pings, 0u);
      EXPECT_EQ(s.state.last_ping, std::nullopt);
      EXPECT_FALSE(pendra_service::read_stats_state(s.dir.path()).has_value()) << "nothing saved";
    } else {
      ASSERT_TRUE(sent.has_value()) << sent.error();
      const auto view = s.m.view();
      EXPECT_EQ(view, json({{"enabled", true}, {"install_id_masked", "01234567••••"},
                            {"first_seen", "2027-01-01T00:00:00+00:00"},
                            {"last_ping", "2027-01-01T00:00:00.120+00:00"}, {"pings", 1},
                            {"endpoint", server->url(base_path)}, {"local_only", false}}));
      const auto saved = pendra_service::read_stats_state(s.dir.path());
      ASSERT_TRUE(saved.has_value());
      EXPECT_EQ(*saved, s.state);
    }
  }
}

// Switched on but with no upload address (the default): the ping sends
// nothing anywhere, counts nothing, and the view says so.
TEST(UsageStats, WithoutAnAddressNothingLeavesTheMachine) {
  REQUIRE_FIXTURE(server);
  Stats s("");
  // The constructor left the variable empty, so this function decides the address. Replacing it
  // further down takes effect on the same room, which shows the address is looked up anew and not
  // kept from the first ping.
  s.m.configured_base = [] { return std::string(); };
  EXPECT_TRUE(s.ping().has_value());
  EXPECT_EQ(s.facts_asked, 0);
  EXPECT_EQ(s.state.pings, 0u);
  const auto view = s.m.view();
  EXPECT_EQ(view["endpoint"], "");
  EXPECT_EQ(view["local_only"], true);
  EXPECT_EQ(view["enabled"], true);
  // The settings' address once there is one.
  s.m.configured_base = [&] { return server->url("/status/204"); };
  EXPECT_TRUE(s.ping().has_value());
  EXPECT_EQ(s.state.pings, 1u);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(s.m.view()["local_only"], false);
}

// Two pings at once each count their own success.
TEST(UsageStats, ConcurrentPingsBothCount) {
  REQUIRE_FIXTURE(server);
  Stats s(server->url("/hold/0.5"));  // the ping path follows the base
  asio::io_context io;
  int done = 0;
  // Both sends are queued before the context runs, then take turns on this one thread, so `done`
  // needs no lock. The count has to be raised from its value after the answer arrives: if each
  // ping stored a number worked out before sending, both would write 1.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, s.m.send_ping("heartbeat"),
                   [&](std::exception_ptr, koru_common::Result<void, std::string> r) {
                     EXPECT_TRUE(r.has_value());
                     ++done;
                   });
  // Returns as soon as both sends are finished; 30 s is only the upper limit, and `done` tells the
  // two outcomes apart.
  io.run_for(30s);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(s.state.pings, 2u);
  EXPECT_EQ(server->requests().size(), 2u);
}

// A peer that takes the connection and never answers: the client's time-out
// text, nothing counted.
TEST(UsageStats, SilentEndpointTimesOut) {
  asio::io_context listen_io;
  // Port 0 lets the system pick a free port. `listen_io` is never run and nothing calls accept,
  // yet the kernel completes the connection from the listen queue, so the client connects and then
  // waits for an answer that does not come.
  asio::ip::tcp::acceptor silent(listen_io, {asio::ip::make_address("127.0.0.1"), 0});
  Stats s("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  s.m.timeout = 300ms;
  const auto sent = s.ping();
  ASSERT_FALSE(sent.has_value());
  // The expected text is taken from the error type itself, so rewording the message does not break
  // this test.
  tarvo_runtime::http::HttpError timeout;
  timeout.kind = tarvo_runtime::http::ErrorKind::Request;
  EXPECT_EQ(sent.error(), timeout.text());
  EXPECT_EQ(s.state.pings, 0u);
}

// The background task: "install" first, then a "heartbeat" at once.
TEST(UsageStats, LoopSendsInstallThenHeartbeat) {
  REQUIRE_FIXTURE(server);
  Stats s(server->url("/status/204"));
  // Declared after `s`, so it is destroyed first: the detached loop is still suspended at the end
  // of the test, and its coroutine must go before the room it uses.
  asio::io_context io;
  // With an interval of one hour, the second request can only arrive before the 30 s deadline if
  // the loop does not wait between "install" and the first "heartbeat". It also keeps a third ping
  // out of the exact count below.
  asio::co_spawn(io, s.m.run({.first_delay = 1ms, .interval = 1h}),
                 asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The server sees the second request before the loop has counted its
  // answer: wait for both.
  while ((server->requests().size() < 2 || s.state.pings < 2) && std::chrono::steady_clock::now() < deadline)
    io.run_for(20ms);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0]["text"].get<std::string>())["kind"], "install");
  EXPECT_EQ(json::parse(requests[1]["text"].get<std::string>())["kind"], "heartbeat");
  EXPECT_EQ(s.state.pings, 2u);
}

TEST(UsageStats, FactsReportConnectionOnlyWithANodeAndCountTheActiveProfile) {
  struct Case {
    std::string name;
    bool running, has_node, active;
    bool connected;
    std::uint64_t nodes;
  };
  // The node count does not depend on the engine: a stopped one still reports 2. It follows the
  // active profile, so with none active the two stored nodes count as 0.
  const Case cases[] = {
      {"engine stopped, node set", false, true, true, false, 2},
      {"engine running without a current node", true, false, true, false, 2},
      {"engine running with a node", true, true, true, true, 2},
      {"no active profile", true, true, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pendra_service_test::TempDir dir("facts");
    auto store = std::make_shared<tarvo_profile::ProfileStore>(
        tarvo_profile::ProfileStore::load(dir.path() / "profiles.json", std::make_shared<tarvo_profile_test::FixedKey>()));
    ASSERT_TRUE(store->insert(tarvo_profile_test::make_profile("p1")));
    ASSERT_TRUE(store->replace_subscription_nodes(
        "p1", {engine_test::upstream_node(tarvo_node::ProtocolKind::Socks5, 1081, "a"),
               engine_test::upstream_node(tarvo_node::ProtocolKind::Socks5, 1082, "b")}));
    if (c.active) {
      ASSERT_TRUE(store->set_active_profile("p1"));
    }
    pendra_service::GuardedProfileStore profiles(store);
    int asked = 0;
    asio::io_context io;
    // A coroutine lambda's captures live in the closure, not in the coroutine frame, so it is a
    // named local that lasts until `run_on` returns.
    auto running = [&]() -> asio::awaitable<bool> { co_return c.running; };
    auto facts = tarvo_test::run_on(
        io, pendra_service::ping_facts(running, [&] { ++asked; return c.has_node; }, "rule", profiles));
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->connected, c.connected);
    EXPECT_EQ(facts->node_count, c.nodes);
    EXPECT_EQ(facts->mode, "rule");
    EXPECT_EQ(asked, c.running ? 1 : 0) << "the node is read only while the engine runs";
  }
}

}  // namespace
