// The proxy and group graph: built-in targets, reserved names, dialer-proxy
// links, the group checks and passes, and the automatic GLOBAL selector.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <koru_common/log.hpp>
#include "graph/builtin_targets.hpp"
#include "graph/group_builders.hpp"
#include "document/raw_config.hpp"
#include "graph/proxy_graph.hpp"
#include "graph/proxy_group_parser.hpp"

#include "proxies/proxy_test_util.hpp"
#include "support/fake_groups.hpp"

namespace {

using koru_common::AdapterType;
using koru_common::log::Capture;
using koru_common::log::Level;
using koru_proxy::DirectOptions;
using namespace koru_config;

koru_config::RawConfig read(std::string_view yaml) {
  auto raw = yaml_tree::read_document(yaml);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().to_string());
  return raw ? std::move(*raw) : RawConfig{};
}

struct Fixture : ::testing::Test {
  proxy_test::FakeBuilders outbounds;
  test_support::FakeGroups groups;
  ProxyProviderMap providers;

  koru_common::Result<proxy_graph::ProxyGraph, ConfigError> build(const RawConfig& config, bool strict) {
    proxy_graph::GraphInputs inputs{
        config, nullptr, providers, std::nullopt, std::make_shared<ProxyRegistry>(), nullptr, strict};
    return proxy_graph::build_proxy_graph(inputs);
  }
  std::string error_of(std::string_view yaml, bool strict = false) {
    auto config = read(yaml);
    auto graph = build(config, strict);
    return graph ? "built" : graph.error().message;
  }
};

std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == Level::Warn) out.push_back(r.message);
  }
  return out;
}

constexpr std::string_view kNodes = R"(
proxies:
  - {name: n1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: n2, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: resolver, type: dns}
)";

// ---- Built-in targets and reserved names -------------------------------------

TEST_F(Fixture, BuiltinsAndGlobalWithoutProxies) {
  auto config = read("mode: rule\n");
  auto graph = build(config, false);
  ASSERT_TRUE(graph) << graph.error();
  const std::pair<std::string_view, AdapterType> expected[] = {
      {"DIRECT", AdapterType::Direct},
      {"REJECT", AdapterType::Reject},
      {"REJECT-DROP", AdapterType::RejectDrop},
      {"COMPATIBLE", AdapterType::Compatible},
      {"PASS", AdapterType::Pass},
      {"PASS-RULE", AdapterType::PassRule},
  };
  for (const auto& [name, kind] : expected) {
    auto it = graph->adapters.find(std::string(name));
    ASSERT_NE(it, graph->adapters.end()) << name;
    EXPECT_EQ(it->second->adapter_type(), kind) << name;
  }
  EXPECT_EQ(graph->adapters.size(), 7u);
  EXPECT_EQ(groups.members["GLOBAL"], (std::vector<std::string>{"DIRECT", "REJECT"}));
  // DIRECT and COMPATIBLE are both made by the direct outbound's builder, each
  // with its own kind.
  std::vector<std::string> direct_kinds;
  for (const auto& spec : outbounds.specs) {
    if (const auto* direct = std::get_if<DirectOptions>(&spec))
      direct_kinds.emplace_back(koru_common::to_string(direct->kind));
  }
  EXPECT_EQ(direct_kinds, (std::vector<std::string>{"Direct", "Compatible"}));

  // The runtime task builds nothing at all for such a document.
  auto task = proxy_graph::build_proxy_graph_task(config, providers, std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->has_value());
}

TEST_F(Fixture, GlobalMembersAndPrimary) {
  Capture capture;
  auto config = read(std::string(kNodes) + R"(
proxy-groups:
  - {name: block, type: select, proxies: [n2]}
  - {name: auto, type: url-test, proxies: [n1, n2]}
rules:
  - MATCH,DIRECT
  - ' match , auto '
)");
  auto graph = build(config, false);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(groups.members["GLOBAL"],
            (std::vector<std::string>{"auto", "DIRECT", "REJECT", "block", "n1", "n2", "resolver"}));
  auto records = capture.records();
  auto created = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Auto-created GLOBAL selector with all proxies";
  });
  ASSERT_NE(created, records.end());
  ASSERT_NE(created->field("primary"), nullptr);
  EXPECT_EQ(*created->field("primary"), "auto");
}

