// Build steps of the small top-level settings, each from a YAML document
// through the root reader: TCP keep-alive, dial keep-alive, NTP, the global
// user agent, inbound authentication, the LAN lists, the profile store flags
// and the sniffer (with its strict-mode variants).

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <koru_config/auth.hpp>
#include "settings/ip_net.hpp"
#include <koru_config/network_settings.hpp>
#include "settings/lan_acl.hpp"
#include <koru_config/profile_flags.hpp>
#include "settings/sniffer_build.hpp"

#include "support/build_inputs.hpp"
#include "settings/network_settings_build.hpp"
#include "settings/profile_flags_build.hpp"
#include <koru_config/sniffer_config.hpp>

namespace {

namespace log = koru_common::log;
using koru_config::testing::raw_config;
using koru_config::testing::warnings;
using Warnings = std::vector<std::string>;

// Small YAML documents are read into a raw configuration, handed to one build step, and the
// outcome is compared as a single line of text: a dump of the built record or the exact error
// message. Most tables go through one shared runner that also captures the log and demands the
// exact list of warnings, in order. The user agent and store flag tests use case types of their
// own, because the first takes an optional string directly and the second yields a plain value
// with no error to report. Warnings are compared as the log target, a bar and the message.
constexpr const char* kCfg = "koru_config|";

// Keeps the order of the list and its repeats, so the expected text pins both.
std::string nets(const std::vector<koru_common::inbound_access::IpNet>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(koru_config::to_string(n));
  return fmt::format("{}", fmt::join(out, " "));
}

// One text serves both outcomes, so a case does not say separately whether it should succeed.
// Leaving out the warnings is a demand too: the build must then log none.
struct Case {
  const char* name;
  const char* yaml;
  std::string expected;  // dump of the record, or the error text
  Warnings warned = {};
};

// The build step must return something that tests true on success and otherwise offers
// error().message; the dump must turn the record into a string comparable with that message.
template <class Build, class Dump>
void run(const Case& c, Build build, Dump dump) {
  SCOPED_TRACE(c.name);
  const koru_config::RawConfig raw = raw_config(c.yaml);
  // Starts after the YAML has been read, so only warnings logged by the build step itself are
  // compared.
  log::Capture cap;
  auto got = build(raw);
  // A case that succeeds or fails against expectation shows up here as a mismatch that prints the
  // other outcome's text.
  EXPECT_EQ(got ? dump(*got) : got.error().message, c.expected);
  EXPECT_EQ(warnings(cap), c.warned);
}

TEST(TcpKeepalive, BoundsDefaultsAndWarnings) {
  const std::string suffix =
      ": has no effect while tcp-keepalive is false; remove it to suppress this warning";
  // The dump reads state, idle, interval, probes, so "on 300 30 5" is the default. Idle and
  // interval accept 1 to 32767 seconds and probes 1 to 127; zero is an error for all three. With
  // idle and interval both zero, idle is the one reported. Switching the feature off does not
  // discard the other keys: "off 10 30 3" still holds the given idle and probes. The two warnings
  // come as idle, then probes, although the YAML names probes first.
  const Case cases[] = {
      {"defaults", "{}", "on 300 30 5"},
      {"idle zero", "tcp-keepalive-idle: 0", "tcp-keepalive-idle: must be at least 1 second"},
      {"idle at the ceiling", "tcp-keepalive-idle: 32767", "on 32767 30 5"},
      {"idle above the ceiling", "tcp-keepalive-idle: 32768",
       "tcp-keepalive-idle: 32768s exceeds the 32767s ceiling"},
      {"idle reported before interval", "tcp-keepalive-idle: 0\ntcp-keepalive-interval: 0",
       "tcp-keepalive-idle: must be at least 1 second"},
      {"interval zero", "tcp-keepalive-interval: 0", "tcp-keepalive-interval: must be at least 1 second"},
      {"interval above", "tcp-keepalive-interval: 40000",
       "tcp-keepalive-interval: 40000s exceeds the 32767s ceiling"},
      {"probes 127", "tcp-keepalive-probes: 127", "on 300 30 127"},
      {"probes 128", "tcp-keepalive-probes: 128", "tcp-keepalive-probes: must be at most 127"},
      {"probes 0", "tcp-keepalive-probes: 0", "tcp-keepalive-probes: must be at least 1"},
      {"off with keys",
       "tcp-keepalive: false\ntcp-keepalive-probes: 3\ntcp-keepalive-idle: 10",
       "off 10 30 3",
       {kCfg + std::string("tcp-keepalive-idle") + suffix,
        kCfg + std::string("tcp-keepalive-probes") + suffix}},
      {"on with keys", "tcp-keepalive: true\ntcp-keepalive-idle: 10", "on 10 30 5"},
      {"off alone", "tcp-keepalive: false", "off 300 30 5"},
  };
  for (const Case& c : cases)
    run(c, koru_config::check_tcp_keepalive, [](const koru_config::TcpKeepaliveConfig& k) {
      return fmt::format("{} {} {} {}", k.enabled ? "on" : "off", k.idle.count(), k.interval.count(),
                         k.probes);
    });
}

TEST(DialKeepAlive, ZeroMeansDefault) {
  // Unlike tcp-keepalive-idle, a zero idle here is no error and takes the default: idle 0 with
  // interval 20 gives "on 15 20 9". The upper limit is the same, 32767 passes and 32768 fails. The
  // switch is inverted, so disable-keep-alive: true prints "off", and the idle of 30 given beside
  // it is kept without a warning.
  const Case cases[] = {
      {"defaults", "{}", "on 15 15 9"},
      {"idle zero", "keep-alive-idle: 0\nkeep-alive-interval: 20", "on 15 20 9"},
      {"idle ceiling", "keep-alive-idle: 32767", "on 32767 15 9"},
      {"interval above", "keep-alive-interval: 32768",
       "keep-alive-interval: 32768s exceeds the 32767s ceiling"},
      {"idle above", "keep-alive-idle: 99999", "keep-alive-idle: 99999s exceeds the 32767s ceiling"},
      {"disabled", "disable-keep-alive: true\nkeep-alive-idle: 30", "off 30 15 9"},
      {"not disabled", "disable-keep-alive: false", "on 15 15 9"},
  };
  for (const Case& c : cases)
    run(c, koru_config::check_keep_alive, [](const koru_config::KeepAliveConfig& k) {
      // Same column order as the TCP keep-alive dump: state, idle, interval, probes.
      return fmt::format("{} {} {} {}", k.enabled ? "on" : "off", k.idle.count(), k.interval.count(),
                         k.probes);
    });
}

TEST(Ntp, ServerPortIntervalAndDialer) {
  // Taken from the library constant, so the table pins the fallback to that constant and not to a
  // host name written out here.
  const std::string def(koru_config::kDefaultNtpServer);
  // The server is trimmed and loses its IPv6 brackets, so '  [2001:db8::1]  ' becomes 2001:db8::1,
  // while an error quotes the text as written, blanks included. A server of blanks alone is an
  // error and not a request for the default. Port and interval refuse zero; 525600 minutes is 365
  // days of 1440 minutes. The dialer is compared by case: DIRECT and an empty text both mean no
  // dialer, but lower-case direct is kept as a proxy name.
  const Case cases[] = {
      {"no section", "{}", "off " + def + " 123 30 -"},
      {"empty section", "ntp: {}", "off " + def + " 123 30 -"},
      {"bracketed IPv6 with blanks", "ntp: {enable: true, server: '  [2001:db8::1]  '}",
       "on 2001:db8::1 123 30 -"},
      {"host name", "ntp: {server: time.example.org, port: 1123, interval: 525600}",
       "off time.example.org 1123 525600 -"},
      {"host and port", "ntp: {server: ' pool.ntp.org:123'}",
       "ntp.server ' pool.ntp.org:123': expected a host or IP literal, not a host:port or URI"},
      {"URI", "ntp: {server: 'udp://pool.ntp.org'}",
       "ntp.server 'udp://pool.ntp.org': expected a host or IP literal, not a host:port or URI"},
      {"blank server", "ntp: {server: '   '}", "ntp.server must not be empty"},
      {"port zero", "ntp: {port: 0}", "ntp.port 0: expected 1 to 65535"},
      {"interval zero", "ntp: {interval: 0}", "ntp.interval 0: expected 1 to 525600 minutes"},
      {"interval above a year", "ntp: {interval: 525601}",
       "ntp.interval 525601: expected 1 to 525600 minutes"},
      {"dialer DIRECT", "ntp: {dialer-proxy: DIRECT}", "off " + def + " 123 30 -"},
      {"dialer direct is a name", "ntp: {dialer-proxy: direct}", "off " + def + " 123 30 direct"},
      {"dialer empty", "ntp: {dialer-proxy: ''}", "off " + def + " 123 30 -"},
  };
  for (const Case& c : cases)
    run(c, koru_config::build_ntp, [](const koru_config::NtpConfig& n) {
      // A dash in the last column stands for no dialer proxy, which keeps it distinct from a proxy
      // name in the expected text.
      return fmt::format("{} {} {} {} {}", n.enabled ? "on" : "off", n.server, n.port, n.interval_minutes,
                         n.dialer_proxy.value_or("-"));
    });
}

TEST(GlobalUserAgent, HeaderBytesAndTrimming) {
  // An empty result can mean "no user agent" or a refused value, so the flag tells the two apart.
  struct UaCase {
    std::optional<std::string> in;
    std::optional<std::string> out;
    bool ok;
  };
  // Blanks and tabs are trimmed at the ends, but a tab inside stays. A text of blanks alone
  // becomes no user agent and is not an error. Bytes above 0x7f pass, as in the UTF-8 o-umlaut,
  // while newline, carriage return, NUL and 0x7f are refused. The NUL case passes the length 3
  // explicitly, because building the string from the bare literal would stop after "a".
  const UaCase cases[] = {
      {std::nullopt, std::nullopt, true},
      {"koru/1.0\tbuild", "koru/1.0\tbuild", true},
      {" \t koru \t", "koru", true},
      {"   ", std::nullopt, true},
      {"k\xc3\xb6ru", "k\xc3\xb6ru", true},
      {"a\nb", std::nullopt, false},
      {std::string("a\0b", 3), std::nullopt, false},
      {"a\x7f", std::nullopt, false},
      {"a\rb", std::nullopt, false},
  };
  for (const UaCase& c : cases) {
    auto got = koru_config::check_global_ua(c.in);
    // Has to end the test on a mismatch: the lines below read either the value or the error, and
    // each is valid only in its own case.
    ASSERT_EQ(got.has_value(), c.ok) << c.in.value_or("<none>");
    if (c.ok)
      EXPECT_EQ(*got, c.out);
    else
      EXPECT_EQ(got.error().message,
                "global-ua contains bytes that are not legal in an HTTP header value (newline/NUL/control "
                "characters "
                "are rejected)");
  }
}

TEST(InboundAuth, UsersPrefixesAndErrors) {
  // Adapts a function of two separate fields to the runner, which passes the whole raw
  // configuration.
  const auto build = [](const koru_config::RawConfig& raw) {
    return koru_config::auth::build_inbound_auth(raw.authentication, raw.skip_auth_prefixes);
  };
  // Prints names with their passwords, so the cases can check where an entry was split and which
  // of two entries for one name won.
  const auto dump = [](const koru_config::auth::InboundAuth& a) {
    std::vector<std::string> users;
    for (const auto& [u, p] : *a.users->users()) users.push_back(u + "=" + p);
    return fmt::format("[{}] {}", fmt::join(users, ","), nets(a.skip_prefixes));
  };
  const std::string auth = "koru_config::auth|";
  const Case cases[] = {
      {"nothing", "{}", "[] 127.0.0.1/32 ::1/128"},
      {"colon in the password", "authentication: ['alice:pa:ss']", "[alice=pa:ss] 127.0.0.1/32 ::1/128"},
      {"later entry wins", "authentication: ['a:1', 'b:2', 'a:3']", "[a=3,b=2] 127.0.0.1/32 ::1/128"},
      {"no colon", "authentication: ['alice']",
       "authentication: malformed entry 1 — expected 'user:pass' format"},
      {"empty user", "authentication: ['a:1', ':secret']",
       "authentication: malformed entry 2 — username must not be empty"},
      {"colon alone", "authentication: [':']",
       "authentication: malformed entry 1 — username must not be empty"},
      {"bad entry after good ones", "authentication: ['a:1', 'b:2', 'c']",
       "authentication: malformed entry 3 — expected 'user:pass' format"},
      {"empty password",
       "authentication: ['bo\"b:']",
       "[bo\"b=] 127.0.0.1/32 ::1/128",
       {auth +
        "authentication: entry \"bo\\\"b\" has an empty password; accepted but this may be a configuration "
        "error"}},
      {"prefixes kept as written",
       "skip-auth-prefixes: [10.0.0.0/8, 'fd00::/8', '::/0', 10.1.2.3/8, 10.0.0.0/8]",
       "[] 127.0.0.1/32 ::1/128 10.0.0.0/8 fd00::/8 ::/0 10.1.2.3/8 10.0.0.0/8"},
      {"bare address", "skip-auth-prefixes: [10.0.0.1]",
       "skip-auth-prefixes: invalid CIDR \"10.0.0.1\": invalid IP address syntax"},
      {"prefix too long", "skip-auth-prefixes: [10.0.0.0/33]",
       "skip-auth-prefixes: invalid CIDR \"10.0.0.0/33\": invalid IP address syntax"},
      {"trailing blank", "skip-auth-prefixes: ['10.0.0.0/8 ']",
       "skip-auth-prefixes: invalid CIDR \"10.0.0.0/8 \": invalid IP address syntax"},
      {"users before prefixes", "authentication: ['x']\nskip-auth-prefixes: [bad]",
       "authentication: malformed entry 1 — expected 'user:pass' format"},
      {"prefix after good users", "authentication: ['a:b']\nskip-auth-prefixes: [bad]",
       "skip-auth-prefixes: invalid CIDR \"bad\": invalid IP address syntax"},
  };
  for (const Case& c : cases) run(c, build, dump);

  // The dump shows only stored data; this part asks the built object itself to decide.
  auto built = build(raw_config("authentication: ['alice:pw']"));
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->users->verify("alice", "pw"));
  EXPECT_FALSE(built->users->verify("alice", "pw2"));
  // No skip-auth-prefixes were given, so this passes only if the built-in loopback prefixes reach
  // the users object as well as the list printed by the dump.
  EXPECT_TRUE(built->users->skips_auth(asio::ip::make_address("127.0.0.1")));
}

