// `koru-cli run` with a VLESS node whose multiplexed sessions the server
// ends with go-away after every ten streams, as a server that drains its
// carriers does: yamux's go-away (and after every single stream), and
// h2mux's GOAWAY whose last stream id is the tenth stream. Debian's
// v2ray serves VLESS and routes the reserved carrier name to the Go
// multiplexing server (koru-proxy/tests/support/mux_server, -goaway), which
// logs each carrier it accepts and echoes each stream's bytes. A thousand
// streams go through the SOCKS5 side in bursts of a hundred at once, so
// every go-away finds streams live on its session and others on their way
// to it. A server that ends each session after its first stream refuses
// the streams that crossed its go-away before any stream of the session
// was answered; h2mux's GOAWAY still names the stream it took.
//
// Every stream is answered: those that crossed a go-away, which the server
// refuses unseen (yamux resets them, h2mux's GOAWAY leaves them above its
// last stream id), open again on another session. The carriers stay
// within what the pool allows: each session the server ended carried at
// least its share of streams, and no more than max-connections sessions
// are left in the pool, so at most 1000 / share + 4. Once the streams have ended the
// core holds no more descriptors than before them, but for the pool's
// carriers.
//
// VLESS rather than VMess: v2ray's VMess inbound now and then turns a
// carrier away as a replayed request although its header is fresh (about
// one in a few thousand connections). It then reads the carrier until a
// drain size and closes it, or, when fewer bytes come, holds it open
// without a word: the streams already on it fail, or wait for ever, and
// no client may send them again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "cli_process.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/require_peer.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/peers.hpp"
#include "support/socks5_outbound.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::descriptors;
using koru_cli_test::read_file;

constexpr const char* kUuid = "5f3c1ba2-8a3e-4c39-9d0b-2f7e61c0a949";
constexpr int kMaxConnections = 4;
constexpr int kStreams = 1000;
constexpr int kBurst = 100;

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One stream: a line to the server's echo through the core's SOCKS5 side,
// and the same line back.
asio::awaitable<bool> echo_once(dns_test::Socks5Outbound& socks, int i) {
  koru_common::Metadata m;
  m.network = koru_common::NetworkType::Tcp;
  m.host = koru_common::CompactText("echo");
  m.destination_port = 7;
  auto dialing = socks.dial_tcp(m);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return false;
  auto& stream = **dialed;
  const std::string line = fmt::format("stream {}\n", i);
  if (!co_await koru_common::write_all(stream, proxy_test::bytes(line))) co_return false;
  if (!co_await stream.flush()) co_return false;
  std::string back(line.size(), '\0');
  auto reading = koru_common::read_exact(
      stream, std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()), "echo ended early");
  if (!co_await std::move(reading)) co_return false;
  co_return back == line;
}

// `count` streams at once; the number answered.
asio::awaitable<int> burst(dns_test::Socks5Outbound& socks, int first, int count) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    int done = 0;
    int answered = 0;
    asio::steady_timer wake;
  };
  const auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  for (int i = first; i < first + count; ++i) {
    asio::co_spawn(
        ex,
        [&socks, state, i, count]() -> asio::awaitable<void> {
          if (co_await echo_once(socks, i)) ++state->answered;
          if (++state->done == count) state->wake.cancel();
        },
        asio::detached);
  }
  while (state->done < count)
    (void)co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return state->answered;
}

// The multiplexing protocol, and the streams each session takes before its
// go-away: ten, and a server that ends each session after its first.
struct GoAway {
  const char* protocol;
  int after;
  const char* name;
};
void PrintTo(const GoAway& g, std::ostream* os) { *os << g.name; }

