// restls end to end: a restls server written from the protocol relays the
// cover handshake between the client and openssl s_server (TLS 1.2 and 1.3),
// masks the cover's first encrypted record with the restls key, then serves
// restls records itself, answering each data record with "echo:" + data.
// The client must reach restls mode, prove its first record with the TLS 1.3
// client Finished, and carry data both ways.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <koru_common/crypto/blake3.hpp>
#include <koru_common/log.hpp>

#include "koru_transport/restls.hpp"
#include "restls/handshake.hpp"
#include "support/restls_peer.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<Bytes> read_rec(tcp::socket& s) {
  Bytes r(5);
  asio::error_code ec;
  co_await asio::async_read(s, asio::buffer(r), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Bytes{};
  r.resize(5 + (r[3] << 8 | r[4]));
  co_await asio::async_read(s, asio::buffer(r.data() + 5, r.size() - 5),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Bytes{};
  co_return r;
}

asio::awaitable<bool> send(tcp::socket& s, const Bytes& b) {
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

struct RelayLog {
  std::vector<std::string> events;
  bool masked = false;
};

// Serves one client: the cover handshake relayed (with the mask), then
// restls records.
asio::awaitable<void> relay(tcp::acceptor& acceptor, std::uint16_t cover_port, restls::Key key, bool tls12,
                            RelayLog& log) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket client = co_await acceptor.async_accept(asio::use_awaitable);
  tcp::socket cover(ex);
  co_await cover.async_connect({asio::ip::make_address("127.0.0.1"), cover_port}, asio::use_awaitable);

  RestlsPeer peer;
  peer.key = key;
  peer.tls12 = tls12;
  bool have_random = false, stop = false, pump_done = false;

  auto pump = [&]() -> asio::awaitable<void> {
    bool cover_ccs = false;
    for (;;) {
      Bytes r = co_await read_rec(cover);
      if (r.empty() || stop) break;
      if (r[0] == 22 && r[5] == 2 && !have_random) {
        std::copy(r.begin() + 11, r.begin() + 43, peer.server_random.begin());
        have_random = true;
      }
      const bool first_encrypted = tls12 ? (cover_ccs && !log.masked) : (r[0] == 23 && !log.masked);
      if (r[0] == 20) cover_ccs = true;
      if (first_encrypted && have_random) {
        std::array<std::uint8_t, 16> mask{};
        koru_common::crypto::blake3::Hasher::keyed(key).update(peer.server_random).finalize(mask);
        std::size_t at = 5;
        if (tls12) {
          const bool zero = std::all_of(r.begin() + 5, r.begin() + 13, [](std::uint8_t b) { return b == 0; });
          at = zero ? 13 : 5;
          peer.server_nonce = zero;
        }
        for (std::size_t i = 0; i < 16 && at + i < r.size(); ++i) r[at + i] ^= mask[i];
        log.masked = true;
      }
      if (!co_await send(client, r)) break;
      if (tls12 && log.masked) break;  // the server Finished went out: the cover's part is over
    }
    pump_done = true;
  };
  asio::co_spawn(ex, pump(), asio::detached);

  // Client records go to the cover until the client Finished.
  Bytes finished;
  bool client_ccs = false;
  for (;;) {
    Bytes r = co_await read_rec(client);
    if (r.empty()) {
      log.events.push_back("FAIL client ended in the handshake");
      co_return;
    }
    const bool is_finished = tls12 ? client_ccs : r[0] == 23;
    if (r[0] == 20) client_ccs = true;
    if (!co_await send(cover, r)) co_return;
    if (is_finished) {
      finished = r;
      stop = !tls12;
      break;
    }
  }
  if (!tls12) cover.close();

  std::uint64_t seq_c = 0, seq_s = 0;
  for (;;) {
    Bytes r = co_await read_rec(client);
    if (r.empty()) break;
    auto opened =
        peer.open(r, seq_c, tls12 || seq_c > 0 ? std::span<const std::uint8_t>() : std::span(finished));
    if (!opened) {
      log.events.push_back("FAIL client record " + std::to_string(seq_c) + " did not verify");
      break;
    }
    ++seq_c;
    if (opened->data.empty()) continue;
    log.events.push_back(std::string(opened->data.begin(), opened->data.end()));
    Bytes reply = {'e', 'c', 'h', 'o', ':'};
    reply.insert(reply.end(), opened->data.begin(), opened->data.end());
    if (!co_await send(client, peer.seal(seq_s++, reply, 0, 0, 7))) break;
  }
  (void)pump_done;
}

class RestlsRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()); }
  static TestPki* pki_;
};
TestPki* RestlsRelayTest::pki_ = nullptr;

TEST_F(RestlsRelayTest, ReachesRestlsModeAndCarriesDataBothWays) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "tls1.2 cover" : "tls1.3 cover");
    const std::uint16_t cover_port = free_port();
    auto server = start_s_server(*pki_, cover_port, {tls12 ? "-tls1_2" : "-tls1_3"});
    ASSERT_TRUE(server->ready()) << server->output();
    restls::Settings settings;
    settings.host = kServerName;
    settings.password = {'s', 'e', 'c', 'r', 'e', 't'};
    settings.version_hint = tls12 ? "tls12" : "tls13";
    settings.additional_roots.push_back(pki_->der("root.pem"));
    RelayLog log;
    koru_common::log::Capture capture;
    std::vector<std::string> replies;
    std::string error;
    const bool done = run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      asio::co_spawn(ex, relay(acceptor, cover_port, restls::derive_key(settings.password), tls12, log),
                     asio::detached);
      auto tcp_stream = co_await connect_loopback(acceptor.local_endpoint().port());
      if (!tcp_stream) co_return;
      auto s = co_await restls::connect(std::move(*tcp_stream), settings);
      if (!s) {
        error = s.error().message();
        co_return;
      }
      for (std::string_view msg : {"hello", "world"}) {
        auto w =
            co_await (*s)->write(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
        if (!w) {
          error = w.error().message();
          co_return;
        }
        std::uint8_t buf[256];
        auto r = co_await (*s)->read(buf);
        if (!r) {
          error = r.error().message();
          co_return;
        }
        replies.emplace_back(reinterpret_cast<char*>(buf), *r);
      }
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(log.masked);
    EXPECT_EQ(replies, (std::vector<std::string>{"echo:hello", "echo:world"}));
    EXPECT_EQ(log.events, (std::vector<std::string>{"hello", "world"}));
    EXPECT_FALSE(capture.contains(koru_common::log::Level::Warn, "did not prove the restls key"));
  }
}

}  // namespace