TEST(LanLists, EntriesDefaultsAndListenerKeys) {
  const auto dump = [](const koru_config::LanAcl& acl) {
    return fmt::format("allow[{}] deny[{}]", nets(acl.allowed()), nets(acl.disallowed()));
  };
  const Case cases[] = {
      {"neither key", "{}", "allow[0.0.0.0/0 ::/0] deny[]"},
      {"empty allowed list", "lan-allowed-ips: []", "allow[] deny[]"},
      {"host bits cleared", "lan-allowed-ips: [192.168.1.7/24, 'fe80::1/64', 10.0.0.0/+8, 10.0.0.0/8]",
       "allow[192.168.1.0/24 fe80::/64 10.0.0.0/8 10.0.0.0/8] deny[]"},
      {"no slash", "lan-allowed-ips: [10.0.0.0]",
       "lan-allowed-ips[0]: '10.0.0.0' is not a CIDR (expected 'addr/prefix')"},
      {"signed prefix", "lan-disallowed-ips: [10.0.0.0/8, 10.0.0.0/-8]",
       "lan-disallowed-ips[1]: '10.0.0.0/-8': bad prefix length '-8'"},
      {"empty prefix", "lan-allowed-ips: [10.0.0.0/]",
       "lan-allowed-ips[0]: '10.0.0.0/': bad prefix length ''"},
      {"letters in prefix", "lan-allowed-ips: [10.0.0.0/8a]",
       "lan-allowed-ips[0]: '10.0.0.0/8a': bad prefix length '8a'"},
      {"IPv4 prefix too long", "lan-disallowed-ips: [1.1.1.1/32, 2.2.2.2/32, 10.1.2.3/33]",
       "lan-disallowed-ips[2]: '10.1.2.3/33': bad prefix length '33'"},
      {"IPv6 prefix too long", "lan-allowed-ips: ['::/129']",
       "lan-allowed-ips[0]: '::/129': bad prefix length '129'"},
      {"huge prefix", "lan-allowed-ips: [10.0.0.0/300]",
       "lan-allowed-ips[0]: '10.0.0.0/300': bad prefix length '300'"},
      {"leading blank", "lan-allowed-ips: [' 10.0.0.0/8']",
       "lan-allowed-ips[0]: ' 10.0.0.0/8': bad address (invalid IP address syntax)"},
      {"host name", "lan-allowed-ips: [lan.example/8]",
       "lan-allowed-ips[0]: 'lan.example/8': bad address (invalid IP address syntax)"},
      {"listener key wins over a bad list",
       "lan-allowed-ips: [bad]\nlisteners:\n  - {name: in, type: mixed, lan-disallowed-ips: [], "
       "lan-allowed-ips: []}",
       "listeners[in].lan-allowed-ips: the LAN ACL keys are top-level only — move 'lan-allowed-ips' to the "
       "config "
       "root"},
      {"listener with the deny key only", "listeners:\n  - {name: in, type: http, lan-disallowed-ips: []}",
       "listeners[in].lan-disallowed-ips: the LAN ACL keys are top-level only — move 'lan-disallowed-ips' to "
       "the "
       "config root"},
  };
  // No case lists a warning, so this step must be silent on success and on failure.
  for (const Case& c : cases) run(c, koru_config::build_lan_ips, dump);
}

