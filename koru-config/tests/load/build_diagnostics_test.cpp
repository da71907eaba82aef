// The log events of the configuration build: exact texts, order, levels,
// targets and fields.

#include <functional>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include "load/build_diagnostics.hpp"

namespace {

namespace bd = koru_config::build_diagnostics;
namespace log = koru_common::log;
using koru_config::RawListener;
using nlohmann::json;

std::vector<std::string> messages(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) out.push_back(r.message);
  return out;
}

RawListener entry(std::string type, const std::function<void(RawListener&)>& set = {}) {
  RawListener l;
  l.name = "in";
  l.type = std::move(type);
  if (set) set(l);
  return l;
}

constexpr const char* kUdpTimeoutNoUdp =
    "listeners[in].udp-timeout: has no effect unless `udp: true` is set; remove it to suppress this warning";
constexpr const char* kRedirectNotice =
    "listeners[in]: `type: tproxy` is real TPROXY — koru defaults to REDIRECT for backward compatibility; set "
    "`transparent: true` for TPROXY semantics (requires `firewall: false`)";

TEST(ListenerDiagnostics, EventsPerEntryInOrder) {
  struct Case {
    const char* name;
    RawListener l;
    bool sniffer;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"socks with udp false",
       entry("socks", [](auto& l) { l.udp = false; }),
       false,
       {"listeners[in].udp: only meaningful on `type: tproxy`/`shadowsocks`/`wireguard`, ignored; remove it to "
        "suppress this warning"}},
      {"tproxy without transparent, udp-timeout without udp",
       entry("tproxy", [](auto& l) { l.udp_timeout = 5; }),
       false,
       {kRedirectNotice, kUdpTimeoutNoUdp}},
      {"redir with tproxy keys",
       entry("redir",
             [](auto& l) {
               l.udp_timeout = 5;
               l.firewall = true;
               l.transparent = false;
               l.tproxy_sni = true;
             }),
       false,
       {}},
      {"redir tproxy-sni with a sniffer block",
       entry("REDIR", [](auto& l) { l.tproxy_sni = false; }),
       true,
       {"listeners[in]: `tproxy-sni` is ignored — the `sniffer:` block takes precedence (deprecated alias)"}},
      {"mixed routing-mark 0", entry("mixed", [](auto& l) { l.routing_mark = 0; }), false, {}},
      {"mixed routing-mark 1",
       entry("mixed", [](auto& l) { l.routing_mark = 1; }),
       false,
       {"listeners[in].routing-mark: SO_MARK is Linux-only — ignored on this platform; remove it to suppress this "
        "warning"}},
      {"wireguard routing-mark 0",
       entry("wireguard", [](auto& l) { l.routing_mark = 0; }),
       false,
       {"listeners[in].routing-mark: has no effect on `type: wireguard` — only socket listeners with a client-facing "
        "bind honour it (mixed/socks5/http/shadowsocks); ignored"}},
      {"tproxy in capitals keeps its spelling",
       entry("TProxy",
             [](auto& l) {
               l.routing_mark = 3;
               l.transparent = true;
             }),
       false,
       {"listeners[in].routing-mark: has no effect on `type: TProxy` — only socket listeners with a client-facing "
        "bind honour it (mixed/socks5/http/shadowsocks); ignored"}},
      {"redir in capitals is named redir",
       entry("Redir", [](auto& l) { l.routing_mark = 3; }),
       false,
       {"listeners[in].routing-mark: has no effect on `type: redir` — only socket listeners with a client-facing "
        "bind honour it (mixed/socks5/http/shadowsocks); ignored"}},
      {"wireguard udp-timeout without udp key",
       entry("wireguard", [](auto& l) { l.udp_timeout = 5; }),
       false,
       {}},
      {"wireguard udp-timeout with udp false",
       entry("wireguard",
             [](auto& l) {
               l.udp_timeout = 5;
               l.udp = false;
             }),
       false,
       {kUdpTimeoutNoUdp}},
      {"common checks on http",
       entry("http",
             [](auto& l) {
               l.firewall = false;
               l.udp_timeout = 1;
               l.private_key = "k";
               l.enable = true;
               l.transparent = true;
             }),
       false,
       {"listeners[in].firewall: only meaningful on `type: tproxy`, ignored; remove it to suppress this warning",
        "listeners[in].udp-timeout: only meaningful on `type: tproxy`/`wireguard`, ignored; remove it to suppress "
        "this warning",
        "listeners[in].private-key: only meaningful on `type: wireguard`/`anytls`, ignored; remove it to suppress "
        "this warning",
        "listeners[in].enable: only meaningful on `type: anytls`, ignored; remove it to suppress this warning",
        "listeners[in].transparent: only meaningful on `type: tproxy`, ignored; remove it to suppress this warning"}},
      {"anytls with unsupported keys",
       entry("anytls",
             [](auto& l) {
               l.simple_obfs = koru_config::RawSimpleObfs{};
               l.password = "p";
               l.cipher = "c";
               l.mux_option = json::object();
               l.kcp_tun = json(1);
               l.users = koru_config::PairList{{"u", "p"}};
               l.certificate = "cert.pem";
               l.allow_insecure = true;
             }),
       false,
       {"listeners[in].kcp-tun: `kcp-tun` is not supported on `type: anytls`, ignored; remove it to suppress this "
        "warning",
        "listeners[in].mux-option: `mux-option` is not supported on `type: anytls`, ignored; remove it to suppress "
        "this warning",
        "listeners[in].cipher: `cipher` is not supported on `type: anytls`, ignored; remove it to suppress this "
        "warning",
        "listeners[in].password: `password` is not supported on `type: anytls`, ignored; remove it to suppress this "
        "warning",
        "listeners[in].simple-obfs: `simple-obfs` is not supported on `type: anytls`, ignored; remove it to "
        "suppress this warning"}},
      {"anytls plaintext, redundant keys, no users, disabled fronts",
       entry("anytls",
             [](auto& l) {
               l.allow_insecure = true;
               l.enable = true;
               l.udp = true;
               l.jls_config = json{{"enable", false}};
               l.shadow_tls = json{{"enable", false}, {"password", "x"}};
               l.res_tls = json{{"enable", true}};
             }),
       false,
       {"listeners[in].shadow-tls: `enable: false` selects no front layer — ignored",
        "listeners[in].jls-config: `enable: false` selects no front layer — ignored",
        "listeners[in]: `allow-insecure: true` — the AnyTLS listener accepts PLAINTEXT connections; credentials are "
        "visible to any on-path observer. Use only on a trusted network or behind a tunnel",
        "listeners[in].enable: `true` is redundant — the entry's presence already enables the listener",
        "listeners[in].udp: `true` is redundant — AnyTLS inbound always supports UoT v2",
        "listeners[in].users: empty/absent — the AnyTLS listener will REJECT every authentication (reject-all); add "
        "at least one user to admit clients"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    bd::report_listener_entry(c.l, c.sniffer);
    EXPECT_EQ(messages(cap), c.expected);
    for (const auto& r : cap.records()) {
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "koru_config");
      EXPECT_TRUE(r.fields.empty());
    }
  }
}

