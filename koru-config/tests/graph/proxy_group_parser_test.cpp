// Proxy-group entries into group records: member collection from the three
// sources, the member filter, the per-kind checks and settings, the warnings
// about keys a kind ignores, and the builder seam.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>
#include "graph/proxy_group_parser.hpp"
#include "proxies/proxy_parser.hpp"
#include "document/blocks/section_proxy_group.hpp"
#include <koru_config/selector_store.hpp>
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

#include "proxies/proxy_test_util.hpp"

namespace koru_config {
namespace {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::log::Capture;
using koru_common::log::Level;

AdapterPtr fake(std::string name, AdapterType kind, bool rematch = false) {
  auto adapter = std::make_shared<proxy_test::FakeOutbound>(std::move(name), kind);
  adapter->rematch = rematch;
  return adapter;
}

// One group entry written as a YAML flow mapping.
RawProxyGroup group_from(std::string_view flow) {
  const std::string text = "proxy-groups:\n  - " + std::string(flow) + "\n";
  auto doc = yaml_tree::parse_tree(text);
  EXPECT_TRUE(doc.has_value()) << flow;
  yaml_tree::YamlMapAccess top(doc->root, doc->source);
  auto key = top.next_key_string();
  EXPECT_TRUE(key.has_value());
  std::vector<RawProxyGroup> groups;
  auto read = top.next_value_with(
      [&](const yaml_tree::YamlNode& node,
          const yaml_tree::SourceMap& source) -> koru_common::Result<int, yaml_tree::TreeError> {
        auto r = deserialize_proxy_groups(node.as_seq(), source);
        if (!r) return koru_common::fail(std::move(r.error()));
        groups = std::move(*r);
        return 0;
      });
  EXPECT_TRUE(read.has_value()) << (read ? std::string() : read.error().to_string());
  EXPECT_EQ(groups.size(), 1u) << flow;
  return groups.empty() ? RawProxyGroup{} : std::move(groups.front());
}

ProxyProviderPtr provider(std::string name) {
  RawProxyProvider entry;
  entry.type = "file";
  auto p = ProxyProvider::create(std::move(name), entry, ProviderEnvironment{});
  EXPECT_TRUE(p.has_value());
  return *p;
}

// The warnings of the group parser, one per line.
std::string warnings(const Capture& capture) {
  std::string out;
  for (const auto& r : capture.records()) {
    if (r.level != Level::Warn || r.target != proxy_parser::kTarget) continue;
    if (!out.empty()) out += "\n";
    out += r.message;
  }
  return out;
}

class GroupParse : public ::testing::Test {
 protected:
  GroupParse() {
    for (auto [name, kind] :
         {std::pair{"a", AdapterType::Shadowsocks}, std::pair{"b", AdapterType::Vmess},
          std::pair{"c", AdapterType::Trojan}, std::pair{"DIRECT", AdapterType::Direct}}) {
      registry_[name] = fake(name, kind);
    }
    registry_["rm"] = fake("rm", AdapterType::Rematch, true);
    all_ = {registry_["c"], registry_["a"]};
    providers_["p1"] = provider("p1");
    providers_["p2"] = provider("p2");
  }

  // The record dump, or the error text; the warnings in `warned`.
  std::string read(std::string_view flow, bool strict, std::string* warned = nullptr,
                   std::optional<GroupContext> context = std::nullopt) {
    Capture capture;
    auto r =
        proxy_group_parser::read_proxy_group(group_from(flow), registry_, all_, strict, providers_, context);
    if (warned) *warned = warnings(capture);
    return r ? dump(*r) : r.error().message;
  }