TEST_F(Fixture, DefaultMemberChoice) {
  struct Case {
    std::string_view yaml;
    std::optional<std::string> member;
  };
  const Case cases[] = {
      // MATCH naming a reserved word: the first group instead.
      {"rules: [MATCH,direct]\nproxy-groups: [{name: g, type: select, proxies: [n1]}]\n", "g"},
      // A group named like a reserved word is never chosen; the first proxy is.
      {"proxy-groups: [{name: Block, type: select, proxies: [n1]}]\n", "n1"},
      // A DNS node named by MATCH is not usable.
      {"rules: [MATCH,resolver]\n", "n1"},
      // A MATCH line without a comma is passed over; the earlier one counts.
      {"rules: ['MATCH,n2', 'MATCH']\n", "n2"},
  };
  for (const auto& c : cases) {
    auto config = read(std::string(kNodes) + std::string(c.yaml));
    auto graph = build(config, false);
    ASSERT_TRUE(graph) << graph.error();
    EXPECT_EQ(builtin_targets::global_default_member(config, graph->adapters), c.member) << c.yaml;
  }
}

TEST(BuiltinTargets, FinalMatchTargetAndUsableDefault) {
  auto config = read("rules: ['MATCH,a', 'DOMAIN,x.com,b', ' match , c ,x']\n");
  EXPECT_EQ(builtin_targets::final_match_target(config), "c");
  EXPECT_EQ(builtin_targets::final_match_target(read("rules: ['MATCH']\n")), std::nullopt);
  EXPECT_EQ(builtin_targets::final_match_target(read("mode: rule\n")), std::nullopt);

  AdapterRegistry registry;
  registry["node"] = std::make_shared<proxy_test::FakeOutbound>("node", AdapterType::Vmess);
  registry["rm"] = std::make_shared<proxy_test::FakeOutbound>("rm", AdapterType::Rematch);
  registry["Global"] = std::make_shared<proxy_test::FakeOutbound>("Global", AdapterType::Selector);
  EXPECT_TRUE(builtin_targets::is_usable_default("node", registry));
  EXPECT_FALSE(builtin_targets::is_usable_default("rm", registry));
  EXPECT_FALSE(builtin_targets::is_usable_default("Global", registry));
  EXPECT_FALSE(builtin_targets::is_usable_default("missing", registry));
}

TEST_F(Fixture, PlaceholderStandsForAnUnbuildableKnownKind) {
  Capture capture;
  auto config = read(R"(
proxies:
  - {name: tt, type: trusttunnel}
  - {type: TrustTunnel}
  - {type: TRUSTTUNNEL}
)");
  auto graph = build(config, false);
  ASSERT_TRUE(graph) << graph.error();
  ASSERT_TRUE(graph->adapters.count("tt"));
  EXPECT_EQ(graph->adapters.at("tt")->adapter_type(), AdapterType::TrustTunnel);
  EXPECT_TRUE(koru_config::is_unavailable_proxy(graph->adapters.at("tt")));
  EXPECT_EQ(graph->placeholders, (std::set<std::string>{"<unnamed>", "tt"}));
  auto w = warnings(capture);
  EXPECT_EQ(
      std::count(w.begin(), w.end(),
                 "duplicate proxy name '<unnamed>': the unparseable later entry leaves the earlier binding "
                 "untouched"),
      1);
  // A placeholder is usable as the first GLOBAL member.
  EXPECT_EQ(builtin_targets::global_default_member(config, graph->adapters), "tt");
}

// ---- Binding outcomes -------------------------------------------------------------

