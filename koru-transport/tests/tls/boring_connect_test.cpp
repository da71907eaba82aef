// The BoringSSL back end against openssl s_server on loopback: TLS 1.2 and
// 1.3, ALPN, certificate checks and their failure texts, pins, IP-literal
// names, client certificates and session resumption.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "koru_transport/tls/tls_layer.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_client.hpp"
#include "support/tls_peer.hpp"
#include "tls/boring_backend.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using tls::TlsLayer;
using tls::TlsOptions;

// The certificates are made once for the suite and shared through a static pointer, while servers_
// belongs to the fixture object, which gtest builds anew for each test. The servers of one test
// are therefore killed before the next test starts.
class BoringConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without certificates.
  void SetUp() override { ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates"; }

  // A server of the suite's PKI on a free port (a second one when the first
  // was taken in between); the test fails when it does not start.
  std::uint16_t serve(std::vector<std::string> extra = {}) {
    std::uint16_t port = 0;
    std::string output;
    // The callback may run more than once, so `port` and `output` hold the values of the last
    // attempt. Resetting a server that is not ready kills its child and returns null, which marks
    // the attempt as failed.
    auto server = start_on_free_port(PortUse::Tcp, [&](std::uint16_t p) {
      port = p;
      auto s = start_s_server(*pki_, p, extra);
      output = s->output();
      if (!s->ready()) s.reset();
      return s;
    });
    // ADD_FAILURE records the failure without leaving, as the ASSERT macros need a function
    // returning void. The caller still gets a port and runs on.
    if (!server) ADD_FAILURE() << output;
    servers_.push_back(std::move(server));
    return port;
  }

  // Options that trust the test root for the test name.
  static TlsOptions trusted(std::string sni = kServerName) {
    TlsOptions o;
    o.sni = std::move(sni);
    o.additional_roots.push_back(pki_->der("root.pem"));
    return o;
  }

  // The streamed message is evaluated only when the check fails, so error() is not touched on a
  // layer that was made.
  static std::shared_ptr<TlsLayer> layer(const TlsOptions& o) {
    auto made = TlsLayer::create(o);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }

  static TestPki* pki_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TestPki* BoringConnectTest::pki_ = nullptr;

TEST_F(BoringConnectTest, CompletesTls12AndTls13AndCarriesData) {
  // Each server speaks a single version, so the reported version proves which handshake ran.
  struct Case {
    const char* server_flag;
    std::uint16_t version;
  } cases[] = {{"-tls1_2", TLS1_2_VERSION}, {"-tls1_3", TLS1_3_VERSION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_flag);
    const std::uint16_t port = serve({c.server_flag});
    auto l = layer(trusted());
    const Outcome out = connect_once(*l, port);
    ASSERT_TRUE(out.finished);
    ASSERT_FALSE(out.error) << out.error->message();
    // The server closes after its page; that close has to arrive as a normal end, not as a read
    // error.
    ASSERT_FALSE(out.read_error) << *out.read_error;
    EXPECT_EQ(out.version, c.version);
    EXPECT_NE(out.response.find("HTTP/1.0 200 ok"), std::string::npos) << out.response;
  }
}

TEST_F(BoringConnectTest, VersionLimitsOfTheLayerApply) {
  const std::uint16_t port = serve({"-tls1_3"});
  TlsOptions o = trusted();
  // The server accepts only TLS 1.3 and the client stops at 1.2, so no version is shared. The
  // error must be of kind Tls, not a plain I/O failure.
  o.max_version = tls::TlsVersion::Tls12;
  const Outcome out = connect_once(*layer(o), port);
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), TransportErrorKind::Tls);
  EXPECT_TRUE(out.error->message().starts_with("tls handshake: boring TLS handshake: TLS handshake failed"))
      << out.error->message();
}

TEST_F(BoringConnectTest, AlpnIsNegotiated) {
  const std::uint16_t port = serve({"-alpn", "http/1.1"});
  TlsOptions o = trusted();
  // The client names h2 first but the server knows only http/1.1, so the result shows the overlap
  // and not the client's first choice.
  o.alpn = {"h2", "http/1.1"};
  const Outcome out = connect_once(*layer(o), port);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.alpn, std::optional<std::string>("http/1.1"));

  // A client that offers no ALPN gets no answer to it, which must be reported as nullopt and not
  // as an empty string.
  TlsOptions none = trusted();
  const Outcome plain = connect_once(*layer(none), port);
  ASSERT_FALSE(plain.error) << plain.error->message();
  EXPECT_EQ(plain.alpn, std::nullopt);
}

