// The entry parser: name and type checks, the type dispatch and the builder
// seam, the external-plugin gate, the key check, the shared readers, dial
// options, the special nodes and the dial-options wrapper.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "proxies/proxy_test_util.hpp"

using namespace proxy_test;
namespace pp = koru_config::proxy_parser;
using koru_common::AdapterType;

namespace {

std::string parse_outcome(const RawEntry& e, const koru_common::TcpDialerPtr& dialer = plain(),
                          bool allow_external = false) {
  auto r = pp::parse_proxy(e, dialer, false, std::nullopt, nullptr, allow_external);
  if (!r) return "error: " + r.error().message;
  return fmt::format("{} {}", (*r)->adapter_type(), (*r)->name());
}

constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(ProxyParser, DispatchByTypeWord) {
  FakeBuilders builders;
  struct Case {
    std::string json;
    std::string want;
  };
  const std::string uuid = kUuid;
  const Case cases[] = {
      {R"({"type":"ss"})", "error: missing proxy name"},
      {R"({"name":5,"type":"ss"})", "error: missing proxy name"},
      {R"({"name":"a"})", "error: missing proxy type"},
      {R"({"name":"a","type":1})", "error: missing proxy type"},
      {R"({"name":"n","type":"ss","server":"s","port":1,"password":"p","cipher":"c"})", "Shadowsocks n"},
      {R"({"name":"n","type":"trojan","server":"s","port":1,"password":"p"})", "Trojan n"},
      {R"({"name":"n","type":"http","server":"s","port":1})", "Http n"},
      {R"({"name":"n","type":"socks5","server":"s","port":1})", "Socks5 n"},
      {R"({"name":"n","type":"vless","server":"s","port":1,"tls":true,"uuid":")" + uuid + R"("})", "Vless n"},
      {R"({"name":"n","type":"vmess","server":"s","port":1,"uuid":")" + uuid + R"("})", "Vmess n"},
      {R"({"name":"n","type":"snell","server":"s","port":1,"psk":"k"})", "Snell n"},
      {R"({"name":"n","type":"hysteria2","server":"s","port":1,"password":"p"})", "Hysteria2 n"},
      {R"({"name":"n","type":"anytls","server":"s","port":1,"password":"p"})", "AnyTLS n"},
      {R"({"name":"n","type":"direct"})", "Direct n"},
      {R"({"name":"n","type":"dns"})", "Dns n"},
      {R"({"name":"n","type":"rematch","target-sub-rule":""})", "Rematch n"},
      {R"({"name":"","type":"dns"})", "error: dns node requires a `name`"},
      {R"({"name":"","type":"rematch","target-sub-rule":"x"})", "error: rematch node requires a `name`"},
      {R"({"name":"n","type":"SS"})", "error: unsupported proxy type: SS"},
      {R"({"name":"n","type":" vmess"})", "error: unsupported proxy type:  vmess"},
      {R"({"name":"n","type":"Wireguard"})", "error: unsupported proxy type: Wireguard"},
      {R"({"name":"n","type":"wireguard"})", "error: proxy type 'wireguard' is not compiled into this build"},
      {R"({"name":"n","type":"WireGuard"})", "error: proxy type 'wireguard' is not compiled into this build"},
      {R"({"name":"n","type":"trusttunnel"})",
       "error: proxy type 'trusttunnel' is not compiled into this build"},
      {R"({"name":"n","type":"TrustTunnel"})",
       "error: proxy type \"TrustTunnel\" must be spelled exactly \"trusttunnel\" — lowercase, with no "
       "surrounding "
       "whitespace"},
      {R"({"name":"n","type":" trusttunnel\t"})",
       "error: proxy type \" trusttunnel\\t\" must be spelled exactly \"trusttunnel\" — lowercase, with no "
       "surrounding whitespace"},
      // Dial options are read before the type word is looked at.
      {R"({"name":"n","type":"wireguard","tfo":1})", "error: n: `tfo` must be a boolean"},
      // ... but not for dns and rematch nodes.
      {R"({"name":"n","type":"dns","tfo":1})", "Dns n"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(entry(c.json)), c.want) << c.json;
}

TEST(ProxyParser, KindsWithoutBuilderAreNotCompiledIn) {
  // No builder registered: the parse fails instead of succeeding silently,
  // after the entry's own checks. (direct has a builder of the core's own,
  // taken away for this test, and so has ss.)
  struct WithoutDirect {
    WithoutDirect() {
      koru_proxy::OutboundBuilderRegistry::global().remove(koru_common::AdapterType::Direct);
      koru_proxy::OutboundBuilderRegistry::global().remove(koru_common::AdapterType::Shadowsocks);
    }
    ~WithoutDirect() {
      koru_proxy::register_builtin_outbounds(koru_proxy::OutboundBuilderRegistry::global());
    }
  } without_direct;
  EXPECT_EQ(
      parse_outcome(entry(R"({"name":"n","type":"ss","server":"s","port":1,"password":"p","cipher":"c"})")),
      "error: proxy type 'ss' is not compiled into this build");
  EXPECT_EQ(parse_outcome(entry(R"({"name":"n","type":"direct"})")),
            "error: proxy type 'direct' is not compiled into this build");
  EXPECT_EQ(parse_outcome(entry(R"({"name":"n","type":"ss","server":"s","port":1,"password":"p"})")),
            "error: missing cipher");
  // The kind tells the two apart without reading the text.
  auto missing =
      pp::parse_proxy(entry(R"({"name":"n","type":"direct"})"), plain(), false, std::nullopt, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, koru_config::ConfigErrorKind::NotInThisBuild);
  auto uncompiled =
      pp::parse_proxy(entry(R"({"name":"n","type":"wireguard"})"), plain(), false, std::nullopt, nullptr);
  ASSERT_FALSE(uncompiled);
  EXPECT_EQ(uncompiled.error().kind, koru_config::ConfigErrorKind::NotInThisBuild);
  auto invalid = pp::parse_proxy(entry(R"({"name":"n","type":"ss","server":"s","port":1,"password":"p"})"),
                                 plain(), false, std::nullopt, nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, koru_config::ConfigErrorKind::InvalidDocument);
}

TEST(ProxyParser, BuilderFailuresGetTheProtocolPrefix) {
  FakeBuilders builders;
  using Stage = koru_proxy::OutboundBuildError::Stage;
  struct Case {
    std::string json;
    Stage stage;
    std::string want;
  };
  const std::string uuid = kUuid;
  const Case cases[] = {
      {R"({"name":"n","type":"ss","server":"s","port":1,"password":"p","cipher":"rc4"})", Stage::Outbound,
       "error: ss: boom"},
      {R"({"name":"n","type":"snell","server":"s","port":1,"psk":""})", Stage::Outbound,
       "error: snell[n]: boom"},
      {R"({"name":"n","type":"trojan","server":"s","port":1,"password":"p"})", Stage::Outbound,
       "error: boom"},
      {R"({"name":"n","type":"vless","server":"s","port":1,"tls":true,"uuid":")" + uuid + R"("})",
       Stage::TlsLayer, "error: vless: TLS layer error: boom"},
      {R"({"name":"n","type":"vmess","server":"s","port":1,"network":"ws","uuid":")" + uuid + R"("})",
       Stage::WsLayer, "error: vmess: ws layer error: boom"},
  };
  for (const auto& c : cases) {
    builders.fail_with = koru_proxy::OutboundBuildError{c.stage, "boom"};
    EXPECT_EQ(parse_outcome(entry(c.json)), c.want) << c.json;
  }
  EXPECT_EQ(pp::snell_wrap_error("n", "snell[n]: psk must not be empty"), "snell[n]: psk must not be empty");
}

TEST(ProxyParser, ResultWrapsTheBuiltOutboundWithDialOptions) {
  FakeBuilders builders;
  auto r = pp::parse_proxy(
      entry(
          R"({"name":"n","type":"trojan","server":"s","port":1,"password":"p","routing-mark":7,"tfo":true})"),
      plain(), false, std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(koru_proxy::dump((*r)->dial_options()), "mark=7 iface=- tfo=true mptcp=false ip-version=dual");
  EXPECT_EQ((*r)->inner()->adapter_type(), AdapterType::Trojan);
  EXPECT_FALSE((*r)->front());
  ASSERT_EQ(builders.specs.size(), 1u);
  EXPECT_EQ(koru_proxy::dump(builders.specs[0]),
            "trojan s:1 password=<1 bytes> sni= skip=false udp=false mux=-");
  EXPECT_EQ(builders.contexts[0].name, "n");
  EXPECT_FALSE(builders.contexts[0].dialer->is_chained());
}

TEST(ProxyParser, ChainedDialer) {
  FakeBuilders builders;
  // The special nodes refuse a chain.
  for (const char* type : {"dns", "rematch", "direct"}) {
    const std::string json = fmt::format(R"({{"name":"n","type":"{}","target-sub-rule":"x"}})", type);
    EXPECT_EQ(parse_outcome(entry(json), chained()),
              fmt::format("error: {}[n]: `dialer-proxy` is not supported for this proxy type (its underlying "
                          "connection is not established through the pluggable TCP dialer)",
                          type));
  }
  // Protocol outbounds get a front with the entry's server and port.
  auto r = pp::parse_proxy(entry(R"({"name":"n","type":"http","server":"h.example","port":8080})"), chained(),
                           false, std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE((*r)->front());
  EXPECT_EQ((*r)->front()->host.view(), "h.example");
  EXPECT_EQ((*r)->front()->port, 8080);
  EXPECT_TRUE((*r)->front()->dialer->is_chained());
  // A hysteria2 entry without port takes the front port from `ports`.
  auto hy = pp::parse_proxy(
      entry(R"({"name":"h","type":"hysteria2","server":"s","ports":"20000-30000","password":"p"})"),
      chained(), false, std::nullopt, nullptr);
  ASSERT_TRUE(hy) << hy.error();
  ASSERT_TRUE((*hy)->front());
  EXPECT_EQ((*hy)->front()->port, 20000);
  // AnyTLS gets the dialer only when it is chained.
  ASSERT_TRUE(parse_outcome(entry(R"({"name":"a","type":"anytls","server":"s","port":1,"password":"p"})")) ==
              "AnyTLS a");
  EXPECT_EQ(builders.contexts.back().dialer, nullptr);
  ASSERT_TRUE(parse_outcome(entry(R"({"name":"a","type":"anytls","server":"s","port":1,"password":"p"})"),
                            chained()) == "AnyTLS a");
  ASSERT_NE(builders.contexts.back().dialer, nullptr);
  EXPECT_TRUE(builders.contexts.back().dialer->is_chained());
}

TEST(ProxyParser, DialerFrontRule) {
  struct Case {
    std::string json;
    bool chained;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {R"({"server":"s","port":443})", true, 443},
      {R"({"server":"s","port":443})", false, std::nullopt},
      {R"({"server":"s","port":0})", true, std::nullopt},
      {R"({"server":"s","port":0,"ports":" +20000-30000"})", true, 20000},
      {R"({"server":"s","ports":"443,8443"})", true, 443},
      {R"({"server":"s","ports":"x"})", true, std::nullopt},
      {R"({"server":"s","port":70000})", true, std::nullopt},
      {R"({"server":1,"port":443})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto adapter = pp::wrap_dial_options(std::make_shared<FakeOutbound>("x", AdapterType::Http), {});
    pp::attach_dialer_front(*adapter, entry(c.json), c.chained ? chained() : plain());
    EXPECT_EQ(adapter->front() ? std::optional<std::uint16_t>(adapter->front()->port) : std::nullopt, c.port)
        << c.json;
  }
}

TEST(ProxyParser, ExternalPluginsNeedAnExplicitOptIn) {
  FakeBuilders builders;
  const auto external = entry(R"({"name":"n","type":"ss","server":"s","port":1,"password":"p","cipher":"c",
                                  "plugin":"my-plugin"})");
  EXPECT_EQ(parse_outcome(external),
            "error: ss[n]: external SIP003 plugin 'my-plugin' is not allowed — it spawns a local executable "
            "named by "
            "the configuration; allow external plugins for this configuration explicitly to opt in");
  EXPECT_EQ(parse_outcome(external, plain(), true), "Shadowsocks n");
  EXPECT_EQ(parse_outcome(external, chained(), true),
            "error: ss[n]: `dialer-proxy` is not supported with the external SIP003 plugin 'my-plugin' — the "
            "plugin "
            "runs as a local subprocess and is always reached over loopback");

  const std::string provider_refusal =
      "ss[{}]: external SIP003 plugin 'my-plugin' is not allowed on provider-sourced nodes — it spawns a "
      "local "
      "executable selected by remote content; set the provider's `allow-external-plugin: true` to opt in";
  auto refused = pp::parse_provider_entry(external, false, false, plain(), std::nullopt, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, fmt::format(fmt::runtime(provider_refusal), "n"));
  auto unnamed = pp::parse_provider_entry(entry(R"({"type":"ss","plugin":"my-plugin"})"), false, false,
                                          plain(), std::nullopt, nullptr);
  EXPECT_EQ(unnamed.error().message, fmt::format(fmt::runtime(provider_refusal), "?"));
  EXPECT_TRUE(pp::parse_provider_entry(external, false, true, plain(), std::nullopt, nullptr));

  struct Case {
    std::string json;
    bool external;
  };
  const Case cases[] = {
      {R"({"type":"ss","plugin":"obfs"})", false},   {R"({"type":"ss","plugin":"v2ray-plugin"})", false},
      {R"({"type":"ss","plugin":"Obfs"})", true},    {R"({"type":"ss","plugin":""})", false},
      {R"({"type":"ss","plugin":["x"]})", false},    {R"({"type":"trojan","plugin":"x"})", false},
      {R"({"type":"ss","plugin":"kcptun"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::has_external_plugin(entry(c.json)), c.external) << c.json;
  // Built-in plugins pass the gate without opting in.
  EXPECT_EQ(parse_outcome(entry(R"({"name":"n","type":"ss","server":"s","port":1,"password":"p","cipher":"c",
                                    "plugin":"obfs"})")),
            "Shadowsocks n");
}

TEST(ProxyParser, ProbeEntryKind) {
  EXPECT_EQ(pp::probe_entry_kind(entry(R"({"type":" TrustTunnel "})")), AdapterType::TrustTunnel);
  EXPECT_EQ(pp::probe_entry_kind(entry(R"({"type":"trusttunnel"})")), AdapterType::TrustTunnel);
  EXPECT_EQ(pp::probe_entry_kind(entry(R"({"type":"wireguard"})")), std::nullopt);
  EXPECT_EQ(pp::probe_entry_kind(entry(R"({"type":5})")), std::nullopt);
  EXPECT_EQ(pp::probe_entry_kind(entry(R"({})")), std::nullopt);
}

TEST(ProxyParser, CheckKnownKeys) {
  struct Case {
    std::string json;
    std::optional<std::string> provider;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"name":"a","type":"ss","tls":true,"server":"s","tfo":true,"dialer-proxy":"x"})",
       std::nullopt,
       {"unknown keys in proxy 'a': tls (not recognized; check spelling)"}},
      {R"({"name":"d","type":"dns","server":"s","port":1})",
       std::nullopt,
       {"unknown keys in proxy 'd': port, server (not recognized; check spelling)"}},
      {R"({"name":"v","type":"vless","zzz":1,"Server":"x"})",
       std::string("sub"),
       {"unknown keys in proxy 'v' (from provider 'sub'): Server, zzz (not recognized; check spelling)"}},
      {R"({"name":"w","type":"WireGuard","private-key":"k","obfs":"x"})",
       std::nullopt,
       {"unknown keys in proxy 'w': obfs (not recognized; check spelling)"}},
      {R"({"name":"h","type":"hysteria2","server":"s","port":1,"bbr-profile":"x","up":"1"})",
       std::nullopt,
       {}},
      {R"({"name":"x","type":5,"zzz":1})", std::nullopt, {}},
      {R"({"type":"ss","zzz":1})", std::nullopt, {}},
      {R"({"name":"x","type":"unknown","zzz":1})", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    koru_common::log::Capture capture;
    pp::check_known_keys(entry(c.json), c.provider);
    EXPECT_EQ(warnings(capture, "koru_config::validation"), c.want) << c.json;
  }
}

TEST(ProxyParser, ReadPort) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"port":443})", "443"},
      {R"({"port":65535})", "65535"},
      {R"({"port":"443"})", "error: ss: missing port"},
      {R"({})", "error: ss: missing port"},
      {R"({"port":null})", "error: ss: missing port"},
      {R"({"port":-1})", "error: ss: missing port"},
      {R"({"port":443.0})", "error: ss: missing port"},
      {R"({"port":65536})", "error: ss: port 65536 exceeds 65535"},
      {R"({"port":0})", "error: ss: port must be non-zero"},
  };
  for (const auto& c : cases) {
    auto r = pp::read_port(entry(c.json), "ss");
    EXPECT_EQ(r ? std::to_string(*r) : "error: " + r.error().message, c.want) << c.json;
  }
}

