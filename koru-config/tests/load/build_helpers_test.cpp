// The configuration build's helpers: outbound lookups, the geodata egress
// walk and geosite scans, the listener table, sniffer lists and the chunked
// test of the download client.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include <koru_common/adapter.hpp>
#include <koru_common/log.hpp>
#include <koru_config/build_helpers.hpp>
#include <koru_config/section_collections.hpp>
#include <koru_config/section_proxy_group.hpp>

namespace {

namespace bh = koru_config::build_helpers;
using koru_common::AdapterType;
using nlohmann::json;

// Just the two questions the helpers ask of an outbound.
struct FakeAdapter {
  std::string name;
  AdapterType kind;
  bool rematch = false;
  AdapterType adapter_type() const { return kind; }
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> rematch_target() const {
    if (!rematch) return std::nullopt;
    return std::make_pair(std::optional<std::string>("r"), std::optional<std::string>());
  }
};
using FakePtr = std::shared_ptr<FakeAdapter>;

FakePtr adapter(std::string name, AdapterType kind, bool rematch = false) {
  return std::make_shared<FakeAdapter>(FakeAdapter{std::move(name), kind, rematch});
}

TEST(OutboundGraph, FindAdapterByKindStopsAtEachLeaf) {
  // A rematch node counts whatever its kind; a DNS outbound counts without a target.
  const std::vector<FakePtr> list{adapter("ss", AdapterType::Shadowsocks),
                                  adapter("re", AdapterType::Direct, true), adapter("dns", AdapterType::Dns),
                                  adapter("tail", AdapterType::Http)};
  auto it = list.begin();
  auto first = bh::find_adapter_by_kind(it, list.end());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->name, "re");
  auto second = bh::find_adapter_by_kind(it, list.end());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->name, "dns");
  EXPECT_EQ(it - list.begin(), 3);
  EXPECT_FALSE(bh::find_adapter_by_kind(it, list.end()));
  EXPECT_EQ(it, list.end());

  // The real adapter handle fits the same template.
  const std::vector<koru_common::AdapterPtr> none;
  auto rit = none.begin();
  EXPECT_FALSE(bh::find_adapter_by_kind(rit, none.end()));
  const std::vector<std::string> names{"x"};
  auto nit = names.begin();
  EXPECT_FALSE(
      bh::position_of_non_leaf_member(nit, names.end(), std::map<std::string, koru_common::AdapterPtr>{})
          .found);
}

TEST(OutboundGraph, Positions) {
  const std::vector<std::string> names{"dns", "missing", "ss", "ss"};
  const std::map<std::string, FakePtr> table{{"dns", adapter("dns", AdapterType::Dns)},
                                             {"ss", adapter("ss", AdapterType::Shadowsocks)}};
  auto it = names.begin();
  EXPECT_EQ(bh::position_of_non_leaf_member(it, names.end(), table), (bh::Position{true, 2}));
  it = names.begin();
  EXPECT_EQ(bh::position_of_non_leaf_member(it, names.end(), std::map<std::string, FakePtr>{}),
            bh::Position{});

  it = names.begin();
  EXPECT_EQ(bh::position_of_name(it, names.end(), "ss"), (bh::Position{true, 2}));
  it = names.begin();
  EXPECT_EQ(bh::position_of_name(it, names.end(), "SS"), bh::Position{});
  EXPECT_EQ(it, names.end());

  const auto lookup = bh::lookup_adapter_by_name(table);
  const auto found = lookup("ss");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), table.at("ss").get());
  EXPECT_EQ(table.at("ss").use_count(), 2);
  EXPECT_FALSE(lookup("Ss"));
}

// A document slice with the two lists the egress walk reads.
struct Doc {
  std::optional<std::vector<koru_config::RawProxy>> proxies;
  std::optional<std::vector<koru_config::RawProxyGroup>> proxy_groups;
};

koru_config::RawProxy proxy(std::string name, std::optional<json> dialer = std::nullopt) {
  koru_config::RawProxy p{{"name", json(name)}, {"type", json("ss")}};
  if (dialer) p["dialer-proxy"] = *dialer;
  return p;
}

koru_config::RawProxyGroup group(std::string name, std::vector<std::string> members) {
  koru_config::RawProxyGroup g;
  g.name = std::move(name);
  g.type = "select";
  g.proxies = std::move(members);
  return g;
}

