// Every routing group in every mode, through the program as the page drives
// it: each row connects (or selects) a node, changes one of the user's
// settings, switches the mode, and is then checked from outside: where one
// fetch through the reported listener went (seen by the Shadowsocks server
// of a live node, by a dead node's server, or by the loopback origin alone:
// DIRECT), what pendra_state says (mode, node, group member, listen
// address), and what the setting did (the listener taken beyond 127.0.0.1,
// the nameserver asked, the core's debug lines, the new port).
//
// The loopback origin is rule-routed DIRECT, so a fetch of it leaves
// through a node in global mode only.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "koru_test/require_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::answer;
using pendra_test::Home;
using pendra_test::occurrences;
using pendra_test::PendraProcess;
using pendra_test::read_file;

// A node's server that takes connections and drops them at once, speaking
// no protocol: a dead node, counting what reached it.
class DeadServer {
 public:
  DeadServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DeadServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return count_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++count_;
      s.close();
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> count_{0};
  std::thread thread_;
};

// unbound on 127.0.0.1, answering the test's two names and nothing else (no
// recursion), logging every query it gets. The origin is 127.0.0.1; node H's
// server listens on another loopback address too, which its name gives: the
// core maps a destination address back to the name it resolved it for, and
// the fetches of 127.0.0.1 must stay fetches of an address.
constexpr const char* kOriginName = "origin.pendra.test";
constexpr const char* kSpareName = "spare.pendra.test";
constexpr const char* kSpareAddress = "127.0.0.5";

std::unique_ptr<koru_test::Peer> start_unbound(const koru_test::TempDir& dir, std::uint16_t& port) {
  const auto unbound = koru_test::find_program("unbound");
  if (!unbound) return nullptr;
  return koru_test::start_on_free_port(koru_test::PortUse::TcpAndUdp, [&](std::uint16_t p) {
    const auto conf = dir.write(fmt::format("unbound-{}.conf", p),
                                fmt::format(R"(server:
  interface: 127.0.0.1
  port: {}
  do-daemonize: no
  do-ip6: no
  username: ""
  chroot: ""
  use-syslog: no
  logfile: ""
  pidfile: ""
  directory: "{}"
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  verbosity: 1
  log-queries: yes
  local-zone: "." static
  local-data: "{}. 60 IN A 127.0.0.1"
  local-data: "{}. 60 IN A {}"
remote-control:
  control-enable: no
)",
                                            p, dir.path().string(), kOriginName, kSpareName, kSpareAddress));
    auto started = koru_test::Peer::start({*unbound, "-c", conf.string()}, dir.path() / "unbound.log");
    if (started && !koru_test::accepting(p)) started.reset();
    if (started) port = p;
    return started;
  });
}

enum class Setting { Lan, Dns, LogLevel, MixedPort };

// Where the row's fetch of the origin goes.
enum class Goes {
  Direct,   // the origin alone sees it
  Member,   // through the member the state names
  AnyLive,  // through one of the live members (a balanced group)
  Dead,     // to the row's node, whose server drops it
};

struct Row {
  const char* mode;
  Setting setting;
  const char* node;  // connected, or selected in the "select" rows
  Goes goes;
};

struct GroupRows {
  // "select" is the user's own choice among all nodes: the routing group
  // stays "single" and each row after the first picks its node with
  // pendra_node_select while connected.
  const char* group;
  std::array<Row, 3> rows;
};
void PrintTo(const GroupRows& rows, std::ostream* out) { *out << rows.group; }

// Every setting meets every mode and several groups. Nodes: "A" and "B"
// (live, subscription "Home"), "H" (live, its server named by host, which
// only the test's nameserver knows) and "D" (dead), both in "Spare". The
// origin's name is fetched in the DIRECT rows of the nameserver only.
const GroupRows kTable[] = {
    {"single",
     {{{"rule", Setting::Dns, "D", Goes::Direct},
       {"global", Setting::Lan, "D", Goes::Dead},
       {"direct", Setting::LogLevel, "B", Goes::Direct}}}},
    {"url-test",
     {{{"rule", Setting::MixedPort, "A", Goes::Direct},
       {"global", Setting::LogLevel, "A", Goes::Member},
       {"direct", Setting::Lan, "A", Goes::Direct}}}},
    {"fallback",
     {{{"rule", Setting::Lan, "A", Goes::Direct},
       {"global", Setting::MixedPort, "A", Goes::Member},
       {"direct", Setting::Dns, "A", Goes::Direct}}}},
    {"load-balance",
     {{{"rule", Setting::LogLevel, "A", Goes::Direct},
       {"global", Setting::Lan, "A", Goes::AnyLive},
       {"direct", Setting::MixedPort, "A", Goes::Direct}}}},
    {"select",
     {{{"rule", Setting::LogLevel, "B", Goes::Direct},
       {"global", Setting::Dns, "H", Goes::Member},
       {"direct", Setting::MixedPort, "A", Goes::Direct}}}},
};

