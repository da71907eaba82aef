// The REALITY client against a REALITY server written from the protocol
// (data/reality_server.py): data both ways through every profile and both
// hash sizes, ChangeCipherSpec records and split flights, and the failures
// of bad server bytes with their texts; the handshake deadline.

#include <regex>

#include <gtest/gtest.h>

#include <openssl/curve25519.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <koru_common/time/clock.hpp>

#include "koru_transport/tls/tls_layer.hpp"
#include "reality_tls.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"
#include "koru_test/step_clock.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

struct RealityServer {
  std::array<std::uint8_t, 32> pub{}, priv{};
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;

  explicit RealityServer(const std::string& mode) {
    X25519_keypair(pub.data(), priv.data());
    process = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "data/reality_server.py", hex(priv), mode}, "READY ");
    std::smatch m;
    const std::string& out = process->output();
    if (std::regex_search(out, m, std::regex("READY (\\d+)")))
      port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  bool usable() const { return process->ready() && port != 0; }
};

struct Exchange {
  std::optional<std::string> error;
  std::string reply;
};

Exchange exchange(const RealityServer& server, tls::RealityProfile profile_hint, const char* fingerprint,
                  bool post_quantum = false) {
  tls::TlsOptions o;
  o.sni = "cover.koru.example";
  o.reality = tls::RealityConfig{};
  o.reality->public_key = server.pub;
  o.reality->short_id = {1, 2, 3, 4, 5, 6, 7, 8};
  o.reality->support_x25519mlkem768 = post_quantum;
  if (fingerprint) o.client_fingerprint = fingerprint;
  auto layer = tls::TlsLayer::create(o);
  EXPECT_TRUE(layer);
  EXPECT_EQ((*layer)->reality_profile(), profile_hint);
  Exchange out;
  const bool finished = run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(server.port);
    if (!tcp) co_return;
    auto tls = co_await (*layer)->connect(std::move(*tcp));
    if (!tls) {
      out.error = tls.error().message();
      co_return;
    }
    static constexpr std::string_view kHello = "hello";
    // No flush: the read itself must send the pending record.
    auto w = co_await (*tls)->write(
        std::span(reinterpret_cast<const std::uint8_t*>(kHello.data()), kHello.size()));
    if (!w) {
      out.error = w.error().message();
      co_return;
    }
    auto body = co_await read_to_end(**tls);
    if (body)
      out.reply = *body;
    else
      out.error = body.error().message();
  });
  EXPECT_TRUE(finished);
  return out;
}

class RealityConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::have_python_modules("cryptography"),
                      "python3-cryptography is needed for the REALITY test server");
  }
};

TEST_F(RealityConnectTest, CarriesDataThroughEveryProfile) {
  struct Case {
    const char* mode;
    const char* fingerprint;
    tls::RealityProfile profile;
  } cases[] = {
      {"ok", nullptr, tls::RealityProfile::Chrome},       {"ok", "firefox", tls::RealityProfile::Firefox},
      {"ok", "safari", tls::RealityProfile::Safari},      {"ok", "ios", tls::RealityProfile::Ios},
      {"ok", "edge", tls::RealityProfile::Edge},          {"ccs", nullptr, tls::RealityProfile::Chrome},
      {"split-ok", nullptr, tls::RealityProfile::Chrome}, {"aes256", "firefox", tls::RealityProfile::Firefox},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + (c.fingerprint ? c.fingerprint : "default"));
    RealityServer server(c.mode);
    ASSERT_TRUE(server.usable()) << server.process->output();
    const Exchange e = exchange(server, c.profile, c.fingerprint);
    EXPECT_FALSE(e.error) << e.error.value_or("");
    EXPECT_EQ(e.reply, "echo:hello");
  }
}

// The hybrid share's key exchange, cross-checked against python's ML-KEM-768
// (python3-cryptography's, or where it has none the plain-Python one beside
// koru-common's crypto tests, which first proves itself on the outputs
// recorded from that package): the server encapsulates to the offered key
// and derives the handshake keys from ML-KEM secret || X25519 secret.
TEST_F(RealityConnectTest, TheHybridShareAgreesWithAnIndependentMlKem) {
  for (const char* fingerprint : {static_cast<const char*>(nullptr), "firefox"}) {
    SCOPED_TRACE(fingerprint ? fingerprint : "default");
    RealityServer server("mlkem-ok");
    ASSERT_TRUE(server.usable()) << server.process->output();
    const Exchange e = exchange(
        server, fingerprint ? tls::RealityProfile::Firefox : tls::RealityProfile::Chrome, fingerprint, true);
    EXPECT_FALSE(e.error) << e.error.value_or("") << server.process->output();
    EXPECT_EQ(e.reply, "echo:hello");
  }
  // An altered ciphertext decapsulates to the implicit-rejection key: the
  // server's flight then does not open.
  RealityServer server("mlkem-badct");
  ASSERT_TRUE(server.usable());
  const Exchange e = exchange(server, tls::RealityProfile::Chrome, nullptr, true);
  ASSERT_TRUE(e.error);
  EXPECT_TRUE(e.error->starts_with("tls handshake: TLS record decrypt: ")) << *e.error;
}

