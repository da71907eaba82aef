// The geodata scans: geosite names in the DNS block, SUB-RULE conditions and
// the regular files of a geodata folder.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include "geodata/geodata_scans.hpp"

namespace {

namespace gs = koru_config::geodata_scans;

TEST(GeodataScans, AnyLowercaseMatchConsumes) {
  std::vector<std::string> none;
  auto it0 = none.begin();
  EXPECT_FALSE(gs::any_lowercase_match(it0, none.end()));

  std::vector<std::string> texts{"a.com", "GeoSite:cn", "geosite:x"};
  auto it = texts.begin();
  EXPECT_TRUE(gs::any_lowercase_match(it, texts.end()));
  EXPECT_EQ(it - texts.begin(), 2);
  EXPECT_TRUE(texts[0].empty() && texts[1].empty());  // released
  EXPECT_EQ(texts[2], "geosite:x");
}

TEST(GeodataScans, DnsPolicyUsesGeosite) {
  struct Case {
    const char* name;
    gs::DnsGeositeSources sources;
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
    EXPECT_EQ(gs::dns_policy_uses_geosite(c.sources), c.uses);
  }
}

TEST(GeodataScans, DnsPolicyUsesGeositeOverTheReadBlock) {
  koru_config::RawDns dns;
  dns.nameserver_policy = koru_config::NameserverPolicyMap{{"a.com", koru_config::RawNspValue{"1.1.1.1"}}};
  dns.proxy_server_nameserver_policy =
      koru_config::NameserverPolicyMap{{"geosite:cn", koru_config::RawNspValue{std::vector<std::string>{}}}};
  EXPECT_FALSE(gs::dns_policy_uses_geosite(dns));
  dns.proxy_server_nameserver = std::vector<std::string>{};
  EXPECT_FALSE(gs::dns_policy_uses_geosite(dns));
  dns.proxy_server_nameserver->push_back("1.1.1.1");
  EXPECT_TRUE(gs::dns_policy_uses_geosite(dns));

  koru_config::RawDns rules;
  koru_config::RawResponseRule rule;
  rule.match = "GeoSite:ads";
  rules.response_rules = std::vector{rule};
  EXPECT_TRUE(gs::dns_policy_uses_geosite(rules));
}

TEST(GeodataScans, ParseConditionForScanDropsErrors) {
  koru_common::log::Capture cap;
  auto parsed = gs::parse_condition_for_scan("(GEOSITE,cn) | (DOMAIN,a)");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->children.size(), 2u);
  EXPECT_FALSE(gs::parse_condition_for_scan("(GEOSITE,cn) trailing"));
  EXPECT_FALSE(gs::parse_condition_for_scan("(DOMAIN"));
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
  while (auto name = gs::next_regular_file_name(listing, dir)) names.insert(*name);
  EXPECT_EQ(names, (std::set<std::string>{"GeoSite.dat", "link.dat"}));
  fs::remove_all(dir);
}

}  // namespace