TEST(ProfileStoreFlags, ProfileWinsOverDns) {
  // The fake-ip flag is optional because "set by neither section" is an outcome of its own and
  // differs from false.
  struct FlagCase {
    const char* yaml;
    bool store_selected;
    std::optional<bool> store_fake_ip;
  };
  // The choice is made per key and not per section: a profile that sets only store-selected still
  // lets the dns value of store-fake-ip through. When both sections set it, the profile wins, so
  // false over true gives false. Selected proxies are stored unless the profile turns that off.
  const FlagCase cases[] = {
      {"{}", true, std::nullopt},
      {"profile: {store-fake-ip: false}\ndns: {store-fake-ip: true}", true, false},
      {"profile: {store-selected: true}\ndns: {store-fake-ip: true}", true, true},
      {"profile: {store-selected: false}", false, std::nullopt},
      {"dns: {enable: false}", true, std::nullopt},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto flags = koru_config::resolve_profile_store_flags(raw_config(c.yaml));
    EXPECT_EQ(flags.store_selected, c.store_selected);
    EXPECT_EQ(flags.store_fake_ip, c.store_fake_ip);
  }
}

// The lists are printed in stored order without sorting, so the expected text also checks the
// sorting done by the build. The timeout is converted to milliseconds, which keeps the text
// independent of the unit the field is held in.
std::string sniffer_dump(const koru_config::SnifferConfig& s) {
  return fmt::format("{} tls[{}] http[{}] quic[{}] skip[{}] force[{}] {}ms pure={} override={}",
                     s.enable ? "on" : "off", fmt::join(s.tls_ports, ","), fmt::join(s.http_ports, ","),
                     fmt::join(s.quic_ports, ","), fmt::join(s.skip_domain, ","),
                     fmt::join(s.force_domain, ","),
                     std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout).count(),
                     s.parse_pure_ip, s.override_destination);
}