class MuxGoAwayRun : public ::testing::TestWithParam<GoAway> {
 protected:
  void SetUp() override {
    go_away_after = GetParam().after;
    KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"),
                      "v2ray is not installed (scripts/setup installs it)");
    KORU_REQUIRE_PEER(std::string_view(KORU_MUX_SERVER) != "" && std::filesystem::exists(KORU_MUX_SERVER),
                      "the Go multiplexing test server is not built (scripts/setup installs Go)");
    mux_port = dns_test::free_port();
    mux_server = dns_test::Peer::start({KORU_MUX_SERVER, "-listen", fmt::format("127.0.0.1:{}", mux_port),
                                        "-goaway", std::to_string(go_away_after)},
                                       dir.path() / "mux_server.log");
    ASSERT_TRUE(mux_server);
    ASSERT_TRUE(dns_test::accepting(mux_port)) << mux_log();
    do vless_port = dns_test::free_port();
    while (vless_port == mux_port);
    const auto v2conf = dir.path() / "v2ray.json";
    std::ofstream(v2conf) << fmt::format(R"({{
    "log": {{"loglevel": "warning"}},
    "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
                   "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}}}],
    "outbounds": [
      {{"protocol": "freedom", "tag": "direct"}},
      {{"protocol": "freedom", "tag": "to-mux", "settings": {{"redirect": "127.0.0.1:{}"}}}}
    ],
    "routing": {{"rules": [{{"type": "field", "domain": ["full:sp.mux.sing-box.arpa"], "outboundTag": "to-mux"}}]}}
  }})",
                                         vless_port, kUuid, mux_port);
    v2ray = dns_test::Peer::start({"/usr/bin/v2ray", "-config", v2conf.string()}, dir.path() / "v2ray.log");
    ASSERT_TRUE(v2ray);
    ASSERT_TRUE(dns_test::accepting(vless_port)) << read_file(dir.path() / "v2ray.log");
  }

  int go_away_after = 0;
  std::string mux_log() const { return read_file(dir.path() / "mux_server.log"); }

  dns_test::TempDir dir;
  std::uint16_t mux_port = 0;
  std::uint16_t vless_port = 0;
  std::unique_ptr<dns_test::Peer> mux_server, v2ray;
};

TEST_P(MuxGoAwayRun, AThousandStreamsAcrossGoAwaysAreAnsweredOnThePoolsCarriers) {
  const auto document = dir.path() / "core.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: vl, server: 127.0.0.1, port: {}, type: vless, uuid: {},
     smux: {{enabled: true, protocol: {}, max-connections: {}, min-streams: 4}}}}
rules:
  - MATCH,vl
)",
                                         dns_test::free_port(), vless_port, kUuid, GetParam().protocol,
                                         kMaxConnections);
  std::filesystem::create_directories(dir.path() / "home");
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const std::size_t before = descriptors(cli.pid());
  ASSERT_GT(before, 0u);

  asio::io_context io;
  dns_test::Socks5Outbound socks({asio::ip::make_address("127.0.0.1"), *port});
  int answered = 0;
  for (int first = 0; first < kStreams; first += kBurst) {
    const auto got = dns_test::run(io, burst(socks, first, kBurst), 60s);
    ASSERT_TRUE(got) << "a burst did not end\n" << cli.output();
    answered += *got;
  }
  const std::string log = mux_log();
  EXPECT_EQ(answered, kStreams) << cli.output();
  // The server did end its sessions, again and again (a session may carry
  // more than its share: the streams that reached it before its go-away
  // are served).
  EXPECT_GE(count_of(log, fmt::format("{} go-away after", GetParam().protocol)),
            static_cast<std::size_t>(kStreams / go_away_after / 4))
      << log;
  const std::size_t carriers = count_of(log, "carrier ");
  EXPECT_LE(carriers, static_cast<std::size_t>(kStreams / go_away_after + kMaxConnections)) << cli.output();
  // The ended sessions' carriers and the streams' sockets are given back.
  std::size_t after = 0;
  EXPECT_TRUE(koru_test::eventually(
      [&] {
        after = descriptors(cli.pid());
        return after <= before + kMaxConnections;
      },
      20s))
      << "descriptors before the streams " << before << ", after " << after;
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

INSTANTIATE_TEST_SUITE_P(StreamsPerSession, MuxGoAwayRun,
                         ::testing::Values(GoAway{"yamux", 10, "After10"}, GoAway{"yamux", 1, "After1"},
                                           GoAway{"h2mux", 10, "H2muxAfter10"}, GoAway{"h2mux", 1, "H2muxAfter1"}),
                         [](const ::testing::TestParamInfo<GoAway>& p) { return std::string(p.param.name); });

}  // namespace