TEST(OutboundGraph, EgressWalk) {
  const std::set<std::string> no_providers;
  const std::set<std::string> providers{"sub"};
  struct Case {
    const char* name;
    Doc doc;
    const std::set<std::string>* providers;
    const char* egress;
    bool free;
  };
  Doc plain{std::vector{proxy("a"), proxy("b")}, std::vector{group("g", {"a", "b", "DIRECT"})}};
  Doc dialer{std::vector{proxy("a"), proxy("b", json("a"))}, std::vector{group("g", {"a", "b"})}};
  Doc blank_dialer{std::vector{proxy("a"), proxy("b", json(" \t\u3000"))},
                   std::vector{group("g", {"a", "b"})}};
  Doc numeric_dialer{std::vector{proxy("a", json(5))}, std::vector{group("g", {"a"})}};
  Doc uses = plain;
  uses.proxy_groups->at(0).use = std::vector<std::string>{"other", "sub"};
  Doc include_all = plain;
  include_all.proxy_groups->at(0).include_all = true;
  Doc include_proxies{std::vector{proxy("a"), proxy("x", json("a"))}, std::vector{group("g", {"a"})}};
  include_proxies.proxy_groups->at(0).include_all_proxies = true;
  Doc cycle{std::vector{proxy("a")}, std::vector{group("g1", {"g2"}), group("g2", {"g1", "a"})}};
  Doc cycle_to_dialer{std::vector{proxy("a", json("b"))},
                      std::vector{group("g1", {"g2"}), group("g2", {"g1", "a"})}};
  Doc empty;
  const Case cases[] = {
      {"plain members", plain, &no_providers, "g", true},
      {"member with dialer-proxy", dialer, &no_providers, "g", false},
      {"blank dialer-proxy is unset", blank_dialer, &no_providers, "g", true},
      {"non-text dialer-proxy is unset", numeric_dialer, &no_providers, "g", true},
      {"use names a provider", uses, &providers, "g", false},
      {"use without providers", uses, &no_providers, "g", true},
      {"include-all with a provider", include_all, &providers, "g", false},
      {"include-all without sources", include_all, &no_providers, "g", true},
      {"include-all-proxies with a dialer entry", include_proxies, &no_providers, "g", false},
      {"groups in a cycle", cycle, &no_providers, "g1", true},
      {"cycle reaching a dialer", cycle_to_dialer, &no_providers, "g1", false},
      {"GLOBAL with a provider", plain, &providers, "GLOBAL", false},
      {"GLOBAL without sources", plain, &no_providers, "GLOBAL", true},
      {"proxy egress with dialer", dialer, &no_providers, "b", false},
      {"unknown name", plain, &providers, "nothing", true},
      {"no lists at all", empty, &providers, "DIRECT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = bh::egress_free_of_dialer_chains(c.doc, *c.providers, c.egress, 7);
    EXPECT_EQ(choice.free, c.free);
    EXPECT_EQ(choice.handle, 7);
  }
}

TEST(GeodataScans, AnyLowercaseMatchConsumes) {
  std::vector<std::string> none;
  auto it0 = none.begin();
  EXPECT_FALSE(bh::any_lowercase_match(it0, none.end()));

  std::vector<std::string> texts{"a.com", "GeoSite:cn", "geosite:x"};
  auto it = texts.begin();
  EXPECT_TRUE(bh::any_lowercase_match(it, texts.end()));
  EXPECT_EQ(it - texts.begin(), 2);
  EXPECT_TRUE(texts[0].empty() && texts[1].empty());  // released
  EXPECT_EQ(texts[2], "geosite:x");
}

TEST(GeodataScans, DnsPolicyUsesGeosite) {
  struct Case {
    const char* name;
    bh::DnsGeositeSources sources;
    bool uses;
  };
  const Case cases[] = {
      {"policy key with capital prefix", {{}, {"a.com", "GEOSITE: cn , ,google"}, {}, false}, true},
      {"response rule match", {{"geosite:cn"}, {}, {}, false}, true},
      {"prefix alone expands to nothing", {{"geosite:"}, {" GeoSite: , "}, {}, false}, false},
      {"plain domains", {{"a.com"}, {"+.b.com", "rule-set:geosite"}, {}, false}, false},
      {"proxy-server key ignored without nameservers", {{}, {}, {"geosite:cn"}, false}, false},
      {"proxy-server key counted with nameservers", {{}, {}, {"geosite:cn"}, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bh::dns_policy_uses_geosite(c.sources), c.uses);
  }
}

TEST(GeodataScans, DnsPolicyUsesGeositeOverTheReadBlock) {
  koru_config::RawDns dns;
  dns.nameserver_policy = koru_config::NameserverPolicyMap{{"a.com", koru_config::RawNspValue{"1.1.1.1"}}};
  dns.proxy_server_nameserver_policy =
      koru_config::NameserverPolicyMap{{"geosite:cn", koru_config::RawNspValue{std::vector<std::string>{}}}};
  EXPECT_FALSE(bh::dns_policy_uses_geosite(dns));
  dns.proxy_server_nameserver = std::vector<std::string>{};
  EXPECT_FALSE(bh::dns_policy_uses_geosite(dns));
  dns.proxy_server_nameserver->push_back("1.1.1.1");
  EXPECT_TRUE(bh::dns_policy_uses_geosite(dns));

  koru_config::RawDns rules;
  koru_config::RawResponseRule rule;
  rule.match = "GeoSite:ads";
  rules.response_rules = std::vector{rule};
  EXPECT_TRUE(bh::dns_policy_uses_geosite(rules));
}

TEST(GeodataScans, ParseConditionForScanDropsErrors) {
  koru_common::log::Capture cap;
  auto parsed = bh::parse_condition_for_scan("(GEOSITE,cn) | (DOMAIN,a)");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->children.size(), 2u);
  EXPECT_FALSE(bh::parse_condition_for_scan("(GEOSITE,cn) trailing"));
  EXPECT_FALSE(bh::parse_condition_for_scan("(DOMAIN"));
  EXPECT_TRUE(cap.records().empty());
}

TEST(GeodataScans, NextRegularFileNameSkipsFoldersAndBadNames) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("koru_regular_files_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub.dat");
  std::ofstream(dir / "GeoSite.dat") << "x";
  std::ofstream(dir / std::string("bad\xff.dat")) << "x";
  fs::create_symlink(dir / "GeoSite.dat", dir / "link.dat");
  fs::create_symlink(dir / "nowhere", dir / "dangling.dat");

  fs::directory_iterator listing(dir);
  std::set<std::string> names;
  while (auto name = bh::next_regular_file_name(listing, dir)) names.insert(*name);
  EXPECT_EQ(names, (std::set<std::string>{"GeoSite.dat", "link.dat"}));
  fs::remove_all(dir);
}