TEST_F(Fixture, BindingWarnings) {
  Capture capture;
  auto config = read(R"(
global-client-fingerprint: '  NONE '
proxies:
  - {name: DIRECT, type: socks5, server: 127.0.0.1, port: 1}
  - {name: direct, type: socks5, server: 127.0.0.1, port: 1}
  - {name: twice, type: socks5, server: 127.0.0.1, port: 1}
  - {name: twice, type: socks5, server: 127.0.0.1, port: 2}
)");
  auto graph = build(config, false);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_TRUE(graph->adapters.count("direct"));
  auto w = warnings(capture);
  EXPECT_NE(
      std::find(
          w.begin(), w.end(),
          "Proxy named 'DIRECT' shadows a built-in adapter; the entry is dropped and the built-in stays"),
      w.end());
  EXPECT_NE(
      std::find(w.begin(), w.end(), "duplicate proxy name 'twice': the later entry replaces the earlier one"),
      w.end());
  EXPECT_EQ(graph->adapters.at("DIRECT")->adapter_type(), AdapterType::Direct);
}

// ---- Errors, in both modes and strict only ------------------------------------------

TEST_F(Fixture, GraphErrors) {
  struct Case {
    std::string yaml;
    bool strict;
    std::string error;
  };
  const std::string nodes(kNodes);
  const Case cases[] = {
      {"tcp-connect-timeout: 315360000\n", false, "built"},
      {"tcp-connect-timeout: 315360001\n", false,
       "tcp-connect-timeout: 315360001s exceeds the 315360000s ceiling"},
      {"proxies: [{type: dns}]\n", false, "proxies: dns node requires a `name`"},
      {"proxies: [{name: DIRECT, type: socks5, server: 127.0.0.1, port: 1}]\n", true,
       "proxies: 'DIRECT' shadows a built-in adapter (strict mode)"},
      // Dialer-proxy links.
      {"proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: ' a '}]\n", false,
       "proxy 'a': dialer-proxy points to itself"},
      {"proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: 7}]\n", true,
       "proxy 'a': malformed dialer-proxy value (strict mode)"},
      {"proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: '  '}]\n", false,
       "built"},
      {R"(proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: b}
  - {name: b, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: a}
  - {name: c, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: a}
  - {name: d, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: DIRECT}
)",
       false, "dialer-proxy cycle detected: c, b, a"},
      {nodes + "  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: nope}\n", false,
       "proxy 'a': dialer-proxy 'nope' not found"},
      {nodes + "  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: resolver}\n", false,
       "proxy 'a': dialer-proxy 'resolver' is a control/resolver leaf \u2014 it cannot carry a dialer front"},
      {nodes + "  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: G}\n"
               "proxy-groups:\n  - {name: G, type: select, proxies: [H]}\n  - {name: H, type: select, "
               "proxies: [a]}\n",
       false,
       "proxy 'a': dialer-proxy 'G' can route back to 'a' through group membership, which would recurse "
       "forever on "
       "the first dial"},
      {nodes + "  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: n1}\n"
               "  - {name: n1, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: G}\n"
               "proxy-groups:\n  - {name: G, type: select, proxies: [n2], include-all-proxies: true}\n",
       false,
       "proxy 'n1': dialer-proxy 'G' can route back to 'n1' through group membership, which would recurse "
       "forever on "
       "the first dial"},
      {nodes + "  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: GLOBAL}\n", false,
       "proxy 'a': dialer-proxy 'GLOBAL' can route back to 'a' through group membership, which would recurse "
       "forever "
       "on the first dial"},
      {nodes + "  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: G}\n"
               "proxy-groups:\n  - {name: G, type: select, proxies: [n2]}\n  - {name: GLOBAL, type: select, "
               "proxies: [n1]}\n",
       false, "built"},
      // Group checks.
      {nodes + "proxy-groups: [{name: n1, type: select, proxies: [n2]}]\n", false,
       "proxy group 'n1': the duplicate name \u2014 already used by a proxy or reserved built-in"},
      {nodes + "proxy-groups: [{name: REJECT, type: select, proxies: [n2]}]\n", false,
       "proxy group 'REJECT': the duplicate name \u2014 already used by a proxy or reserved built-in"},
      {nodes +
           "proxy-groups: [{name: g, type: select, proxies: [n2]}, {name: g, type: select, proxies: [n1]}]\n",
       false, "proxy group 'g': the duplicate name \u2014 declared more than once"},
      {nodes + "proxy-groups: [{name: g, type: url-test, proxies: [n2], interval: 315360000}]\n", false,
       "built"},
      {nodes + "proxy-groups: [{name: g, type: url-test, proxies: [n2], interval: 315360001}]\n", false,
       "proxy group 'g': interval exceeds the 315360000s ceiling"},
      {nodes + "proxy-groups:\n  - {name: A, type: select, proxies: [n1, B]}\n  - {name: B, type: select, "
               "proxies: [A]}\n",
       false, "proxy-group cycle detected: A -> B -> A"},
      {nodes + "proxy-groups:\n  - {name: X, type: select, proxies: [A]}\n  - {name: A, type: select, "
               "proxies: [A]}\n",
       false, "proxy-group cycle detected: A -> A"},
      {nodes + "proxy-groups: [{name: R, type: relay, proxies: [n1, resolver]}]\n", false,
       "relay group 'R': member 'resolver' is a control/resolver leaf \u2014 it cannot be a relay transport "
       "hop"},
      {nodes + "proxy-groups: [{name: R, type: relay, proxies: [n1], include-all-proxies: true}]\n", false,
       "relay group 'R': include-all-proxies supplies control/resolver leaf 'resolver' \u2014 it cannot be a "
       "relay "
       "transport hop"},
      {nodes + "proxy-groups: [{name: G, type: select, proxies: [n1], use: [nowhere]}]\n", true,
       "proxy-groups: group 'G' references unknown proxy-provider 'nowhere' (strict mode)"},
      {nodes + "proxy-groups: [{name: G, type: select, proxies: [n1, ghost]}]\n", true,
       "proxy-groups: strict mode rejected 1 group(s): 'G': group 'G' references unknown proxy 'ghost'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.yaml, c.strict), c.error) << c.yaml;
  }
}

