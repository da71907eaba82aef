#include "tarvo_engine/compiler.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_config/load_config.hpp>
#include <koru_proxy/outbound_builders.hpp>

#include "support/harness.hpp"

namespace tarvo_engine {

using tarvo_node::CredentialKind;
using tarvo_node::Node;
using tarvo_node::NodeReality;
using tarvo_node::NodeTls;
using tarvo_node::NodeTransport;
using tarvo_node::ProtocolKind;
using tarvo_node::TransportKind;
namespace {

// The load's warnings; the document must load.
std::vector<std::string> load_warnings(const std::string& yaml) {
  koru_common::log::Capture capture;
  auto loaded = koru_config::load_config(yaml, std::nullopt);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message) << "\n" << yaml;
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.level <= koru_common::log::Level::Warn) warnings.push_back(r.message);
  return warnings;
}

ConnectOptions local_options() {
  ConnectOptions o;
  o.mixed_port = 17891;
  o.dns_nameserver = "127.0.0.1";
  return o;
}

TEST(Compiler, EveryNodeKindAndModeLoadsWithoutWarnings) {
  Node http = engine_test::upstream_node(ProtocolKind::Http, 3128, "up-http");
  http.credentials.username = "user";
  http.credentials.password = "pa'ss";
  Node socks = engine_test::upstream_node(ProtocolKind::Socks5, 1080, "up-socks");
  Node ss = engine_test::upstream_node(ProtocolKind::Shadowsocks, 8388, "up-ss");
  ss.credentials.kind = CredentialKind::Shadowsocks;
  ss.credentials.method = "aes-256-gcm";
  ss.credentials.password = "pw";
  Node trojan = engine_test::upstream_node(ProtocolKind::Trojan, 443, "up-trojan");
  trojan.credentials.kind = CredentialKind::Trojan;
  trojan.credentials.password = "pw";
  trojan.tls.emplace();
  trojan.tls->enabled = true;
  trojan.tls->insecure = false;  // an insecure node is warned about, rightly
  trojan.tls->sni = "front.test";
  Node snell = engine_test::upstream_node(ProtocolKind::Snell, 9000, "up-snell");
  snell.credentials.kind = CredentialKind::Snell;
  snell.credentials.psk = "k";
  snell.credentials.version = 4;
  for (const Node& node : {engine_test::direct_node(), http, socks, ss, trojan, snell}) {
    for (const char* mode : {"rule", "global", "direct"}) {
      auto yaml = compile_single_node(node, mode, std::nullopt, local_options());
      ASSERT_TRUE(yaml) << yaml.error();
      EXPECT_EQ(load_warnings(*yaml), std::vector<std::string>{}) << node.name << " " << mode;
      EXPECT_NE(yaml->find(std::string("mode: ") + mode), std::string::npos);
      EXPECT_NE(yaml->find("override-destination: false"), std::string::npos);
    }
  }
  for (const char* kind : {"select", "url-test", "fallback", "load-balance"}) {
    auto yaml = compiler::compile({http, socks}, socks.id, 17892, kind);
    ASSERT_TRUE(yaml) << yaml.error();
    EXPECT_EQ(load_warnings(*yaml), std::vector<std::string>{}) << kind;
    // The selected node comes first.
    EXPECT_LT(yaml->find("- 'up-socks'"), yaml->find("- 'up-http'")) << kind;
  }
  // A tested group checks its members against the address it is given.
  auto tested = compiler::compile({http, socks}, socks.id, 17892, "url-test", "http://127.0.0.1:9/it's");
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_NE(tested->find("    url: 'http://127.0.0.1:9/it''s'\n"), std::string::npos) << *tested;
  EXPECT_EQ(load_warnings(*tested), std::vector<std::string>{});
}

