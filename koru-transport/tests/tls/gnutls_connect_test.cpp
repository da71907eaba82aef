// The BoringSSL back end against a second implementation: gnutls-serv on
// loopback, TLS 1.2 and 1.3, with the test PKI's chain.

#include <fstream>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "koru_transport/tls/tls_layer.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_client.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

TEST(GnutlsPeer, CompletesTls12AndTls13) {
  KORU_REQUIRE_PEER(have_program("gnutls-serv"), "gnutls-serv is not installed (gnutls-bin)");
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  std::ofstream(pki.path("chain.pem")) << pki.text("leaf.pem") << pki.text("inter.pem");
  struct Case {
    const char* priority;
    std::uint16_t version;
  } cases[] = {{"NORMAL:-VERS-ALL:+VERS-TLS1.2", TLS1_2_VERSION},
               {"NORMAL:-VERS-ALL:+VERS-TLS1.3", TLS1_3_VERSION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    const std::uint16_t port = free_port();
    ServerProcess server({"gnutls-serv", "--http", "-p", std::to_string(port), "--x509certfile",
                          pki.path("chain.pem").string(), "--x509keyfile", pki.path("leaf.key").string(),
                          std::string("--priority=") + c.priority},
                         "...done");
    ASSERT_TRUE(server.ready()) << server.output();
    tls::TlsOptions o;
    o.sni = kServerName;
    o.additional_roots.push_back(pki.der("root.pem"));
    auto layer = tls::TlsLayer::create(o);
    ASSERT_TRUE(layer);
    const Outcome out = connect_once(**layer, port);
    ASSERT_TRUE(out.finished);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(out.version, c.version);
    EXPECT_NE(out.response.find("HTTP/1.0 200"), std::string::npos) << out.response.substr(0, 200);
  }
}

}  // namespace