TEST_F(RealityConnectTest, BadServerBytesFailWithTheirTexts) {
  struct Case {
    const char* mode;
    const char* text;
  } cases[] = {
      {"split-bad", "tls handshake: Reality TLS: decrypted empty handshake record"},
      {"bad-hmac", "tls handshake: Reality authentication failed: certificate signature HMAC mismatch"},
      {"ecdsa-cert", "tls handshake: Reality authentication failed: leaf certificate is not Ed25519"},
      {"p256-group",
       "tls handshake: Reality TLS: server selected key-share group 0x0017; only X25519 and X25519MLKEM768 "
       "are "
       "supported"},
      {"bad-finished", "tls handshake: Reality TLS: server Finished verify_data mismatch"},
      {"no-echo", "tls handshake: Reality TLS: server did not echo ClientHello session_id"},
      {"cert-first", "tls handshake: Reality TLS: unexpected Certificate in server flight"},
      {"ticket-early", "tls handshake: Reality TLS: NewSessionTicket before Finished"},
      {"alert", "tls handshake: Reality TLS: server alert"},
      {"hrr", "tls handshake: Reality TLS: HelloRetryRequest is not supported"},
      {"tls12", "tls handshake: Reality TLS: server did not negotiate TLS 1.3"},
      {"mlkem-group", "tls handshake: Reality TLS: server picked X25519MLKEM768, which was not offered"},
      {"eof-flight", "tls handshake: Reality TLS: EOF during encrypted handshake"},
      {"plain-alert", "tls handshake: Reality TLS: expected handshake record, got 21"},
      {"big-record", "tls handshake: TLS record too large: 18433"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RealityServer server(c.mode);
    ASSERT_TRUE(server.usable()) << server.process->output();
    const Exchange e = exchange(server, tls::RealityProfile::Chrome, nullptr);
    ASSERT_TRUE(e.error);
    EXPECT_EQ(*e.error, c.text);
  }
}

// Random changes to the encrypted server flight (its records' reassembly,
// the EncryptedExtensions, Certificate, CertificateVerify and Finished
// readers, the HMAC leaf check) end in values, never a crash or a hang; the
// server hangs up after the flight.
TEST_F(RealityConnectTest, MutatedServerFlightsEndInValues) {
  RealityServer server("mutate");
  ASSERT_TRUE(server.usable()) << server.process->output();
  std::size_t handshake_failures = 0;
  for (int i = 0; i < 80; ++i) {
    SCOPED_TRACE(i);
    const Exchange e = exchange(server, tls::RealityProfile::Chrome, nullptr);
    EXPECT_EQ(e.reply.find("echo:"), std::string::npos);
    if (e.error && e.error->starts_with("tls handshake: ")) ++handshake_failures;
  }
  EXPECT_GT(handshake_failures, 40u);
}

TEST(RealityDeadline, ASilentServerFailsAtTheLimit) {
  // The limit runs on the configuration's clock: a tick short of it the
  // handshake still waits.
  std::optional<std::string> text;
  bool over_early = false;
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto tcp = co_await connect_loopback(silent.local_endpoint().port());
    if (!tcp) co_return;
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    tls::RealityConfig config;
    config.time = clock;
    std::array<std::uint8_t, 32> server_priv{};
    X25519_keypair(config.public_key.data(), server_priv.data());
    bool over = false, advanced = false;
    asio::co_spawn(
        ex, koru_test::step_through_limit(*clock, std::chrono::milliseconds(50), over, over_early, &advanced),
        asio::detached);
    auto r = co_await reality_tls::connect(std::move(*tcp), config, "cover.koru.example", {},
                                           tls::RealityProfile::Chrome, std::chrono::milliseconds(50));
    over = true;
    if (!r) text = r.error().message();
    while (!advanced) co_await asio::post(ex, asio::use_awaitable);
  });
  EXPECT_FALSE(over_early);
  EXPECT_EQ(text, "tls handshake: Reality TLS: handshake did not complete within 10s");
}

}  // namespace
