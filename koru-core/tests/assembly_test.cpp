// The tunnel as the core assembles it reads the resolver the document built:
// a fake address its DNS server answered maps back to the name before
// routing, an address of another resolver's range with a sniffed name is
// dialled by that name, and only an unnamed fake address needs the client's
// first bytes. The view is the product's, over a real fake-IP pool.

#include <gtest/gtest.h>

#include <koru_config/load_config.hpp>
#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/message.hpp>
#include <koru_dns/server.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "assembly.hpp"
#include "koru_core/core.hpp"
#include "support/dns_test_util.hpp"

namespace koru_core {
namespace {

namespace message = koru_dns::message;

class AssembledTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    register_builds();
    auto loaded = koru_config::load_config(R"(mode: rule
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range: 28.0.0.1/16
  nameserver: [127.0.0.1:9]
rules:
  - DOMAIN,mapped.test,DIRECT
  - MATCH,REJECT
)",
                                           std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().message;
    config_.emplace(std::move(*loaded));
    tunnel_ = assembly::build_tunnel(*config_);
    resolver_ = std::dynamic_pointer_cast<koru_dns::resolver::DnsResolver>(config_->dns.resolver);
    ASSERT_TRUE(resolver_);
  }

  // The fake address the DNS server answers for `name`.
  asio::ip::address answer(const std::string& name) {
    const auto query = dns_test::encode(
        message::make_query(7, message::Question{dns_test::name(name), message::type::A, message::kClassIn}));
    auto outcome = koru_dns::server::handle_query(query, *resolver_);
    auto* reply = std::get_if<koru_dns::server::Reply>(&outcome);
    EXPECT_TRUE(reply) << name;
    if (!reply) return {};
    auto decoded = message::decode(reply->bytes);
    EXPECT_TRUE(decoded && !decoded->answers.empty()) << name;
    if (!decoded || decoded->answers.empty()) return {};
    return *decoded->answers[0].address();
  }

  std::optional<koru_config::RuntimeConfig> config_;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel_;
  koru_dns::resolver::DnsResolverPtr resolver_;
};

TEST_F(AssembledTunnel, PreHandlingMapsTheResolversFakeAddressesBackToTheirNames) {
  const asio::ip::address mapped = answer("mapped.test");
  ASSERT_EQ(mapped.to_string().rfind("28.0.", 0), 0u) << mapped.to_string();
  struct Case {
    const char* what;
    std::string host, sniff;
    std::optional<asio::ip::address> dst;
    bool drop;
    std::string want_host;
    bool want_dst;
  } cases[] = {
      {"an answered address takes its name", "", "", mapped, false, "mapped.test", false},
      {"the same as IPv4-mapped IPv6", "", "", asio::ip::make_address("::ffff:" + mapped.to_string()), false,
       "mapped.test", false},
      {"an address of the pool never answered, without a name, is dropped", "", "",
       asio::ip::make_address("28.0.200.200"), true, "", true},
      {"the same with the client's name goes by that name", "named.test", "",
       asio::ip::make_address("28.0.200.200"), false, "named.test", false},
      {"another resolver's fake address goes by the sniffed name", "", "sniffed.test",
       asio::ip::make_address("198.18.3.4"), false, "sniffed.test", false},
      {"an address outside every pool stays", "", "", asio::ip::make_address("10.1.2.3"), false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    koru_common::Metadata m;
    m.host = koru_common::CompactText(c.host);
    m.sniff_host = koru_common::CompactText(c.sniff);
    m.destination_ip = c.dst;
    EXPECT_EQ(tunnel_->pre_handle_metadata(m), c.drop);
    if (c.drop) continue;
    EXPECT_EQ(m.host.view(), c.want_host);
    EXPECT_EQ(m.destination_ip.has_value(), c.want_dst);
  }
}

TEST_F(AssembledTunnel, OnlyAnUnnamedUnmappedFakeAddressNeedsTheFirstBytes) {
  const asio::ip::address mapped = answer("mapped.test");
  struct Case {
    const char* host;
    const char* sniff;
    std::string dst;
    bool want;
  } cases[] = {
      {"", "", "28.0.200.200", true},
      {"", "", "198.19.1.1", true},  // another resolver's range
      {"", "", mapped.to_string(), false},
      {"site.test", "", "28.0.200.200", false},
      {"", "sniffed.test", "28.0.200.200", false},
      {"", "", "10.1.2.3", false},
  };
  for (const Case& c : cases) {
    koru_common::Metadata m;
    m.host = koru_common::CompactText(c.host);
    m.sniff_host = koru_common::CompactText(c.sniff);
    m.destination_ip = asio::ip::make_address(c.dst);
    EXPECT_EQ(tunnel_->needs_fake_ip_sniff(m), c.want) << c.host << " / " << c.sniff << " / " << c.dst;
  }
}

// Routing after pre-handling: the DOMAIN rule decides the answered address.
TEST_F(AssembledTunnel, AFakeAddressIsRoutedByTheRulesOfItsName) {
  const asio::ip::address mapped = answer("mapped.test");
  koru_common::Metadata m;
  m.destination_ip = mapped;
  m.destination_port = 80;
  ASSERT_FALSE(tunnel_->pre_handle_metadata(m));
  asio::io_context io;
  auto decided = asio::co_spawn(io, tunnel_->resolve_route(m), asio::use_future);
  io.run();
  const auto route = decided.get();
  ASSERT_TRUE(route.adapter);
  EXPECT_EQ(route.adapter->name(), "DIRECT");
}

}  // namespace
}  // namespace koru_core