  AdapterRegistry registry_;
  std::vector<AdapterPtr> all_;
  ProxyProviderMap providers_;
};

struct GroupCase {
  const char* name;
  const char* entry;
  bool strict;
  const char* want;      // JSON dump or the error text
  const char* warnings;  // one per line
};

void expect_case(const GroupCase& c, const std::string& got, const std::string& warned) {
  const std::string_view want = c.want;
  if (want.starts_with("{")) {
    ASSERT_TRUE(got.starts_with("{")) << c.name << ": " << got;
    EXPECT_EQ(nlohmann::json::parse(want), nlohmann::json::parse(got)) << c.name << "\n  got: " << got;
  } else {
    EXPECT_EQ(want, got) << c.name;
  }
  EXPECT_EQ(std::string(c.warnings), warned) << c.name;
}

constexpr const char* kDefaultUrl = "https://www.gstatic.com/generate_204";

TEST_F(GroupParse, KindsAndSettings) {
  const std::string url_test =
      std::string(
          R"({"kind":"url-test","name":"g","members":["a","b"],"providers":[],"tolerance":150,"url":")") +
      kDefaultUrl + R"(","expected-status":""})";
  const std::string lb_empty =
      std::string(R"({"kind":"load-balance","name":"g","members":["a"],"providers":[],"url":")") +
      kDefaultUrl + R"(","expected-status":"","strategy":"consistent-hashing"})";
  const std::string lb_default =
      std::string(R"({"kind":"load-balance","name":"g","members":["a"],"providers":[],"url":")") +
      kDefaultUrl + R"(","expected-status":"","strategy":"round-robin"})";
  const GroupCase cases[] = {
      {"url-test defaults", "{name: g, type: url-test, proxies: [a, b]}", false, url_test.c_str(), ""},
      {"url-test settings",
       "{name: g, type: url-test, proxies: [a], url: 'http://t/', tolerance: 20, expected-status: 204}",
       false,
       R"({"kind":"url-test","name":"g","members":["a"],"providers":[],"tolerance":20,"url":"http://t/",
           "expected-status":"204"})",
       ""},
      {"fallback ignores tolerance quietly",
       "{name: g, type: fallback, proxies: [a], tolerance: 5, url: 'http://f/'}", false,
       R"({"kind":"fallback","name":"g","members":["a"],"providers":[],"url":"http://f/","expected-status":""})",
       ""},
      {"load-balance empty strategy", "{name: g, type: load-balance, proxies: [a], strategy: ''}", false,
       lb_empty.c_str(), ""},
      {"load-balance no strategy", "{name: g, type: load-balance, proxies: [a]}", false, lb_default.c_str(),
       ""},
      {"load-balance strategy is case-sensitive",
       "{name: g, type: load-balance, proxies: [a], strategy: Round-Robin}", false,
       "load-balance: unknown strategy 'Round-Robin'; valid values: 'round-robin' (default), "
       "'consistent-hashing'.",
       ""},
      {"select with probe keys warns",
       "{name: g, type: select, proxies: [a], url: 'http://x/', tolerance: 10}", false,
       R"({"kind":"select","name":"g","members":["a"],"providers":[]})",
       "select: 'url' is not used by select groups and will be ignored. (these keys apply to url-test, "
       "fallback "
       "and load-balance groups only)\n"
       "select: 'tolerance' is not used by select groups and will be ignored. (`tolerance` is a "
       "`url-test`-only "
       "field)"},
      {"select every health key in order",
       "{name: g, type: select, proxies: [a], expected-status: 200, lazy: false, interval: 5, url: u}", false,
       R"({"kind":"select","name":"g","members":["a"],"providers":[]})",
       "select: 'url' is not used by select groups and will be ignored. (these keys apply to url-test, "
       "fallback "
       "and load-balance groups only)\n"
       "select: 'interval' is not used by select groups and will be ignored. (these keys apply to url-test, "
       "fallback and load-balance groups only)\n"
       "select: 'lazy' is not used by select groups and will be ignored. (these keys apply to url-test, "
       "fallback "
       "and load-balance groups only)\n"
       "select: 'expected-status' is not used by select groups and will be ignored. (these keys apply to "
       "url-test, fallback and load-balance groups only)"},
      {"display meta", "{name: g, type: select, proxies: [a], icon: 'data:x', hidden: true}", false,
       R"({"kind":"select","name":"g","members":["a"],"providers":[],"icon":"data:x","hidden":true})", ""},
      {"type is exact", "{name: g, type: Select, proxies: [a]}", false, "unsupported group type: Select", ""},
  };
  for (const auto& c : cases) {
    std::string warned;
    const std::string got = read(c.entry, c.strict, &warned);
    expect_case(c, got, warned);
  }
}

// The probing kinds check only when used unless the entry turns that off.
TEST_F(GroupParse, ProbingKindsAreLazyUnlessTold) {
  const std::pair<const char*, bool> cases[] = {
      {"{name: g, type: url-test, proxies: [a]}", true},
      {"{name: g, type: url-test, proxies: [a], lazy: false}", false},
      {"{name: g, type: fallback, proxies: [a]}", true},
      {"{name: g, type: fallback, proxies: [a], lazy: false, interval: 60}", false},
      {"{name: g, type: load-balance, proxies: [a]}", true},
      {"{name: g, type: load-balance, proxies: [a], lazy: true}", true},
  };
  for (const auto& [entry, lazy] : cases) {
    auto r = proxy_group_parser::read_proxy_group(group_from(entry), registry_, all_, false, providers_, {});
    ASSERT_TRUE(r.has_value()) << entry;
    EXPECT_EQ(r->lazy, lazy) << entry;
  }
}

