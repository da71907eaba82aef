// The QUIC glue against the Go test server (quic-go, Go's TLS) on loopback:
// ALPN h3 with the test CA and its name, a bidirectional stream echoed byte
// for byte with a key update we start in the middle of the transfer, a pin,
// and the deny list's error 23 for a listed leaf.

#include <gtest/gtest.h>

#include <fstream>

#include <openssl/rand.h>
#include <openssl/x509.h>

#include "koru_test/require_peer.hpp"
#include "support/quic_client.hpp"
#include "support/tls_peer.hpp"
#include "hysteria2/tls.hpp"
#include "tls/boring_backend.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

// Sets just the check and the pin; other fields keep their defaults, so a caller that needs the
// test CA adds it to additional_roots itself.
quic::ClientContextOptions checked(quic::PeerCheck check, std::array<std::uint8_t, 32> pin = {}) {
  quic::ClientContextOptions o;
  o.check = check;
  o.pin = pin;
  return o;
}

class QuicGoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(std::filesystem::exists(KORU_HYSTERIA2_TEST_SERVER),
                      "the Go test server was not built (golang and quic-go sources missing)");
    ASSERT_TRUE(pki_.ok());
    {
      // The inner block closes the stream, which flushes chain.pem before the server process is
      // started on it. The leaf comes first and the intermediate after it; the root is left out,
      // so the client has to be given it separately.
      std::ofstream chain(pki_.path("chain.pem"));
      chain << pki_.text("leaf.pem") << pki_.text("inter.pem");
    }
    // Port 0 lets the system choose a free port, so the real one has to be read back from the
    // server's output below.
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{KORU_HYSTERIA2_TEST_SERVER, "-listen", "127.0.0.1:0", "-cert",
                                 pki_.path("chain.pem").string(), "-key", pki_.path("leaf.key").string()},
        "listening ");
    ASSERT_TRUE(server_->ready()) << server_->output();
    // The marker "listening " is ten characters long, and std::stoi stops at the first character
    // that is not a digit. The bare port must therefore follow it directly: "listening 40123"
    // gives 40123.
    const auto at = server_->output().find("listening ");
    port_ = static_cast<std::uint16_t>(std::stoi(server_->output().substr(at + 10)));
  }

  // A failed creation is recorded here but still returns a null pointer, so each test asserts the
  // pointer before it uses it.
  std::unique_ptr<QuicTestClient> client(quic::ClientContextOptions tls) {
    std::string error;
    auto c = QuicTestClient::create({.port = port_, .server_name = kServerName, .tls = std::move(tls)}, error);
    EXPECT_TRUE(c) << error;
    return c;
  }

  // Declared before server_ and so destroyed after it: the server object goes first, then the
  // certificates whose paths it was given.
  TestPki pki_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(QuicGoPeer, StreamEchoedAcrossAKeyUpdateMidTransfer) {
  auto tls = checked(quic::PeerCheck::Roots);
  // The server sends the leaf and the intermediate; this root completes the chain for the Roots
  // check.
  tls.additional_roots.push_back(pki_.der("root.pem"));
  auto cl = client(tls);
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->handshake()) << cl->failure();
  EXPECT_EQ(cl->tls().alpn(), "h3");

  // 3 MiB is 3145728 bytes, so half is 1572864 and the first wait below ends at 393216 echoed
  // bytes. Random content makes lost, repeated or misplaced bytes show up in the final comparison.
  std::string payload(3 << 20, '\0');
  RAND_bytes(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
  const std::int64_t stream = cl->open_stream();
  // QUIC numbers the first bidirectional stream opened by a client 0.
  ASSERT_EQ(stream, 0);
  const std::size_t half = payload.size() / 2;
  // The last argument is false so that the stream stays open for the second half, which is sent
  // with true.
  cl->send(stream, payload.substr(0, half), false);
  // Part of the first half echoed: the transfer is under way. The update
  // may have to wait for the server's confirmation of the handshake.
  ASSERT_TRUE(cl->pump_until([&] { return cl->received(stream).size() >= half / 4; })) << cl->failure();
  // The predicate does the work itself: each evaluation tries to start the update, and the first 0
  // ends the wait, so one success is enough and no second update is requested.
  ASSERT_TRUE(cl->pump_until([&] { return cl->initiate_key_update() == 0; })) << cl->failure();
  const std::size_t echoed_before_update = cl->received(stream).size();
  // No more than the first half has been sent by now, so the second half is still to come after
  // the update was started.
  EXPECT_LT(echoed_before_update, payload.size());
  cl->send(stream, payload.substr(half), true);
  ASSERT_TRUE(cl->pump_until([&] { return cl->finished(stream); })) << cl->failure();
  EXPECT_GE(cl->tls().key_updates(), 1u);
  // The sizes are compared first for a readable failure. The contents go through EXPECT_TRUE,
  // which does not print two 3 MiB strings on a mismatch.
  ASSERT_EQ(cl->received(stream).size(), payload.size());
  EXPECT_TRUE(cl->received(stream) == payload);
}

