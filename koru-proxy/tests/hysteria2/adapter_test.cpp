// Building the Hysteria2 adapter from a checked option record: the pool's
// size, the gecko sizes, the refusals and warnings in their order, the
// address text, and a password that no line or error ever shows.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "hysteria2/adapter.hpp"
#include "hysteria2/error.hpp"

namespace {

using namespace koru_proxy;
using namespace koru_proxy::hysteria2;
using koru_common::log::Capture;
using koru_common::log::Level;

constexpr const char* kPassword = "s3cr3t-pw-4711";

Hysteria2Options base() {
  Hysteria2Options o;
  o.server = "hy2.example";
  o.port = 443;
  o.password = kPassword;
  return o;
}

TEST(Hysteria2Adapter, PoolSizeAndAddressText) {
  struct Case {
    std::optional<std::uint64_t> connections;
    std::size_t slots;
  };
  for (const Case& c : {Case{std::nullopt, 2}, Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{8, 8}, Case{9, 8}}) {
    Hysteria2Options o = base();
    o.quic_connections = c.connections;
    auto a = Hysteria2Adapter::create("n", o, nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)->pool()->slot_count(), c.slots);
    EXPECT_EQ((*a)->pool()->generation(), 0u);
    EXPECT_FALSE((*a)->pool()->front());
  }
  struct Addr {
    const char* server;
    std::uint16_t port;
    const char* text;
  };
  for (const Addr& c : {Addr{"2001:db8::1", 443, "[2001:db8::1]:443"}, Addr{"192.0.2.7", 8443, "192.0.2.7:8443"},
                        Addr{"hy2.example", 443, "hy2.example:443"}}) {
    Hysteria2Options o = base();
    o.server = c.server;
    o.port = c.port;
    auto a = Hysteria2Adapter::create("n", o, nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)->address(), c.text);
    EXPECT_EQ((*a)->pool()->config().address, c.text);
  }
}

TEST(Hysteria2Adapter, ObfuscationSizesAndRefusals) {
  struct Case {
    const char* name;
    Hysteria2ObfsKind kind;
    std::optional<std::string> password;
    std::uint16_t min, max;
    const char* error;  // nullptr: built
    std::uint16_t want_min, want_max;
  };
  const Case cases[] = {
      {"gecko defaults", Hysteria2ObfsKind::Gecko, "o", 0, 0, nullptr, 512, 1200},
      {"gecko max 2048", Hysteria2ObfsKind::Gecko, "o", 600, 2048, nullptr, 600, 2048},
      {"gecko only max 300", Hysteria2ObfsKind::Gecko, "o", 0, 300,
       "hysteria2[n]: gecko packet sizes must satisfy min <= max <= 2048, got min 512, max 300", 0, 0},
      {"gecko max 2049", Hysteria2ObfsKind::Gecko, "o", 0, 2049,
       "hysteria2[n]: gecko packet sizes must satisfy min <= max <= 2048, got min 512, max 2049", 0, 0},
      {"salamander has no size check", Hysteria2ObfsKind::Salamander, "o", 9999, 1, nullptr, 0, 0},
      {"obfs without password", Hysteria2ObfsKind::Salamander, std::nullopt, 0, 0, "hysteria2[n]: missing obfs-password",
       0, 0},
      {"obfs with empty password", Hysteria2ObfsKind::Gecko, "", 0, 0, "hysteria2[n]: missing obfs-password", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hysteria2Options o = base();
    o.obfs.kind = c.kind;
    o.obfs.min_packet_size = c.min;
    o.obfs.max_packet_size = c.max;
    o.obfs_password = c.password;
    auto a = Hysteria2Adapter::create("n", o, nullptr);
    if (c.error != nullptr) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)->pool()->config().obfs, c.kind);
    EXPECT_EQ((*a)->pool()->config().gecko_min, c.want_min);
    EXPECT_EQ((*a)->pool()->config().gecko_max, c.want_max);
  }
}

TEST(Hysteria2Adapter, WarningsComeBeforeRefusalsAndNeverShowThePassword) {
  Capture logs;
  {
    Hysteria2Options o = base();
    o.up = 1000;
    o.password.clear();
    auto a = Hysteria2Adapter::create("n", o, nullptr);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "hysteria2[n]: password must not be empty");
    EXPECT_EQ(logs.count(Level::Warn, "`up` is ignored"), 1u);
  }
  {
    Hysteria2Options o = base();
    o.port = 0;
    auto a = Hysteria2Adapter::create("n", o, nullptr);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "hysteria2[n]: port must be non-zero");
    EXPECT_EQ(std::string(a.error()).find(kPassword), std::string::npos);
  }
  {
    Hysteria2Options o = base();
    o.skip_cert_verify = true;
    o.fingerprint = "00";
    o.up = 5;
    ASSERT_TRUE(Hysteria2Adapter::create("n", o, nullptr));
    EXPECT_EQ(logs.count(Level::Warn,
                         "hysteria2[n]: skip-cert-verify is ignored because fingerprint is set; the certificate is "
                         "still pinned"),
              1u);
  }
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, kAdapterTarget);
    EXPECT_EQ(r.line().find(kPassword), std::string::npos) << r.line();
  }
}

TEST(Hysteria2Adapter, ErrorTextsAndTheirDialConversion) {
  struct Case {
    Hysteria2Error error;
    const char* display;
  };
  const Case cases[] = {
      {Hysteria2Error::config("x"), "config: x"},     {Hysteria2Error::resolve("x"), "resolve: x"},
      {Hysteria2Error::tls("x"), "tls: x"},           {Hysteria2Error::quic("x"), "quic: x"},
      {Hysteria2Error::http3("x"), "http3: x"},       {Hysteria2Error::auth("x"), "auth: x"},
      {Hysteria2Error::protocol("x"), "protocol: x"}, {Hysteria2Error::closed(), "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    const auto p = c.error.into_proxy_error("tcp connect");
    EXPECT_EQ(p.kind(), koru_common::ProxyErrorKind::Proxy);
    EXPECT_NE(p.message().find(std::string("hysteria2 tcp connect: ") + c.display), std::string::npos) << p.message();
  }
  const auto io = Hysteria2Error::io(koru_common::IoError(koru_common::IoErrorKind::ConnectionRefused, "refused"));
  EXPECT_EQ(io.display(), "refused");
  const auto p = io.into_proxy_error("udp send");
  EXPECT_EQ(p.kind(), koru_common::ProxyErrorKind::Io);
}

}  // namespace
