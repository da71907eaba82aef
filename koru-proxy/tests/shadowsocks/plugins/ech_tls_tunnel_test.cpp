// The ech-tls-tunnel option reader: what it requires and how it refuses.

#include <gtest/gtest.h>

#include "shadowsocks/plugins/ech_tls_tunnel.hpp"

namespace {

using namespace koru_proxy;

TEST(EchTlsTunnelOptions, RequiresModeSniPathAndConfig) {
  auto ok = ech_tls_tunnel::parse_opts("mode=client;sni=front.example;path=/t;ech_config=AAEC");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ech_config, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(ok->sni, "front.example");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"sni=a;path=/;ech_config=AAEC", "ech-tls-tunnel: missing required 'mode' opt"},
      {"mode=server;sni=a;path=/;ech_config=AAEC",
       "ech-tls-tunnel: unsupported mode 'server' — only 'client' is implemented"},
      {"mode=client;path=/;ech_config=AAEC", "ech-tls-tunnel: missing 'sni' opt"},
      {"mode=client;sni=a;ech_config=AAEC", "ech-tls-tunnel: missing 'path' opt"},
      {"mode=client;sni=a;path=t;ech_config=AAEC", "ech-tls-tunnel: 'path' must start with '/' (got 't')"},
      {"mode=client;sni=a;path=/", "ech-tls-tunnel: missing 'ech_config' opt"},
      {"mode=client;sni=a;path=/;ech_config=", "ech-tls-tunnel: 'ech_config' decoded to zero bytes"},
  };
  for (const auto& c : cases) {
    auto r = ech_tls_tunnel::parse_opts(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto b64 = ech_tls_tunnel::parse_opts("mode=client;sni=a;path=/;ech_config=A*EC");
  ASSERT_FALSE(b64);
  EXPECT_TRUE(b64.error().starts_with("ech-tls-tunnel: 'ech_config' not valid base64: ")) << b64.error();
}

}  // namespace