TEST(ProxyParser, ReadClientFingerprint) {
  struct Case {
    std::string json;
    std::optional<std::string> global;
    bool keep_none;
    std::string want;
  };
  const Case cases[] = {
      {R"({"client-fingerprint":"  Chrome "})", std::nullopt, false, "chrome"},
      {R"({"client-fingerprint":""})", std::string(" Firefox"), false, "firefox"},
      {R"({})", std::string("safari"), false, "safari"},
      {R"({"client-fingerprint":null})", std::string("NONE"), false, "-"},
      {R"({"client-fingerprint":"NONE"})", std::string("chrome"), false, "-"},
      {R"({"client-fingerprint":"None"})", std::string("chrome"), true, "none"},
      {R"({"client-fingerprint":1})", std::nullopt, false,
       "error: vless: client-fingerprint must be a string"},
  };
  for (const auto& c : cases) {
    auto r = pp::read_client_fingerprint(entry(c.json), "vless", c.global, c.keep_none);
    EXPECT_EQ(r ? r->value_or("-") : "error: " + r.error().message, c.want) << c.json;
  }
}

TEST(ProxyParser, DialOptions) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({})", "mark=- iface=- tfo=false mptcp=false ip-version=dual"},
      {R"({"routing-mark":0,"interface-name":"   ","tfo":null})",
       "mark=- iface=- tfo=false mptcp=false ip-version=dual"},
      {R"({"routing-mark":4294967295,"interface-name":" eth0 ","ip-version":"ipv4-prefer","mptcp":true})",
       "mark=4294967295 iface=eth0 tfo=false mptcp=true ip-version=ipv4-prefer"},
      {R"({"routing-mark":4294967296})", "error: n: `routing-mark` 4294967296 exceeds 4294967295"},
      {R"({"routing-mark":-1})", "error: n: `routing-mark` must be a non-negative integer"},
      {R"({"routing-mark":1.5})", "error: n: `routing-mark` must be a non-negative integer"},
      {R"({"routing-mark":"1"})", "error: n: `routing-mark` must be a non-negative integer"},
      {R"({"interface-name":5})", "error: n: `interface-name` must be a string"},
      {R"({"interface-name":"a\u0000b"})", "error: n: `interface-name` must not contain NUL bytes"},
      {R"({"ip-version":1})", "error: n: `ip-version` must be a string"},
      {R"({"ip-version":"IPv4"})",
       "error: n: unknown `ip-version` 'IPv4' — expected dual|ipv4|ipv6|ipv4-prefer|ipv6-prefer"},
      {R"({"tfo":"true"})", "error: n: `tfo` must be a boolean"},
      {R"({"mptcp":0})", "error: n: `mptcp` must be a boolean"},
  };
  for (const auto& c : cases) {
    auto r = pp::read_dial_options("n", entry(c.json));
    EXPECT_EQ(r ? koru_proxy::dump(*r) : "error: " + r.error().message, c.want) << c.json;
  }
}