TEST(Compiler, Refusals) {
  const Node node = engine_test::direct_node();
  EXPECT_EQ(compile_single_node(node, "smart", std::nullopt, {}).error(),
            "unsupported proxy strategy: smart");
  ConnectOptions lan = local_options();
  lan.allow_lan = true;
  EXPECT_EQ(compile_single_node(node, "rule", std::nullopt, lan).error(),
            "allow-lan 需要配套的入站用户名/口令");
  EXPECT_EQ(compile_test_node(node, 17899, "global", true, LanCredentials{"u", ""}).error(),
            "allow-lan 需要配套的入站用户名/口令");
  EXPECT_EQ(compiler::compile({}, "x", 1, "select").error(), "group has no members");
  Node vless = node;
  vless.protocol = ProtocolKind::Vless;
  EXPECT_FALSE(compile_single_node(vless, "rule", std::nullopt, {}));
}

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

Node uuid_node(ProtocolKind protocol, std::string name, TransportKind transport) {
  Node node = engine_test::upstream_node(protocol, 443, std::move(name));
  node.credentials = {};
  node.credentials.kind = protocol == ProtocolKind::Vless ? CredentialKind::Vless : CredentialKind::Vmess;
  node.credentials.uuid = kUuid;
  node.tls.emplace();
  node.tls->enabled = true;
  node.tls->sni = "front.test";
  node.tls->fingerprint = "chrome";
  node.transport = NodeTransport{transport, "/tunnel", "cdn.test", "Tun"};
  return node;
}