TEST_F(GroupParse, MemberSources) {
  const GroupCase cases[] = {
      {"proxies keep repeats", "{name: g, type: select, proxies: [a, a, b]}", false,
       R"({"kind":"select","name":"g","members":["a","a","b"],"providers":[]})", ""},
      {"include-all-proxies first, then proxies",
       "{name: g, type: select, include-all-proxies: true, proxies: [a]}", false,
       R"({"kind":"select","name":"g","members":["c","a","a"],"providers":[]})", ""},
      {"include-all takes providers, not proxies", "{name: g, type: select, include-all: true, use: [nope]}",
       false, R"({"kind":"select","name":"g","members":[],"providers":["p1","p2"]})", ""},
      {"include-all-providers", "{name: g, type: select, include-all-providers: true, proxies: [b]}", false,
       R"({"kind":"select","name":"g","members":["b"],"providers":["p1","p2"]})", ""},
      {"use keeps the first of repeats", "{name: g, type: select, use: [p2, p1, p2]}", false,
       R"({"kind":"select","name":"g","members":[],"providers":["p2","p1"]})", ""},
      {"filtered providers", "{name: g, type: select, use: [p1], filter: 'HK'}", false,
       R"j({"kind":"select","name":"g","members":[],"providers":["p1 (filtered)"]})j", ""},
      {"filter leaves proxies members alone", "{name: g, type: select, proxies: [a, b], exclude-type: [ss]}",
       false, R"({"kind":"select","name":"g","members":["a","b"],"providers":[]})", ""},
      {"unknown proxy skipped", "{name: g, type: select, proxies: [zz, a]}", false,
       R"({"kind":"select","name":"g","members":["a"],"providers":[]})",
       "Proxy 'zz' not found for group 'g', skipping"},
      {"unknown proxy strict", "{name: g, type: select, proxies: [a, zz]}", true,
       "group 'g' references unknown proxy 'zz'", ""},
      {"unknown only source", "{name: g, type: select, proxies: [zz]}", false,
       "group 'g' has no valid proxies or providers", "Proxy 'zz' not found for group 'g', skipping"},
      {"nothing at all", "{name: g, type: url-test}", true, "group 'g' has no valid proxies or providers",
       ""},
      {"unknown provider skipped", "{name: g, type: select, use: [nope, p1]}", false,
       R"({"kind":"select","name":"g","members":[],"providers":["p1"]})",
       "proxy-provider 'nope' not found for group 'g', skipping"},
      {"unknown provider strict", "{name: g, type: select, use: [nope], proxies: [a]}", true,
       "group 'g' references unknown provider 'nope'", ""},
      {"members checked before the kind", "{name: g, type: bogus}", false,
       "group 'g' has no valid proxies or providers", ""},
  };
  for (const auto& c : cases) {
    std::string warned;
    const std::string got = read(c.entry, c.strict, &warned);
    expect_case(c, got, warned);
  }
}