TEST(ProxyParser, DirectNode) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({})", "direct timeout=- dns=[] ipv6=true shared-resolver=false"},
      {R"({"connect-timeout":0,"dns":"192.0.2.1"})",
       "direct timeout=0 dns=[192.0.2.1:53] ipv6=true shared-resolver=false"},
      {R"({"dns":["[2001:db8::1]:5353","2001:db8::2","192.0.2.1:5353"]})",
       "direct timeout=- dns=[[2001:db8::1]:5353,[2001:db8::2]:53,192.0.2.1:5353] ipv6=true "
       "shared-resolver=false"},
      {R"({"connect-timeout":null})",
       "error: direct[n]: connect-timeout must be a non-negative integer (seconds)"},
      {R"({"connect-timeout":-3})",
       "error: direct[n]: connect-timeout must be a non-negative integer (seconds)"},
      {R"({"connect-timeout":315360001})",
       "error: direct[n]: connect-timeout 315360001s exceeds the 315360000s ceiling"},
      {R"({"dns":null})", "error: direct[n]: dns must be a string or list of strings"},
      {R"({"dns":["1.1.1.1",5]})", "error: direct[n]: dns entries must be strings"},
      {R"({"dns":"dns.example"})",
       "error: direct[n]: dns entry 'dns.example' is not a valid IP or host:port"},
      {R"({"dns":"2001:db8::1:53x"})",
       "error: direct[n]: dns entry '2001:db8::1:53x' is not a valid IP or host:port"},
      {R"({"dns":"[2001:db8::1]"})",
       "error: direct[n]: dns entry '[2001:db8::1]' is not a valid IP or host:port"},
      {R"({"dns":[]})", "error: direct[n]: dns list is empty"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(pp::build_direct_node("n", entry(c.json), true, nullptr)), c.want) << c.json;
}