TEST_F(BoringConnectTest, CertificateChecksFailWithTheHandshakeText) {
  const std::uint16_t port = serve();
  struct Case {
    const char* name;
    TlsOptions options;
    const char* reason;
  };
  // Each set of options breaks one thing only. Here the root is added and the name is wrong;
  // `untrusted` has the right name and no root; `wrong_verify_name` has a matching SNI, which
  // shows that verify_name takes its place in the name check.
  TlsOptions wrong_name = trusted("wrong.koru.example");
  TlsOptions untrusted;
  untrusted.sni = kServerName;
  TlsOptions wrong_verify_name = trusted();
  wrong_verify_name.verify_name = "other.koru.example";
  Case cases[] = {
      {"name mismatch", wrong_name, "certificate verify failed: Hostname mismatch"},
      {"untrusted root", untrusted, "certificate verify failed: unable to get local issuer certificate"},
      {"verify name mismatch", wrong_verify_name, "certificate verify failed: Hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = connect_once(*layer(c.options), port);
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), TransportErrorKind::Tls);
    const std::string text = out.error->message();
    EXPECT_TRUE(text.starts_with(std::string("tls handshake: boring TLS handshake: TLS handshake failed: ") +
                                 c.reason))
        << text;
    // The library's reason code has to be in the text as well, after the readable reason.
    EXPECT_NE(text.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << text;
  }
}

TEST_F(BoringConnectTest, SkipCertVerifyAcceptsAnUntrustedServer) {
  const std::uint16_t port = serve();
  // Neither the root nor a matching name is given, so both checks would fail if they ran.
  TlsOptions o;
  o.sni = "wrong.koru.example";
  o.skip_cert_verify = true;
  const Outcome out = connect_once(*layer(o), port);
  ASSERT_TRUE(out.finished);
  EXPECT_FALSE(out.error) << out.error->message();
  // The leaf the server presented, unchecked, as the pin probe reads it.
  EXPECT_EQ(out.peer_certificate, pki_->der("leaf.pem"));
}