TEST_F(Fixture, MalformedDialerValueWarnsAndPassesTheChecks) {
  Capture capture;
  EXPECT_EQ(error_of("proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: [x]}]\n"),
            "built");
  auto w = warnings(capture);
  EXPECT_NE(
      std::find(w.begin(), w.end(), "proxy 'a': malformed dialer-proxy value; the node will fail its dials"),
      w.end());
}

TEST_F(Fixture, NodeThatCannotTakeAChainedDialerIsWrapped) {
  const std::string yaml = std::string(kNodes) + "  - {name: d, type: direct, dialer-proxy: n1}\n";
  {
    Capture capture;
    auto config = read(yaml);
    auto graph = build(config, false);
    ASSERT_TRUE(graph) << graph.error();
    const auto* wrapper = dynamic_cast<const RelayWrapper*>(graph->adapters.at("d").get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->proxy_name(), "n1");
    EXPECT_TRUE(wrapper->direct());
    auto w = warnings(capture);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("proxy 'd': cannot inject dialer-proxy 'n1' (")) << w[0];
    EXPECT_TRUE(w[0].ends_with("); falling back to the relay-based wrapper")) << w[0];
  }
  auto strict = error_of(yaml, true);
  EXPECT_TRUE(strict.starts_with("proxy 'd': cannot inject dialer-proxy 'n1' (strict mode): ")) << strict;
}

TEST(DialerLinks, OnlyTheLastEntryOfANameIsCollected) {
  auto config = read(R"(
proxies:
  - {name: x, type: socks5, dialer-proxy: y}
  - {name: x, type: socks5}
  - {name: z, type: socks5, dialer-proxy: ~}
  - {name: w, type: socks5, dialer-proxy: ''}
  - {name: DIRECT, type: socks5, dialer-proxy: y}
  - {name: r, type: rematch, dialer-proxy: y}
  - {name: v, type: socks5, dialer-proxy: ' y '}
)");
  auto links = proxy_graph::collect_dialer_links(*config.proxies, false);
  ASSERT_TRUE(links) << links.error();
  EXPECT_EQ(links->links, (std::vector<proxy_graph::DialerLink>{{"v", "y"}}));
  EXPECT_EQ(links->by_index.at(6), "y");
}

