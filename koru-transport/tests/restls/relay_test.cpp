// restls end to end: a restls server written from the protocol
// (support/restls_relay) relays the cover handshake between the client and
// openssl s_server (TLS 1.2 and 1.3),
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
#include "support/restls_relay.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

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
      asio::co_spawn(ex, restls_relay(acceptor, cover_port, restls::derive_key(settings.password), tls12, log),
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