namespace {
class NullResolver final : public koru_common::HostResolver {
 public:
  asio::awaitable<koru_common::IoResult<asio::ip::address>> lookup_first(std::string) override {
    co_return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::NotFound, "none"));
  }
  asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> lookup(std::string) override {
    co_return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::NotFound, "none"));
  }
  std::optional<std::vector<asio::ip::address>> lookup_hosts(std::string_view) override {
    return std::nullopt;
  }
};
}  // namespace

TEST(ProxyParser, ParseEntryBuildsDirectOnTheSharedResolver) {
  FakeBuilders builders;
  auto resolver = std::make_shared<NullResolver>();
  auto r = pp::parse_entry(entry(R"({"name":"d","type":"direct","interface-name":"eth1"})"), false, resolver,
                           std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*(*r)->dial_options().interface_name, "eth1");
  const auto& spec = std::get<koru_proxy::DirectOptions>(builders.specs.back());
  EXPECT_EQ(spec.shared_resolver, resolver);
  // Own nameservers win over the shared resolver.
  ASSERT_TRUE(pp::parse_entry(entry(R"({"name":"d","type":"direct","dns":"192.0.2.1"})"), false, resolver,
                              std::nullopt, nullptr));
  EXPECT_EQ(std::get<koru_proxy::DirectOptions>(builders.specs.back()).shared_resolver, nullptr);
  // Other entries go through parse_proxy with a plain dialer.
  ASSERT_TRUE(pp::parse_entry(entry(R"({"name":"t","type":"trojan","server":"s","port":1,"password":"p"})"),
                              false, resolver, std::nullopt, nullptr));
  EXPECT_FALSE(builders.contexts.back().dialer->is_chained());
  EXPECT_EQ(
      pp::parse_entry(entry(R"({"type":"direct"})"), false, resolver, std::nullopt, nullptr).error().message,
      "missing proxy name");
}