// VLESS over each transport, a REALITY node with Vision, and VMess over each
// transport, each with the outcome this build gives it: the VLESS nodes and
// VMess over TCP and WebSocket load without warnings in each mode and in a
// group (the core builds every one of their layers: none is refused as "not
// compiled into this build"); VMess over another transport is refused by
// the compiler, whose core reads VMess over TCP and WebSocket only.
TEST(Compiler, VlessAndVmessNodesLoadWithoutWarnings) {
  struct Case {
    Node node;
    std::optional<std::string> refusal;  // none: the document loads without warnings
  };
  std::vector<Case> cases;
  for (TransportKind t : {TransportKind::Tcp, TransportKind::WebSocket, TransportKind::Grpc,
                          TransportKind::Http, TransportKind::HttpUpgrade, TransportKind::Xhttp}) {
    cases.push_back(
        {uuid_node(ProtocolKind::Vless, fmt::format("vless-{}", display_name(t)), t), std::nullopt});
  }
  cases.back().node.tls->alpn = {"h2", "http/1.1"};
  Node reality = uuid_node(ProtocolKind::Vless, "vless-reality", TransportKind::Tcp);
  reality.transport.reset();
  reality.credentials.flow = "xtls-rprx-vision";
  reality.tls->fingerprint.reset();  // REALITY needs one: the compiler names it
  reality.tls->reality = NodeReality{"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "0123abcd", true};
  cases.push_back({reality, std::nullopt});
  for (TransportKind t : {TransportKind::Tcp, TransportKind::WebSocket}) {
    Node vmess = uuid_node(ProtocolKind::Vmess, fmt::format("vmess-{}", display_name(t)), t);
    vmess.credentials.alter_id = 0;
    cases.push_back({vmess, std::nullopt});
  }
  Node plain_vmess = uuid_node(ProtocolKind::Vmess, "vmess-plain", TransportKind::Tcp);
  plain_vmess.tls.reset();
  cases.push_back({plain_vmess, std::nullopt});
  for (const auto& [t, word] :
       {std::pair{TransportKind::Grpc, "Grpc"}, std::pair{TransportKind::Http, "Http"},
        std::pair{TransportKind::HttpUpgrade, "HttpUpgrade"}, std::pair{TransportKind::Xhttp, "Xhttp"}}) {
    Node vmess = uuid_node(ProtocolKind::Vmess, fmt::format("vmess-{}", word), t);
    vmess.credentials.alter_id = 0;
    cases.push_back(
        {vmess, fmt::format("transport {} is not compiled for VMess nodes of the embedded core", word)});
  }
  std::vector<Node> loaded;
  for (const auto& [node, refusal] : cases) {
    for (const char* mode : {"rule", "global", "direct"}) {
      SCOPED_TRACE(fmt::format("{} {}", node.name, mode));
      auto yaml = compile_single_node(node, mode, std::nullopt, local_options());
      EXPECT_EQ(yaml ? std::nullopt : std::optional<std::string>(yaml.error()), refusal);
      if (!yaml) continue;
      EXPECT_EQ(load_warnings(*yaml), std::vector<std::string>{}) << *yaml;
      if (std::string_view(mode) == "rule") loaded.push_back(node);
    }
  }
  EXPECT_EQ(loaded.size(), 10u);  // every case that is not refused
  auto group = compiler::compile(loaded, reality.id, 17892, "url-test");
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(load_warnings(*group), std::vector<std::string>{});
}

// Nodes the compiler cannot write for the core, each with its reason.
TEST(Compiler, UuidAndPasswordNodesItRefuses) {
  auto without = [](Node n, auto&& change) {
    change(n);
    return n;
  };
  const Node vless = uuid_node(ProtocolKind::Vless, "vl", TransportKind::Tcp);
  const Node vmess = uuid_node(ProtocolKind::Vmess, "vm", TransportKind::Tcp);
  Node hy2 = engine_test::upstream_node(ProtocolKind::Hysteria2, 443, "hy2");
  hy2.credentials = {};
  Node anytls = engine_test::upstream_node(ProtocolKind::AnyTls, 443, "at");
  anytls.credentials = {};
  const std::vector<std::pair<Node, std::string>> cases = {
      {without(vless, [](Node& n) { n.credentials.uuid = "  "; }),
       "missing required credential field `uuid` for VLESS"},
      {without(vmess, [](Node& n) { n.credentials.kind = CredentialKind::None, n.credentials.uuid.clear(); }),
       "missing required credential field `uuid` for VMess"},
      {without(vmess, [](Node& n) { n.transport->kind = TransportKind::Grpc; }),
       "transport Grpc is not compiled for VMess nodes of the embedded core"},
      {without(vless, [](Node& n) { n.transport->kind = TransportKind::Quic; }),
       "transport Quic is not compiled for VLESS nodes of the embedded core"},
      {without(vmess,
               [](Node& n) {
                 n.tls->reality = NodeReality{"k", "", true};
               }),
       "REALITY is not available for VMess nodes"},
      {without(vless, [](Node& n) { n.credentials.uuid = "not-a-uuid"; }),
       "invalid uuid for VLESS: expected 32 hex digits (with or without dashes)"},
      {without(vmess, [](Node& n) { n.credentials.uuid += "0"; }),
       "invalid uuid for VMess: expected 32 hex digits (with or without dashes)"},
      {hy2, "missing required credential field `password` for Hysteria2"},
      {anytls, "missing required credential field `password` for AnyTLS"},
  };
  for (const auto& [node, text] : cases) {
    auto yaml = compile_single_node(node, "rule", std::nullopt, local_options());
    ASSERT_FALSE(yaml) << node.name;
    EXPECT_EQ(yaml.error(), text);
    EXPECT_EQ(compiler::compile({node}, node.id, 17892, "select").error(), text);
  }
}

// The five texts of a node that does not compile, as the latency test shows them.
TEST(Compiler, NodeCompileErrorTexts) {
  using Kind = NodeCompileError::Kind;
  const std::vector<std::pair<NodeCompileError, std::string>> cases = {
      {{Kind::InvalidNode, "empty server address", ""}, "invalid node: empty server address"},
      {{Kind::UnsupportedProtocol, "hysteria2", ""}, "unsupported protocol: hysteria2"},
      {{Kind::Missing, "password", ""}, "missing password"},
      {{Kind::InvalidValue, "port", "0 (expected 1 to 65535)"}, "invalid port: 0 (expected 1 to 65535)"},
      {{Kind::TransportRequires, "Xray", ""}, "transport requires Xray"},
      // Texts pass as they are: no quoting, braces stay braces.
      {{Kind::InvalidValue, "{}", "a: b"}, "invalid {}: a: b"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(to_string(error), text);
    std::ostringstream out;
    EXPECT_TRUE(display_field_error(error, out).good());
    EXPECT_EQ(out.str(), text);
  }
  // An output that has failed stays failed and gets nothing.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(display_field_error(cases[0].first, broken).good());
  EXPECT_EQ(broken.str(), "");
}

// The latency test's compile: each refusal in its case, the first one met;
// a node the compiler takes gives the same document as compile_test_node.
TEST(Compiler, LatencyTestCompileSaysWhyInItsCase) {
  using Kind = NodeCompileError::Kind;
  auto with = [](Node n, auto&& change) {
    change(n);
    return n;
  };
  const Node vless = uuid_node(ProtocolKind::Vless, "vl", TransportKind::Tcp);
  Node ss = engine_test::upstream_node(ProtocolKind::Shadowsocks, 8388, "ss");
  ss.credentials.kind = CredentialKind::Shadowsocks;
  ss.credentials.method = "aes-256-gcm";
  ss.credentials.password = "pw";
  const std::vector<std::tuple<Node, NodeCompileError>> cases = {
      {with(ss, [](Node& n) { n.server = " "; }), {Kind::InvalidNode, "empty server address", ""}},
      {with(ss, [](Node& n) { n.server.clear(), n.port = 0; }), {Kind::InvalidNode, "empty server address", ""}},
      {with(ss, [](Node& n) { n.port = 0; }), {Kind::InvalidValue, "port", "0 (expected 1 to 65535)"}},
      {with(vless, [](Node& n) { n.transport->kind = TransportKind::Xhttp; }), {Kind::TransportRequires, "Xray", ""}},
      {with(vless, [](Node& n) { n.transport->kind = TransportKind::Http, n.credentials.uuid.clear(); }),
       {Kind::TransportRequires, "Xray", ""}},
      {with(ss, [](Node& n) { n.protocol = ProtocolKind::Direct; }), {Kind::UnsupportedProtocol, "unknown", ""}},
      {with(ss, [](Node& n) { n.protocol = ProtocolKind::Unknown; }), {Kind::UnsupportedProtocol, "unknown", ""}},
      {with(ss, [](Node& n) { n.credentials.method = " "; }), {Kind::Missing, "method", ""}},
      {with(ss, [](Node& n) { n.credentials.password.clear(); }), {Kind::Missing, "password", ""}},
      {with(vless, [](Node& n) { n.credentials.uuid = "\t"; }), {Kind::Missing, "uuid", ""}},
      {with(vless, [](Node& n) { n.credentials.uuid += "0"; }),
       {Kind::InvalidValue, "uuid", "expected 32 hex digits (with or without dashes)"}},
      {with(vless, [](Node& n) { n.transport->kind = TransportKind::Quic; }),
       {Kind::InvalidNode, "transport Quic is not compiled for VLESS nodes of the embedded core", ""}},
  };
  for (const auto& [node, error] : cases) {
    auto yaml = compile_latency_test_node(node, 17899);
    ASSERT_FALSE(yaml) << to_string(error);
    EXPECT_EQ(yaml.error(), error) << to_string(yaml.error());
  }
  for (const Node& node : {vless, ss}) {
    auto yaml = compile_latency_test_node(node, 17899);
    ASSERT_TRUE(yaml) << to_string(yaml.error());
    EXPECT_EQ(*yaml, *compile_test_node(node, 17899, "global", false, std::nullopt));
  }
}

// The core reads Hysteria2 and AnyTLS entries but this build has no outbound
// for them: the compiler refuses such nodes in the core's words (the core
// would skip the entry and run without it). With a stand-in builder in the
// core's registry the documents load, and the reader knows every key.
TEST(Compiler, Hysteria2AndAnyTlsNodes) {
  Node hy2 = engine_test::upstream_node(ProtocolKind::Hysteria2, 443, "hy2");
  hy2.credentials.kind = CredentialKind::Hysteria2;
  hy2.credentials.password = "pw";
  hy2.tls = NodeTls{true, true, "front.test", {"h3"}, "chrome", std::nullopt};
  Node anytls = engine_test::upstream_node(ProtocolKind::AnyTls, 443, "at");
  anytls.credentials.kind = CredentialKind::None;
  anytls.credentials.password = "pw";
  anytls.tls = NodeTls{true, true, "front.test", {"h2"}, "chrome", std::nullopt};
  using koru_common::AdapterType;
  auto& registry = koru_proxy::OutboundBuilderRegistry::global();
  const auto direct = registry.find(AdapterType::Direct);
  ASSERT_TRUE(direct);
  for (const auto& [node, type, kind] : {std::tuple{hy2, "hysteria2", AdapterType::Hysteria2},
                                         std::tuple{anytls, "anytls", AdapterType::AnyTLS}}) {
    SCOPED_TRACE(type);
    const auto own = registry.find(kind);
    if (!own) {
      auto refused = compile_single_node(node, "global", std::nullopt, local_options());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), fmt::format("proxy type '{}' is not compiled into this build", type));
      registry.set(kind,
                   [direct](const koru_proxy::OutboundSpec&, const koru_proxy::OutboundBuildContext& c) {
                     return direct(koru_proxy::DirectOptions{}, c);
                   });
    }
    auto yaml = compile_single_node(node, "global", std::nullopt, local_options());
    koru_common::log::Capture capture;
    auto loaded =
        yaml ? koru_config::load_config(*yaml, std::nullopt) : koru_common::fail(koru_config::ConfigError{});
    registry.set(kind, own);
    ASSERT_TRUE(yaml) << yaml.error();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "unknown keys"), 0u);
    EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "ignor"), 0u);
    EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "Failed to parse"), 0u);
  }
}