// No case adds a root, so an accepted connection owes it to the pin. A pin on the intermediate
// stands in for the root but keeps the name check: the same pin passes for kServerName, given as
// SNI or as verify_name, and fails for another name.
TEST_F(BoringConnectTest, PinsOnLeafAndIntermediate) {
  const std::uint16_t port = serve();
  struct Case {
    const char* name;
    std::optional<std::string> sni;
    std::optional<std::string> verify_name;
    std::string pinned;  // a certificate file, or "" for a digest nobody has
    bool skip_cert_verify;
    bool accepted;
  } cases[] = {
      // The leaf pin replaces every check: no trusted root, a name it does not carry.
      {"leaf, other name", "wrong.koru.example", std::nullopt, "leaf.pem", false, true},
      {"intermediate, right name", kServerName, std::nullopt, "inter.pem", false, true},
      {"intermediate, right verify name", "wrong.koru.example", kServerName, "inter.pem", false, true},
      {"intermediate, wrong name", "wrong.koru.example", std::nullopt, "inter.pem", false, false},
      // The root is not sent by the server, so its pin matches nothing.
      {"root not in chain", kServerName, std::nullopt, "root.pem", false, false},
      {"unknown digest with skip-cert-verify", kServerName, std::nullopt, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions o;
    o.sni = c.sni;
    o.verify_name = c.verify_name;
    o.skip_cert_verify = c.skip_cert_verify;
    // The fill value stays in place for the last case only, where the pin matches nothing. That
    // connection must fail although skip_cert_verify is set, so a pin is enforced even then.
    std::array<std::uint8_t, 32> pin{};
    pin.fill(0x5a);
    if (!c.pinned.empty()) pin = pki_->der_sha256(c.pinned);
    o.cert_pin = pin;
    const Outcome out = connect_once(*layer(o), port);
    ASSERT_TRUE(out.finished);
    if (c.accepted) {
      EXPECT_FALSE(out.error) << out.error->message();
      EXPECT_FALSE(out.read_error) << out.read_error.value_or("");
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(
          out.error->message().starts_with("tls handshake: boring TLS handshake: TLS handshake failed"))
          << out.error->message();
    }
  }
}

TEST_F(BoringConnectTest, IpLiteralNamesAreCheckedAgainstTheAddress) {
  const std::uint16_t port = serve();
  // The bracketed form must be matched against the same IP entry of the leaf as the bare address.
  for (const char* name : {"127.0.0.1", "[127.0.0.1]"}) {
    SCOPED_TRACE(name);
    const Outcome out = connect_once(*layer(trusted(name)), port);
    ASSERT_TRUE(out.finished);
    EXPECT_FALSE(out.error) << out.error->message();
  }
  // The leaf carries no 127.0.0.2: the address check is a real one.
  const Outcome other = connect_once(*layer(trusted("127.0.0.2")), port);
  ASSERT_TRUE(other.error);
  EXPECT_NE(other.error->message().find("certificate verify failed"), std::string::npos)
      << other.error->message();
}

TEST_F(BoringConnectTest, ClientCertificateIsPresented) {
  // -Verify makes the client certificate mandatory. The version is held at TLS 1.2 because a TLS
  // 1.3 client finishes its handshake before the server has judged its certificate, so the refusal
  // would surface while reading and not as a connect error. The root alone is enough for -CAfile,
  // as it signs client.pem directly.
  const std::uint16_t port = serve({"-tls1_2", "-Verify", "1", "-CAfile", pki_->path("root.pem").string()});
  TlsOptions with = trusted();
  // ClientCert is given the PEM text itself here, not file paths.
  with.client_cert = tls::ClientCert{pki_->text("client.pem"), pki_->text("client.key")};
  const Outcome ok = connect_once(*layer(with), port);
  ASSERT_TRUE(ok.finished);
  ASSERT_FALSE(ok.error) << ok.error->message();
  EXPECT_FALSE(ok.read_error) << ok.read_error.value_or("");
  EXPECT_NE(ok.response.find("HTTP/1.0 200 ok"), std::string::npos);

  // Same server, no certificate: this shows that the success above depended on presenting one.
  const Outcome refused = connect_once(*layer(trusted()), port);
  ASSERT_TRUE(refused.finished);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(
      refused.error->message().starts_with("tls handshake: boring TLS handshake: TLS handshake failed"))
      << refused.error->message();
}

TEST_F(BoringConnectTest, SessionsResumeAndAreDroppedAfterAFailedHandshake) {
  // Both versions are covered because they deliver sessions differently: TLS 1.2 within the
  // handshake, TLS 1.3 in tickets after it, which the client meets only while reading.
  for (const char* flag : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(flag);
    const std::uint16_t port = serve({flag});
    // A fingerprint of its own keeps this layer's connector (and its session
    // cache) apart from the other tests' layers.
    TlsOptions o = trusted();
    // The name differs per round too, so the TLS 1.3 round does not start with what the TLS 1.2
    // round left behind.
    o.client_fingerprint = std::string(flag) == "-tls1_2" ? "firefox" : "safari";
    auto l = layer(o);
    const Outcome first = connect_once(*l, port);
    ASSERT_FALSE(first.error) << first.error->message();
    EXPECT_FALSE(first.session_reused);
    const Outcome second = connect_once(*l, port);
    ASSERT_FALSE(second.error) << second.error->message();
    EXPECT_TRUE(second.session_reused);

    // A peer that closes at once fails the handshake that offered a session:
    // every session of the name is gone, so the next connect is a full one.
    const Outcome third = connect_once(*l, port);
    ASSERT_FALSE(third.error);
    asio::io_context io;
    // The acceptor listens from its construction on, so the client can connect even before the
    // thread reaches accept(). The thread is needed because connect_once blocks this one.
    asio::ip::tcp::acceptor closer(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t closer_port = closer.local_endpoint().port();
    std::thread closing([&] {
      asio::ip::tcp::socket s(io);
      closer.accept(s);
      s.close();
    });
    const Outcome failed = connect_once(*l, closer_port);
    // Joined before the next ASSERT: a fatal failure returns from the test, and destroying a
    // joinable thread ends the process.
    closing.join();
    ASSERT_TRUE(failed.error);
    // The peer went away without a TLS alert, so the kind is Io here.
    EXPECT_EQ(failed.error->kind(), TransportErrorKind::Io) << failed.error->message();
    auto st = l->boring()->state();
    ASSERT_TRUE(st);
    // Checks the cache itself; the fourth connect then confirms the effect from outside, against
    // the server that had resumed before.
    EXPECT_EQ((*st)->connector->cache->size(), 0u);
    const Outcome fourth = connect_once(*l, port);
    ASSERT_FALSE(fourth.error) << fourth.error->message();
    EXPECT_FALSE(fourth.session_reused);
  }
}

TEST_F(BoringConnectTest, LayersWithAVerifyNameNeverResume) {
  const std::uint16_t port = serve({"-tls1_2"});
  TlsOptions o = trusted();
  // The same name as the SNI, so the name check passes and only the presence of verify_name can
  // stop resumption. A resumed handshake carries no certificate to check the name against.
  o.verify_name = kServerName;
  o.client_fingerprint = "edge";
  auto l = layer(o);
  ASSERT_FALSE(connect_once(*l, port).error);
  const Outcome second = connect_once(*l, port);
  ASSERT_FALSE(second.error);
  EXPECT_FALSE(second.session_reused);
  // Nothing was even stored, although both handshakes succeeded.
  EXPECT_EQ((*l->boring()->state())->connector->cache->size(), 0u);
}

TEST_F(BoringConnectTest, ABadCurvesListFailsAtConstruction) {
  TlsOptions o;
  o.sni = kServerName;
  o.client_fingerprint = "chrome";
  // The first group is valid and the second unknown, so one bad entry has to reject the whole
  // list. No server is started, since create() must fail before any connection.
  o.curves = "X25519:no-such-group";
  auto made = TlsLayer::create(o);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("invalid config: boring: set_curves_list: "))
      << made.error().message();
}

}  // namespace
