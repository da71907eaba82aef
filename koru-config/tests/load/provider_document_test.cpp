// A document with a proxy provider through the whole load: the running
// core's load downloads it from the scripted loopback server, and the
// configuration it hands on holds that same provider with its members.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include <koru_config/load_config.hpp>

#include "load/validated_sections.hpp"
#include "proxies/proxy_test_util.hpp"
#include "support/fake_dns.hpp"
#include "support/fake_groups.hpp"
#include "support/scripted_http_server.hpp"

namespace fs = std::filesystem;

struct ProviderDocument : ::testing::Test {
  proxy_test::FakeBuilders outbounds;
  koru_config::test_support::FakeGroups groups;
  koru_config::test_support::ScopedDnsFactory dns;
};

namespace {

// A document whose group draws on an "http" provider: the running core's
// load downloads it, and the configuration it hands on holds that same
// provider with its members.
TEST_F(ProviderDocument, MembersReachTheLoadedConfiguration) {
  ::test_support::ScriptedServer server;
  ASSERT_NE(server.port(), 0);
  const auto dir = fs::temp_directory_path() / fmt::format("koru-load-provider-{}", ::getpid());
  fs::create_directories(dir);
  auto loaded = koru_config::load_config(fmt::format("proxy-providers: {{p: {{type: http, url: '{}'}}}}\n"
                                                     "proxy-groups: [{{name: g, type: select, use: [p]}}]\n",
                                                     server.url("/sub")),
                                         dir);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->proxy_providers.count("p"), 1u);
  const auto& provider = loaded->proxy_providers.at("p");
  EXPECT_EQ(provider->proxies()->size(), 2u);
  ASSERT_TRUE(loaded->sections);
  ASSERT_EQ(loaded->sections->proxy_providers.count("p"), 1u);
  EXPECT_EQ(loaded->sections->proxy_providers.at("p"), provider);
  EXPECT_TRUE(fs::exists(dir / "provider_p.yaml"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A group holds its provider and the load's registry holds the group: the
// provider's own handle on the registry is weak, so the whole configuration
// goes when the last holder lets it go, and a reused provider follows the
// load that reuses it.
TEST_F(ProviderDocument, AGroupOverAProviderGoesWithItsConfiguration) {
  ::test_support::ScriptedServer server;
  ASSERT_NE(server.port(), 0);
  const auto dir = fs::temp_directory_path() / fmt::format("koru-load-provider-cycle-{}", ::getpid());
  fs::create_directories(dir);
  std::weak_ptr<koru_config::ProxyProvider> provider;
  std::weak_ptr<koru_common::ProxyRegistry> registry;
  {
    auto loaded = koru_config::load_config(fmt::format("proxy-providers: {{p: {{type: http, url: '{}'}}}}\n"
                                                       "proxy-groups: [{{name: g, type: select, use: [p]}}]\n",
                                                       server.url("/sub")),
                                           dir);
    ASSERT_TRUE(loaded) << loaded.error().message;
    provider = loaded->proxy_providers.at("p");
    ASSERT_TRUE(loaded->sections);
    registry = loaded->sections->adapter_registry;
    ASSERT_FALSE(registry.expired());
    EXPECT_EQ(provider.lock()->registry(), registry.lock());
  }
  EXPECT_TRUE(provider.expired());
  EXPECT_TRUE(registry.expired());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