TEST_F(QuicGoPeer, PinAndDenyList) {
  // One handshake per case. A null pin_of passes the default pin, and verify_result is the X509_V
  // code expected whether or not the handshake succeeds. Together the cases show that a pin
  // matches the leaf and not the intermediate, and that the deny list refuses a leaf under Roots
  // but not one that is pinned.
  struct Case {
    const char* name;
    quic::PeerCheck check;
    const char* pin_of;
    bool deny_leaf;
    bool ok;
    long verify_result;
  };
  // The denying cases come last: a listed key stays listed for the process.
  const Case cases[] = {
      {"pin on the leaf, untrusted chain", quic::PeerCheck::Pin, "leaf.pem", false, true, X509_V_OK},
      {"pin on the intermediate", quic::PeerCheck::Pin, "inter.pem", false, false, X509_V_ERR_CERT_REJECTED},
      {"roots, leaf denied", quic::PeerCheck::Roots, nullptr, true, false, X509_V_ERR_CERT_REVOKED},
      {"pin on a denied leaf", quic::PeerCheck::Pin, "leaf.pem", true, true, X509_V_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the handshake that is to be refused. The last case lists the same key a
    // second time.
    if (c.deny_leaf) tls::boring_backend::add_to_block_list(pki_.spki_sha256("leaf.pem"));
    // The pin is a hash over the whole certificate, while the deny list above takes the hash of
    // its public key info.
    auto tls = checked(c.check, c.pin_of ? pki_.der_sha256(c.pin_of) : std::array<std::uint8_t, 32>{});
    tls.additional_roots.push_back(pki_.der("root.pem"));
    auto cl = client(tls);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->handshake(), c.ok) << cl->failure();
    EXPECT_EQ(cl->tls().verify_result(), c.verify_result);
  }
}

// The connection configuration built from a pool's options carries a
// stream to the server and back, whichever certificate check it chose.
TEST_F(QuicGoPeer, ConfigurationBuiltFromTheOptions) {
  // The prefix is seven characters long, so the size test below skips the colon before the first
  // byte and puts one before each later byte. Bytes 0a ff would give "SHA256=0A:FF"; the full 32
  // bytes give 102 characters.
  std::string colon_pin = "SHA256=";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (auto b : pki_.der_sha256("leaf.pem")) {
    if (colon_pin.size() > 7) colon_pin += ':';
    // High half first: 0xa7 becomes "A7".
    colon_pin += kDigits[b >> 4];
    colon_pin += kDigits[b & 15];
  }
  struct Case {
    const char* name;
    std::optional<std::string> fingerprint;
    bool skip_cert_verify;
  };
  // The first case needs the prefix and colons to be accepted, the second needs a fingerprint of
  // white space not to count as a malformed pin, and the third has neither a pin nor the skip, so
  // it depends on the root passed to the build.
  const Case cases[] = {
      {"pin written with a prefix and colons", colon_pin, false},
      {"skip-cert-verify, blank fingerprint", "  \t", true},
      {"roots with the test CA", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    koru_proxy::hysteria2::ClientConfig config;
    config.fingerprint = c.fingerprint;
    config.skip_cert_verify = c.skip_cert_verify;
    // Declared before the client in the loop body and so destroyed after it, which matters because
    // the client gets a raw pointer to the TLS context and a callback that refers to this result.
    auto built = koru_proxy::hysteria2::build_quic_config(config, {pki_.der("root.pem")});
    ASSERT_TRUE(built) << built.error().display();
    std::string error;
    auto cl = QuicTestClient::create({.port = port_,
                                      .server_name = kServerName,
                                      .alpn = built->alpn,
                                      .ctx = built->tls.get(),
                                      .tune =
                                          [&](ngtcp2_settings& s, ngtcp2_transport_params& p) {
                                            // Both structures are assigned whole, so whatever they
                                            // held before this call is replaced.
                                            s = built->settings;
                                            p = built->params;
                                          }},
                                     error);
    ASSERT_TRUE(cl) << error;
    ASSERT_TRUE(cl->handshake()) << cl->failure();
    // The peer's transport parameters are known only after the handshake. A value above 0 means
    // that the server accepts QUIC DATAGRAM frames.
    EXPECT_GT(ngtcp2_conn_get_remote_transport_params(cl->conn())->max_datagram_frame_size, 0u);
    const std::int64_t stream = cl->open_stream();
    const std::string payload(200000, 'h');
    // The stream is ended together with its only data; the wait below relies on the server ending
    // its side too.
    cl->send(stream, payload, true);
    ASSERT_TRUE(cl->pump_until([&] { return cl->finished(stream); })) << cl->failure();
    EXPECT_TRUE(cl->received(stream) == payload);
  }
}

}  // namespace
