// The listener set from YAML documents: the port shorthands, the common entry
// rules (types, listen addresses, routes, marks, limits, duplicates, keys of
// other types), the TUN path, the type rules of redir/tproxy, shadowsocks,
// WireGuard and AnyTLS entries, each with its exact warnings, and the
// refusal of the kinds this build does not serve.

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "settings/ip_net.hpp"
#include <koru_config/listeners.hpp>

#include "support/build_inputs.hpp"
#include "settings/listeners_build.hpp"

namespace {

namespace log = koru_common::log;
using koru_config::testing::raw_config;
using koru_config::testing::warnings;

// Writes two digits for each byte, leading zero included, so a cut at an even length falls on a
// byte boundary. The dumps rely on this: the first 4 characters stand for two bytes of a key and
// the first 8 for four bytes of a digest.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Visitor for the kind variant of a ListenerConfig. std::visit needs a result for each
// alternative, so a kind added to the variant does not compile here until it gets an overload. The
// socket kinds without settings give just a word; the others print the settings that the tests
// compare.
struct KindDump {
  std::string operator()(const koru_config::MixedListener&) const { return "mixed"; }
  std::string operator()(const koru_config::HttpListener&) const { return "http"; }
  std::string operator()(const koru_config::SocksListener&) const { return "socks"; }
  std::string operator()(const koru_config::RedirectSettings& r) const {
    return fmt::format("redirect(udp-timeout={} sni={} firewall={} udp={} transparent={})",
                       r.udp_timeout.count(), r.sni, r.firewall, r.udp, r.transparent);
  }
  std::string operator()(const koru_config::ShadowsocksSettings& s) const {
    // Indexed by the numeric value of the obfs enum, so the order here has to match the enum's
    // order; an enumerator added without a text would read past the end.
    const char* obfs[] = {"none", "http", "tls"};
    return fmt::format("ss({} {} udp={} obfs={})", s.cipher, s.password, s.udp,
                       obfs[static_cast<int>(s.obfs)]);
  }
  std::string operator()(const koru_config::WireGuardSettings& w) const {
    std::vector<std::string> peers;
    for (const auto& p : w.peers) {
      std::vector<std::string> ips;
      for (const auto& n : p.allowed_ips) ips.push_back(koru_config::to_string(n));
      peers.push_back(fmt::format(
          "{}:{}:[{}]:psk={}:reserved={}", p.name, hex(p.public_key).substr(0, 4), fmt::join(ips, ","),
          p.preshared_key ? hex(*p.preshared_key).substr(0, 4) : "-", p.reserved ? hex(*p.reserved) : "-"));
    }
    return fmt::format("wg(key={} mtu={} udp-timeout={} udp={} peers=[{}])", hex(w.private_key).substr(0, 4),
                       w.mtu, w.udp_timeout.count(), w.udp, fmt::join(peers, " "));
  }
  std::string operator()(const koru_config::TunSettings& t) const {
    return fmt::format("tun(mtu={} udp-timeout={} max={})", t.mtu, t.udp_timeout.count(), t.max_connections);
  }
  std::string operator()(const koru_config::AnyTlsSettings& a) const {
    std::vector<std::string> users, addrs;
    for (const auto& u : a.users) users.push_back(u.name + ":" + hex(u.password_digest).substr(0, 8));
    // A # separates host and port because an IPv6 host already contains colons, as in ::1#8443.
    for (const auto& [h, p] : a.listen_addresses) addrs.push_back(fmt::format("{}#{}", h, p));
    return fmt::format("anytls(users=[{}] listen=[{}] cert={} insecure={} padding={})", fmt::join(users, ","),
                       fmt::join(addrs, ","), a.certificate.value_or("-"), a.allow_insecure,
                       a.padding_scheme ? "yes" : "-");
  }
};

std::string dump(const std::vector<koru_config::ListenerConfig>& list) {
  std::vector<std::string> out;
  for (const auto& l : list) {
    // The dash means that no route is set at all. Once there is one, proxy and rule are joined by
    // a slash with an absent half left empty: p1/inner for both, /r for a rule alone.
    std::string route = "-";
    if (l.special_route)
      route = fmt::format("{}/{}", l.special_route->proxy.value_or(""), l.special_route->rule.value_or(""));
    out.push_back(fmt::format("{} {} {}#{} max={} route={} mark={}", l.name, std::visit(KindDump{}, l.kind),
                              l.listen, l.port, l.max_connections, route,
                              l.routing_mark ? std::to_string(*l.routing_mark) : "-"));
  }
  return fmt::format("{}", fmt::join(out, "; "));
}

// One row of a table: a document, what build_listeners makes of it, and the warnings it logs on
// the way. The last two members have defaults, so a quiet row on the loopback address stops after
// expected, while a row that changes bind has to write its warned list first, even an empty one.
struct Case {
  const char* name;
  std::string yaml;
  std::string expected;  // dump, or the error text
  // Compared for failing documents too. A row may expect an error and still list the warnings
  // logged before the build gave up, so moving a check ahead of a warning changes results here.
  std::vector<std::string> warned = {};
  // Default address handed to build_listeners. Entries without a listen key take it, apart from
  // kinds with a default of their own such as tproxy and wireguard.
  std::string bind = "127.0.0.1";
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto raw = raw_config(c.yaml);
  // Opened after the document is parsed, so the records are those of build_listeners alone.
  log::Capture cap;
  // The third argument is the default for SNI handling: the top-level tproxy-sni key if written,
  // otherwise true. The sniffer block and the entry's own key can still change it.
  auto got = koru_config::build_listeners(raw, c.bind, raw.tproxy_sni.value_or(true));
  EXPECT_EQ(got ? dump(*got) : got.error().message, c.expected);
  EXPECT_EQ(warnings(cap), c.warned);
}

// Log targets as they appear before the bar in the list returned by warnings. The prefix lets a
// row tell the builder's own messages from those of the key validation.
const std::string k = "koru_config|";
const std::string v = "koru_config::validation|";
const std::string kSuppress = "; remove it to suppress this warning";
// Logged for a tproxy entry that leaves transparent out. Writing transparent: false selects the
// same REDIRECT behaviour without the notice, which is why many rows set it.
const std::string kRedirectNotice =
    "`type: tproxy` is real TPROXY — koru defaults to REDIRECT for backward compatibility; set `transparent: "
    "true` "
    "for TPROXY semantics (requires `firewall: false`)";
// Three distinct base64 keys of valid length. The dumps show them as 0101, 0202 and 0303, so a
// mix-up between the private key, a peer's public key and a preshared key is visible.
const std::string kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";

// Wraps body as the single entry of a listeners list, in YAML flow style. Because body ends up
// inside braces, values that YAML would read differently there must be quoted, as in listen:
// '::1'. Top-level keys can be put in front of the result if they end with a newline.
std::string entry(const std::string& body) { return "listeners:\n  - {" + body + "}\n"; }

// Shorthand ports are turned into listeners before the entries, in the order mixed, socks, http,
// redir, tproxy, and take part in the same duplicate checks. That is why an entry named socks
// fails beside socks-port. A shorthand with port 0 creates nothing, whereas an entry without a
// port is kept with port 0 and occupies no port, so two of those can live side by side.
TEST(ListenerSet, ShorthandsAndCommonRules) {
  const std::string mixed = "mixed mixed 127.0.0.1#7890 max=256 route=- mark=-";
  const Case cases[] = {
      {"mixed-port only", "mixed-port: 7890", mixed},
      {"zero and absent ports", "mixed-port: 0\nsocks-port: 0", ""},
      {"all shorthands, LAN bind",
       "mixed-port: 1\nsocks-port: 2\nport: 3\nredir-port: 4\ntproxy-port: 5\nmax-connections: 9",
       "mixed mixed 0.0.0.0#1 max=9 route=- mark=-; socks socks 0.0.0.0#2 max=9 route=- mark=-; http http "
       "0.0.0.0#3 "
       "max=9 route=- mark=-; redir redirect(udp-timeout=60 sni=true firewall=false udp=false "
       "transparent=false) "
       "0.0.0.0#4 max=9 route=- mark=-; tproxy redirect(udp-timeout=60 sni=true firewall=true udp=false "
       "transparent=false) 127.0.0.1#5 max=9 route=- mark=-",
       {},
       "0.0.0.0"},
      {"sniffer block turns shorthand sni off", "tproxy-sni: true\nsniffer: {}\nredir-port: 4",
       "redir redirect(udp-timeout=60 sni=false firewall=false udp=false transparent=false) 127.0.0.1#4 "
       "max=256 "
       "route=- mark=-"},
      {"shorthands share a port", "mixed-port: 7890\nsocks-port: 7890",
       "port 7890 already used by listener 'mixed' (duplicate port)"},
      {"global limit too large",
       "max-connections: 2305843009213693952\n" + entry("name: a, type: mixed, port: 1"),
       "max-connections exceeds the runtime maximum (2305843009213693951)"},
      {"entry limit too large", entry("name: a, type: mixed, port: 1, max-connections: 2305843009213693952"),
       "listener 'a': max-connections exceeds the runtime maximum (2305843009213693951)"},
      {"top-level keys without effect",
       "firewall: true\nudp: true\nudp-timeout: 5",
       "",
       {k + "firewall: only meaningful under a `listeners:` tproxy entry; the top-level key is ignored — the "
            "`tproxy-port` shorthand always stays managed; `redir-port` never installs rules",
        k + "udp: only meaningful under a `listeners:` entry (`tproxy`/`ss`); the top-level key is ignored",
        k + "udp-timeout: only meaningful under a `listeners:`/`tun:` entry; the top-level key is ignored"}},
      {"entry named like a shorthand", "socks-port: 1080\n" + entry("name: socks, type: http, port: 9"),
       "listener name 'socks' already defined (duplicate name)"},
      {"entry on the mixed port", "mixed-port: 7890\n" + entry("name: b, type: http, port: 7890"),
       "port 7890 already used by listener 'mixed' (duplicate port)"},
      {"type letter case", "listeners:\n  - {name: a, type: SOCKS5, port: 1}\n  - {name: b, type: Http}",
       "a socks 127.0.0.1#1 max=256 route=- mark=-; b http 127.0.0.1#0 max=256 route=- mark=-"},
      {"unknown type", entry("name: a, type: Vmess"),
       "unknown listener type 'vmess'; expected mixed, http, socks, socks5, tproxy, redir, shadowsocks, "
       "wireguard, "
       "anytls, or tun"},
      {"listen with a port", entry("name: a, type: mixed, listen: '127.0.0.1:7891'"),
       "a mixed 127.0.0.1#7891 max=256 route=- mark=-"},
      {"listen port agrees", entry("name: a, type: mixed, listen: '127.0.0.1:7891', port: 7891"),
       "a mixed 127.0.0.1#7891 max=256 route=- mark=-"},
      {"listen port conflicts", entry("name: a, type: mixed, listen: '127.0.0.1:7891', port: 7892"),
       "listen '127.0.0.1:7891' port 7891 conflicts with port 7892"},
      {"host name", entry("name: a, type: mixed, listen: localhost"),
       "invalid bind address 'localhost': expected an IP literal or host:port (e.g. 127.0.0.1:0)"},
      {"bare IPv6 kept", entry("name: a, type: mixed, listen: '::1', port: 5"),
       "a mixed ::1#5 max=256 route=- mark=-"},
      {"bracketed IPv6 with port", entry("name: a, type: mixed, listen: '[::1]:8080'"),
       "a mixed ::1#8080 max=256 route=- mark=-"},
      {"port 0 takes no place", "listeners:\n  - {name: a, type: mixed}\n  - {name: b, type: http}",
       "a mixed 127.0.0.1#0 max=256 route=- mark=-; b http 127.0.0.1#0 max=256 route=- mark=-"},
      {"rule without sub-rules", entry("name: a, type: mixed, rule: inner"),
       "listeners[a].rule: 'inner' references undefined sub-rules block"},
      {"rule naming another block",
       "sub-rules: {other: ['MATCH,DIRECT']}\n" + entry("name: a, type: mixed, rule: inner"),
       "listeners[a].rule: 'inner' references undefined sub-rules block"},
      {"rule and proxy",
       "sub-rules: {inner: ['MATCH,DIRECT']}\n" + entry("name: a, type: mixed, rule: inner, proxy: p1"),
       "a mixed 127.0.0.1#0 max=256 route=p1/inner mark=-"},
      {"empty rule is no rule", entry("name: a, type: mixed, rule: '', proxy: ''"),
       "a mixed 127.0.0.1#0 max=256 route=- mark=-"},
      {"routing-mark 0 dropped silently", entry("name: a, type: mixed, routing-mark: 0"),
       "a mixed 127.0.0.1#0 max=256 route=- mark=-"},
      {"routing-mark kept",
       entry("name: a, type: socks, routing-mark: 5"),
       "a socks 127.0.0.1#0 max=256 route=- mark=5",
       {k + "listeners[a].routing-mark: SO_MARK is Linux-only — ignored on this platform" + kSuppress}},
      {"keys of other types, in order",
       entry("name: a, type: mixed, udp: true, firewall: true, tproxy-sni: false, udp-timeout: 3, "
             "private-key: x, "
             "peers: [], mtu: 1, enable: true, padding-scheme: p, users: {u: p}, device: d, file-descriptor: "
             "3, "
             "transparent: false, zz-extra: 1, tfo: true"),
       "a mixed 127.0.0.1#0 max=256 route=- mark=-",
       {v + "misplaced key in listener 'a': tfo (belongs on a proxies: entry (per-node dialer option))",
        v + "unknown keys in listener 'a': zz-extra (not recognized; check spelling)",
        k + "listeners[a].firewall: only meaningful on `type: tproxy`, ignored" + kSuppress,
        k + "listeners[a].tproxy-sni: only meaningful on `type: tproxy`, ignored" + kSuppress,
        k + "listeners[a].udp-timeout: only meaningful on `type: tproxy`/`wireguard`, ignored" + kSuppress,
        k + "listeners[a].udp: only meaningful on `type: tproxy`/`shadowsocks`/`wireguard`, ignored" +
            kSuppress,
        k + "listeners[a].private-key: only meaningful on `type: wireguard`/`anytls`, ignored" + kSuppress,
        k + "listeners[a].mtu: only meaningful on `type: wireguard`/`tun`, ignored" + kSuppress,
        k + "listeners[a].peers: only meaningful on `type: wireguard`/`tun`, ignored" + kSuppress,
        k + "listeners[a].users: only meaningful on `type: anytls`, ignored" + kSuppress,
        k + "listeners[a].padding-scheme: only meaningful on `type: anytls`, ignored" + kSuppress,
        k + "listeners[a].enable: only meaningful on `type: anytls`, ignored" + kSuppress,
        k + "listeners[a].device: only meaningful on `type: tun`, ignored" + kSuppress,
        k + "listeners[a].file-descriptor: only meaningful on `type: tun`, ignored" + kSuppress,
        k + "listeners[a].transparent: only meaningful on `type: tproxy`, ignored" + kSuppress}},
      {"LAN key on an entry", entry("name: a, type: mixed, lan-allowed-ips: []"),
       "listeners[a].lan-allowed-ips: the LAN ACL keys are top-level only — move 'lan-allowed-ips' to the "
       "config "
       "root"},
  };
  // The row with keys of other types fixes the warning order. Messages of the key validation come
  // first, then one per misplaced key in the builder's fixed order, not in document order: udp is
  // written first but firewall is warned first. A routing-mark on a socks entry is warned about
  // and still stored, hence mark=5, while 0 on a mixed entry is dropped without a word. The
  // expected SO_MARK text is the one for platforms other than Linux.
  for (const Case& c : cases) run(c);
}

// A tun entry describes a device rather than a socket, so the dump has an empty address and port
// 0. There can be one effective TUN: a second tun entry is refused, and so is one beside a
// top-level section with enable: true, but a section with enable: false does not count.
TEST(ListenerSet, TunEntries) {
  const std::string notsock = ": not meaningful on `type: tun`, ignored" + kSuppress;
  // The keys port and tun are errors by their presence, not their value: port: 0 is refused
  // although 0 is what the listener gets anyway. When listen and tun are both written, the message
  // names tun. Socket-only keys are merely warned about and dropped, so routing-mark: 1 leaves
  // mark=-, unlike on a socks entry. The limit comes from the entry if given, 3 in the first row,
  // and is 256 otherwise.
  const Case cases[] = {
      {"one tun entry", entry("name: t, type: TUN, max-connections: 3"),
       "t tun(mtu=9000 udp-timeout=300 max=3) #0 max=3 route=- mark=-"},
      {"beside an enabled top-level tun", "tun: {enable: true}\n" + entry("name: t, type: tun"),
       "listeners[t]: `type: tun` cannot coexist with `tun.enable: true` — koru runs one effective TUN; "
       "disable the "
       "top-level section or remove this listener"},
      {"beside a disabled top-level tun", "tun: {enable: false}\n" + entry("name: t, type: tun"),
       "t tun(mtu=9000 udp-timeout=300 max=256) #0 max=256 route=- mark=-"},
      {"second tun entry", "listeners:\n  - {name: t1, type: tun}\n  - {name: t2, type: tun}",
       "listeners[t2]: second named `type: tun` listener ('t1' already declares one) — koru runs one "
       "effective TUN"},
      {"port 0 is still a flat-options error", entry("name: t, type: tun, port: 0"),
       "listeners[t].port: a named `type: tun` takes its options flat on the entry — `port` has no meaning "
       "here "
       "(the entry itself is the enabled device; drop it, or use the top-level `tun:` section instead)"},
      {"nested tun block", entry("name: t, type: tun, listen: '::1', tun: {enable: true}"),
       "listeners[t].tun: a named `type: tun` takes its options flat on the entry — `tun` has no meaning "
       "here (the "
       "entry itself is the enabled device; drop it, or use the top-level `tun:` section instead)"},
      {"socket keys warned",
       entry("name: t, type: tun, udp: true, firewall: true, padding-scheme: x, routing-mark: 1"),
       "t tun(mtu=9000 udp-timeout=300 max=256) #0 max=256 route=- mark=-",
       {k + "listeners[t].firewall" + notsock, k + "listeners[t].udp" + notsock,
        k + "listeners[t].routing-mark" + notsock, k + "listeners[t].padding-scheme" + notsock}},
      {"route on a tun entry", "sub-rules: {r: ['MATCH,DIRECT']}\n" + entry("name: t, type: tun, rule: r"),
       "t tun(mtu=9000 udp-timeout=300 max=256) #0 max=256 route=/r mark=-"},
      {"tun build error passes through", entry("name: t, type: tun, stack: nope"),
       "listeners[t].stack: unknown value \"nope\" (expected system, mixed, gvisor, mips, or lwip)"},
  };
  for (const Case& c : cases) run(c);
}

TEST(ListenerSet, RedirectEntries) {
  // Starts with the closing backtick of the key name, so each use must end its own text with an
  // opening backtick and the key.
  const std::string redir_ignored =
      "` is ignored on `type: redir` (REDIRECT TCP, rules owned by the deployer)";
  const Case cases[] = {
      {"redir ignores udp keys",
       entry("name: r, type: redir, port: 1, udp: true, udp-timeout: 5"),
       "r redirect(udp-timeout=60 sni=true firewall=false udp=false transparent=false) 127.0.0.1#1 max=256 "
       "route=- "
       "mark=-",
       {k + "listeners[r]: `udp" + redir_ignored, k + "listeners[r]: `udp-timeout" + redir_ignored}},
      {"redir takes the bind address",
       entry("name: r, type: redir"),
       "r redirect(udp-timeout=60 sni=true firewall=false udp=false transparent=false) 0.0.0.0#0 max=256 "
       "route=- "
       "mark=-",
       {},
       "0.0.0.0"},
      {"tproxy defaults",
       entry("name: t, type: tproxy"),
       "t redirect(udp-timeout=60 sni=true firewall=true udp=false transparent=false) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=-",
       {k + "listeners[t]: " + kRedirectNotice},
       "0.0.0.0"},
      {"tproxy transparent false: no notice", entry("name: t, type: tproxy, transparent: false"),
       "t redirect(udp-timeout=60 sni=true firewall=true udp=false transparent=false) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=-"},
      {"transparent with managed firewall", entry("name: t, type: tproxy, transparent: true"),
       "listeners[t]: `transparent: true` (TCP by TPROXY) requires `firewall: false` — koru's managed rules "
       "are "
       "REDIRECT"},
      {"transparent without firewall", entry("name: t, type: tproxy, transparent: true, firewall: false"),
       "listeners[t]: `transparent: true` (TPROXY) is Linux-only"},
      {"udp with managed firewall", entry("name: t, type: tproxy, transparent: false, udp: true"),
       "listeners[t]: `udp: true` requires `firewall: false` — koru does not manage UDP TPROXY rules/policy "
       "routing "
       "(managed mode only installs host TCP REDIRECT); install the UDP rules externally"},
      {"udp without firewall",
       entry("name: t, type: tproxy, transparent: false, udp: true, firewall: false, udp-timeout: 315360000"),
       "t redirect(udp-timeout=315360000 sni=true firewall=false udp=true transparent=false) 127.0.0.1#0 "
       "max=256 "
       "route=- mark=-"},
      {"udp on IPv6",
       entry("name: t, type: tproxy, transparent: false, udp: true, firewall: false, listen: '::1'"),
       "listeners[t]: `udp: true` is IPv4-only in this release — bind an IPv4 address (`::1` resolves to "
       "IPv6/dual-stack)"},
      {"udp on 0.0.0.0",
       entry("name: t, type: tproxy, transparent: false, udp: true, firewall: false, listen: 0.0.0.0"),
       "t redirect(udp-timeout=60 sni=true firewall=false udp=true transparent=false) 0.0.0.0#0 max=256 "
       "route=- "
       "mark=-"},
      {"udp-timeout above", entry("name: t, type: tproxy, transparent: false, udp-timeout: 315360001"),
       "listeners[t].udp-timeout: 315360001s exceeds the 315360000s ceiling"},
      {"udp-timeout zero", entry("name: t, type: tproxy, transparent: false, udp-timeout: 0"),
       "listeners[t].udp-timeout: must be at least 1 second"},
      {"udp-timeout without udp",
       entry("name: t, type: tproxy, transparent: false, udp-timeout: 9"),
       "t redirect(udp-timeout=9 sni=true firewall=true udp=false transparent=false) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=-",
       {k + "listeners[t].udp-timeout: has no effect unless `udp: true` is set" + kSuppress}},
      {"entry sni false beats the default",
       "tproxy-sni: true\n" + entry("name: t, type: tproxy, transparent: false, tproxy-sni: false"),
       "t redirect(udp-timeout=60 sni=false firewall=true udp=false transparent=false) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=-"},
      {"sniffer block wins",
       "sniffer: {}\n" + entry("name: t, type: tproxy, transparent: false, tproxy-sni: true"),
       "t redirect(udp-timeout=60 sni=false firewall=true udp=false transparent=false) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=-",
       {k +
        "listeners[t]: `tproxy-sni` is ignored — the `sniffer:` block takes precedence (deprecated alias)"}},
      {"routing-mark on redir",
       entry("name: r, type: REDIR, routing-mark: 3"),
       "r redirect(udp-timeout=60 sni=true firewall=false udp=false transparent=false) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=-",
       {k + "listeners[r].routing-mark: has no effect on `type: redir` — only socket listeners with a "
            "client-facing "
            "bind honour it (mixed/socks5/http/shadowsocks); ignored"}},
  };
  // SNI handling has three levels. The default passed by run is lowest, the entry's tproxy-sni
  // beats it, and a sniffer block beats both and turns it off, even when the block is empty. The
  // entry's key is then reported as ignored. A routing-mark on redir is dropped as well, so the
  // dump shows mark=- even though the document says 3.
  for (const Case& c : cases) run(c);
}

// Unlike tproxy, shadowsocks has udp on unless it is turned off. cipher and password must be
// present, but their content is not judged here: empty texts and a cipher called c both build.
TEST(ListenerSet, ShadowsocksEntries) {
  // The obfs mode is checked only while enable is true, and then compared letter by letter, so TLS
  // is refused where tls passes and a missing mode is reported as an empty one. With enable: false
  // even mode x is accepted, yet the unknown key host in the same block is still reported.
  const Case cases[] = {
      {"ss defaults", entry("name: s, type: SS, cipher: aes-128-gcm, password: pw, port: 8388"),
       "s ss(aes-128-gcm pw udp=true obfs=none) 127.0.0.1#8388 max=256 route=- mark=-"},
      {"no cipher", entry("name: s, type: shadowsocks, password: pw"),
       "listeners[s]: shadowsocks listener requires 'cipher'"},
      {"no password", entry("name: s, type: shadowsocks, cipher: c"),
       "listeners[s]: shadowsocks listener requires 'password'"},
      {"empty texts pass", entry("name: s, type: ss, cipher: '', password: '', udp: false"),
       "s ss(  udp=false obfs=none) 127.0.0.1#0 max=256 route=- mark=-"},
      {"obfs tls", entry("name: s, type: ss, cipher: c, password: p, simple-obfs: {enable: true, mode: tls}"),
       "s ss(c p udp=true obfs=tls) 127.0.0.1#0 max=256 route=- mark=-"},
      {"obfs mode compared exactly",
       entry("name: s, type: ss, cipher: c, password: p, simple-obfs: {enable: true, mode: TLS}"),
       "listeners[s]: simple-obfs mode 'TLS' invalid; expected http or tls"},
      {"obfs without mode", entry("name: s, type: ss, cipher: c, password: p, simple-obfs: {enable: true}"),
       "listeners[s]: simple-obfs mode '' invalid; expected http or tls"},
      {"obfs disabled",
       entry("name: s, type: ss, cipher: c, password: p, simple-obfs: {enable: false, mode: x, host: h}"),
       "s ss(c p udp=true obfs=none) 127.0.0.1#0 max=256 route=- mark=-",
       {v + "unknown keys in listener 's' simple-obfs: host (not recognized; check spelling)"}},
      {"front layers warned",
       entry("name: s, type: ss, cipher: c, password: p, mux-option: {}, shadow-tls: {}"),
       "s ss(c p udp=true obfs=none) 127.0.0.1#0 max=256 route=- mark=-",
       {k + "listeners[s].shadow-tls: not supported in koru shadowsocks listener, ignored" + kSuppress,
        k + "listeners[s].mux-option: not supported in koru shadowsocks listener, ignored" + kSuppress}},
  };
  for (const Case& c : cases) run(c);
}

TEST(ListenerSet, WireGuardEntries) {
  // Builds the entry in block style because rows add whole lines. extra goes between private-key
  // and peers and needs four spaces of indent and a newline on each line; peers items need six
  // spaces. An empty peers argument means one default peer with kKey2, not an empty list, so the
  // rows about absent or empty peers use entry instead.
  const auto wg = [](const std::string& extra, const std::string& peers = "") {
    return "listeners:\n  - name: wg0\n    type: wireguard\n    private-key: " + kKey1 + "\n" + extra +
           "    peers:\n" +
           (peers.empty() ? "      - {public-key: " + kKey2 + ", allowed-ips: [10.0.0.2/32]}\n" : peers);
  };
  const std::string one_peer = "peer-0:0202:[10.0.0.2/32]:psk=-:reserved=-";
  // The mtu is valid from 640 to 9000 with both ends included, so 639 and 9001 fail. By the
  // formula in the message the default of 1420 leaves 1356 inside the tunnel. udp is on when
  // absent, so udp-timeout alone is quiet and warns only beside udp: false, but the value 30 is
  // stored in both cases.
  const Case cases[] = {
      {"defaults", wg(""),
       "wg0 wg(key=0101 mtu=1420 udp-timeout=60 udp=true peers=[" + one_peer +
           "]) 0.0.0.0#0 max=256 "
           "route=- mark=-"},
      {"no private key", entry("name: wg0, type: wireguard"),
       "listeners[wg0].private-key: missing base64 key"},
      {"empty private key", entry("name: wg0, type: wireguard, private-key: ''"),
       "listeners[wg0].private-key: must not be empty"},
      {"not base64", entry("name: wg0, type: wireguard, private-key: '***'"),
       "listeners[wg0].private-key: must be base64"},
      {"31 bytes",
       entry("name: wg0, type: wireguard, private-key: 'AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=='"),
       "listeners[wg0].private-key: must decode to exactly 32 bytes"},
      {"all-zero key",
       entry("name: wg0, type: wireguard, private-key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"),
       "listeners[wg0].private-key: the all-zero key is not a valid WireGuard key"},
      {"mtu 639", wg("    mtu: 639\n"),
       "listeners[wg0].mtu: 639 must be in 640 to 9000 (outer MTU; inner = mtu - 64)"},
      {"mtu 9001", wg("    mtu: 9001\n"),
       "listeners[wg0].mtu: 9001 must be in 640 to 9000 (outer MTU; inner = mtu - 64)"},
      {"mtu bounds pass", wg("    mtu: 640\n    listen: '::'\n    port: 51820\n"),
       "wg0 wg(key=0101 mtu=640 udp-timeout=60 udp=true peers=[" + one_peer +
           "]) ::#51820 max=256 route=- mark=-"},
      {"udp-timeout beside udp false",
       wg("    udp: false\n    udp-timeout: 30\n"),
       "wg0 wg(key=0101 mtu=1420 udp-timeout=30 udp=false peers=[" + one_peer +
           "]) 0.0.0.0#0 max=256 route=- mark=-",
       {k + "listeners[wg0].udp-timeout: has no effect unless `udp: true` is set" + kSuppress}},
      {"udp-timeout alone", wg("    udp-timeout: 30\n"),
       "wg0 wg(key=0101 mtu=1420 udp-timeout=30 udp=true peers=[" + one_peer +
           "]) 0.0.0.0#0 max=256 route=- mark=-"},
      {"no peers", entry("name: wg0, type: wireguard, private-key: '" + kKey1 + "'"),
       "listeners[wg0]: wireguard listener requires 'peers' (non-empty)"},
      {"empty peers", entry("name: wg0, type: wireguard, private-key: '" + kKey1 + "', peers: []"),
       "listeners[wg0].peers: must contain at least one peer"},
      {"duplicate public key",
       wg("", "      - {public-key: " + kKey2 + ", allowed-ips: ['::/0']}\n      - {public-key: " + kKey2 +
                  ", allowed-ips: ['::/0']}\n"),
       "listeners[wg0].peers[1].public-key: duplicates an earlier peer"},
      {"no allowed-ips", wg("", "      - {public-key: " + kKey2 + "}\n"),
       "listeners[wg0].peers[0]: wireguard peer requires 'allowed-ips' (non-empty; write 0.0.0.0/0 and ::/0 "
       "explicitly for full openness)"},
      {"empty allowed-ips", wg("", "      - {public-key: " + kKey2 + ", allowed-ips: []}\n"),
       "listeners[wg0].peers[0].allowed-ips: must not be empty (inbound ACL; write 0.0.0.0/0 and ::/0 "
       "explicitly for "
       "full openness)"},
      {"address without prefix", wg("", "      - {public-key: " + kKey2 + ", allowed-ips: [10.0.0.1]}\n"),
       "listeners[wg0].peers[0].allowed-ips: '10.0.0.1' is not a valid CIDR"},
      {"names, psk and reserved forms",
       wg("", "      - {public-key: " + kKey2 +
                  ", allowed-ips: [0.0.0.0/0, '::/0'], name: '', reserved: [1, 2, 3]}\n" +
                  "      - {public-key: " + kKey3 + ", preshared-key: " + kKey1 +
                  ", allowed-ips: [10.9.0.0/16], name: laptop, reserved: AQID}\n"),
       "wg0 wg(key=0101 mtu=1420 udp-timeout=60 udp=true "
       "peers=[peer-0:0202:[0.0.0.0/0,::/0]:psk=-:reserved=010203 "
       "laptop:0303:[10.9.0.0/16]:psk=0101:reserved=010203]) 0.0.0.0#0 max=256 route=- mark=-"},
      {"reserved of two",
       wg("", "      - {public-key: " + kKey2 + ", allowed-ips: ['::/0'], reserved: [1, 2]}\n"),
       "listeners[wg0].peers[0].reserved: must be a list of exactly 3 bytes"},
      {"reserved 256",
       wg("", "      - {public-key: " + kKey2 + ", allowed-ips: ['::/0'], reserved: [1, 2, 256]}\n"),
       "listeners[wg0].peers[0].reserved: entries must be bytes (0-255)"},
      {"reserved -1",
       wg("", "      - {public-key: " + kKey2 + ", allowed-ips: ['::/0'], reserved: [-1, 2, 3]}\n"),
       "listeners[wg0].peers[0].reserved: entries must be bytes (0-255)"},
      {"reserved four bytes",
       wg("", "      - {public-key: " + kKey2 + ", allowed-ips: ['::/0'], reserved: AQIDBA==}\n"),
       "listeners[wg0].peers[0].reserved: base64 must decode to exactly 3 bytes"},
      {"reserved boolean",
       wg("", "      - {public-key: " + kKey2 + ", allowed-ips: ['::/0'], reserved: true}\n"),
       "listeners[wg0].peers[0].reserved: must be a 3-byte list or base64"},
      {"reserved null",
       wg("", "      - {public-key: " + kKey2 + ", allowed-ips: ['10.0.0.2/32'], reserved: ~}\n"),
       "wg0 wg(key=0101 mtu=1420 udp-timeout=60 udp=true peers=[" + one_peer +
           "]) 0.0.0.0#0 max=256 route=- mark=-"},
      {"keys of other types and unknown keys",
       wg("    zeta: 1\n    alpha: 2\n    cipher: c\n    mux-option: {}\n    routing-mark: 4\n",
          "      - {public-key: " + kKey2 + ", allowed-ips: [10.0.0.2/32], zz: 1, aa: 2}\n"),
       "wg0 wg(key=0101 mtu=1420 udp-timeout=60 udp=true peers=[" + one_peer +
           "]) 0.0.0.0#0 max=256 route=- mark=-",
       {k + "listeners[wg0]: `cipher` is ignored on `type: wireguard`" + kSuppress,
        k + "listeners[wg0]: `mux-option` is ignored on `type: wireguard`" + kSuppress,
        k + "listeners[wg0]: `alpha` is not a known `type: wireguard` field, ignored",
        k + "listeners[wg0]: `zeta` is not a known `type: wireguard` field, ignored",
        k + "listeners[wg0].peers[0]: `aa` is not a known wireguard peer field, ignored",
        k + "listeners[wg0].peers[0]: `zz` is not a known wireguard peer field, ignored",
        k + "listeners[wg0].routing-mark: has no effect on `type: wireguard` — only socket listeners with a "
            "client-facing bind honour it (mixed/socks5/http/shadowsocks); ignored"}},
  };
  // reserved takes a list of three bytes or base64 of the same length: [1, 2, 3] and AQID both
  // print 010203. Null counts as absent, while -1 and 256 fall outside 0 to 255. A peer is a
  // duplicate if its public key was seen before. Keys known from other listener types are warned
  // about before unknown ones, which are sorted by name, so alpha precedes zeta; then come the
  // peers' keys and last routing-mark.
  for (const Case& c : cases) run(c);
}

// The checks run in stages, and the expected warnings show which stage a row reached. TLS and
// front layers come first, so an error there comes without the plaintext notice. That notice is
// logged next, and errors in users, enable, udp, padding-scheme and listen therefore carry it with
// them. Without a certificate an entry needs allow-insecure: true; with one, the flag is kept and
// nothing is logged. certificate and private-key have to come as a pair and in the same form, both
// inline or both paths.
TEST(ListenerSet, AnyTlsEntries) {
  const auto at = [](const std::string& body) { return entry("name: a, type: anytls, " + body); };
  // Logged when the listener would run without TLS, that is with allow-insecure: true and no
  // certificate.
  const std::string plain =
      k +
      "listeners[a]: `allow-insecure: true` — the AnyTLS listener accepts PLAINTEXT "
      "connections; credentials are visible to any on-path observer. Use only on a trusted "
      "network or behind a tunnel";
  // An empty users mapping is a warning and not an error; the listener is still built, with
  // users=[] in the dump. It follows the plaintext notice.
  const std::string reject_all = k +
                                 "listeners[a].users: empty/absent — the AnyTLS listener will REJECT every "
                                 "authentication (reject-all); add at least one user to admit clients";
  // Users show the first four bytes of SHA-256 of their password.
  const Case cases[] = {
      {"users without TLS", at("users: {u: pw1}"),
       "listeners[a]: `type: anytls` requires `certificate` + `private-key` (TLS), or the explicit "
       "`allow-insecure: "
       "true` plaintext opt-in"},
      {"plaintext opt-in",
       at("users: {u: pw1, v: pw2}, allow-insecure: true, port: 8443"),
       "a anytls(users=[u:" + std::string("c592df4a") + ",v:" + "93915a0a" +
           "] listen=[127.0.0.1#8443] cert=- insecure=true padding=-) 127.0.0.1#8443 max=256 route=- mark=-",
       {plain}},
      {"certificate keeps the flag silently",
       at("users: {u: pw1}, certificate: c.pem, private-key: k.pem, allow-insecure: true"),
       "a anytls(users=[u:c592df4a] listen=[127.0.0.1#0] cert=c.pem insecure=true padding=-) 127.0.0.1#0 "
       "max=256 "
       "route=- mark=-"},
      {"only a certificate", at("certificate: c.pem"),
       "listeners[a]: `certificate` and `private-key` must be provided together"},
      {"blank certificate", at("certificate: '  ', private-key: k.pem"),
       "listeners[a]: `certificate`/`private-key` must not be empty"},
      {"mixed forms", at("certificate: '-----BEGIN CERTIFICATE-----', private-key: k.pem"),
       "listeners[a]: `certificate`/`private-key` must use the same form — both inline PEM or both "
       "filesystem paths, "
       "not mixed"},
      {"empty shadow-tls mapping",
       at("allow-insecure: true, users: {u: p}, shadow-tls: {}"),
       "a anytls(users=[u:148de9c5] listen=[127.0.0.1#0] cert=- insecure=true padding=-) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=-",
       {k + "listeners[a].shadow-tls: present but `enable` unset — ignored (no front layer is selected)",
        plain}},
      {"shadow-tls on", at("shadow-tls: {enable: true}"),
       "listeners[a].shadow-tls: `shadow-tls` front layers are not supported by koru's `type: anytls` "
       "inbound — "
       "remove it or terminate it upstream"},
      {"shadow-tls beside a certificate", at("certificate: c, private-key: k, shadow-tls: {enable: true}"),
       "listeners[a]: `type: anytls` accepts at most one TLS/front layer — enabled together: "
       "certificate/private-key, shadow-tls"},
      {"shadow-tls a number", at("shadow-tls: 5"), "listeners[a].shadow-tls: must be a mapping"},
      {"res-tls enable text", at("res-tls: {enable: 'yes'}"),
       "listeners[a].res-tls.enable: must be a boolean"},
      {"empty client-auth-type passes, ech-key fails", at("client-auth-type: '', ech-key: k"),
       "listeners[a].ech-key: `ech-key` is not supported by koru's `type: anytls` inbound — remove it"},
      {"shared password",
       at("allow-insecure: true, users: {u: same, v: other, w: same}"),
       "listeners[a].users: 'w' shares a password (SHA-256 digest) with earlier user 'u' — users must have "
       "distinct "
       "passwords",
       {plain}},
      {"empty password",
       at("allow-insecure: true, users: {u: ''}"),
       "listeners[a].users: empty password for user 'u' is not allowed",
       {plain}},
      {"empty user name",
       at("allow-insecure: true, users: {'': p}"),
       "listeners[a].users: empty username is not allowed",
       {plain}},
      {"no users",
       at("allow-insecure: true, users: {}"),
       "a anytls(users=[] listen=[127.0.0.1#0] cert=- insecure=true padding=-) 127.0.0.1#0 max=256 route=- "
       "mark=-",
       {plain, reject_all}},
      {"enable false",
       at("allow-insecure: true, enable: false"),
       "listeners[a].enable: `false` is invalid — an AnyTLS listener entry is enabled by existing; remove "
       "the entry "
       "to disable it",
       {plain}},
      {"udp false",
       at("allow-insecure: true, udp: false"),
       "listeners[a].udp: `false` is invalid — AnyTLS inbound always supports UoT v2; remove the key or set "
       "`true`",
       {plain}},
      {"enable and udp true",
       at("allow-insecure: true, enable: true, udp: true, users: {u: p}"),
       "a anytls(users=[u:148de9c5] listen=[127.0.0.1#0] cert=- insecure=true padding=-) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=-",
       {plain,
        k + "listeners[a].enable: `true` is redundant — the entry's presence already enables the listener",
        k + "listeners[a].udp: `true` is redundant — AnyTLS inbound always supports UoT v2"}},
      {"bad padding scheme",
       at("allow-insecure: true, users: {u: p}, padding-scheme: '0=1-2'"),
       "listeners[a].padding-scheme: missing 'stop' in padding scheme",
       {plain}},
      {"good padding scheme and empty one",
       at("allow-insecure: true, users: {u: p}, padding-scheme: \"stop=1\\n0=30-30\""),
       "a anytls(users=[u:148de9c5] listen=[127.0.0.1#0] cert=- insecure=true padding=yes) 127.0.0.1#0 "
       "max=256 "
       "route=- mark=-",
       {plain}},
      {"two addresses one port",
       at("allow-insecure: true, users: {u: p}, listen: '127.0.0.1, ::1', port: 8443"),
       "a anytls(users=[u:148de9c5] listen=[127.0.0.1#8443,::1#8443] cert=- insecure=true padding=-) "
       "127.0.0.1#8443 "
       "max=256 route=- mark=-",
       {plain}},
      {"trailing comma",
       at("allow-insecure: true, users: {u: p}, listen: '127.0.0.1,'"),
       "listeners[a].listen: empty address in comma-separated list '127.0.0.1,'",
       {plain}},
      {"repeated address",
       at("allow-insecure: true, users: {u: p}, listen: '127.0.0.1:9, 127.0.0.1:9'"),
       "listeners[a].listen: duplicate bind address '127.0.0.1':9",
       {plain}},
      {"every part parsed before repeats are looked for",
       at("allow-insecure: true, users: {u: p}, listen: '127.0.0.1:9, 127.0.0.1:9, localhost'"),
       "listeners[a].listen: invalid bind address 'localhost': expected an IP literal or host:port (e.g. "
       "127.0.0.1:0)",
       {plain}},
      {"part not an address",
       at("allow-insecure: true, users: {u: p}, listen: 'localhost'"),
       "listeners[a].listen: invalid bind address 'localhost': expected an IP literal or host:port (e.g. "
       "127.0.0.1:0)",
       {plain}},
      {"further ports registered",
       "listeners:\n  - {name: a, type: anytls, allow-insecure: true, users: {u: p}, listen: "
       "'127.0.0.1:8443, "
       "[::1]:9443'}\n  - {name: b, type: mixed, port: 9443}",
       "port 9443 already used by listener 'a' (duplicate port)",
       {plain}},
      {"keys of other types",
       at("allow-insecure: true, users: {u: p}, kcp-tun: {}, password: x, udp-timeout: 4, routing-mark: 7"),
       "a anytls(users=[u:148de9c5] listen=[127.0.0.1#0] cert=- insecure=true padding=-) 127.0.0.1#0 max=256 "
       "route=- "
       "mark=7",
       {k + "listeners[a].udp-timeout: only meaningful on `type: tproxy`/`wireguard`, ignored" + kSuppress,
        plain, k + "listeners[a].kcp-tun: `kcp-tun` is not supported on `type: anytls`, ignored" + kSuppress,
        k + "listeners[a].password: `password` is not supported on `type: anytls`, ignored" + kSuppress,
        k + "listeners[a].routing-mark: SO_MARK is Linux-only — ignored on this platform" + kSuppress}},
  };
  for (const Case& c : cases) run(c);
}

// The warnings of single entries, as records: exact texts in order, all at
// warn level under "koru_config" without fields. The entries are built in
// code so that each case shows only the keys it is about.
koru_config::RawListener listener(std::string type,
                                  const std::function<void(koru_config::RawListener&)>& set = {}) {
  koru_config::RawListener l;
  // The fixed name makes the expected texts of the table start with listeners[in], whatever the
  // type.
  l.name = "in";
  l.type = std::move(type);
  // The default argument is an empty std::function, and calling that would throw, so it is tested
  // first.
  if (set) set(l);
  return l;
}

// A WireGuard entry with the keys the build requires.
void wireguard_keys(koru_config::RawListener& l) {
  // EntryWarningsInOrder asserts that the build succeeds, so a wireguard entry needs a valid
  // private key and one complete peer even when the case is about another key. Rows call this
  // first and then set the keys under test.
  l.private_key = kKey1;
  koru_config::RawWireguardPeer peer;
  peer.public_key = kKey2;
  peer.allowed_ips = std::vector<std::string>{"10.0.0.2/32"};
  l.peers = std::vector<koru_config::RawWireguardPeer>{peer};
}

// Works on RawListener values instead of YAML, so parsing plays no part. Each entry must build;
// entries that are refused belong in the tables above. The test compares complete records:
// message, level, target and fields.
TEST(ListenerSet, EntryWarningsInOrder) {
  using nlohmann::json;
  // Used for tproxy and wireguard alike. On tproxy an absent udp key triggers it; on wireguard an
  // explicit udp = false is needed because udp is on by default there.
  const std::string udp_timeout_no_udp =
      "listeners[in].udp-timeout: has no effect unless `udp: true` is set" + kSuppress;
  const std::string redirect_notice = "listeners[in]: " + kRedirectNotice;
  const auto ignored_on_redir = [](std::string_view key) {
    return fmt::format(
        "listeners[in]: `{}` is ignored on `type: redir` (REDIRECT TCP, rules owned by the deployer)", key);
  };
  // sniffer tells the loop to add an empty sniffer block to the config. expected holds bare
  // messages without a target prefix, since the target is checked on each record instead.
  struct EntryCase {
    const char* name;
    koru_config::RawListener l;
    bool sniffer;
    std::vector<std::string> expected;
  };
  // Order within expected matters: the tproxy row lists the REDIRECT notice before the udp-timeout
  // one. For a mixed entry a routing_mark of 0 is silent and 1 is not, so 0 means no mark there.
  // REDIR and Redir are recognised whatever their letter case.
  const EntryCase cases[] = {
      {"socks with udp false",
       listener("socks", [](auto& l) { l.udp = false; }),
       false,
       {"listeners[in].udp: only meaningful on `type: tproxy`/`shadowsocks`/`wireguard`, ignored" +
        kSuppress}},
      {"tproxy without transparent, udp-timeout without udp",
       listener("tproxy", [](auto& l) { l.udp_timeout = 5; }),
       false,
       {redirect_notice, udp_timeout_no_udp}},
      {"redir with tproxy keys",
       listener("redir",
                [](auto& l) {
                  l.udp_timeout = 5;
                  l.firewall = true;
                  l.transparent = false;
                  // redir makes use of the SNI setting, so this key draws no warning: four keys
                  // are set and three are reported.
                  l.tproxy_sni = true;
                }),
       false,
       {ignored_on_redir("firewall"), ignored_on_redir("udp-timeout"), ignored_on_redir("transparent")}},
      {"redir tproxy-sni with a sniffer block",
       listener("REDIR", [](auto& l) { l.tproxy_sni = false; }),
       true,
       {"listeners[in]: `tproxy-sni` is ignored — the `sniffer:` block takes precedence (deprecated alias)"}},
      {"mixed routing-mark 0", listener("mixed", [](auto& l) { l.routing_mark = 0; }), false, {}},
      {"mixed routing-mark 1",
       listener("mixed", [](auto& l) { l.routing_mark = 1; }),
       false,
       {"listeners[in].routing-mark: SO_MARK is Linux-only — ignored on this platform" + kSuppress}},
      {"wireguard routing-mark 0",
       listener("wireguard",
                [](auto& l) {
                  wireguard_keys(l);
                  // Zero is reported here though a mixed entry drops it quietly: on a kind that
                  // cannot use the mark, the presence of the key is enough.
                  l.routing_mark = 0;
                }),
       false,
       {"listeners[in].routing-mark: has no effect on `type: wireguard` — only socket listeners with a "
        "client-facing bind honour it (mixed/socks5/http/shadowsocks); ignored"}},
      {"tproxy in capitals keeps its spelling",
       listener("TProxy",
                [](auto& l) {
                  l.routing_mark = 3;
                  // Keeps the REDIRECT notice out, so the routing-mark message is the only one.
                  // That message quotes the type as written, TProxy, while the redir row below
                  // gets the lower-case name.
                  l.transparent = false;
                }),
       false,
       {"listeners[in].routing-mark: has no effect on `type: TProxy` — only socket listeners with a "
        "client-facing bind honour it (mixed/socks5/http/shadowsocks); ignored"}},
      {"redir in capitals is named redir",
       listener("Redir", [](auto& l) { l.routing_mark = 3; }),
       false,
       {"listeners[in].routing-mark: has no effect on `type: redir` — only socket listeners with a "
        "client-facing bind honour it (mixed/socks5/http/shadowsocks); ignored"}},
      {"wireguard udp-timeout without udp key",
       listener("wireguard",
                [](auto& l) {
                  wireguard_keys(l);
                  // udp is left unset, which means on for wireguard, so the timeout has an effect
                  // and nothing is logged.
                  l.udp_timeout = 5;
                }),
       false,
       {}},
      {"wireguard udp-timeout with udp false",
       listener("wireguard",
                [](auto& l) {
                  wireguard_keys(l);
                  l.udp_timeout = 5;
                  l.udp = false;
                }),
       false,
       {udp_timeout_no_udp}},
      {"common checks on http",
       listener("http",
                [](auto& l) {
                  // A value of false is reported just as true would be, since what counts is
                  // whether the key is set. The same goes for udp = false in the socks row.
                  l.firewall = false;
                  l.udp_timeout = 1;
                  l.private_key = "k";
                  l.enable = true;
                  l.transparent = true;
                }),
       false,
       {"listeners[in].firewall: only meaningful on `type: tproxy`, ignored" + kSuppress,
        "listeners[in].udp-timeout: only meaningful on `type: tproxy`/`wireguard`, ignored" + kSuppress,
        "listeners[in].private-key: only meaningful on `type: wireguard`/`anytls`, ignored" + kSuppress,
        "listeners[in].enable: only meaningful on `type: anytls`, ignored" + kSuppress,
        "listeners[in].transparent: only meaningful on `type: tproxy`, ignored" + kSuppress}},
      {"anytls with unsupported keys",
       listener("anytls",
                [](auto& l) {
                  // The five unsupported keys are set in exactly the reverse of the order in which
                  // they are reported, so the expected list shows the builder's own order.
                  l.simple_obfs = koru_config::RawSimpleObfs{};
                  l.password = "p";
                  l.cipher = "c";
                  l.mux_option = json::object();
                  l.kcp_tun = json(1);
                  // With a user present the reject-all warning stays away, and with the
                  // certificate pair below the plaintext notice does too, although allow_insecure
                  // is set.
                  l.users = koru_config::PairList{{"u", "p"}};
                  l.certificate = "cert.pem";
                  l.private_key = "key.pem";
                  l.allow_insecure = true;
                }),
       false,
       {"listeners[in].kcp-tun: `kcp-tun` is not supported on `type: anytls`, ignored" + kSuppress,
        "listeners[in].mux-option: `mux-option` is not supported on `type: anytls`, ignored" + kSuppress,
        "listeners[in].cipher: `cipher` is not supported on `type: anytls`, ignored" + kSuppress,
        "listeners[in].password: `password` is not supported on `type: anytls`, ignored" + kSuppress,
        "listeners[in].simple-obfs: `simple-obfs` is not supported on `type: anytls`, ignored" + kSuppress}},
      {"anytls plaintext, redundant keys, no users, disabled fronts",
       listener("anytls",
                [](auto& l) {
                  // There is no certificate and no user here, so the plaintext notice and the
                  // reject-all warning both appear, with the messages for the redundant enable and
                  // udp between them.
                  l.allow_insecure = true;
                  l.enable = true;
                  l.udp = true;
                  l.jls_config = json{{"enable", false}};
                  // A front layer that is switched off is ignored as a whole, so password inside
                  // it gets no message of its own. shadow-tls is reported before jls-config.
                  l.shadow_tls = json{{"enable", false}, {"password", "x"}};
                }),
       false,
       {"listeners[in].shadow-tls: `enable: false` selects no front layer — ignored",
        "listeners[in].jls-config: `enable: false` selects no front layer — ignored",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message over two lines
        "listeners[in]: `allow-insecure: true` — the AnyTLS listener accepts PLAINTEXT connections; "
        "credentials "
        "are visible to any on-path observer. Use only on a trusted network or behind a tunnel",
        "listeners[in].enable: `true` is redundant — the entry's presence already enables the listener",
        "listeners[in].udp: `true` is redundant — AnyTLS inbound always supports UoT v2",
        "listeners[in].users: empty/absent — the AnyTLS listener will REJECT every authentication "
        "(reject-all); "
        "add at least one user to admit clients"}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    koru_config::RawConfig config;
    config.listeners = std::vector<koru_config::RawListener>{c.l};
    if (c.sniffer) config.sniffer = koru_config::RawSniffer{};
    log::Capture cap;
    auto built = koru_config::build_listeners(config, "127.0.0.1", true);
    // A failed build ends the whole test here, not just the row, and prints the error.
    ASSERT_TRUE(built) << built.error();
    std::vector<std::string> messages;
    // The messages are gathered and compared as one list, so a missing, extra or reordered warning
    // fails. An empty expected list checks that nothing was logged.
    for (const auto& r : cap.records()) {
      messages.push_back(r.message);
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "koru_config");
      EXPECT_TRUE(r.fields.empty());
    }
    EXPECT_EQ(messages, c.expected);
  }
}

// parse_listen_address accepts a bare IP address or an address with a port, and combines it with
// the optional port key. The host is returned as text, so ::0001 is not shortened. IPv6 needs
// brackets when a port follows, and brackets without a port are refused.
TEST(ListenAddress, Forms) {
  struct AddrCase {
    const char* text;
    std::optional<std::uint16_t> port;
    std::string expected;
  };
  // A port of 0 in the text counts as none given, so [::1]:0 with port 5 yields 5 rather than a
  // conflict. ::1:53 is itself a valid IPv6 address, so 53 is not taken as a port and the result
  // has port 0. 70000 does not fit in 16 bits.
  const AddrCase cases[] = {
      {"::0001", std::nullopt, "::0001#0"},
      {"[::1]:0", 5, "::1#5"},
      {"1.2.3.4:+5", std::nullopt,
       "invalid bind address '1.2.3.4:+5': expected an IP literal or host:port (e.g. 127.0.0.1:0)"},
      {"::1:53", std::nullopt, "::1:53#0"},
      {"1.2.3.4:", std::nullopt,
       "invalid bind address '1.2.3.4:': expected an IP literal or host:port (e.g. 127.0.0.1:0)"},
      {"[::1]", std::nullopt,
       "invalid bind address '[::1]': expected an IP literal or host:port (e.g. 127.0.0.1:0)"},
      {"10.0.0.1:70000", std::nullopt,
       "invalid bind address '10.0.0.1:70000': expected an IP literal or host:port (e.g. 127.0.0.1:0)"},
  };
  for (const AddrCase& c : cases) {
    auto got = koru_config::parse_listen_address(c.text, c.port);
    EXPECT_EQ(got ? fmt::format("{}#{}", got->first, got->second) : got.error().message, c.expected)
        << c.text;
  }
}

}  // namespace