TEST(ProxyParser, DnsNode) {
  FakeBuilders builders;
  koru_common::log::Capture capture;
  auto slot = std::make_shared<koru_common::ResolverSlot>();
  auto r = pp::parse_proxy(entry(R"({"name":"d","type":"dns","tfo":false,"mptcp":null,"routing-mark":"junk",
                                     "dialer-proxy":"x"})"),
                           plain(), false, std::nullopt, slot);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      warnings(capture),
      (std::vector<std::string>{
          "proxy 'd': `dialer-proxy` is ignored on type: dns — the leaf answers locally and owns no "
          "transport",
          "proxy 'd': `routing-mark` is ignored on type: dns — the leaf answers locally and owns no "
          "transport",
          "proxy 'd': `tfo` is ignored on type: dns — the leaf answers locally and owns no transport"}));
  EXPECT_EQ(*capture.records().front().field("proxy"), "d");
  EXPECT_EQ(std::get<koru_proxy::DnsNodeOptions>(builders.specs.back()).slot, slot);
  // Without a shared slot the node gets one of its own.
  auto own = pp::build_dns_node("d", entry(R"({"name":"d"})"), nullptr);
  ASSERT_TRUE(own);
  EXPECT_NE(own->slot, nullptr);
}

TEST(ProxyParser, RematchNode) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"r","target-sub-rule":""})", "rematch name=- sub-rule="},
      {R"({"name":"r","target-rematch-name":"x","dialer-proxy":"  "})", "rematch name=x sub-rule=-"},
      {R"({"name":"r","target-rematch-name":"x","dialer-proxy":"p"})",
       "error: rematch[r]: `dialer-proxy` is not supported — a rematch node is a routing control, not a "
       "transport "
       "the chain can ride"},
      {R"({"name":"r","target-rematch-name":"x","dialer-proxy":5})",
       "error: rematch[r]: `dialer-proxy` is not supported — a rematch node is a routing control, not a "
       "transport "
       "the chain can ride"},
      {R"({"name":"r","target-rematch-name":null})",
       "error: rematch[r]: set `target-rematch-name` and/or `target-sub-rule` — a rematch node with neither "
       "changes "
       "nothing"},
      {R"({"name":"r","target-sub-rule":3})", "error: rematch[r]: `target-sub-rule` must be a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(pp::build_rematch_node("r", entry(c.json))), c.want) << c.json;
  koru_common::log::Capture capture;
  ASSERT_TRUE(pp::build_rematch_node("r", entry(R"({"name":"r","target-sub-rule":"s","ip-version":"x"})")));
  EXPECT_EQ(
      warnings(capture),
      std::vector<std::string>{"proxy 'r': `ip-version` is ignored on type: rematch — it opens no sockets"});
}

