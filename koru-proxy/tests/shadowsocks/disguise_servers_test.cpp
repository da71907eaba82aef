// Shadowsocks through its TLS disguises end to end, against the in-test
// servers of the TLS front's own tests in front of ss-server: the shadow-tls
// server (koru-transport/tests/data/shadow_tls_server.py, version 3) and the
// JLS server (data/jls_server.py), run from here through the relative path
// ../../koru-transport/tests/data, and the restls server
// (koru-transport/tests/support/restls_relay, linked from the transport
// tests' support library). openssl s_server with the transport tests'
// certificates is the cover of shadow-tls and restls. Each server carries the
// Shadowsocks bytes to ss-server, which reaches a local echo.

#include <regex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shadowsocks/adapter.hpp"
#include <koru_transport/shadow_tls.hpp>

#include "restls/handshake.hpp"
#include "support/peers.hpp"
#include "support/restls_relay.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"

namespace {

namespace ss = koru_proxy::shadowsocks;
namespace tt = koru_transport::testing;
using koru_common::Metadata;
using proxy_test::run_bounded;
using namespace std::chrono_literals;

// The transport tests' data folder, from this folder.
constexpr const char* kTransportData = "../../koru-transport/tests/data/";
const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");

struct Echoed {
  std::string small, big;
};

asio::awaitable<void> echo_through(koru_proxy::ShadowsocksAdapter& adapter, Echoed& out) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  proxy_test::TcpEcho echo(io, kV4);
  Metadata m;
  m.destination_ip = kV4;
  m.destination_port = echo.port();
  auto stream = co_await adapter.dial_tcp(m);
  if (!stream) {
    out.small = stream.error().message();
    co_return;
  }
  out.small = co_await proxy_test::echo_round(**stream, "hello through the disguise");
  out.big = co_await proxy_test::echo_round(**stream, std::string(200000, 'd'));
  co_await (*stream)->shutdown();
}

// A server process's announced port ("READY <port>"), or 0.
std::uint16_t ready_port(const tt::ServerProcess& server) {
  std::smatch m;
  const std::string out = server.output();
  if (!std::regex_search(out, m, std::regex("READY (\\d+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

class SsDisguiseServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new tt::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    auto program = proxy_test::find_program("ss-server");
    KORU_REQUIRE_PEER(program, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
    ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates";
    ss_port_ = proxy_test::free_port();
    ss_ = proxy_test::Peer::start({*program, "-s", "127.0.0.1", "-p", std::to_string(ss_port_), "-k", "ss-pass", "-m",
                                   "chacha20-ietf-poly1305"},
                                  dir_.path() / "ss.log");
    ASSERT_TRUE(proxy_test::accepting(ss_port_));
  }

  Echoed through(std::uint16_t port, const koru_proxy::ShadowsocksPlugin& plugin) {
    koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", port,
                                           *ss::ServerConfig::create("chacha20-ietf-poly1305", "ss-pass"), plugin,
                                           false, nullptr);
    Echoed out{"hung", ""};
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await echo_through(adapter, out); }, 30s));
    return out;
  }

  // The cover server: openssl s_server on a fresh port.
  std::uint16_t cover(const char* version) {
    const std::uint16_t port = proxy_test::free_port();
    covers_.push_back(tt::start_s_server(*pki_, port, {version}));
    EXPECT_TRUE(covers_.back()->ready()) << covers_.back()->output();
    return port;
  }

  static tt::TestPki* pki_;
  proxy_test::TempDir dir_;
  std::uint16_t ss_port_ = 0;
  std::unique_ptr<proxy_test::Peer> ss_;
  std::vector<std::unique_ptr<tt::ServerProcess>> covers_;
};
tt::TestPki* SsDisguiseServers::pki_ = nullptr;