// What the build starts: the mixed listener's kinds and shorthands load; every
// other kind the document names, well formed for its own checks, is refused
// as not built, the first in document order (shorthands first).
TEST(ListenerSet, KindsThisBuildDoesNotServeAreRefused) {
  const std::string wireguard = "listeners:\n  - name: wg0\n    type: wireguard\n    private-key: " + kKey1 +
                                "\n    peers:\n      - {public-key: " + kKey2 + ", allowed-ips: [10.0.0.2/32]}\n";
  // type is given in lower case even when the document writes SS, because the message folds it; ss
  // is not expanded to shadowsocks.
  const auto refused = [](const char* name, const char* type) {
    return fmt::format("listener '{}': type '{}' is not compiled into this build", name, type);
  };
  struct ServedCase {
    const char* name;
    std::string yaml;
    std::string refusal;  // "" when served
  };
  // Ports of 0 switch the redir and tproxy shorthands off, so they do not trigger a refusal beside
  // the served ones. A refused shorthand is reported with its fixed name, for example listener
  // 'redir' of type 'redir'. One refusal is returned at a time: with redir-port and an ss entry
  // the shorthand is named.
  const ServedCase cases[] = {
      {"mixed, http and socks entries",
       "listeners:\n  - {name: m, type: mixed, port: 0}\n  - {name: h, type: HTTP, port: 0}\n"
       "  - {name: s, type: socks, port: 0}\n  - {name: s5, type: Socks5, port: 0}\n",
       ""},
      {"their shorthands", "mixed-port: 7890\nsocks-port: 7891\nport: 7892\nredir-port: 0\ntproxy-port: 0\n", ""},
      {"shadowsocks", entry("name: ss-in, type: shadowsocks, cipher: aes-128-gcm, password: pw"),
       refused("ss-in", "shadowsocks")},
      {"ss, as written in lower case", entry("name: s, type: SS, cipher: aes-128-gcm, password: pw"),
       refused("s", "ss")},
      {"redir", entry("name: r, type: redir, port: 7892"), refused("r", "redir")},
      {"tproxy", entry("name: t, type: tproxy, port: 7893"), refused("t", "tproxy")},
      {"wireguard", wireguard, refused("wg0", "wireguard")},
      {"anytls", entry("name: a, type: anytls, users: {u: pw}, allow-insecure: true, port: 8443"),
       refused("a", "anytls")},
      {"a tun entry (the tun block is the TUN inbound)", entry("name: web, type: tun"), refused("web", "tun")},
      {"redir-port shorthand", "redir-port: 7892\n", refused("redir", "redir")},
      {"tproxy-port shorthand", "tproxy-port: 7893\n", refused("tproxy", "tproxy")},
      {"the first in document order",
       "listeners:\n  - {name: m, type: mixed, port: 0}\n  - {name: r, type: redir, port: 1}\n"
       "  - {name: s, type: ss, cipher: c, password: p}\n",
       refused("r", "redir")},
      {"shorthands before entries", "redir-port: 7892\n" + entry("name: s, type: ss, cipher: c, password: p"),
       refused("redir", "redir")},
  };
  for (const ServedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = raw_config(c.yaml);
    log::Capture cap;
    // The same document has to pass build_listeners first. This shows that the kinds are known and
    // the entries well formed, and that refusing them is a separate decision.
    ASSERT_TRUE(koru_config::build_listeners(raw, "127.0.0.1", true));
    auto served = koru_config::refuse_unserved_listeners(raw);
    EXPECT_EQ(served ? std::string() : served.error().message, c.refusal);
    if (!served) {
      EXPECT_EQ(served.error().kind, koru_config::ConfigErrorKind::NotInThisBuild);
    }
  }
}
