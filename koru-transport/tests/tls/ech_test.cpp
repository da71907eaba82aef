// Encrypted Client Hello against a BoringSSL server of the test: an accepted
// list, a stale list that makes the server send retry configurations (the
// layer rotates to them and its next connect succeeds), and a layer that does
// not check certificates, whose list stays.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "koru_transport/tls/tls_layer.hpp"
#include "support/boring_server.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "tls/boring_backend.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

struct Round {
  bool finished = false;
  ServerSeen seen;
  std::optional<TransportError> error;
  std::string reply;
};

Round connect_to(BoringServer& server, const tls::TlsLayer& layer) {
  Round round;
  round.finished = run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    bool served = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          round.seen = co_await server.serve_one(acceptor);
          served = true;
        },
        asio::detached);
    auto tcp = co_await connect_loopback(port);
    if (!tcp) co_return;
    auto tls = co_await layer.connect(std::move(*tcp));
    if (!tls) {
      round.error = std::move(tls.error());
    } else {
      auto body = co_await read_to_end(**tls);
      if (body) round.reply = *body;
    }
    asio::steady_timer wait(ex);
    while (!served) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
  });
  return round;
}

class EchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki_.ok()); }

  std::shared_ptr<tls::TlsLayer> layer(std::vector<std::uint8_t> list, bool skip_verify = false) {
    tls::TlsOptions o;
    o.sni = kServerName;
    o.additional_roots.push_back(pki_.der("root.pem"));
    o.ech_config_list = std::move(list);
    o.skip_cert_verify = skip_verify;
    auto made = tls::TlsLayer::create(o);
    EXPECT_TRUE(made);
    return *made;
  }

  static std::vector<std::uint8_t> current_list(const tls::TlsLayer& l) {
    return (*l.boring()->state())->ech_config().value_or(std::vector<std::uint8_t>{});
  }

  TestPki pki_;
};

TEST_F(EchTest, AcceptedListHidesTheInnerName) {
  BoringServer server(pki_);
  const auto list = server.new_ech_key(1);
  auto l = layer(list);
  const Round r = connect_to(server, *l);
  ASSERT_TRUE(r.finished);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.seen.ech_accepted);
  EXPECT_EQ(r.seen.server_name, kServerName);
  EXPECT_EQ(r.reply, std::string("served ") + kServerName);
}

TEST_F(EchTest, StaleListRotatesToTheRetryConfigs) {
  BoringServer server(pki_);
  const auto stale = server.new_ech_key(1);
  const auto fresh = server.new_ech_key(2);  // the server now holds only key 2
  auto l = layer(stale);

  koru_common::log::Capture capture;
  const Round first = connect_to(server, *l);
  ASSERT_TRUE(first.finished);
  ASSERT_TRUE(first.error);
  const std::string text = first.error->message();
  EXPECT_TRUE(text.starts_with("tls handshake: boring TLS handshake (ECH rejected; retry_configs=")) << text;
  EXPECT_NE(text.find("ECH_REJECTED"), std::string::npos) << text;
  EXPECT_EQ(current_list(*l), fresh);
  EXPECT_TRUE(
      capture.contains(koru_common::log::Level::Warn, "ECH rejected by server; rotated to retry_configs"));

  const Round second = connect_to(server, *l);
  ASSERT_FALSE(second.error) << second.error->message();
  EXPECT_TRUE(second.seen.ech_accepted);
}

TEST_F(EchTest, UncheckedOuterCertificateKeepsTheList) {
  BoringServer server(pki_);
  const auto stale = server.new_ech_key(1);
  (void)server.new_ech_key(2);
  auto l = layer(stale, /*skip_verify=*/true);
  const Round r = connect_to(server, *l);
  ASSERT_TRUE(r.finished);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("tls handshake: boring TLS handshake: TLS handshake failed"))
      << r.error->message();
  EXPECT_EQ(current_list(*l), stale);
}

}  // namespace
