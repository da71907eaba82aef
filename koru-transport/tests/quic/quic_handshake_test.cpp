// Client handshakes through the BoringSSL glue against ngtcp2's GnuTLS
// example server on loopback: ALPN h3, the three certificate checks (the
// roots with the test CA and its name, a pin, none), the deny list's error
// 23 for a listed leaf, and a key update we start once the handshake is
// confirmed, after which the server still acknowledges our stream bytes.

#include <gtest/gtest.h>

#include <fstream>

#include <openssl/x509.h>

#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/quic_client.hpp"
#include "support/tls_peer.hpp"
#include "tls/boring_backend.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

constexpr const char* kGtlsServer = "/usr/sbin/gtlsserver";

quic::ClientContextOptions checked(quic::PeerCheck check, std::array<std::uint8_t, 32> pin = {}) {
  quic::ClientContextOptions o;
  o.check = check;
  o.pin = pin;
  return o;
}

class QuicHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(std::filesystem::exists(kGtlsServer), "ngtcp2-server (gtlsserver) is not installed");
    ASSERT_TRUE(pki_.ok());
    {
      std::ofstream chain(pki_.path("chain.pem"));
      chain << pki_.text("leaf.pem") << pki_.text("inter.pem");
    }
    // Quiet: nobody reads the server's output once it is up.
    for (int attempt = 0; attempt < 2 && !server_; ++attempt) {
      const std::uint16_t port = koru_test::free_port(koru_test::PortUse::Udp);
      auto server = std::make_unique<ServerProcess>(
          std::vector<std::string>{kGtlsServer, "-q", "-d", pki_.dir().string(), "127.0.0.1", std::to_string(port),
                                   pki_.path("leaf.key").string(), pki_.path("chain.pem").string()},
          "Using document root");
      if (server->ready() && koru_test::holds_udp_port(server->pid(), port)) {
        server_ = std::move(server);
        port_ = port;
      }
    }
    ASSERT_TRUE(server_) << "gtlsserver did not come up";
  }

  std::unique_ptr<QuicTestClient> client(quic::ClientContextOptions tls, std::string name = kServerName) {
    std::string error;
    auto c = QuicTestClient::create({.port = port_, .server_name = std::move(name), .tls = std::move(tls)}, error);
    EXPECT_TRUE(c) << error;
    return c;
  }

  TestPki pki_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(QuicHandshake, CertificateChecks) {
  struct Case {
    const char* name;
    quic::PeerCheck check;
    const char* pin_of;  // certificate whose DER digest is the pin
    bool trust_test_root;
    std::string server_name;
    bool ok;
    const char* failure;  // part of the failure text
  };
  const Case cases[] = {
      {"roots with the test CA and its name", quic::PeerCheck::Roots, nullptr, true, kServerName, true, ""},
      {"roots, IP address name", quic::PeerCheck::Roots, nullptr, true, "127.0.0.1", true, ""},
      {"roots, another name", quic::PeerCheck::Roots, nullptr, true, "other.koru.example", false,
       "certificate verify failed"},
      {"built-in roots only", quic::PeerCheck::Roots, nullptr, false, kServerName, false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"pin on the leaf, untrusted chain, any name", quic::PeerCheck::Pin, "leaf.pem", false, "any.example", true,
       ""},
      {"pin on another certificate", quic::PeerCheck::Pin, "root.pem", true, kServerName, false,
       "certificate verify failed"},
      {"no check", quic::PeerCheck::None, nullptr, false, "any.example", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::ClientContextOptions tls = checked(c.check);
    if (c.pin_of != nullptr) tls.pin = pki_.der_sha256(c.pin_of);
    if (c.trust_test_root) tls.additional_roots.push_back(pki_.der("root.pem"));
    auto cl = client(tls, c.server_name);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->handshake(), c.ok) << cl->failure();
    if (c.ok) {
      EXPECT_EQ(cl->tls().alpn(), "h3");
    } else {
      EXPECT_FALSE(cl->tls().handshake_done());
      EXPECT_NE(cl->tls().failure().find(c.failure), std::string::npos) << cl->tls().failure();
    }
  }
}

TEST_F(QuicHandshake, DeniedLeafFailsWithError23) {
  quic::ClientContextOptions tls = checked(quic::PeerCheck::Roots);
  tls.additional_roots.push_back(pki_.der("root.pem"));
  {
    auto before = client(tls);
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->handshake()) << before->failure();
  }
  tls::boring_backend::add_to_block_list(pki_.spki_sha256("leaf.pem"));
  auto after = client(tls);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->handshake());
  EXPECT_EQ(after->tls().verify_result(), X509_V_ERR_CERT_REVOKED);
  EXPECT_EQ(after->tls().failure(), "certificate verify failed: certificate revoked");

  // A pin replaces the chain check, the deny list with it.
  auto pinned = client(checked(quic::PeerCheck::Pin, pki_.der_sha256("leaf.pem")));
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->handshake()) << pinned->failure();
}

TEST_F(QuicHandshake, KeyUpdateWeStartKeepsTheConnection) {
  auto cl = client(checked(quic::PeerCheck::Pin, pki_.der_sha256("leaf.pem")));
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->handshake()) << cl->failure();
  // Possible once the server has confirmed the handshake.
  ASSERT_TRUE(cl->pump_until([&] { return cl->initiate_key_update() == 0; })) << cl->failure();
  EXPECT_GE(cl->tls().key_updates(), 1u);
  // An HTTP/3 control stream with an empty SETTINGS frame: bytes the server
  // accepts, and acknowledges only if it read our packets in the new phase
  // and we read its acknowledgements in its new phase.
  const std::int64_t control = cl->open_stream(false);
  ASSERT_GE(control, 0);
  cl->send(control, std::string("\x00\x04\x00", 3), false);
  ASSERT_TRUE(cl->pump_until([&] { return cl->acked(control) == 3; })) << cl->failure();
}

}  // namespace
