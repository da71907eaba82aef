// TlsLayer construction: its refusals with their exact texts and the order in
// which they are checked, the warnings that do not stop a layer, the server
// name rule, the REALITY profile choice, and the certificate-file helpers.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "koru_transport/tls/tls_layer.hpp"

namespace {

using namespace koru_transport;
using tls::TlsLayer;
using tls::TlsOptions;
using tls::TlsVersion;
namespace log = koru_common::log;
namespace fs = std::filesystem;

TlsOptions named(std::string sni = "example.com") {
  TlsOptions o;
  o.sni = std::move(sni);
  return o;
}

std::string refusal(const TlsOptions& o) {
  auto made = TlsLayer::create(o);
  if (made) return "";
  EXPECT_EQ(made.error().kind(), TransportErrorKind::Config);
  return made.error().message();
}

TEST(TlsLayerCreate, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(TlsOptions&)> edit;
    std::string expected;  // "" = accepted
  };
  std::vector<Case> cases = {
      {"plain", [](TlsOptions&) {}, ""},
      {"no name", [](TlsOptions& o) { o.sni.reset(); },
       "invalid config: the TLS layer requires a server name."},
      {"no name with reality",
       [](TlsOptions& o) {
         o.sni.reset();
         o.reality = tls::RealityConfig{};
       },
       "invalid config: Reality TLS requires a server name; set `servername` or `server`."},
      {"empty alpn id",
       [](TlsOptions& o) {
         o.alpn = {"h2", ""};
       },
       "invalid config: alpn: protocol id \"\" must be 1–255 bytes (RFC 7301 §3.1)"},
      {"alpn id of 256", [](TlsOptions& o) { o.alpn = {std::string(256, 'a')}; },
       "invalid config: alpn: protocol id \"" + std::string(256, 'a') +
           "\" must be 1–255 bytes (RFC 7301 §3.1)"},
      {"alpn id of 255", [](TlsOptions& o) { o.alpn = {std::string(255, 'a')}; }, ""},
      {"ech of 65535", [](TlsOptions& o) { o.ech_config_list = std::vector<std::uint8_t>(65535); }, ""},
      {"ech of 65536", [](TlsOptions& o) { o.ech_config_list = std::vector<std::uint8_t>(65536); },
       "invalid config: ech: ECHConfigList 65536 bytes exceeds the u16 wire bound"},
      {"verify name of 255", [](TlsOptions& o) { o.verify_name = std::string(255, 'v'); }, ""},
      {"empty verify name", [](TlsOptions& o) { o.verify_name = ""; },
       "invalid config: verify_name \"\" must be 1–255 bytes without NUL"},
      {"verify name of 256", [](TlsOptions& o) { o.verify_name = std::string(256, 'v'); },
       "invalid config: verify_name \"" + std::string(256, 'v') + "\" must be 1–255 bytes without NUL"},
      {"verify name with NUL", [](TlsOptions& o) { o.verify_name = std::string("a\0b", 3); },
       "invalid config: verify_name \"a\\0b\" must be 1–255 bytes without NUL"},
      {"min 1.3 alone", [](TlsOptions& o) { o.min_version = TlsVersion::Tls13; }, ""},
      {"min 1.3 max 1.2",
       [](TlsOptions& o) {
         o.min_version = TlsVersion::Tls13;
         o.max_version = TlsVersion::Tls12;
       },
       "invalid config: min_version TLS 1.3 conflicts with max_version TLS 1.2"},
      {"version conflict before ech cap",
       [](TlsOptions& o) {
         o.min_version = TlsVersion::Tls13;
         o.max_version = TlsVersion::Tls12;
         o.ech_config_list = std::vector<std::uint8_t>(8);
       },
       "invalid config: min_version TLS 1.3 conflicts with max_version TLS 1.2"},
      {"ech with max 1.2",
       [](TlsOptions& o) {
         o.max_version = TlsVersion::Tls12;
         o.ech_config_list = std::vector<std::uint8_t>(8);
       },
       "invalid config: ech requires TLS 1.3 but max_version caps at TLS 1.2"},
      {"reality with ech before client cert",
       [](TlsOptions& o) {
         o.reality = tls::RealityConfig{};
         o.ech_config_list = std::vector<std::uint8_t>(8);
         o.client_cert = tls::ClientCert{"x", "y"};
       },
       "invalid config: reality-opts cannot be combined with ech-opts on the same TLS layer"},
      {"reality with client cert",
       [](TlsOptions& o) {
         o.reality = tls::RealityConfig{};
         o.client_cert = tls::ClientCert{"x", "y"};
       },
       "invalid config: Reality TLS client certificates are not supported"},
      {"reality takes any alpn",
       [](TlsOptions& o) {
         o.reality = tls::RealityConfig{};
         o.alpn = {""};
       },
       ""},
      {"bad client cert pem",
       [](TlsOptions& o) {
         o.client_cert = tls::ClientCert{"not pem", "not pem"};
       },
       "invalid config: client_cert.cert_pem: PEM parse error (boring): "},
      {"bad additional root",
       [](TlsOptions& o) {
         o.additional_roots = {{0x30, 0x03, 0x01, 0x02, 0x03}};
       },
       "invalid config: additional_roots: invalid CA cert (boring): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions o = named();
    c.edit(o);
    const std::string got = refusal(o);
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(TlsLayerCreate, SkipCertVerifyWarnsBeforeTheMissingNameRefusal) {
  log::Capture capture;
  TlsOptions o;
  o.skip_cert_verify = true;
  EXPECT_EQ(refusal(o), "invalid config: the TLS layer requires a server name.");
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "skip-cert-verify=true: TLS certificate verification is disabled"));
}

TEST(TlsLayerCreate, AdditionalRootsAreNotParsedWhenVerificationIsOff) {
  TlsOptions o = named();
  o.skip_cert_verify = true;
  o.additional_roots = {{0x01, 0x02}};
  EXPECT_EQ(refusal(o), "");
}

TEST(TlsLayerCreate, ServerNamesLoseBracketsAroundAddressesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"[::1]", "::1"}, {"[10.0.0.1]", "10.0.0.1"},     {"[example.com]", "[example.com]"},
               {"[]", "[]"},     {"example.com", "example.com"}, {"::1", "::1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(tls::normalize_server_name(c.in), c.out) << c.in;
    auto layer = TlsLayer::create(named(c.in));
    ASSERT_TRUE(layer) << c.in;
    EXPECT_EQ((*layer)->server_name(), c.out);
  }
}