TEST(ListenerTable, RegistrationChecksInOrder) {
  bh::ListenerTable<std::string, std::string> table;
  const std::uint16_t mixed_more[] = {7890, 7890};
  ASSERT_TRUE(bh::register_listener(table, "mixed", "mixed-kind", "127.0.0.1", 7890, 256, std::nullopt,
                                    std::nullopt, mixed_more));
  // No ports: only the name is tested, so two such listeners never clash.
  ASSERT_TRUE(bh::register_listener(table, "tun-a", "tun", "", 0, 256, std::nullopt, std::nullopt));
  ASSERT_TRUE(bh::register_listener(table, "tun-b", "tun", "", 0, 256, std::string("route"), 5u));
  ASSERT_TRUE(bh::register_listener(table, "Mixed", "socks", "::", 1080, bh::kMaxConnectionsLimit,
                                    std::nullopt, std::nullopt));

  struct Case {
    const char* name;
    const char* listener;
    std::uint16_t port;
    std::uint64_t max_connections;
    const char* error;
  };
  const Case cases[] = {
      {"over the runtime maximum", "big", 9000, bh::kMaxConnectionsLimit + 1,
       "listener 'big': max-connections exceeds the runtime maximum (2305843009213693951)"},
      {"port of the mixed port", "extra", 7890, 1,
       "port 7890 already used by listener 'mixed' (duplicate port)"},
      {"port and name both repeated", "Mixed", 1080, 1,
       "port 1080 already used by listener 'Mixed' (duplicate port)"},
      {"name repeated", "tun-a", 0, 1, "listener name 'tun-a' already defined (duplicate name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bh::register_listener(table, c.listener, "k", "", c.port, c.max_connections, std::nullopt,
                                   std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  ASSERT_EQ(table.entries.size(), 4u);
  EXPECT_EQ(table.entries[0].port, 7890);
  EXPECT_EQ(table.entries[2].special_route, std::optional<std::string>("route"));
  EXPECT_EQ(table.entries[2].routing_mark, std::optional<std::uint32_t>(5));
  EXPECT_FALSE(table.book.port_owners.contains(9000));  // the refused call recorded nothing
}

TEST(ListenerTable, EntryErrorTexts) {
  koru_config::RawListener l;
  l.name = "named";
  EXPECT_EQ(bh::listener_listen_error(l, bh::BuildError{"x"}).message(), "listeners[named].listen: x");
  EXPECT_EQ(bh::listener_listen_error("in", bh::BuildError{"invalid IP address syntax"}).message(),
            "listeners[in].listen: invalid IP address syntax");
  EXPECT_EQ(bh::listener_padding_scheme_error("in", "bad line").message(),
            "listeners[in].padding-scheme: bad line");
}

TEST(Sniffer, CollectDomains) {
  EXPECT_EQ(bh::collect_sniffer_domains(std::vector<std::string>{"b", "a", "b", "A", "ab"}),
            (std::vector<std::string>{"A", "a", "ab", "b"}));
  EXPECT_TRUE(bh::collect_sniffer_domains(std::nullopt).empty());
  EXPECT_TRUE(bh::collect_sniffer_domains(std::vector<std::string>{}).empty());
}

TEST(DownloadClient, ChunkedTransferEncoding) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Headers headers;
    bool chunked;
  };
  const Case cases[] = {
      {"capitals and a list", {{"Transfer-Encoding", "gzip, Chunked"}}, true},
      {"parameter glued on", {{"transfer-encoding", "chunked;foo=bar"}}, false},
      {"other header", {{"content-encoding", "chunked"}}, false},
      {"invalid UTF-8 passed over", {{"transfer-encoding", "chunked\xff"}, {"x", "y"}}, false},
      {"second header qualifies", {{"transfer-encoding", "\xff"}, {"TRANSFER-ENCODING", " chunked "}}, true},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bh::has_chunked_transfer_encoding(c.headers), c.chunked);
  }
}

}  // namespace