// What a subscription carried reaches the core's entry: a Hysteria2 node's
// obfuscation and a multiplexed node's smux block, every key of which the
// core reads.
TEST(Compiler, ObfuscationAndSmuxBlocks) {
  const auto entry_of = [](const Node& node) -> std::string {
    auto yaml = compile_single_node(node, "global", std::nullopt, local_options());
    if (!yaml) return "refused: " + yaml.error();
    const std::size_t from = yaml->find("  - name: " + fmt::format("'{}'", node.name));
    const std::size_t to = yaml->find("\nproxy-groups:", from);
    if (from == std::string::npos || to == std::string::npos) return *yaml;
    // The core reads every key (its own cautions, such as on skip-cert-verify, may stand).
    for (const std::string& warning : load_warnings(*yaml)) {
      EXPECT_EQ(warning.find("unknown key"), std::string::npos) << warning;
      EXPECT_EQ(warning.find("ignor"), std::string::npos) << warning;
    }
    return yaml->substr(from, to - from + 1);
  };
  const auto with = [](ProtocolKind protocol, CredentialKind kind, std::string name) {
    Node n = engine_test::upstream_node(protocol, 8443, std::move(name));
    n.credentials = {};
    n.credentials.kind = kind;
    n.credentials.password = "pw";
    n.credentials.method = "aes-128-gcm";
    n.credentials.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    return n;
  };
  tarvo_node::NodeMux full;
  full.protocol = "smux";
  full.max_connections = 2;
  full.min_streams = 4;
  full.max_streams = 8;
  full.padding = true;
  full.only_tcp = true;
  full.brutal = true;
  full.brutal_up = "50 Mbps";
  full.brutal_down = "100 Mbps";
  Node ss = with(ProtocolKind::Shadowsocks, CredentialKind::Shadowsocks, "ss");
  ss.mux = full;
  Node trojan = with(ProtocolKind::Trojan, CredentialKind::Trojan, "tj");
  trojan.tls = NodeTls{true, true, "front.test", {}, std::nullopt, std::nullopt};
  trojan.mux = tarvo_node::NodeMux{};
  Node vmess = with(ProtocolKind::Vmess, CredentialKind::Vmess, "vm");
  vmess.mux = tarvo_node::NodeMux{};
  vmess.mux->protocol = "muxcool";
  Node vless = with(ProtocolKind::Vless, CredentialKind::Vless, "vl");
  vless.mux = tarvo_node::NodeMux{};
  vless.mux->protocol = "yamux";
  vless.mux->max_streams = 16;
  const std::string port = "    server: '127.0.0.1'\n    port: 8443\n";
  const std::pair<Node, std::string> rows[] = {
      {ss, "  - name: 'ss'\n    type: ss\n" + port +
               "    cipher: 'aes-128-gcm'\n    password: 'pw'\n"
               "    smux:\n      enabled: true\n      protocol: 'smux'\n      max-connections: 2\n"
               "      min-streams: 4\n      max-streams: 8\n      padding: true\n      only-tcp: true\n"
               "      brutal-opts:\n        enabled: true\n        up: '50 Mbps'\n        down: '100 Mbps'\n"},
      {trojan, "  - name: 'tj'\n    type: trojan\n" + port +
                   "    password: 'pw'\n    sni: 'front.test'\n    skip-cert-verify: true\n"
                   "    smux:\n      enabled: true\n      protocol: 'h2mux'\n"},
      {vmess, "  - name: 'vm'\n    type: vmess\n" + port +
                  "    uuid: 'b831381d-6324-4d53-ad4f-8cda48b30811'\n    cipher: auto\n"
                  "    smux:\n      enabled: true\n      protocol: 'muxcool'\n"},
      {vless, "  - name: 'vl'\n    type: vless\n" + port +
                  "    uuid: 'b831381d-6324-4d53-ad4f-8cda48b30811'\n"
                  "    smux:\n      enabled: true\n      protocol: 'yamux'\n      max-streams: 16\n"},
  };
  for (const auto& [node, expected] : rows) {
    SCOPED_TRACE(node.name);
    EXPECT_EQ(entry_of(node), expected);
  }

  // Obfuscation: the kind and its password, after the password.
  Node hy2 = with(ProtocolKind::Hysteria2, CredentialKind::Hysteria2, "hy");
  hy2.credentials.obfs = "salamander";
  hy2.credentials.obfs_password = "salt";
  hy2.tls = NodeTls{true, true, "front.test", {}, std::nullopt, std::nullopt};
  auto& registry = koru_proxy::OutboundBuilderRegistry::global();
  if (registry.find(koru_common::AdapterType::Hysteria2)) {
    EXPECT_EQ(entry_of(hy2), "  - name: 'hy'\n    type: hysteria2\n" + port +
                                 "    password: 'pw'\n    obfs: 'salamander'\n    obfs-password: 'salt'\n"
                                 "    sni: 'front.test'\n    skip-cert-verify: true\n");
  }
  hy2.credentials.obfs_password.reset();
  auto refused = compile_single_node(hy2, "global", std::nullopt, local_options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("obfs_password"), std::string::npos) << refused.error();
}