TEST_F(SsDisguiseServers, ShadowTlsV3) {
  struct Case {
    const char* cover;
    std::string opts;
  } cases[] = {
      {"-tls1_3", "host=test.koru.example;password=st-pass;version=3;strict-mode=true"},
      {"-tls1_2", "host=test.koru.example;password=st-pass;version=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts + " " + c.cover);
    const std::uint16_t cover_port = cover(c.cover);
    tt::ServerProcess relay({"/usr/bin/python3", std::string(kTransportData) + "shadow_tls_server.py",
                             std::to_string(cover_port), "st-pass", "3", "ok", std::to_string(ss_port_)},
                            "READY ");
    const std::uint16_t port = ready_port(relay);
    ASSERT_NE(port, 0) << relay.output();
    auto plugin = koru_proxy::ShadowsocksPlugin::parse("shadow-tls", c.opts, "127.0.0.1", port);
    ASSERT_TRUE(plugin) << plugin.error();
    // The cover's certificate is checked against the test root.
    auto opts = koru_transport::shadow_tls_plugin::parse_opts(c.opts);
    ASSERT_TRUE(opts);
    opts->tls.additional_roots.push_back(pki_->der("root.pem"));
    auto layer = koru_transport::tls::TlsLayer::create(opts->tls);
    ASSERT_TRUE(layer);
    auto st = *plugin->shadow_tls;
    st.layer = std::move(*layer);
    plugin->shadow_tls = std::make_shared<const koru_proxy::ShadowsocksPlugin::ShadowTls>(std::move(st));
    const Echoed got = through(port, *plugin);
    EXPECT_EQ(got.small, "hello through the disguise");
    EXPECT_TRUE(got.big == std::string(200000, 'd')) << got.big.substr(0, 200);
  }
}

TEST_F(SsDisguiseServers, Restls) {
  for (const char* hint : {"tls13", "TLS12"}) {
    SCOPED_TRACE(hint);
    const bool tls12 = std::string_view(hint) == "TLS12";
    const std::uint16_t cover_port = cover(tls12 ? "-tls1_2" : "-tls1_3");
    auto plugin = koru_proxy::ShadowsocksPlugin::parse(
        "restls", fmt::format("host=test.koru.example;password=rs-pass;version-hint={}", hint), "127.0.0.1", 1);
    ASSERT_TRUE(plugin) << plugin.error();
    auto settings = *plugin->restls;
    settings.additional_roots.push_back(pki_->der("root.pem"));
    plugin->restls = std::make_shared<const koru_transport::restls::Settings>(settings);
    tt::RelayLog log;
    Echoed got{"hung", ""};
    EXPECT_TRUE(run_bounded(
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          asio::ip::tcp::acceptor acceptor(ex, {kV4, 0});
          asio::co_spawn(ex,
                         tt::restls_relay(acceptor, cover_port, koru_transport::restls::derive_key(settings.password),
                                          tls12, log, ss_port_),
                         asio::detached);
          koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", acceptor.local_endpoint().port(),
                                                 *ss::ServerConfig::create("chacha20-ietf-poly1305", "ss-pass"),
                                                 *plugin, false, nullptr);
          co_await echo_through(adapter, got);
        },
        30s));
    EXPECT_EQ(got.small, "hello through the disguise") << fmt::format("{}", fmt::join(log.events, "; "));
    EXPECT_TRUE(got.big == std::string(200000, 'd')) << got.big.substr(0, 200);
    EXPECT_TRUE(log.masked);
  }
}

TEST_F(SsDisguiseServers, Jls) {
  tt::ServerProcess relay({"/usr/bin/python3", std::string(kTransportData) + "jls_server.py", "jls-user", "jls-pass",
                           fmt::format("ok,relay={}", ss_port_)},
                          "READY ");
  const std::uint16_t port = ready_port(relay);
  ASSERT_NE(port, 0) << relay.output();
  auto plugin = koru_proxy::ShadowsocksPlugin::parse("jls", "host=cover.test;username=jls-user;password=jls-pass",
                                                     "127.0.0.1", port);
  ASSERT_TRUE(plugin) << plugin.error();
  const Echoed got = through(port, *plugin);
  EXPECT_EQ(got.small, "hello through the disguise");
  EXPECT_TRUE(got.big == std::string(200000, 'd')) << got.big.substr(0, 200);
}

}  // namespace