TEST(ProxyParser, DialOptionsAdapterScopesEveryDial) {
  auto inner = std::make_shared<FakeOutbound>("x", AdapterType::Socks5);
  koru_proxy::DialOptions options;
  options.routing_mark = 9;
  options.interface_name = std::make_shared<const std::string>("eth9");
  options.ip_version = koru_common::IpVersion::Ipv6;
  auto adapter = pp::wrap_dial_options(inner, options);
  EXPECT_EQ(adapter->name(), "x");
  EXPECT_EQ(adapter->adapter_type(), AdapterType::Socks5);

  asio::io_context io;
  koru_common::Metadata metadata;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto tcp = co_await adapter->dial_tcp(metadata);
        EXPECT_FALSE(tcp);
        // Outside the wrapped call the default context is back.
        auto after = co_await koru_common::socket_protect::current_dial_context();
        EXPECT_EQ(after, koru_common::DialContext{});
      },
      asio::use_future);
  io.run();
  done.get();
  ASSERT_TRUE(inner->seen);
  EXPECT_EQ(inner->seen->routing_mark, 9u);
  EXPECT_EQ(*inner->seen->interface_name, "eth9");
  EXPECT_EQ(inner->seen->ip_version, koru_common::IpVersion::Ipv6);

  // The member handle adds no context of its own.
  inner->seen.reset();
  auto member = std::make_shared<koru_config::MemberHandle>(inner);
  asio::io_context io2;
  auto done2 = asio::co_spawn(
      io2, [&]() -> asio::awaitable<void> { (void)co_await member->dial_udp(metadata); }, asio::use_future);
  io2.run();
  done2.get();
  ASSERT_TRUE(inner->seen);
  EXPECT_EQ(*inner->seen, koru_common::DialContext{});
}