TEST(Compiler, LanSharingWithCredentialsLoads) {
  auto yaml = compile_test_node(engine_test::direct_node(), 17899, "global", true, LanCredentials{"u", "p"});
  ASSERT_TRUE(yaml) << yaml.error();
  EXPECT_NE(yaml->find("log-level: warn"), std::string::npos);
  EXPECT_EQ(load_warnings(*yaml), std::vector<std::string>{});
}

// The text without its "proxies:" and "proxy-groups:" blocks.
std::string outside_proxies(const std::string& yaml) {
  std::string out;
  bool skipping = false;
  std::size_t at = 0;
  while (at < yaml.size()) {
    const std::size_t nl = yaml.find('\n', at);
    const std::string line = yaml.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    at = nl == std::string::npos ? yaml.size() : nl + 1;
    if (!line.empty() && line[0] != ' ') skipping = line.starts_with("proxies:") || line.starts_with("proxy-groups:");
    if (!skipping) out += line;
  }
  return out;
}

// A plan compiles to what the single node's road gave (its document, then
// the user's rules and the controller's secret edited in; its TUN block
// last), and a group plan
// differs from its single plan only in its proxies and groups: every mode and
// setting reaches a group as it reaches one node.
TEST(CompilerPlan, AGroupCarriesEverySettingOfASingleNode) {
  const Node http = engine_test::upstream_node(ProtocolKind::Http, 8080, "up-http");
  const Node socks = engine_test::upstream_node(ProtocolKind::Socks5, 1080, "up-socks");
  struct Setting {
    const char* name;
    std::function<void(ConnectPlan&)> apply;
  };
  const std::vector<Setting> settings = {
      {"defaults", [](ConnectPlan&) {}},
      {"LAN", [](ConnectPlan& p) {
         p.options.allow_lan = true;
         p.lan = LanCredentials{"u", "p"};
       }},
      {"nameserver", [](ConnectPlan& p) { p.options.dns_nameserver = "127.0.0.1"; }},
      {"log level", [](ConnectPlan& p) { p.options.log_level = "debug"; }},
      {"ports", [](ConnectPlan& p) {
         p.options.mixed_port = 17999;
         p.options.http_port = 18001;
         p.options.socks_port = 18002;
       }},
      {"controller", [](ConnectPlan& p) {
         p.options.api_port = 19090;
         p.options.controller_secret = "s3cret";
       }},
      {"ipv6 and TUN", [](ConnectPlan& p) {
         p.options.ipv6 = true;
         p.options.tun = true;
       }},
      {"user rules", [](ConnectPlan& p) { p.options.user_rules = {"DOMAIN,a.test,DIRECT", "DOMAIN-SUFFIX,b.test,PROXY"}; }},
  };
  for (const char* mode : {"rule", "global", "direct"}) {
    for (const Setting& setting : settings) {
      SCOPED_TRACE(std::string(mode) + " / " + setting.name);
      ConnectPlan single;
      single.nodes = {http, socks};
      single.selected_id = socks.id;
      single.mode = mode;
      setting.apply(single);
      auto one = compile_plan(single);
      ASSERT_TRUE(one) << one.error();
      // The single node's road: its document, then the line edits.
      ConnectOptions bare = single.options;
      bare.user_rules.clear();
      bare.controller_secret.reset();
      auto road = compile_single_node(socks, mode, single.lan, bare);
      ASSERT_TRUE(road) << road.error();
      std::string edited = *road;
      if (!single.options.user_rules.empty()) edited = compiler::rules_section(edited, single.options.user_rules);
      if (single.options.controller_secret)
        edited = compiler::external_controller_section(edited, *single.options.controller_secret);
      EXPECT_EQ(*one, edited);
      // The TUN block closes the document, as the edit of a compiled text
      // leaves it.
      EXPECT_EQ(compiler::tun_section(*one, single.options.tun), *one);
      EXPECT_EQ(one->find("up-http"), std::string::npos) << "a single plan holds the selected node only";
      for (const char* group : {"select", "url-test", "fallback", "load-balance"}) {
        ConnectPlan grouped = single;
        grouped.group = group;
        auto many = compile_plan(grouped);
        ASSERT_TRUE(many) << group << ": " << many.error();
        EXPECT_EQ(outside_proxies(*many), outside_proxies(*one)) << group;
        EXPECT_LT(many->find("- 'up-socks'"), many->find("- 'up-http'")) << group;
        EXPECT_NE(many->find(std::string("mode: ") + mode + "\n"), std::string::npos) << group;
        EXPECT_EQ(load_warnings(*many), std::vector<std::string>{}) << group;
      }
    }
  }
}