TEST(TunDiagnostics, StackWordsAndIgnoredKeys) {
  log::Capture cap;
  for (const char* stack : {"MIXED", "gVisor", "mips", "lwip", "System", "other"})
    bd::warn_tun_stack_replaced(stack);
  bd::warn_tun_outbound_interface_ignored();
  bd::warn_tun_inet6_address_ignored();
  bd::warn_tun_listener_stack_replaced("t", "Mixed");
  bd::warn_tun_listener_inet6_address_ignored("t");
  EXPECT_EQ(
      messages(cap),
      (std::vector<std::string>{
          "tun.stack: mixed is system here — kernel TCP, and UDP parsed in the pump rather than by a userspace "
          "stack",
          "tun.stack: gvisor is not available; using the userspace (lwip) stack",
          "tun.stack: mips is not available; using the userspace (lwip) stack",
          "tun.outbound-interface: only used when auto-route captures all traffic ('auto-route: true'); ignored",
          "tun.inet6-address: only used when auto-route captures all traffic ('auto-route: true'); ignored (the "
          "device stays IPv4-only)",
          "listeners[t].stack: mixed is system here — kernel TCP, and UDP parsed in the pump rather than by a "
          "userspace stack",
          "listeners[t].inet6-address: only used when auto-route captures all traffic ('auto-route: true' or "
          "'global'); ignored (the device stays IPv4-only)"}));
}