TEST(TlsLayerCreate, RealityProfilesAndIgnoredOptions) {
  struct Case {
    std::optional<std::string> fingerprint;
    tls::RealityProfile profile;
  } cases[] = {{std::nullopt, tls::RealityProfile::Chrome},
               {"chrome120", tls::RealityProfile::Chrome},
               {"firefox120", tls::RealityProfile::Firefox},
               {"safari16", tls::RealityProfile::Safari},
               {"ios", tls::RealityProfile::Ios},
               {"edge", tls::RealityProfile::Edge},
               {"android", tls::RealityProfile::Chrome}};
  for (const Case& c : cases) {
    TlsOptions o = named();
    o.reality = tls::RealityConfig{};
    o.client_fingerprint = c.fingerprint;
    log::Capture capture;
    auto layer = TlsLayer::create(o);
    ASSERT_TRUE(layer);
    EXPECT_TRUE((*layer)->is_reality());
    EXPECT_EQ((*layer)->reality_profile(), c.profile) << c.fingerprint.value_or("none");
    EXPECT_EQ(capture.contains(log::Level::Warn, "has no TLS 1.3 profile for Reality TLS"),
              c.fingerprint == std::optional<std::string>("android"));
  }
  TlsOptions o = named();
  o.reality = tls::RealityConfig{};
  o.skip_cert_verify = true;
  o.verify_name = "x";
  o.cert_pin = std::array<std::uint8_t, 32>{};
  log::Capture capture;
  ASSERT_TRUE(TlsLayer::create(o));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "skip-cert-verify=true is ignored for Reality TLS"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "verify_name is ignored for Reality TLS"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "cert_pin is ignored for Reality TLS"));
}

TEST(TlsLayerCreate, UnknownBoringFingerprintWarnsAndKeepsDefaults) {
  TlsOptions o = named();
  o.client_fingerprint = "Chrome";
  o.curves = "X25519:P-256";  // forces the connector build at construction
  log::Capture capture;
  ASSERT_TRUE(TlsLayer::create(o));
  EXPECT_TRUE(capture.contains(
      log::Level::Warn, "client-fingerprint=\"Chrome\" is not yet supported; using BoringSSL defaults."));
}

class PemPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("koru-tls-pem-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "certs");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "key.pem") << "x";
    fs::create_directory_symlink(root_ / "outside", root_ / "home" / "escape");
    tls::set_home_dir(root_ / "home");
    ::unsetenv("SKIP_SAFE_PATH_CHECK");
  }
  void TearDown() override {
    tls::set_home_dir(std::nullopt);
    ::unsetenv("SKIP_SAFE_PATH_CHECK");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(PemPathTest, InlinePemAndConfinedPaths) {
  auto inline_pem = tls::resolve_pem_or_path("junk -----BEGIN CERTIFICATE----- junk");
  ASSERT_TRUE(inline_pem);
  ASSERT_TRUE(std::holds_alternative<tls::InlinePem>(*inline_pem));

  auto relative = tls::resolve_pem_or_path("certs/client.pem");
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(std::get<fs::path>(*relative), root_ / "home" / "certs" / "client.pem");

  const std::string home = (root_ / "home").string();
  struct Case {
    std::string value;
    std::string expected;
  } refused[] = {
      {"../outside/key.pem",
       "invalid config: path '../outside/key.pem' escapes the provider directory '" + home + "'"},
      {(root_ / "outside" / "key.pem").string(), "invalid config: path '" +
                                                     (root_ / "outside" / "key.pem").string() +
                                                     "' escapes the provider directory '" + home + "'"},
      {"escape/key.pem",
       "invalid config: path 'escape/key.pem' escapes the provider directory '" + home + "' via a symlink"},
  };
  for (const Case& c : refused) {
    auto got = tls::resolve_pem_or_path(c.value);
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().kind(), TransportErrorKind::Config);
    EXPECT_EQ(got.error().message(), c.expected);
  }

  ::setenv("SKIP_SAFE_PATH_CHECK", "true", 1);
  auto allowed = tls::resolve_pem_or_path("escape/key.pem");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(std::get<fs::path>(*allowed), root_ / "home" / "escape" / "key.pem");
}

TEST_F(PemPathTest, ReadPemFileStopsAtOneMebibyte) {
  const fs::path exact = root_ / "home" / "exact.pem";
  const fs::path over = root_ / "home" / "over.pem";
  std::ofstream(exact, std::ios::binary) << std::string(1048576, 'a');
  std::ofstream(over, std::ios::binary) << std::string(1048577, 'a');
  auto ok = tls::read_pem_file(exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1048576u);
  auto too_big = tls::read_pem_file(over);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), koru_common::IoErrorKind::InvalidData);
  EXPECT_EQ(too_big.error().message(), "file exceeds 1048576 bytes");
  auto missing = tls::read_pem_file(root_ / "home" / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), koru_common::IoErrorKind::NotFound);
}

}  // namespace