TEST(Sniffer, MigrationPortsDomainsAndStrictMode) {
  // The old key has two outcomes, each with its own wording: alone it switches the sniffer on with
  // TLS port 443, and beside a sniffer block it changes nothing, even when that block is disabled.
  const std::string deprecated_alone =
      "koru_config|`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. Accepting as "
      "`sniffer.enable: true, sniff.TLS.ports: [443]` for this release. Will be removed in a future version.";
  const std::string deprecated_beside =
      "koru_config|`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. `sniffer:` wins; "
      "`tproxy_sni` is ignored.";
  struct SnifferCase {
    Case c;
    // In strict mode an unknown protocol or a malformed domain pattern is an error; otherwise it
    // is only warned about, and the pattern stays in its list.
    bool strict = false;
  };
  // The default ports apply only without a sniffer block; a block starts with empty port lists. An
  // enabled block must end up with at least one port, whereas a disabled one may have none. QUIC
  // without ports gets 443, but TLS without ports gets nothing and so fails when alone. Protocol
  // names are upper-cased by Unicode rules before matching: dotless i becomes I, long s becomes S
  // and sharp s becomes SS, so those spellings match QUIC and TLS, and the third is reported as
  // STRASSE. Ports [8443, 443, 443] come out as 443,8443.
  const SnifferCase cases[] = {
      {{"no block", "{}",
        "off tls[443,8443] http[80,8080,8880] quic[] skip[] force[] 100ms pure=true override=false"}},
      {{"no block, tproxy-sni false", "tproxy-sni: false",
        "off tls[443,8443] http[80,8080,8880] quic[] skip[] force[] 100ms pure=true override=false"}},
      {{"no block, tproxy-sni true",
        "tproxy-sni: true",
        "on tls[443] http[] quic[] skip[] force[] 100ms pure=true override=false",
        {deprecated_alone}}},
      {{"block beside tproxy-sni",
        "tproxy-sni: true\nsniffer: {enable: false}",
        "off tls[] http[] quic[] skip[] force[] 100ms pure=true override=false",
        {deprecated_beside}}},
      {{"timeout zero", "sniffer: {timeout: 0}", "sniffer.timeout must be between 1 and 60000 ms, got 0"}},
      {{"timeout above", "sniffer: {timeout: 60001}",
        "sniffer.timeout must be between 1 and 60000 ms, got 60001"}},
      {{"timeout bounds pass", "sniffer: {timeout: 60000, parse-pure-ip: false, override-destination: true}",
        "off tls[] http[] quic[] skip[] force[] 60000ms pure=false override=true"}},
      {{"enabled without sniff", "sniffer: {enable: true}",
        "sniffer.enable is true but sniffer.sniff map is absent or empty"}},
      {{"enabled, empty sniff", "sniffer: {enable: true, sniff: {}}",
        "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol "
        "(TLS/HTTP/QUIC)"}},
      {{"QUIC without ports", "sniffer: {enable: true, sniff: {quic: {}}}",
        "on tls[] http[] quic[443] skip[] force[] 100ms pure=true override=false"}},
      {{"TLS without ports", "sniffer: {enable: true, sniff: {TLS: {}}}",
        "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol "
        "(TLS/HTTP/QUIC)"}},
      {{"ports sorted and unique",
        "sniffer: {enable: true, sniff: {tls: {ports: [8443, 443, 443]}, Http: {ports: [80]}}}",
        "on tls[443,8443] http[80] quic[] skip[] force[] 100ms pure=true override=false"}},
      {{"unknown protocol warns",
        "sniffer: {enable: true, sniff: {ssh: {ports: [22]}, tls: {ports: [443]}}}",
        "on tls[443] http[] quic[] skip[] force[] 100ms pure=true override=false",
        {"koru_config|sniffer.sniff.SSH: unknown protocol, ignoring"}}},
      {{"names fully upper-cased",
        "sniffer: {enable: true, sniff: {\"qu\u0131c\": {}, \"tl\u017f\": {ports: [8443]}, stra\u00dfe: {}}}",
        "on tls[8443] http[] quic[443] skip[] force[] 100ms pure=true override=false",
        {"koru_config|sniffer.sniff.STRASSE: unknown protocol, ignoring"}}},
      {{"unknown protocol, strict", "sniffer: {enable: true, sniff: {ssh: {ports: [22]}}}",
        "sniffer.sniff.SSH: unknown protocol (strict mode); supported: TLS, HTTP, QUIC"},
       true},
      {{"disabled keeps its ports", "sniffer: {sniff: {http: {ports: [8080, 80]}}}",
        "off tls[] http[80,8080] quic[] skip[] force[] 100ms pure=true override=false"}},
      {{"domains sorted, repeats dropped",
        "sniffer: {skip-domain: [b.example, a.example, b.example], force-domain: [Z.example, a.example]}",
        "off tls[] http[] quic[] skip[a.example,b.example] force[Z.example,a.example] 100ms pure=true "
        "override=false"}},
      {{"bad pattern warns and stays",
        "sniffer: {skip-domain: ['a..b']}",
        "off tls[] http[] quic[] skip[a..b] force[] 100ms pure=true override=false",
        {"koru_config::dns_parser|sniffer.skip-domain: 'a..b' contains an empty label; it can never match"}}},
      {{"bad pattern, strict", "sniffer: {skip-domain: [ok.example], force-domain: ['a..b']}",
        "sniffer.force-domain: 'a..b' contains an empty label (strict mode)"},
       true},
      {{"force-dns-mapping true",
        "sniffer: {force-dns-mapping: true}",
        "off tls[] http[] quic[] skip[] force[] 100ms pure=true override=false",
        {"koru_config|sniffer.force-dns-mapping is accepted and ignored: koru always maps fake-ip / snooped "
         "destinations back to their domain via the DNS reverse table, so the flag has no effect"}}},
      {{"force-dns-mapping false", "sniffer: {force-dns-mapping: false}",
        "off tls[] http[] quic[] skip[] force[] 100ms pure=true override=false"}},
  };
  // The runner knows nothing of strict mode, so the lambda adds the flag of the current case to
  // the build call.
  for (const SnifferCase& s : cases)
    run(
        s.c, [&](const koru_config::RawConfig& raw) { return koru_config::build_sniffer(raw, s.strict); },
        sniffer_dump);
}

}  // namespace
