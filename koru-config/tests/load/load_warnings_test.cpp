// What a broken document's load reports: a rule whose target is neither a
// built-in nor in the registry (mistyped, or an entry the load dropped), the
// unknown top-level keys, and a provider whose first download fails; each
// finding once, naming its subject and its cause, and the load still ends ok.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/log.hpp>
#include <koru_config/load_config.hpp>
#include "load/validated_sections.hpp"

#include "support/fake_dns.hpp"
#include "support/fake_groups.hpp"

namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using namespace koru_config;

std::vector<std::string> warnings(const Capture& capture, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == Level::Warn && r.message.find(needle) != std::string::npos) out.push_back(r.message);
  }
  return out;
}

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

struct LoadWarnings : ::testing::Test {
  test_support::FakeGroups groups;  // records each group's members
  test_support::ScopedDnsFactory dns;
};

TEST_F(LoadWarnings, RulesNamingAbsentTargetsWarnOncePerRuleAndTarget) {
  Capture capture;
  // The provider's address has nothing behind it: it only has to exist.
  auto loaded = load_config(R"(
proxies:
  - {name: ok-node, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: bad-port, type: socks5, server: 127.0.0.1, port: 70000}
  - {name: bad-cipher, type: ss, server: 127.0.0.1, port: 8388, cipher: rc4-md5, password: x}
proxy-groups:
  - {name: grp, type: select, proxies: [bad-cipher, ok-node]}
  - {name: empty-grp, type: select, proxies: [bad-port]}
proxy-providers:
  prov: {type: http, url: "http://127.0.0.1:)" + std::to_string(closed_port()) + R"(/prov.yaml"}
sub-rules:
  blk:
    - DOMAIN,in.blk,nodex
    - MATCH,DIRECT
rules:
  - DOMAIN,a.example,nodex
  - DOMAIN,b.example,nodex
  - DOMAIN,a.example,nodex
  - AND,((DOMAIN,c.example),(NETWORK,tcp)),bad-port
  - DOMAIN,d.example,empty-grp
  - DOMAIN,e.example,prov
  - DOMAIN,f.example,grp
  - DOMAIN,g.example,ok-node
  - DOMAIN,h.example,REJECT
  - DOMAIN,i.example,REJECT-DROP
  - DOMAIN,j.example,PASS
  - DOMAIN,k.example,COMPATIBLE
  - DOMAIN,l.example,GLOBAL
  - DOMAIN,m.example,DIRECT
  - SUB-RULE,(DOMAIN,in.blk),blk
  - MATCH,bad-cipher
)",
                            std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const std::vector<std::string> expected{
      "rule DOMAIN,a.example targets 'nodex', which is not a proxy or group; it will reject its connections",
      "rule DOMAIN,b.example targets 'nodex', which is not a proxy or group; it will reject its connections",
      "rule AND,((Domain,c.example) && (Network,tcp)) targets 'bad-port', which was dropped above; it will "
      "reject its connections",
      "rule DOMAIN,d.example targets 'empty-grp', which was dropped above; it will reject its connections",
      "rule DOMAIN,e.example targets 'prov', which is a proxy-provider (providers feed groups), not a proxy "
      "or "
      "group; it will reject its connections",
      "rule MATCH targets 'bad-cipher', which was dropped above; it will reject its connections",
      "sub-rules 'blk': rule DOMAIN,in.blk targets 'nodex', which is not a proxy or group; it will reject "
      "its connections",
  };
  EXPECT_EQ(warnings(capture, "it will reject its connections"), expected);

  // The dropped entries are named with their cause, once each.
  EXPECT_EQ(warnings(capture, "Failed to parse proxy 'bad-port'"),
            std::vector<std::string>{
                "Failed to parse proxy 'bad-port': socks5: port 70000 exceeds 65535; the entry is dropped"});
  EXPECT_EQ(warnings(capture, "Failed to parse proxy 'bad-cipher'").size(), 1u);

  // A group member naming a dropped entry is skipped with the group parser's
  // warning; the group keeps its other members, and one left with none is
  // not built.
  EXPECT_EQ(warnings(capture, "Proxy 'bad-cipher' not found for group 'grp', skipping").size(), 1u);
  EXPECT_EQ(
      warnings(capture, "Failed to parse proxy group 'empty-grp'"),
      std::vector<std::string>{"Failed to parse proxy group 'empty-grp': group 'empty-grp' has no valid "
                               "proxies or providers"});
  const AdapterRegistry& adapters = loaded->sections->adapters;
  EXPECT_TRUE(adapters.count("grp"));
  EXPECT_EQ(groups.members["grp"], std::vector<std::string>{"ok-node"});
  EXPECT_FALSE(adapters.count("empty-grp"));
  EXPECT_FALSE(adapters.count("bad-cipher"));
}

TEST_F(LoadWarnings, EveryUnknownTopLevelKeyWarns) {
  struct Case {
    std::string line;  // one top-level pair
    std::string warning;
  };
  const auto unknown = [](std::string_view key) {
    return fmt::format("unknown keys in top-level config: {} (not recognized; check spelling)", key);
  };
  const Case cases[] = {
      {"colour: blue", unknown("colour")},
      {"colour:", unknown("colour")},
      {"Mixed-Port: 7890", unknown("Mixed-Port")},
      {"mixed_port: 7890", unknown("mixed_port")},
      {"proxy-group: []", unknown("proxy-group")},
      {"rule: [MATCH]", unknown("rule")},
      {"rules-providers: {}", unknown("rules-providers")},
      {"sub-rule: {}", unknown("sub-rule")},
      {"profiles: {store-selected: true}", unknown("profiles")},
      {"experimental: {a: [1, 2]}", unknown("experimental")},
      {"dns-hijack: []", unknown("dns-hijack")},
      {"skip-cert-verify: true", unknown("skip-cert-verify")},
      {"\"mode \": rule", unknown("mode ")},
      {"123: x", unknown("123")},
      {"true: x", unknown("true")},
      {"<<: {colour: 1}", unknown("<<")},
      {"tunnels: []", "unsupported key in top-level config: tunnels \u2014 inbound tunnels not implemented"},
      {"tfo: true",
       "misplaced key in top-level config: tfo (belongs on a proxies: entry (per-node dialer option))"},
      {"udp: true",
       "udp: only meaningful under a `listeners:` entry (`tproxy`/`ss`); the top-level key is ignored"},
  };
  for (const auto& c : cases) {
    Capture capture;
    auto loaded = load_config(c.line + "\nrules:\n  - MATCH,DIRECT\n", std::nullopt);
    ASSERT_TRUE(loaded) << c.line << ": " << loaded.error().message;
    EXPECT_EQ(warnings(capture, ""), std::vector<std::string>{c.warning}) << c.line;
  }
}

TEST_F(LoadWarnings, AFailedProviderDownloadIsOneWarningNamingProviderAndCause) {
  const std::uint16_t port = closed_port();
  Capture capture;
  auto loaded = load_config(
      fmt::format(
          "proxy-providers: {{sub: {{type: http, url: 'http://127.0.0.1:{}/sub.yaml', interval: 3600}}}}\n"
          "proxy-groups: [{{name: g, type: select, use: [sub], proxies: [DIRECT]}}]\n"
          "rules:\n  - MATCH,g\n",
          port),
      std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto lines = warnings(capture, "");
  ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(lines[0].starts_with(fmt::format(
      "proxy-provider 'sub': initial provider load failed: connect to 127.0.0.1:{}: Connection refused",
      port)))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      "; no on-disk cache is configured; starting empty until a background fetch succeeds"))
      << lines[0];
}

}  // namespace
