// restls and JLS against real TLS servers that know nothing of them (openssl
// s_server with ECDSA and RSA leaves, TLS 1.2 and 1.3, gnutls-serv without
// the extended master secret): restls completes in cover mode and carries an
// HTTP request to the cover (with a warning); JLS completes the TLS 1.3 handshake and then
// refuses the unproven server. Certificate failures keep their texts.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "koru_transport/jls.hpp"
#include "koru_transport/restls.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

class CoverPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates"; }

  std::uint16_t serve(std::vector<std::string> extra) {
    const std::uint16_t port = free_port();
    servers_.push_back(start_s_server(*pki_, port, std::move(extra)));
    EXPECT_TRUE(servers_.back()->ready()) << servers_.back()->output();
    return port;
  }

  static std::vector<std::string> rsa() {
    return {"-cert", pki_->path("rsa.pem").string(), "-key", pki_->path("rsa.key").string()};
  }

  static restls::Settings restls_settings(const char* hint) {
    restls::Settings s;
    s.host = kServerName;
    s.password = {'p', 'w'};
    s.version_hint = hint;
    s.additional_roots.push_back(pki_->der("root.pem"));
    return s;
  }

  // Connects, sends one HTTP request through the stream and reads the answer
  // to its end; the error text or the answer.
  static std::string http_through(
      std::uint16_t port,
      const std::function<asio::awaitable<StreamResult>(koru_common::ProxyStreamPtr)>& connect) {
    std::string out = "unfinished";
    const bool done = run_bounded([&]() -> asio::awaitable<void> {
      auto tcp = co_await connect_loopback(port);
      if (!tcp) co_return;
      auto s = co_await connect(std::move(*tcp));
      if (!s) {
        out = s.error().message();
        co_return;
      }
      static constexpr std::string_view kGet = "GET / HTTP/1.0\r\n\r\n";
      auto w =
          co_await (*s)->write(std::span(reinterpret_cast<const std::uint8_t*>(kGet.data()), kGet.size()));
      if (!w) {
        out = w.error().message();
        co_return;
      }
      auto body = co_await read_to_end(**s);
      out = body ? *body : body.error().message();
    });
    EXPECT_TRUE(done);
    return out;
  }

  static TestPki* pki_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TestPki* CoverPeersTest::pki_ = nullptr;

TEST_F(CoverPeersTest, RestlsCompletesInCoverModeAndReachesTheCover) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* hint;
  };
  const std::vector<Case> cases = {
      {"tls1.2 ecdsa", {"-tls1_2"}, "tls12"},
      {"tls1.2 rsa",
       [] {
         auto a = rsa();
         a.push_back("-tls1_2");
         return a;
       }(),
       "tls12"},
      {"tls1.2 aes256", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, "tls12"},
      {"tls1.3 ecdsa", {"-tls1_3"}, "TLS13"},
      {"tls1.3 rsa-pss",
       [] {
         auto a = rsa();
         a.push_back("-tls1_3");
         return a;
       }(),
       "tls13"},
      {"tls1.3 aes256", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "tls13"},
      {"tls1.3 chacha", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "tls13"},
      {"tls1.3 client auth", {"-tls1_3", "-verify", "1"}, "tls13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = serve(c.args);
    const auto settings = restls_settings(c.hint);
    koru_common::log::Capture capture;
    const std::string answer = http_through(
        port, [&](koru_common::ProxyStreamPtr tcp) { return restls::connect(std::move(tcp), settings); });
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 ok")) << answer;
    EXPECT_EQ(
        capture.count(koru_common::log::Level::Warn,
                      "restls: server did not prove the restls key; continuing as plain TLS to the cover "
                      "server"),
        1u);
  }
}

TEST_F(CoverPeersTest, RestlsCoverWithoutExtendedMasterSecret) {
  KORU_REQUIRE_PEER(have_program("gnutls-serv"), "gnutls-serv is needed");
  const std::uint16_t port = free_port();
  servers_.push_back(std::make_unique<ServerProcess>(
      std::vector<std::string>{"gnutls-serv", "--http", "--port", std::to_string(port), "--x509certfile",
                               pki_->path("leaf.pem").string(), "--x509keyfile",
                               pki_->path("leaf.key").string(), "--priority",
                               "NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH"},
      "...done"));
  ASSERT_TRUE(servers_.back()->ready()) << servers_.back()->output();
  auto settings = restls_settings("tls12");
  settings.skip_cert_verify = true;  // gnutls-serv sends the leaf alone
  const std::string answer = http_through(
      port, [&](koru_common::ProxyStreamPtr tcp) { return restls::connect(std::move(tcp), settings); });
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK")) << answer;
}

TEST_F(CoverPeersTest, CertificateChecksOfTheCoverHandshakes) {
  struct Case {
    const char* name;
    const char* hint;
    const char* host;
    bool add_root;
    bool skip;
    const char* text;
  } cases[] = {
      {"tls13 unknown root", "tls13", kServerName, false, false,
       "tls handshake: tls13: certificate verification failed: unable to get local issuer certificate"},
      {"tls12 unknown root", "tls12", kServerName, false, false,
       "tls handshake: tls13: certificate verification failed: unable to get local issuer certificate"},
      {"tls13 wrong name", "tls13", "other.koru.example", true, false,
       "tls handshake: tls13: certificate verification failed: Hostname mismatch"},
      {"tls13 skip", "tls13", "other.koru.example", false, true, nullptr},
  };
  const std::uint16_t port12 = serve({"-tls1_2"});
  const std::uint16_t port13 = serve({"-tls1_3"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = restls_settings(c.hint);
    settings.host = c.host;
    settings.skip_cert_verify = c.skip;
    if (!c.add_root) settings.additional_roots.clear();
    const std::string answer = http_through(
        std::string_view(c.hint) == "tls12" ? port12 : port13,
        [&](koru_common::ProxyStreamPtr tcp) { return restls::connect(std::move(tcp), settings); });
    if (c.text) {
      EXPECT_EQ(answer, c.text);
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 ok")) << answer;
    }
  }
}

TEST_F(CoverPeersTest, JlsCompletesTheHandshakeThenRefusesAnUnprovenServer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"ecdsa", {"-tls1_3"}},
      {"rsa-pss",
       [] {
         auto a = rsa();
         a.push_back("-tls1_3");
         return a;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = serve(c.args);
    jls::JlsConfig config;
    config.server_name = kServerName;
    config.user_name = {'u'};
    config.password = {'p'};
    config.additional_roots.push_back(pki_->der("root.pem"));
    const std::string answer = http_through(
        port, [&](koru_common::ProxyStreamPtr tcp) { return jls::connect(std::move(tcp), config); });
    EXPECT_EQ(answer, "tls handshake: jls: authentication failed");
    // An unproven server still goes through the certificate checks first.
    config.additional_roots.clear();
    const std::string untrusted = http_through(
        port, [&](koru_common::ProxyStreamPtr tcp) { return jls::connect(std::move(tcp), config); });
    EXPECT_EQ(
        untrusted,
        "tls handshake: tls13: certificate verification failed: unable to get local issuer certificate");
  }
}

}  // namespace