constexpr const char* kLanUser = "home";
constexpr const char* kLanPass = "secret-1";

const char* setting_name(Setting s) {
  switch (s) {
    case Setting::Lan:
      return "LAN on";
    case Setting::Dns:
      return "DNS nameserver";
    case Setting::LogLevel:
      return "log level";
    case Setting::MixedPort:
      return "mixed port";
  }
  return "";
}

// The HTTP status of one fetch through the proxy at `proxy` ("HOST:PORT",
// perhaps with "user:pass@" before it); "000" when there was none.
std::string status_through(const std::string& proxy, const std::string& url,
                           const std::string& curl_extra = "") {
  return koru_test::command_output(fmt::format(
      "curl -sS -o /dev/null -w '%{{http_code}}' --max-time 20 {} -x 'http://{}' '{}' 2>/dev/null",
      curl_extra, proxy, url));
}

// The connections a Shadowsocks server's log says it opened to `port`.
std::size_t carried_to(const std::string& log, std::uint16_t port) {
  std::size_t n = 0;
  std::istringstream in(log);
  const std::string tail = fmt::format(":{}", port);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.find("connect to ") != std::string::npos && line.ends_with(tail)) ++n;
  }
  return n;
}

class RoutingTable : public pendra_test::ProgramTest, public ::testing::WithParamInterface<GroupRows> {
 protected:
  // What each server and the origin had seen before a fetch.
  struct Seen {
    std::map<std::string, std::size_t> carried;  // live node name → connections to the origin
    std::size_t dead = 0, origin = 0, queries_origin = 0, queries_spare = 0;
  };
  Seen seen(const std::string& path) const {
    Seen s;
    for (const auto& [name, port] : live_) s.carried[name] = carried_to(ss_log(port), origin_->port);
    s.dead = dead_.connections();
    for (const auto& r : origin_->requests())
      if (r.value("path", "") == path) ++s.origin;
    const std::string dns = read_file(dns_dir_.path() / "unbound.log");
    s.queries_origin = occurrences(dns, fmt::format(" {}. A IN", kOriginName));
    s.queries_spare = occurrences(dns, fmt::format(" {}. A IN", kSpareName));
    return s;
  }

  koru_test::TempDir origin_dir_, dns_dir_;
  std::optional<tarvo_test::HttpFixture> origin_;
  std::unique_ptr<koru_test::Peer> unbound_;
  std::uint16_t dns_port_ = 0;
  DeadServer dead_;
  std::map<std::string, std::uint16_t> live_;  // "A", "B", "H" → their ss-server ports
};