// A long chain of links is answered in one pass over the graph; closing it
// through a group makes its first link route back.
TEST(DialerLinks, RouteBackOnALongChain) {
  constexpr int kLength = 20000;
  AdapterRegistry registry;
  std::vector<proxy_graph::DialerLink> links;
  std::vector<std::string> names;
  for (int i = 0; i < kLength; ++i) {
    names.push_back("n" + std::to_string(i));
    registry[names.back()] = std::make_shared<proxy_test::FakeOutbound>(names.back(), AdapterType::Socks5);
    if (i > 0) links.push_back({names[i - 1], names.back()});
  }
  registry["G"] = std::make_shared<proxy_test::FakeOutbound>("G", AdapterType::Selector);
  RawProxyGroup group;
  group.name = "G";
  group.proxies = std::vector<std::string>{"n0"};
  EXPECT_TRUE(proxy_graph::check_dialer_route_back(links, std::span(&group, 1), registry, names));
  links.push_back({names.back(), "G"});
  auto closed = proxy_graph::check_dialer_route_back(links, std::span(&group, 1), registry, names);
  ASSERT_FALSE(closed);
  EXPECT_EQ(
      closed.error().message,
      "proxy 'n0': dialer-proxy 'n1' can route back to 'n0' through group membership, which would recurse "
      "forever on the first dial");
}

TEST_F(Fixture, GroupsBuildInDependencyPasses) {
  auto config = read(std::string(kNodes) + R"(
proxy-groups:
  - {name: A, type: select, proxies: [B, n1]}
  - {name: B, type: select, proxies: [n2]}
  - {name: GLOBAL, type: select, proxies: [A]}
)");
  auto graph = build(config, false);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(groups.order, (std::vector<std::string>{"B", "A", "GLOBAL"}));
  EXPECT_EQ(groups.members["A"], (std::vector<std::string>{"B", "n1"}));
  EXPECT_EQ(groups.members["GLOBAL"], (std::vector<std::string>{"A"}));  // declared: no automatic selector
}

TEST_F(Fixture, RelaxedPassSkipsUnknownMembers) {
  auto config = read(std::string(kNodes) + "proxy-groups: [{name: G, type: select, proxies: [ghost, n1]}]\n");
  auto graph = build(config, false);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(groups.members["G"], (std::vector<std::string>{"n1"}));
}

TEST_F(Fixture, DialerTargetThatDidNotBuild) {
  // Outside strict mode a group with no usable member stays unbuilt; a node
  // chained through it is refused.
  Capture capture;
  EXPECT_EQ(error_of(std::string(kNodes) +
                     "  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: G}\n"
                     "proxy-groups: [{name: G, type: select, proxies: [ghost]}]\n"),
            "proxy 'a': dialer-proxy 'G' is declared but did not build into a registry entry");
  auto w = warnings(capture);
  EXPECT_NE(
      std::find_if(w.begin(), w.end(),
                   [](const std::string& m) { return m.starts_with("Failed to parse proxy group 'G': "); }),
      w.end());
}

TEST_F(Fixture, TaskPublishesTheMap) {
  auto config = read(std::string(kNodes));
  auto published = std::make_shared<ProxyRegistry>();
  auto task = proxy_graph::build_proxy_graph_task(config, providers, std::nullopt, published, nullptr);
  ASSERT_TRUE(task) << task.error();
  ASSERT_TRUE(task->has_value());
  EXPECT_NE(published->find("n1"), nullptr);
  EXPECT_NE((*task)->registry->find("GLOBAL"), nullptr);
}

TEST(GroupSeam, WithoutBuildersGlobalIsNotCreated) {
  proxy_test::FakeBuilders outbounds;
  // A build without the group kinds: the registry starts with the core's own.
  for (std::size_t i = 0; i < kGroupKindCount; ++i)
    GroupBuilderRegistry::global().set(static_cast<GroupKind>(i), {});
  struct Reinstall {
    ~Reinstall() { group_builders::install(GroupBuilderRegistry::global()); }
  } reinstall;
  Capture capture;
  auto config = read("mode: rule\n");
  ProxyProviderMap providers;
  proxy_graph::GraphInputs inputs{
      config, nullptr, providers, std::nullopt, std::make_shared<ProxyRegistry>(), nullptr, false};
  auto graph = proxy_graph::build_proxy_graph(inputs);
  ASSERT_TRUE(graph);
  EXPECT_FALSE(graph->adapters.count("GLOBAL"));
  auto w = warnings(capture);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("Failed to create GLOBAL selector: ")) << w[0];
}

}  // namespace