TEST(CompilerPlan, Refusals) {
  ConnectPlan plan;
  plan.group = "url-test";
  EXPECT_EQ(compile_plan(plan).error(), "group has no members");
  plan.nodes = {engine_test::direct_node()};
  plan.selected_id = "elsewhere";
  EXPECT_EQ(compile_plan(plan).error(), "the selected node elsewhere is not in the plan");
  plan.selected_id = plan.nodes[0].id;
  plan.mode = "smart";
  EXPECT_EQ(compile_plan(plan).error(), "unsupported proxy strategy: smart");
  plan.mode = "global";
  plan.options.allow_lan = true;
  EXPECT_EQ(compile_plan(plan).error(), "allow-lan 需要配套的入站用户名/口令");
}

TEST(CompilerSections, TunRulesAndController) {
  const std::string base = "mode: rule\ntun:\n  enable: false\n  stack: x\nrules:\n  - 'MATCH,DIRECT'\n";
  const std::string on = compiler::tun_section(base, true);
  EXPECT_EQ(
      on,
      "mode: rule\nrules:\n  - 'MATCH,DIRECT'\ntun:\n  enable: true\n  auto-route: true\n  dns-hijack:\n"
      "    - 'any:53'\n");
  EXPECT_EQ(compiler::tun_section(on, false),
            "mode: rule\nrules:\n  - 'MATCH,DIRECT'\ntun:\n  enable: false\n");
  EXPECT_EQ(compiler::rules_section(base, {"DOMAIN,a.test,PROXY"}),
            "mode: rule\ntun:\n  enable: false\n  stack: x\nrules:\n  - 'DOMAIN,a.test,PROXY'\n  - "
            "'MATCH,DIRECT'\n");
  const std::string controlled = "external-controller: '127.0.0.1:9090'\nsecret: old\nmode: rule\n";
  EXPECT_EQ(compiler::external_controller_section(controlled, "new"),
            "external-controller: '127.0.0.1:9090'\nsecret: 'new'\nmode: rule\n");
  EXPECT_EQ(compiler::external_controller_section(controlled, ""), controlled);
  EXPECT_EQ(compiler::external_controller_section(base, "s"), base);
}