TEST_P(RoutingTable, EachModeWithOneSettingIsWhereTheFetchGoesAndWhatTheStateSays) {
  const GroupRows& rows = GetParam();
  const std::string group = rows.group;
  unbound_ = start_unbound(dns_dir_, dns_port_);
  KORU_REQUIRE_PEER(unbound_, "unbound is not installed or does not start");
  // A name reaching a server is looked up at the test's nameserver, never
  // the system's.
  for (const char* name : {"A", "B", "H"}) {
    std::vector<std::string> extra{"-d", "127.0.0.1"};
    if (std::string_view(name) == "H") extra.insert(extra.end(), {"-s", kSpareAddress});
    const std::uint16_t port = start_ss(extra);
    KORU_REQUIRE_PEER(port != 0, "ss-server is not installed or does not start");
    live_[name] = port;
  }
  origin_ = tarvo_test::start_http_fixture(origin_dir_);
  KORU_REQUIRE_PEER(origin_, "python3 or the HTTP fixture does not start");

  Home home;
  const std::uint16_t base_port = koru_test::free_port();
  auto p = start_program(home, "/status/204", {{"mixed_port", base_port}});
  ASSERT_TRUE(p);
  std::map<std::string, std::string> id;
  {
    const auto home_ids = subscribe(*p, "Home", {ss_link(live_["A"], "A"), ss_link(live_["B"], "B")});
    const auto spare_ids =
        subscribe(*p, "Spare", {ss_link(live_["H"], "H", kSpareName), ss_link(dead_.port(), "D")});
    ASSERT_EQ(home_ids.size(), 2u);
    ASSERT_EQ(spare_ids.size(), 2u);
    id = {{"A", home_ids[0]}, {"B", home_ids[1]}, {"H", spare_ids[0]}, {"D", spare_ids[1]}};
  }
  const std::string kind = group == "select" ? "single" : group;
  const auto settings = [&](const json& values) {
    EXPECT_TRUE(p->call("pendra_app_settings_set", {{"settings", values}}).contains("ok")) << values.dump();
  };
  std::uint16_t port = base_port;
  bool connected = false;

  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const Row& row = rows.rows[i];
    SCOPED_TRACE(fmt::format("{} in {} with {} on {}", group, row.mode, setting_name(row.setting), row.node));
    const std::string row_path = fmt::format("/status/204?row={}-{}", group, row.mode);
    const Seen before_row = seen(row_path);

    // The previous row's setting goes back, this row's comes.
    if (i > 0) {
      switch (rows.rows[i - 1].setting) {
        case Setting::Lan:
          ASSERT_EQ(answer(*p, "pendra_lan_set", {{"enabled", false}})["enabled"], false);
          break;
        case Setting::Dns:
          settings({{"dns_nameserver", "127.0.0.1"}});
          break;
        case Setting::LogLevel:
          settings({{"log_level", "info"}});
          break;
        case Setting::MixedPort:
          port = base_port;
          settings({{"mixed_port", port}});
          break;
      }
    }
    std::size_t debug_before = 0;
    switch (row.setting) {
      case Setting::Lan: {
        json lan = answer(*p, "pendra_lan_set", {{"enabled", true}, {"user", kLanUser}, {"pass", kLanPass}});
        ASSERT_EQ(lan["enabled"], true) << lan.dump();
        break;
      }
      case Setting::Dns:
        settings({{"dns_nameserver", fmt::format("127.0.0.1:{}", dns_port_)}});
        break;
      case Setting::LogLevel:
        // The program's log filter, and with it the core's lines, is read at
        // start: the level saved on the settings screen shows from the next.
        settings({{"log_level", "debug"}});
        debug_before = occurrences(read_file(pendra_test::log_file(home)), " DEBUG ");
        ASSERT_EQ(p->terminate(), 0) << p->output();
        p = restart_program(home);
        ASSERT_TRUE(p);
        connected = false;
        break;
      case Setting::MixedPort:
        port = koru_test::free_port();
        settings({{"mixed_port", port}});
        break;
    }

    // The node, the group and the mode.
    if (!connected) {
      // Chosen before the connect, the mode is the one the connect compiles.
      ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", row.mode}}), json(nullptr)) << p->output();
      ASSERT_EQ(answer(*p, "pendra_routing_group", {{"kind", kind}}), json(kind));
      ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", id[row.node]}}).is_string()) << p->output();
      connected = true;
    } else if (group == "select") {
      ASSERT_EQ(answer(*p, "pendra_node_select", {{"nodeId", id[row.node]}}), json(nullptr)) << p->output();
    } else {
      ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", id[row.node]}}).is_string()) << p->output();
    }
    // Chosen while connected, the switch reconnects with the settings as
    // they are now.
    ASSERT_EQ(p->call("pendra_proxy_mode", {{"mode", row.mode}}), json({{"ok", nullptr}})) << p->output();

    json state = answer(*p, "pendra_state");
    EXPECT_EQ(state["connected"], true) << state.dump();
    EXPECT_EQ(state["mode"], row.mode);
    EXPECT_EQ(state["node_id"], id[row.node]);
    EXPECT_EQ(state["node_name"], row.node);
    EXPECT_EQ(answer(*p, "pendra_routing_group"), json(kind));
    const bool lan = row.setting == Setting::Lan;
    EXPECT_EQ(answer(*p, "pendra_lan_status")["enabled"], lan);
    // With LAN sharing the listener takes every address of the machine.
    EXPECT_EQ(state["listen_addr"], fmt::format("{}:{}", lan ? "0.0.0.0" : "127.0.0.1", port))
        << state.dump();
    // A single node is its own member; a fallback group starts on the node
    // connected, which comes first and answers; a tested or balanced group
    // takes a live member.
    const std::string member =
        state["group_member"].is_string() ? state["group_member"].get<std::string>() : "";
    if (kind == "single" || kind == "fallback")
      EXPECT_EQ(member, row.node) << state.dump();
    else
      EXPECT_TRUE(member == "A" || member == "B") << state.dump();

    // The fetch: through a loopback address beyond 127.0.0.1 when shared
    // (with the LAN user's password), else through the reported address.
    const std::string host =
        row.setting == Setting::Dns && row.goes == Goes::Direct ? kOriginName : std::string("127.0.0.1");
    const std::string url = fmt::format("http://{}:{}{}", host, origin_->port, row_path);
    const std::string proxy =
        lan ? fmt::format("{}:{}@127.0.0.2:{}", kLanUser, kLanPass, port) : fmt::format("127.0.0.1:{}", port);
    const Seen before = seen(row_path);
    const std::string status = status_through(proxy, url);
    SCOPED_TRACE(fmt::format("{} through {}; A {}, B {}, H {}, D {}", url, proxy, live_["A"], live_["B"],
                             live_["H"], dead_.port()));
    const Seen after = seen(row_path);

    std::vector<std::string> carriers;
    for (const auto& [name, n] : after.carried)
      if (n > before.carried.at(name)) carriers.push_back(name);
    const std::string logs = ss_log(live_["A"]) + ss_log(live_["B"]) + ss_log(live_["H"]);
    switch (row.goes) {
      case Goes::Direct:
        EXPECT_EQ(status, "204");
        EXPECT_EQ(after.origin, before.origin + 1);
        EXPECT_EQ(carriers, std::vector<std::string>{}) << logs;
        EXPECT_EQ(after.dead, before.dead);
        break;
      case Goes::Member:
        EXPECT_EQ(status, "204") << logs << read_file(pendra_test::log_file(home));
        EXPECT_EQ(after.origin, before.origin + 1);
        EXPECT_EQ(carriers, std::vector<std::string>{member}) << logs;
        EXPECT_EQ(after.dead, before.dead);
        break;
      case Goes::AnyLive:
        EXPECT_EQ(status, "204");
        EXPECT_EQ(after.origin, before.origin + 1);
        EXPECT_EQ(carriers.size(), 1u) << logs;
        EXPECT_EQ(after.dead, before.dead);
        break;
      case Goes::Dead:
        EXPECT_NE(status, "204");
        EXPECT_EQ(after.origin, before.origin);
        EXPECT_EQ(carriers, std::vector<std::string>{}) << logs;
        EXPECT_GT(after.dead, before.dead);
        break;
    }

    // What the setting did, seen from outside.
    if (lan) {
      // A client of another address must give the LAN user's password.
      EXPECT_EQ(status_through(fmt::format("127.0.0.2:{}", port), url, "--interface 127.0.0.3"), "407");
    } else {
      EXPECT_EQ(status_through(fmt::format("127.0.0.2:{}", port), url), "000") << "the listener is shared";
    }
    if (row.setting != Setting::Dns) {
      // The nameserver went back with the row before.
      EXPECT_EQ(after.queries_origin, before_row.queries_origin);
      EXPECT_EQ(after.queries_spare, before_row.queries_spare);
    }
    switch (row.setting) {
      case Setting::Lan:
        break;
      case Setting::Dns:
        // The origin's name in the DIRECT rows, the node's server in the
        // one through a node: the core asked the user's nameserver.
        if (row.goes == Goes::Direct)
          EXPECT_GT(after.queries_origin, before_row.queries_origin);
        else
          EXPECT_GT(after.queries_spare, before_row.queries_spare);
        break;
      case Setting::LogLevel:
        EXPECT_EQ(debug_before, 0u);
        // The core's listener names the row's request at debug.
        EXPECT_EQ(occurrences(read_file(pendra_test::log_file(home)),
                              fmt::format(" DEBUG HTTP GET to {}:{}\n", host, origin_->port)),
                  1u);
        break;
      case Setting::MixedPort: {
        const auto ports = p->listening_ports();
        EXPECT_EQ(std::count(ports.begin(), ports.end(), port), 1);
        EXPECT_EQ(std::count(ports.begin(), ports.end(), base_port), 0);
        break;
      }
    }
  }
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

INSTANTIATE_TEST_SUITE_P(Groups, RoutingTable, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<GroupRows>& param) {
                           std::string name = param.param.group;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
