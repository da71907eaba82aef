// The block list of revoked keys: a chain that verifies fails once its
// leaf's key digest is on the list. In a binary of its own, since an added
// digest stays for the rest of the process.

#include <gtest/gtest.h>

#include "koru_transport/tls/tls_layer.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_client.hpp"
#include "support/tls_peer.hpp"
#include "tls/boring_backend.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

TEST(BlockList, RevokedLeafKeyFailsAnOtherwiseValidChain) {
  EXPECT_EQ(tls::boring_backend::block_list().size(), 8u);
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  const std::uint16_t port = free_port();
  auto server = start_s_server(pki, port);
  ASSERT_TRUE(server->ready()) << server->output();

  tls::TlsOptions o;
  o.sni = kServerName;
  o.additional_roots.push_back(pki.der("root.pem"));
  auto layer = tls::TlsLayer::create(o);
  ASSERT_TRUE(layer);
  const Outcome before = connect_once(**layer, port);
  ASSERT_FALSE(before.error) << before.error->message();

  // A new layer (its own connector, so no session to resume) after the key
  // is listed.
  tls::boring_backend::add_to_block_list(pki.spki_sha256("leaf.pem"));
  auto fresh = tls::TlsLayer::create(o);
  ASSERT_TRUE(fresh);
  const Outcome after = connect_once(**fresh, port);
  ASSERT_TRUE(after.error);
  EXPECT_TRUE(
      after.error->message().starts_with("tls handshake: boring TLS handshake: TLS handshake failed: "
                                         "certificate verify failed: certificate revoked (23)"))
      << after.error->message();

  // A pin on the leaf replaces the chain verification and its block list.
  tls::TlsOptions pinned;
  pinned.sni = kServerName;
  pinned.cert_pin = pki.der_sha256("leaf.pem");
  auto pinned_layer = tls::TlsLayer::create(pinned);
  ASSERT_TRUE(pinned_layer);
  EXPECT_FALSE(connect_once(**pinned_layer, port).error);
}

}  // namespace