TEST(CompilerUserRules, Checks) {
  struct Case {
    const char *type, *value, *target;
    std::string line_or_error;
    bool ok;
  };
  const std::vector<Case> cases = {
      {" domain-suffix ", " example.com ", " proxy", "DOMAIN-SUFFIX,example.com,PROXY", true},
      {"keyword", "goo", "direct", "DOMAIN-KEYWORD,goo,DIRECT", true},
      {"IP-CIDR", "2001:db8::/32", "REJECT", "IP-CIDR6,2001:db8::/32,REJECT", true},
      {"match", "", "proxy", "MATCH,PROXY", true},
      {"ip-cidr6", "::/0", "PROXY", "不支持的规则类型：IP-CIDR6", false},
      {"DOMAIN", "  ", "PROXY", "规则值不能为空", false},
      {"DOMAIN", "a,b", "PROXY", "规则值不能包含换行或逗号", false},
      {"DOMAIN", "a\nb", "PROXY", "规则值不能包含换行或逗号", false},
      {"DOMAIN", "a", " global ", "目标必须为 DIRECT / PROXY / REJECT，当前：GLOBAL", false},
  };
  for (const Case& c : cases) {
    auto r = compiler::validate_user_rule(c.type, c.value, c.target);
    ASSERT_EQ(r.has_value(), c.ok) << c.type;
    EXPECT_EQ(c.ok ? r->value_or("") : r.error(), c.line_or_error);
  }
  // A user rule goes in front of the built-in rows and loads.
  ConnectOptions o = local_options();
  o.user_rules = {*compiler::validate_user_rule("DOMAIN", "a.test", "REJECT").value()};
  auto yaml = compile_single_node(engine_test::direct_node(), "rule", std::nullopt, o);
  ASSERT_TRUE(yaml);
  EXPECT_LT(yaml->find("DOMAIN,a.test,REJECT"), yaml->find("DOMAIN,localhost,DIRECT"));
  EXPECT_EQ(load_warnings(*yaml), std::vector<std::string>{});
}

TEST(CompilerBuiltinRules, TableShape) {
  const auto rows = compiler::builtin_rules();
  ASSERT_EQ(rows.size(), 150u);
  std::size_t proxy = 0, lan = 0, cn = 0;
  for (const auto& r : rows) {
    if (r.target == "PROXY") ++proxy;
    if (r.target != "DIRECT") continue;
    const bool dot = r.value.find('.') != std::string_view::npos;
    if (dot && r.value.find("::") == std::string_view::npos) ++cn;
    if (r.value.find("127.") != std::string_view::npos || r.value.find("10.") != std::string_view::npos ||
        r.value.find("192.168") != std::string_view::npos)
      ++lan;
  }
  EXPECT_EQ(proxy, 20u);
  EXPECT_EQ(cn, 122u);
  EXPECT_EQ(lan, 3u);
  EXPECT_EQ(rows[0].value, "localhost");
  EXPECT_EQ(rows[14].value, "cn");
}

TEST(CompilerGeosite, AskedAfresh) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarvo-geosite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(compiler::geosite_available(dir));
  std::ofstream(dir / "geosite.dat") << "x";
  EXPECT_TRUE(compiler::geosite_available(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvo_engine