TEST(SectionDiagnostics, RematchTargets) {
  koru_config::SubRules subs{{"declared", {}}};
  const std::vector<koru_config::RawProxy> proxies{
      {{"name", json("r1")}, {"type", json("rematch")}, {"target-sub-rule", json("missing")}},
      {{"type", json("rematch")}, {"target-sub-rule", json("gone")}},
      {{"name", json("r3")}, {"type", json("rematch")}, {"target-sub-rule", json("declared")}},
      {{"name", json("r4")}, {"type", json("rematch")}, {"target-sub-rule", json("")}},
      {{"name", json("r5")}, {"type", json("Rematch")}, {"target-sub-rule", json("missing")}},
  };
  log::Capture cap;
  bd::report_rematch_targets(proxies, &subs);
  EXPECT_EQ(
      messages(cap),
      (std::vector<std::string>{
          "rematch 'r1': target-sub-rule 'missing' is not a declared sub-rules block — flows selecting it fall "
          "back to the main rules",
          "rematch '<unnamed>': target-sub-rule 'gone' is not a declared sub-rules block — flows selecting it "
          "fall back to the main rules"}));
}

TEST(OtherDiagnostics, FieldsTargetsAndLevels) {
  const log::Level before = log::level();
  log::set_level(log::Level::Debug);
  log::Capture cap;
  bd::info_global_selector_created("DIRECT");
  bd::warn_group_parse_failed("g", "bad");
  bd::warn_provider_fetch_failed_using_cache("sub", "timed out");
  const std::vector<std::string> causes{"connect failed", "refused"};
  bd::warn_direct_fetch_fallback("proxy dial failed", causes);
  bd::debug_reserved_provider_header("Content-Length");
  bd::debug_reserved_provider_header("a\"b");
  bd::info_ech_config_fetched("p", "q.example", 70);
  bd::info_geodata_auto_updated("/d/geoip.dat", 12);
  log::set_level(before);

  const auto records = cap.records();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].line(),
            "INFO koru_config: Auto-created GLOBAL selector with all proxies primary=DIRECT");
  EXPECT_EQ(records[1].message, "Failed to parse proxy group 'g': bad");
  EXPECT_EQ(records[2].target, "koru_config::proxy_provider");
  EXPECT_EQ(records[2].message, "HTTP provider fetch failed, trying cache");
  EXPECT_EQ(*records[2].field("provider"), "sub");
  EXPECT_EQ(*records[2].field("error"), "timed out");
  EXPECT_EQ(records[3].target, "koru_config::internal_http");
  EXPECT_EQ(records[3].message, "proxy dial failed: connect failed: refused; falling back to a direct fetch");
  EXPECT_EQ(records[4].level, log::Level::Debug);
  EXPECT_EQ(records[4].message, "ignoring reserved provider header \"Content-Length\"");
  EXPECT_EQ(records[5].message, "ignoring reserved provider header \"a\\\"b\"");
  EXPECT_EQ(records[6].target, "koru_config::ech_dns");
  EXPECT_EQ(*records[6].field("len"), "70");
  EXPECT_EQ(*records[6].field("query"), "q.example");
  EXPECT_EQ(records[7].target, "koru_config::geodata");
  EXPECT_EQ(records[7].message, "auto-update: /d/geoip.dat updated (12 bytes)");

  EXPECT_TRUE(bd::is_reserved_provider_header("HOST"));
  EXPECT_TRUE(bd::is_reserved_provider_header("Proxy-Authorization"));
  EXPECT_FALSE(bd::is_reserved_provider_header("x-token"));
}

TEST(OtherDiagnostics, FilteredLevelsEmitNothing) {
  const log::Level before = log::level();
  log::set_level(log::Level::Error);
  log::Capture cap;
  bd::warn_tun_stack_replaced("mixed");
  bd::report_listener_entry(entry("http", [](auto& l) { l.udp = true; }), false);
  bd::debug_reserved_provider_header("te");
  log::set_level(before);
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
