// Warnings for keys that a section carries but the core does not act on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <koru_common/log.hpp>
#include "load/ignored_keys.hpp"

namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using koru_config::ignored_keys::report_ignored_keys;
using koru_config::ignored_keys::report_section_extras;

std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.target, "koru_config::validation");
    EXPECT_EQ(r.level, Level::Warn);
    const std::string* field = r.field("message");
    EXPECT_TRUE(field != nullptr && *field == r.message);
    out.push_back(r.message);
  }
  return out;
}

TEST(IgnoredKeys, Table) {
  struct Case {
    std::string section;
    std::vector<std::string> keys;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"tls", {}, {}},
      {"top-level config",
       {"tunnels"},
       {"unsupported key in top-level config: tunnels \u2014 inbound tunnels not implemented"}},
      {"dns",
       {"zeta", "tfo", "alpha", "tfo"},
       {"misplaced key in dns: tfo (belongs on a proxies: entry (per-node dialer option))",
        "unknown keys in dns: alpha, zeta (not recognized; check spelling)"}},
      {"proxy 'a'",
       {"brutal-", "brutal-x", "Brutal-x", "TFO"},
       {"unsupported key in proxy 'a': brutal- \u2014 experimental, no spec",
        "unsupported key in proxy 'a': brutal-x \u2014 experimental, no spec",
        "unknown keys in proxy 'a': Brutal-x, TFO (not recognized; check spelling)"}},
      {"proxy-group 'g'",
       {"timeout", "test-timeout", "disable-udp"},
       {"unsupported key in proxy-group 'g': disable-udp \u2014 per-group UDP disable not modeled",
        "unknown keys in proxy-group 'g': test-timeout (not recognized; the key is spelled 'timeout' (not "
        "modeled here))",
        "unsupported key in proxy-group 'g': timeout \u2014 per-group/per-node timeout not modeled (sniffer, "
        "nftset, "
        "provider health-check honor it)"}},
      // Keys the format knows that this build does not act on there.
      {"dns",
       {"respect-rules", "ipv6"},
       {"unsupported key in dns: ipv6 \u2014 not supported here; the top-level ipv6 decides",
        "unsupported key in dns: respect-rules \u2014 not supported; nameservers are not dialled through the "
        "rules"}},
      {"proxy 'tj'",
       {"client-fingerprint"},
       {"unsupported key in proxy 'tj': client-fingerprint \u2014 not supported for this proxy type; its TLS "
        "ClientHello keeps the default profile"}},
      {"proxy 'vm'",
       {"h2-opts"},
       {"unsupported key in proxy 'vm': h2-opts \u2014 not supported for this proxy type; only a vless node "
        "carries the HTTP/2 transport"}},
      {"tun",
       {"skip-cert-verify", "skip-cert-verfiy"},
       {"unknown keys in tun: skip-cert-verfiy (not recognized; the key is spelled 'skip-cert-verify')",
        "unknown keys in tun: skip-cert-verify (not recognized; check spelling)"}},
      {"sniffer",
       {"max-connections", "geox-update-interval", "global-ua"},
       {"unsupported key in sniffer: geox-update-interval \u2014 superseded by geodata.auto-update-interval",
        "misplaced key in sniffer: global-ua (belongs on the top-level config)",
        "misplaced key in sniffer: max-connections (belongs on the top-level config or a trusttunnel: node "
        "(a smux: "
        "block accepts it on trojan/vless/ss/vmess nodes))"}},
  };
  for (const auto& c : cases) {
    Capture capture;
    report_ignored_keys(c.section, c.keys);
    EXPECT_EQ(warnings(capture), c.expected) << c.section;
  }
}

TEST(IgnoredKeys, SectionExtras) {
  {
    Capture capture;
    report_section_extras("ntp", nullptr);
    report_section_extras("ntp", koru_config::yaml_tree::Extra{});
    EXPECT_TRUE(capture.records().empty());
  }
  Capture capture;
  koru_config::yaml_tree::Extra extra;
  extra["udp"] = nullptr;
  extra["colour"] = "blue";
  report_section_extras("profile", extra);
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{"misplaced key in profile: udp (belongs on a listeners: "
                                      "(tproxy/shadowsocks/wireguard) entry, or a UDP-capable proxies: node)",
                                      "unknown keys in profile: colour (not recognized; check spelling)"}));
}

}  // namespace
