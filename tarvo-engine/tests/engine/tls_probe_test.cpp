#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <koru_common/time/clock.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "koru_test/eventually.hpp"
#include "support/client_hello.hpp"
#include "support/harness.hpp"
#include "tarvo_engine/engine.hpp"
#include "tarvo_engine/intelligence.hpp"

namespace tarvo_engine {

using tarvo_node::Node;
using tarvo_node::ProtocolKind;
namespace {

using engine_test::run;

// A loopback TLS server with a fresh self-signed certificate; it completes
// handshakes (or, `abrupt`, closes every connection at once).
class SelfSignedServer {
 public:
  explicit SelfSignedServer(bool abrupt = false)
      : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    bssl::UniquePtr<EC_KEY> ec_key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    EC_KEY_generate_key(ec_key.get());
    key_.reset(EVP_PKEY_new());
    EVP_PKEY_assign_EC_KEY(key_.get(), ec_key.release());
    cert_.reset(X509_new());
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>("pin.test"), -1, -1,
                               0);
    X509_set_issuer_name(cert_.get(), name);
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    ctx_.reset(SSL_CTX_new(TLS_method()));
    SSL_CTX_use_certificate(ctx_.get(), cert_.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key_.get());
    thread_ = std::thread([this, abrupt] {
      while (true) {
        asio::error_code ec;
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        ++accepted_;
        if (abrupt) continue;
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), s.native_handle());
        SSL_accept(ssl.get());
      }
    });
  }
  ~SelfSignedServer() {
    stop_ = true;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    asio::error_code ec;
    wake.connect({asio::ip::make_address_v4("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  std::string pin() const {
    uint8_t* der = nullptr;
    const int len = i2d_X509(cert_.get(), &der);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    std::string hex;
    for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
    return hex;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bssl::UniquePtr<EVP_PKEY> key_;
  bssl::UniquePtr<X509> cert_;
  bssl::UniquePtr<SSL_CTX> ctx_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

Node tls_node(std::uint16_t port, std::optional<std::string> sni, bool insecure = true) {
  Node n;
  n.id = "pin-node";
  n.name = "pin";
  n.server = "127.0.0.1";
  n.port = port;
  n.protocol = ProtocolKind::Trojan;
  n.tls.emplace();
  n.tls->enabled = true;
  n.tls->insecure = insecure;
  n.tls->sni = std::move(sni);
  return n;
}

class TlsProbe : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{2};
  std::shared_ptr<CertPinCache> cache = std::make_shared<CertPinCache>();

  koru_common::Result<std::optional<std::string>, std::string> probe(const Node& node) {
    auto r = run(rt, tls_handshake_probe(cache, node), std::chrono::seconds(20));
    EXPECT_TRUE(r);
    return r.value_or(koru_common::fail(std::string("no answer")));
  }
};

TEST_F(TlsProbe, PinsTheLeafOfASelfSignedServerAndCachesIt) {
  SelfSignedServer server;
  for (const std::optional<std::string>& sni :
       {std::optional<std::string>(), std::optional<std::string>("pin.test")}) {
    auto pin = probe(tls_node(server.port(), sni));
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_EQ(pin->value_or(""), server.pin());
  }
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_TRUE(cache->entries.contains("pin-node|127.0.0.1"));
  EXPECT_TRUE(cache->entries.contains("pin-node|pin.test"));
  // A fresh entry costs no connection.
  auto again = probe(tls_node(server.port(), "pin.test"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value_or(""), server.pin());
  EXPECT_EQ(server.accepted(), 2);
  // 24 hours or more: stale.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(cache->get_fresh("pin-node|pin.test", now, std::chrono::hours(24)));
  EXPECT_FALSE(cache->get_fresh("pin-node|pin.test", now + std::chrono::hours(24), std::chrono::hours(24)));
  EXPECT_FALSE(cache->get_fresh("pin-node|pin.test", now - std::chrono::hours(1), std::chrono::hours(24)));
}

TEST_F(TlsProbe, NodesThatDoNotQualifyAndFailures) {
  SelfSignedServer abrupt(true);
  const std::uint16_t closed = engine_test::free_port();
  struct Case {
    std::string what;
    Node node;
    std::string error;  // empty: success without a pin
  };
  Node plain = tls_node(closed, std::nullopt);
  plain.tls.reset();
  const std::vector<Case> cases = {
      {"no TLS", plain, ""},
      {"verification on", tls_node(closed, std::nullopt, false), ""},
      {"closed port", tls_node(closed, std::nullopt),
       "证书 pin 探测失败: connect failed: Connection refused"},
      {"empty server name", tls_node(abrupt.port(), ""), "证书 pin 探测失败: invalid SNI "},
      {"server closes", tls_node(abrupt.port(), "pin.test"),
       "证书 pin 探测失败: TLS handshake failed: tls handshake eof"},
  };
  for (const Case& c : cases) {
    auto r = probe(c.node);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_FALSE(*r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  EXPECT_TRUE(cache->entries.empty());
}

// A server that takes the connection and never answers the ClientHello: the
// handshake's limit runs on the probe's clock, and passes when the clock has
// moved past it, not before.
TEST_F(TlsProbe, AHandshakeWithoutAnswerEndsAtItsLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  const Node node = tls_node(silent.local_endpoint().port(), "pin.test");
  auto probing = asio::co_spawn(rt.executor(), tls_handshake_probe(cache, node, clock), asio::use_future);
  asio::ip::tcp::socket taken(io);
  silent.non_blocking(true);
  ASSERT_TRUE(koru_test::eventually([&] {
    asio::error_code ec;
    if (!taken.is_open()) silent.accept(taken, ec);
    // The ClientHello is there: the probe waits for the handshake.
    return taken.is_open() && taken.available(ec) > 0 && clock->waiting() == 1;
  }));
  clock->advance(std::chrono::milliseconds(3999));
  EXPECT_EQ(probing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(probing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = probing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "证书 pin 探测失败: TLS handshake timeout");
  EXPECT_TRUE(cache->entries.empty());
}

// The probe's ClientHello, read off the wire by a listener that speaks no
// TLS: its signature_algorithms extension offers exactly the ten schemes,
// in their order, also after a TLS client of the same settings but its own
// scheme list has connected (the two never share a connector).
TEST_F(TlsProbe, OffersTheTenSignatureSchemesInOrder) {
  koru_transport::tls::TlsOptions plain;
  plain.sni = "pin.test";
  plain.skip_cert_verify = true;
  plain.min_version = koru_transport::tls::TlsVersion::Tls12;
  plain.max_version = koru_transport::tls::TlsVersion::Tls13;
  auto layer = koru_transport::tls::TlsLayer::create(plain);
  ASSERT_TRUE(layer);
  const auto before = koru_transport::testing::capture_client_hello(**layer);
  ASSERT_TRUE(before);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::vector<std::uint8_t> record;
  std::thread reader([&] {
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    acceptor.accept(s, ec);
    if (ec) return;
    std::uint8_t head[5];
    asio::read(s, asio::buffer(head), ec);
    if (ec) return;
    const std::size_t len = (std::size_t{head[3]} << 8) | head[4];
    record.assign(head, head + 5);
    record.resize(5 + len);
    asio::read(s, asio::buffer(record.data() + 5, len), ec);
  });
  auto r = probe(tls_node(acceptor.local_endpoint().port(), "pin.test"));
  reader.join();
  EXPECT_FALSE(r);
  const auto hello = koru_transport::testing::parse_client_hello(record);
  ASSERT_TRUE(hello) << record.size();
  const std::vector<std::uint16_t> expected = {0x0403, 0x0503, 0x0603, 0x0807, 0x0804,
                                               0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
  EXPECT_EQ(hello->u16_list(0x000d), expected);
  EXPECT_EQ(intelligence::probe_signature_schemes(), expected);
  EXPECT_NE(before->u16_list(0x000d), expected) << "the library's own list";
  const auto after = koru_transport::testing::capture_client_hello(**layer);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->u16_list(0x000d), before->u16_list(0x000d));
}

}  // namespace
}  // namespace tarvo_engine