TEST(ProxyParser, SecretsStayOutOfMessages) {
  struct Case {
    std::string json;
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {R"({"server":"s","port":1,"uuid":"SECRET-0123456789abcdef012345678"})", "SECRET",
       "error: vless: invalid uuid <32 bytes withheld>: expected 32 hex chars (with or without dashes), got "
       "31"},
      {R"({"server":"s","port":1,"uuid":"zz23456789abcdef0123456789abcdef"})", "zz23",
       "error: vless: invalid uuid <32 bytes withheld>: invalid hex char at byte 0"},
      {R"({"server":"s","port":1,"uuid":"0123456789abcdef0123456789abcdef","encryption":"mlkem768x25519plus.native.1rtt.SECRETKEYMATERIAL0123456789"})",
       "SECRETKEY", "error: vless: invalid vless encryption value: <58 bytes withheld>"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(pp::parse_vless("n", entry(c.json), std::nullopt));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find(c.secret), std::string::npos);
  }
  // Record dumps show the length of credentials only.
  auto ss = pp::parse_ss("n", entry(R"({"server":"s","port":1,"password":"hunter2","cipher":"c"})"), *plain(),
                         std::nullopt);
  ASSERT_TRUE(ss);
  EXPECT_EQ(outcome(ss).find("hunter2"), std::string::npos);
  // Dropped plugin options that hold credentials are logged by length.
  koru_common::log::Capture capture;
  EXPECT_EQ(pp::plugin_opts_text(entry(R"({"password":["hun;ter2"],"mode":"tls"})")), "mode=tls;password=");
  for (const auto& r : capture.records()) EXPECT_EQ(r.line().find("hunter2"), std::string::npos) << r.line();
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"plugin-opts: dropping sequence element under 'password' containing a "
                                     "separator: <8 bytes withheld>"});
}

TEST(ProxyParser, ProtocolNodesBuildTheirOutbounds) {
  const struct {
    std::string json, want;
  } cases[] = {
      {R"({"name":"n","type":"ss","server":"127.0.0.1","port":1,"password":"p","cipher":"aes-256-gcm"})",
       "Shadowsocks n"},
      {R"({"name":"n","type":"ss","server":"s","port":1,"password":"p","cipher":"rc4-md5"})",
       "error: ss: cipher 'rc4-md5' is not supported"},
      {R"({"name":"n","type":"ss","server":"s","port":1,"password":"p","cipher":"aes-128-gcm","plugin":"obfs",
          "plugin-opts":{"mode":"tls","host":"cdn.example"}})",
       "Shadowsocks n"},
      {R"({"name":"n","type":"trojan","server":"s","port":443,"password":"p"})", "Trojan n"},
      {R"({"name":"n","type":"snell","server":"s","port":1,"psk":"k","version":3})", "Snell n"},
      {R"({"name":"n","type":"snell","server":"s","port":1,"psk":"k","version":6})", "Snell n"},
      {R"({"name":"n","type":"snell","server":"s","port":1,"psk":"k","version":6,"mode":"unshaped"})", "Snell n"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(entry(c.json)), c.want) << c.json;
}
