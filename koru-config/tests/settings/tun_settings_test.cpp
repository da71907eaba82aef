// TUN settings from the top-level "tun" block and from a `type: tun` listener
// entry: defaults, bounds, the fake-IP device address, address lists, route
// capture, DNS hijacking, stacks and the warnings for ignored keys.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "settings/ip_net.hpp"
#include <koru_config/tun_settings.hpp>

#include "support/build_inputs.hpp"
#include "settings/tun_build.hpp"

namespace {

namespace log = koru_common::log;
using koru_config::testing::raw_config;
using koru_config::testing::warnings;

// TUN settings are built from YAML and flattened to one line of text, which is compared with the
// expected dump or error message together with the exact, ordered warnings. One table covers the
// top-level block and the other a listener entry, so their different defaults and their different
// treatment of zero values and unknown stacks can be compared. Both builders also take the
// connection limit and the fake-ip range from outside the TUN section. In the dump a dash stands
// for an unset device, IPv6 address or outbound interface.
std::string dump(const koru_config::TunSettings& t) {
  return fmt::format(
      "enable={} device={} mtu={} inet4={} inet6={} auto={} all={} oif={} hijack={} stack={} udp={} "
      "max={}",
      t.enable, t.device.value_or("-"), t.mtu, koru_config::to_string(t.inet4_address),
      t.inet6_address ? koru_config::to_string(*t.inet6_address) : "-", t.auto_route, t.route_all_traffic,
      t.outbound_interface.value_or("-"), t.dns_hijack, koru_config::to_string(t.stack),
      t.udp_timeout.count(), t.max_connections);
}

// The YAML is an owned string here because the listener cases assemble theirs at run time. A case
// without a warning list demands that none is logged.
struct Case {
  const char* name;
  std::string yaml;
  std::string expected;  // dump, or the error text
  std::vector<std::string> warned = {};
};

// The result for a missing block. A case that expects this text says that its input was ignored,
// was empty or equals the default.
const std::string kDefaults =
    "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=- auto=true all=true oif=- hijack=true "
    "stack=lwip "
    "udp=60 max=256";

std::string top(const koru_config::RawConfig& raw) {
  // A missing block is passed as null and a missing limit as an empty optional, so the builder
  // supplies the defaults itself. The pointer refers into the raw configuration, which must
  // outlive the call.
  auto got = koru_config::build_tun(raw.tun ? &*raw.tun : nullptr, raw.max_connections,
                                    raw.dns ? raw.dns->fake_ip_range : std::nullopt);
  return got ? dump(*got) : got.error().message;
}

TEST(TunBlock, DefaultsBoundsAndWarnings) {
  const std::string k = "koru_config|";
  const std::string ignored =
      ": field is not supported in koru and will be ignored; remove it to suppress this warning";
  // Hijacking is on when the key is missing, off for an empty list, and off with a warning when no
  // entry is a wildcard target. The outbound interface and the IPv6 address survive only when
  // auto-route is true or global, but the IPv6 text is parsed before it is dropped, so a bad one
  // still fails. An unknown stack only warns and falls back to lwip. Unsupported keys are reported
  // before the values are checked and in a fixed order: exclude-uid comes first in the YAML but
  // last in the warnings.
  const Case cases[] = {
      {"no block", "{}", kDefaults},
      {"max-connections at the cap", "max-connections: 2305843009213693951",
       "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=- auto=true all=true oif=- hijack=true "
       "stack=lwip "
       "udp=60 max=2305843009213693951"},
      {"max-connections above the cap", "max-connections: 2305843009213693952",
       "max-connections exceeds the runtime maximum (2305843009213693951)"},
      {"enabled with a device", "tun: {enable: true, device: utun9, mtu: 1280}",
       "enable=true device=utun9 mtu=1280 inet4=198.18.0.1/30 inet6=- auto=true all=true oif=- hijack=true "
       "stack=lwip udp=60 max=256"},
      {"empty device", "tun: {device: ''}", kDefaults},
      {"mtu 1279", "tun: {mtu: 1279}",
       "tun.mtu: 1279 is below the minimum 1280 required by the userspace stack"},
      {"mtu 0", "tun: {mtu: 0}", "tun.mtu: 0 is below the minimum 1280 required by the userspace stack"},
      {"udp-timeout 0", "tun: {udp-timeout: 0}", "tun.udp-timeout: must be at least 1 second"},
      {"udp-timeout ceiling", "tun: {udp-timeout: 315360000}",
       "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=- auto=true all=true oif=- hijack=true "
       "stack=lwip "
       "udp=315360000 max=256"},
      {"udp-timeout above", "tun: {udp-timeout: 315360001}",
       "tun.udp-timeout: 315360001s exceeds the 315360000s ceiling"},
      {"address list",
       "tun: {inet4-address: [10.0.0.5/24, 10.1.0.1/16, 10.2.0.1/16]}",
       "enable=false device=- mtu=1500 inet4=10.0.0.5/24 inet6=- auto=true all=true oif=- hijack=true "
       "stack=lwip "
       "udp=60 max=256",
       {k +
        "tun.inet4-address: 3 entries given; koru assigns one IPv4 address to the device — only the first is "
        "used"}},
      {"list of a number", "tun: {inet4-address: [5]}",
       "tun.inet4-address: expected a CIDR string, got Number(5)"},
      {"a boolean", "tun: {inet4-address: true}",
       "tun.inet4-address: expected a CIDR string or a list of them, got Bool(true)"},
      {"empty text and empty list", "tun: {inet4-address: '', inet6-address: []}", kDefaults},
      {"no prefix length", "tun: {inet4-address: 10.0.0.5}",
       "tun.inet4-address: invalid CIDR '10.0.0.5': invalid IP address syntax"},
      {"IPv6 in the IPv4 key", "tun: {inet4-address: 'fd00::1/64'}",
       "tun.inet4-address: invalid CIDR 'fd00::1/64': invalid IP address syntax"},
      {"fake-ip range", "dns: {fake-ip-range: 10.10.5.7/20}",
       "enable=false device=- mtu=1500 inet4=10.10.0.1/30 inet6=- auto=true all=true oif=- hijack=true "
       "stack=lwip "
       "udp=60 max=256"},
      {"IPv6 fake-ip range", "dns: {fake-ip-range: 'fd00::/8'}", kDefaults},
      {"narrow fake-ip range", "dns: {fake-ip-range: 192.168.1.0/30}\ntun: {}", kDefaults},
      {"hijack other targets",
       "tun: {dns-hijack: ['udp://any:53']}",
       "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=- auto=true all=true oif=- hijack=false "
       "stack=lwip "
       "udp=60 max=256",
       {k +
        "tun.dns-hijack: entry 'udp://any:53' is not a wildcard UDP :53 target (0.0.0.0:53, any:53, *:53, "
        "[::]:53); koru hijacks UDP/53 only — entry ignored"}},
      {"hijack empty list", "tun: {dns-hijack: []}",
       "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=- auto=true all=true oif=- hijack=false "
       "stack=lwip "
       "udp=60 max=256"},
      {"hijack wildcard", "tun: {dns-hijack: ['[::]:53']}", kDefaults},
      {"fake-ip route drops interface and IPv6",
       "tun: {auto-route: fake-ip, outbound-interface: eth0, inet6-address: 'fd00::1/64'}",
       "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=- auto=true all=false oif=- hijack=true "
       "stack=lwip "
       "udp=60 max=256",
       {k + "tun.outbound-interface: only used when auto-route captures all traffic ('auto-route: true'); "
            "ignored",
        k + "tun.inet6-address: only used when auto-route captures all traffic ('auto-route: true'); ignored "
            "(the "
            "device stays IPv4-only)"}},
      {"auto-route false",
       "tun: {auto-route: false, outbound-interface: eth0, inet6-address: 'fd00::1/64'}",
       "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=- auto=false all=true oif=- hijack=true "
       "stack=lwip "
       "udp=60 max=256",
       {k + "tun.outbound-interface: only used when auto-route captures all traffic ('auto-route: true'); "
            "ignored",
        k + "tun.inet6-address: only used when auto-route captures all traffic ('auto-route: true'); ignored "
            "(the "
            "device stays IPv4-only)"}},
      {"global keeps both",
       "tun: {auto-route: global, outbound-interface: eth0, inet6-address: 'fd00::1/64'}",
       "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=fd00::1/64 auto=true all=true oif=eth0 "
       "hijack=true "
       "stack=lwip udp=60 max=256"},
      {"auto-route is case-sensitive", "tun: {auto-route: Global}",
       "tun.auto-route: unknown value 'Global' (expected true, false, fake-ip, or global)"},
      {"unparsable IPv6 fails before it is dropped", "tun: {auto-route: fake-ip, inet6-address: nope}",
       "tun.inet6-address: invalid CIDR 'nope': invalid IP address syntax"},
      {"stack GVisor",
       "tun: {stack: GVisor}",
       kDefaults,
       {k + "tun.stack: gvisor is not available; using the userspace (lwip) stack"}},
      {"stack mixed",
       "tun: {stack: mixed}",
       "enable=false device=- mtu=1500 inet4=198.18.0.1/30 inet6=- auto=true all=true oif=- hijack=true "
       "stack=system "
       "udp=60 max=256",
       {k +
        "tun.stack: mixed is system here — kernel TCP, and UDP parsed in the pump rather than by a userspace "
        "stack"}},
      {"stack empty", "tun: {stack: ''}", kDefaults},
      {"stack number",
       "tun: {stack: 5}",
       kDefaults,
       {k + "tun.stack: unknown value 5; using the userspace (lwip) stack"}},
      {"stack unknown text",
       "tun: {stack: foo}",
       kDefaults,
       {k + "tun.stack: unknown value \"foo\"; using the userspace (lwip) stack"}},
      {"unsupported keys first, in table order",
       "tun: {exclude-uid: [1], strict-route: true, mtu-v6: 1400, mtu: 1}",
       "tun.mtu: 1 is below the minimum 1280 required by the userspace stack",
       {k + "tun.strict-route" + ignored, k + "tun.mtu-v6" + ignored, k + "tun.exclude-uid" + ignored}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = raw_config(c.yaml);
    // Opened after parsing, so only the messages of the build are collected.
    log::Capture cap;
    EXPECT_EQ(top(raw), c.expected);
    // Checked for failing cases as well: the one with mtu 1 must return its error and still have
    // logged three warnings.
    EXPECT_EQ(warnings(cap), c.warned);
  }
}

TEST(TunListener, EntryDefaultsAndDifferences) {
  const std::string k = "koru_config|";
  // The body lands inside the braces of the entry, right after the type, so it must be empty or
  // begin with a comma: ", mtu: 0" gives {name: web, type: tun, mtu: 0}. The fixed name is why
  // messages begin with listeners[web].
  const auto entry = [](std::string body) { return "listeners:\n  - {name: web, type: tun" + body + "}\n"; };
  // A listener entry starts from other defaults than the block: enabled, mtu 9000, auto-route off
  // and a UDP timeout of 300 seconds. The text stops after "max=" so that a case can append its
  // own limit.
  const std::string base =
      "enable=true device=- mtu=9000 inet4=198.18.0.1/30 inet6=- auto=false all=true oif=- hijack=true "
      "stack=lwip "
      "udp=300 max=";
  // Here mtu 0 and udp-timeout 0 do take the defaults, although 1279 still fails. The limit of the
  // entry goes before the top-level one, which applies only when the entry has none. An unknown
  // stack is an error here and not a fallback, while a known but unavailable one such as MIPS,
  // matched without regard to case, warns and becomes lwip. With auto-route off by default, an
  // interface or IPv6 address given alone is dropped with a warning. One wildcard target keeps
  // hijacking on, even beside an ignored entry.
  const Case cases[] = {
      {"name only", entry(""), base + "256"},
      {"caller's default limit", "max-connections: 64\n" + entry(""), base + "64"},
      {"own limit", entry(", max-connections: 7"), base + "7"},
      {"mtu 0 and udp-timeout 0 take the defaults", entry(", mtu: 0, udp-timeout: 0"), base + "256"},
      {"mtu 1279", entry(", mtu: 1279"),
       "listeners[web].mtu: 1279 is below the minimum 1280 required by the userspace stack"},
      {"udp-timeout above", entry(", udp-timeout: 315360001"),
       "listeners[web].udp-timeout: 315360001s exceeds the 315360000s ceiling"},
      {"without auto-route the interface and IPv6 go",
       entry(", outbound-interface: eth0, inet6-address: 'fd00::1/64'"),
       base + "256",
       {k + "listeners[web].outbound-interface: only used when auto-route captures all traffic ('auto-route: "
            "true' "
            "or 'global'); ignored",
        k + "listeners[web].inet6-address: only used when auto-route captures all traffic ('auto-route: "
            "true' or "
            "'global'); ignored (the device stays IPv4-only)"}},
      {"global keeps the interface", entry(", auto-route: global, outbound-interface: eth0"),
       "enable=true device=- mtu=9000 inet4=198.18.0.1/30 inet6=- auto=true all=true oif=eth0 hijack=true "
       "stack=lwip "
       "udp=300 max=256"},
      {"bad auto-route", entry(", auto-route: sometimes"),
       "listeners[web].auto-route: unknown value 'sometimes' (expected true, false, fake-ip, or global)"},
      {"unknown stack fails", entry(", stack: Foo"),
       "listeners[web].stack: unknown value \"Foo\" (expected system, mixed, gvisor, mips, or lwip)"},
      {"stack mips",
       entry(", stack: MIPS"),
       base + "256",
       {k + "listeners[web].stack: mips is not available; using the userspace (lwip) stack"}},
      {"address key named by the entry", entry(", inet4-address: [1]"),
       "listeners[web].inet4-address: expected a CIDR string, got Number(1)"},
      {"bad address", entry(", inet4-address: 10.0.0.1"),
       "listeners[web].inet4-address: invalid CIDR '10.0.0.1': invalid IP address syntax"},
      {"hijack warning names the entry",
       entry(", dns-hijack: ['tcp://1.1.1.1:53', 'any:53']"),
       base + "256",
       {k +
        "listeners[web].dns-hijack: entry 'tcp://1.1.1.1:53' is not a wildcard UDP :53 target (0.0.0.0:53, "
        "any:53, *:53, [::]:53); koru hijacks UDP/53 only — entry ignored"}},
      {"ignored keys in order before an mtu error",
       entry(", file-descriptor: 3, gso: true, auto-detect-interface: true, mtu: 5"),
       "listeners[web].mtu: 5 is below the minimum 1280 required by the userspace stack",
       {k + "listeners[web].auto-detect-interface: koru's loop-protection outbound-interface binding is not "
            "governed by this flag — ignored",
        k + "listeners[web].gso: field is not supported in koru and will be ignored; remove it to suppress "
            "this "
            "warning",
        k + "listeners[web].file-descriptor: field is not supported in koru and will be ignored; remove it "
            "to "
            "suppress this warning"}},
      {"fake-ip range", "dns: {fake-ip-range: 10.10.5.7/20}\n" + entry(", device: tun7"),
       "enable=true device=tun7 mtu=9000 inet4=10.10.0.1/30 inet6=- auto=false all=true oif=- hijack=true "
       "stack=lwip "
       "udp=300 max=256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = raw_config(c.yaml);
    // Guards the front() call below: a slip in the YAML of a case would otherwise dereference an
    // empty optional or read from an empty list.
    ASSERT_TRUE(raw.listeners && !raw.listeners->empty());
    log::Capture cap;
    // This builder is given a plain number, so the caller settles the fallback of 256 that
    // build_tun works out for itself from the optional.
    auto got = koru_config::build_tun_listener(raw.listeners->front(), raw.max_connections.value_or(256),
                                               raw.dns ? raw.dns->fake_ip_range : std::nullopt);
    EXPECT_EQ(got ? dump(*got) : got.error().message, c.expected);
    EXPECT_EQ(warnings(cap), c.warned);
  }
}

}  // namespace