TEST_F(GroupParse, Relay) {
  const std::string hint =
      " Provider fields ('use'/'include-all*') do not supply relay members — relay chains come from "
      "'proxies'/'include-all-proxies' only.";
  const std::string empty_with_hint =
      "relay group 'g': proxies list is empty; relay requires at least 2 proxies." + hint;
  const GroupCase cases[] = {
      {"chain in order, providers dropped",
       "{name: g, type: relay, proxies: [b, a], use: [p1], filter: x, url: u}", false,
       R"({"kind":"relay","name":"g","members":["b","a"],"providers":[]})",
       "relay: 'url' is not used by relay groups and will be ignored. (these keys apply to url-test, "
       "fallback and "
       "load-balance groups only)\n"
       "relay: 'use' is not used by relay groups and will be ignored; relay members come from "
       "'proxies'/'include-all-proxies' only.\n"
       "relay: 'filter' is not used by relay groups and will be ignored; relay members come from "
       "'proxies'/'include-all-proxies' only."},
      {"one member", "{name: g, type: relay, proxies: [a], use: [p1]}", false,
       "relay group 'g': proxies list has 1 entry; relay requires at least 2 proxies — for a single proxy "
       "use a "
       "'select' group, or a 'direct' proxy",
       ""},
      {"only a provider", "{name: g, type: relay, use: [p1]}", false, empty_with_hint.c_str(), ""},
      {"unknown provider stays a warning in strict mode",
       "{name: g, type: relay, use: [nope], proxies: [a, b]}", true,
       R"({"kind":"relay","name":"g","members":["a","b"],"providers":[]})",
       "proxy-provider 'nope' not found for group 'g', skipping\n"
       "relay: 'use' is not used by relay groups and will be ignored; relay members come from "
       "'proxies'/'include-all-proxies' only."},
      {"rematch hop", "{name: g, type: relay, proxies: [a, rm, b]}", false,
       "relay group 'g': member 'rm' is a rematch control outbound — it cannot be a relay transport hop", ""},
      {"include-all-proxies supplies hops", "{name: g, type: relay, include-all-proxies: true}", false,
       R"({"kind":"relay","name":"g","members":["c","a"],"providers":[]})", ""},
  };
  for (const auto& c : cases) {
    std::string warned;
    const std::string got = read(c.entry, c.strict, &warned);
    expect_case(c, got, warned);
  }
}

TEST_F(GroupParse, ContextGoesToProbingAndSelectGroupsOnly) {
  const GroupContext context{SelectorStore::handle(std::make_shared<SelectorStore>(), false), nullptr};
  EXPECT_NE(read("{name: g, type: select, proxies: [a]}", false, nullptr, context).find(R"("context":true)"),
            std::string::npos);
  EXPECT_NE(
      read("{name: g, type: fallback, proxies: [a]}", false, nullptr, context).find(R"("context":true)"),
      std::string::npos);
  EXPECT_EQ(read("{name: g, type: load-balance, proxies: [a]}", false, nullptr, context).find("context"),
            std::string::npos);
  EXPECT_EQ(read("{name: g, type: relay, proxies: [a, b]}", false, nullptr, context).find("context"),
            std::string::npos);
}

TEST_F(GroupParse, FilterErrors) {
  const std::string got = read("{name: g, type: select, proxies: [a], filter: '^(?!HK).*$'}", false);
  EXPECT_TRUE(got.starts_with("group 'g': filter regex error: ")) << got;
  EXPECT_TRUE(
      got.ends_with("; look-around assertions are not supported — split the pattern into `filter` + "
                    "`exclude-filter` instead"))
      << got;
  const std::string plain = read("{name: g, type: select, proxies: [a], exclude-filter: '(HK'}", false);
  EXPECT_TRUE(plain.starts_with("group 'g': exclude-filter regex error: ")) << plain;
  EXPECT_EQ(plain.find("look-around"), std::string::npos) << plain;
}

TEST_F(GroupParse, BuilderSeam) {
  const RawProxyGroup entry = group_from("{name: g, type: url-test, proxies: [a]}");
  GroupBuilderRegistry::global().set(GroupKind::UrlTest, {});
  auto missing =
      proxy_group_parser::parse_proxy_group(entry, registry_, all_, false, providers_, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "group 'g': group type 'url-test' is not compiled into this build");
  EXPECT_EQ(missing.error().kind, ConfigErrorKind::NotInThisBuild);

  std::string seen;
  GroupBuilderRegistry::global().set(GroupKind::UrlTest, [&](const GroupOptions& o) {
    seen = dump(o);
    return koru_common::Result<AdapterPtr, std::string>(fake(o.name, AdapterType::URLTest));
  });
  auto built = proxy_group_parser::parse_proxy_group(entry, registry_, all_, false, providers_, std::nullopt);
  GroupBuilderRegistry::global().set(GroupKind::UrlTest, {});
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)->name(), "g");
  EXPECT_EQ((*built)->adapter_type(), AdapterType::URLTest);
  EXPECT_NE(seen.find(R"("tolerance":150)"), std::string::npos) << seen;

  // A refusal of the builder is the entry's error.
  GroupBuilderRegistry::global().set(GroupKind::UrlTest, [](const GroupOptions&) {
    return koru_common::Result<AdapterPtr, std::string>(koru_common::fail(std::string("no probes today")));
  });
  auto refused =
      proxy_group_parser::parse_proxy_group(entry, registry_, all_, false, providers_, std::nullopt);
  GroupBuilderRegistry::global().set(GroupKind::UrlTest, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no probes today");
}

