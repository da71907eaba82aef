// ClientHellos of the BoringSSL back end, captured on a raw listener: each
// profile's cipher, group and signature lists and its GREASE, the curves
// override, the ALPN wire form and SNI (absent for IP literals).

#include <gtest/gtest.h>

#include "koru_transport/tls/tls_layer.hpp"
#include "support/client_hello.hpp"
#include "tls/boring_backend.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using tls::TlsLayer;
using tls::TlsOptions;

constexpr std::uint16_t kServerNameExt = 0x0000;
constexpr std::uint16_t kGroupsExt = 0x000a;
constexpr std::uint16_t kSigalgsExt = 0x000d;
constexpr std::uint16_t kAlpnExt = 0x0010;

// TLS 1.3 suites come from the library, before the profile's list.
const std::vector<std::uint16_t> kTls13 = {0x1301, 0x1302, 0x1303};

std::vector<std::uint16_t> with_tls13(std::vector<std::uint16_t> legacy) {
  std::vector<std::uint16_t> out = kTls13;
  out.insert(out.end(), legacy.begin(), legacy.end());
  return out;
}

ClientHello hello_of(TlsOptions o) {
  if (!o.sni) o.sni = "shape.koru.example";
  o.skip_cert_verify = true;
  auto layer = TlsLayer::create(o);
  EXPECT_TRUE(layer);
  auto hello = capture_client_hello(**layer);
  EXPECT_TRUE(hello) << "no ClientHello captured";
  return hello.value_or(ClientHello{});
}

const std::vector<std::uint16_t> kChromeSuites = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                                  0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<std::uint16_t> kChromeSigalgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                                   0x0805, 0x0501, 0x0806, 0x0601};

TEST(ClientFingerprint, ProfilesShapeTheClientHello) {
  struct Case {
    const char* fingerprint;
    std::vector<std::uint16_t> suites;
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> sigalgs;
    bool grease;
  };
  std::vector<std::uint16_t> edge_sigalgs = kChromeSigalgs;
  edge_sigalgs.push_back(0x0201);
  const Case cases[] = {
      {"chrome", with_tls13(kChromeSuites), {0x001d, 0x0017, 0x0018}, kChromeSigalgs, true},
      {"chrome120", with_tls13(kChromeSuites), {0x001d, 0x0017, 0x0018}, kChromeSigalgs, true},
      {"edge", with_tls13(kChromeSuites), {0x001d, 0x0017, 0x0018}, edge_sigalgs, true},
      {"android", with_tls13(kChromeSuites), {0x0017, 0x001d}, kChromeSigalgs, false},
      // The ECDHE 3DES suites do not exist in this library and drop out.
      {"safari",
       with_tls13({0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013, 0x009d,
                   0x009c, 0x0035, 0x002f, 0x000a}),
       {0x001d, 0x0017, 0x0018},
       {0x0403, 0x0804, 0x0401, 0x0503, 0x0603, 0x0805, 0x0806, 0x0501, 0x0601, 0x0201},
       false},
      {"firefox",
       with_tls13({0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013, 0xc014, 0x009c,
                   0x009d, 0x002f, 0x0035, 0x000a}),
       {0x001d, 0x0017, 0x0018, 0x0019},
       {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    TlsOptions o;
    o.client_fingerprint = c.fingerprint;
    const ClientHello h = hello_of(o);
    EXPECT_EQ(without_grease(h.cipher_suites), c.suites);
    EXPECT_EQ(without_grease(h.u16_list(kGroupsExt)), c.groups);
    EXPECT_EQ(h.u16_list(kSigalgsExt), c.sigalgs);
    const bool has_grease = std::any_of(h.cipher_suites.begin(), h.cipher_suites.end(), is_grease);
    EXPECT_EQ(has_grease, c.grease);
  }
}

TEST(ClientFingerprint, SafariAliasesShareTheShape) {
  TlsOptions ios;
  ios.client_fingerprint = "ios";
  TlsOptions safari16;
  safari16.client_fingerprint = "safari16";
  EXPECT_EQ(hello_of(ios).cipher_suites, hello_of(safari16).cipher_suites);
}

TEST(ClientFingerprint, CurvesReplaceTheProfileGroups) {
  TlsOptions o;
  o.client_fingerprint = "android";
  o.curves = "X25519:P-256:P-384";
  EXPECT_EQ(without_grease(hello_of(o).u16_list(kGroupsExt)),
            (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));
}

TEST(ClientFingerprint, RandomDrawsFollowTheTable) {
  for (std::uint32_t draw = 0; draw < 512; ++draw) {
    const unsigned slot = (draw & 0xff) % 12;
    const std::string_view want = slot <= 5 ? "chrome" : slot <= 10 ? "safari" : "firefox";
    EXPECT_EQ(tls::fingerprint::random_profile(draw).name, want) << draw;
  }
  EXPECT_EQ(tls::fingerprint::profile_by_name("random"), nullptr);
  EXPECT_EQ(tls::fingerprint::profile_by_name("Chrome"), nullptr);
}

TEST(ClientFingerprint, AlpnWireFormAndServerName) {
  TlsOptions alpn;
  alpn.alpn = {"h2", "http/1.1"};
  const ClientHello with = hello_of(alpn);
  ASSERT_NE(with.extension(kAlpnExt), nullptr);
  EXPECT_EQ(*with.extension(kAlpnExt), (std::vector<std::uint8_t>{0x00, 0x0c, 0x02, 0x68, 0x32, 0x08, 0x68,
                                                                  0x74, 0x74, 0x70, 0x2f, 0x31, 0x2e, 0x31}));
  ASSERT_NE(with.extension(kServerNameExt), nullptr);
  const auto& sni = *with.extension(kServerNameExt);
  const std::string name(sni.begin() + 5, sni.end());
  EXPECT_EQ(name, "shape.koru.example");

  const ClientHello without = hello_of(TlsOptions{});
  EXPECT_EQ(without.extension(kAlpnExt), nullptr);

  for (const char* ip : {"192.0.2.1", "2001:db8::1", "[2001:db8::1]"}) {
    TlsOptions o;
    o.sni = ip;
    EXPECT_EQ(hello_of(o).extension(kServerNameExt), nullptr) << ip;
  }
}

}  // namespace