TEST(MemberFilter, CompileAndSelect) {
  auto compiled = proxy_group_parser::compile_member_filter(
      group_from("{name: g, type: select, filter: 'HK|JP', exclude-filter: '(?i)test', "
                 "exclude-type: ['ss|Vmess', ' ', ' Trojan | ']}"));
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  ASSERT_TRUE(compiled->has_value());
  const MemberFilter& f = **compiled;
  EXPECT_EQ(f.exclude_types, (std::vector<std::string>{"ss", "vmess", "trojan"}));

  struct Case {
    const char* name;
    AdapterType kind;
    bool kept;
  };
  const Case cases[] = {
      {"HK 01", AdapterType::Http, true},      {"US 01", AdapterType::Http, false},
      {"JP Test", AdapterType::Http, false},   {"HK ss", AdapterType::Shadowsocks, false},
      {"HK vmess", AdapterType::Vmess, false}, {"HK trojan", AdapterType::Trojan, false},
      {"HK socks", AdapterType::Socks5, true}, {"xHKx", AdapterType::Vless, true},
  };
  for (const auto& c : cases) EXPECT_EQ(f.keeps(c.name, c.kind), c.kept) << c.name;

  // Kind words compare with the display names without ASCII case.
  MemberFilter kinds{nullptr, nullptr, {"urltest", "anytls", "shadowsocks"}};
  EXPECT_FALSE(kinds.keeps("x", AdapterType::URLTest));
  EXPECT_FALSE(kinds.keeps("x", AdapterType::AnyTLS));
  EXPECT_FALSE(kinds.keeps("x", AdapterType::Shadowsocks));
  EXPECT_TRUE(kinds.keeps("x", AdapterType::LoadBalance));

  auto none =
      proxy_group_parser::compile_member_filter(group_from("{name: g, type: select, exclude-type: [' | ']}"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(GroupParse, ProviderMembersThroughTheFilter) {
  providers_["p1"]->set_proxies(std::make_shared<const std::vector<AdapterPtr>>(
      std::vector<AdapterPtr>{fake("HK ss", AdapterType::Shadowsocks), fake("HK vless", AdapterType::Vless),
                              fake("US vless", AdapterType::Vless)}));
  auto names = [](const ProxyProvider::ProxyList& list) {
    std::string out;
    for (const auto& m : *list) out += (out.empty() ? "" : ",") + std::string(m->name());
    return out;
  };
  auto filtered =
      proxy_group_parser::read_proxy_group(group_from("{name: g, type: select, use: [p1], filter: HK, "
                                                      "exclude-type: ss}"),
                                           registry_, all_, false, providers_, std::nullopt);
  ASSERT_TRUE(filtered.has_value()) << filtered.error();
  ASSERT_EQ(filtered->providers.size(), 1u);
  EXPECT_EQ(names(filtered->providers[0].current_members()), "HK vless");
  auto whole = proxy_group_parser::read_proxy_group(group_from("{name: g, type: select, use: [p1]}"),
                                                    registry_, all_, false, providers_, std::nullopt);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->providers[0].current_members(), providers_["p1"]->proxies());
}

TEST(MemberFilter, PatternWords) {
  const std::vector<std::string> entries = {"A|b", "  ", "ÄÖ | x|", "|"};
  EXPECT_EQ(filter::collect_patterns(entries), (std::vector<std::string>{"a", "b", "äö", "x"}));
}

TEST(GroupHelpers, SelectableNamesAndNamedAdapters) {
  AdapterRegistry registry;
  for (auto [name, kind] :
       {std::pair{"REJECT-DROP", AdapterType::RejectDrop}, std::pair{"PASS", AdapterType::Pass},
        std::pair{"PASS-RULE", AdapterType::PassRule}, std::pair{"COMPATIBLE", AdapterType::Compatible},
        std::pair{"DIRECT", AdapterType::Direct}, std::pair{"REJECT", AdapterType::Reject},
        std::pair{"g", AdapterType::Selector}, std::pair{"a", AdapterType::Vless}}) {
    registry[name] = fake(name, kind);
  }
  EXPECT_EQ(proxy_group_parser::selectable_adapter_names(registry),
            (std::vector<std::string>{"DIRECT", "REJECT", "a", "g"}));
  const auto pairs = proxy_group_parser::collect_named_adapters({"zz", "g", "a"}, registry);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "a");
  EXPECT_EQ(pairs[0].second, registry["a"]);
  EXPECT_EQ(pairs[1].first, "g");
}

}  // namespace
}  // namespace koru_config
