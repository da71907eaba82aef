// The GeoIP, ASN and geosite matchers built from small databases that the test
// writes with the MaxMind DB writer, cross-checked against the reader's own
// lookups and the mmdblookup tool.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <maxminddb.h>

#include <koru_common/log.hpp>
#include <koru_rules/ip_set.hpp>
#include "document/raw_config.hpp"
#include "geodata/geo_matchers.hpp"
#include "geodata/mmdb.hpp"
#include "support/mmdb_writer.hpp"
#include "koru_test/peer_process.hpp"

namespace {

using namespace koru_config;
using koru_common::log::Capture;
using koru_common::log::Level;
namespace fs = std::filesystem;
using test_support::write_db;

using koru_test::TempDir;

// Collects what the command prints to standard output. The exit status is dropped, so an empty
// result can mean that the command failed to start or that it printed nothing.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A failed parse is recorded with EXPECT, because ASSERT needs a function that returns void. The
// caller then goes on with an empty config.
RawConfig document(const std::string& yaml) {
  auto parsed = yaml_tree::read_document(yaml);
  EXPECT_TRUE(parsed) << yaml;
  return parsed ? std::move(*parsed) : RawConfig{};
}

// Single quotes keep a leading "#" or blanks as part of the rule text. A rule that itself holds a
// single quote would break the YAML.
RawConfig with_rules(const std::vector<std::string>& rules) {
  std::string yaml = "rules:\n";
  for (const auto& r : rules) yaml += fmt::format("  - '{}'\n", r);
  return document(yaml);
}

// Only names the paths and creates nothing. A database that a test does not write is a missing
// file to the code under test.
geo_matchers::GeoInputs inputs_in(const fs::path& dir) {
  geo_matchers::GeoInputs in;
  in.country_path = dir / "Country.mmdb";
  in.asn_path = dir / "GeoLite2-ASN.mmdb";
  in.geosite_candidates = {dir / "geosite.dat"};
  return in;
}

// The code must be in upper case, as the index stores it. A code without ranges still has to give
// a set here, since the result is used without a null check.
bool contains(const koru_rules::GeoIpIndex& index, std::string_view code, const char* ip) {
  return index.ranges_for(code)->contains(asio::ip::make_address(ip));
}

// CN appears in both spellings and in two adjacent /24 networks, to exercise case folding and the
// joining of ranges. US and DE are there to be left out when no rule refers to them.
const std::vector<std::string> kCountries = {
    "1.0.0.0/24 country CN", "1.0.1.0/24 country CN",    "2.0.0.0/16 country JP",     "10.0.0.0/8 country cn",
    "8.8.8.0/24 country US", "2001:db8::/32 country CN", "2400:cb00::/32 country JP", "2a00::/16 country DE",
};

// Both kinds of database and both record layouts give the same index: the
// IPv4 networks of an IPv6 database are reported once, as IPv4 networks, and
// the aliased subtrees add nothing.
TEST(GeoMatchers, CountryIndexFromEitherKindOfDatabase) {
  struct Case {
    int version;
    bool alias;
    int record_size;
  };
  for (const Case c : {Case{6, true, 24}, Case{6, false, 28}, Case{6, true, 32}, Case{4, false, 24}}) {
    SCOPED_TRACE(fmt::format("v{} alias={} record={}", c.version, c.alias, c.record_size));
    TempDir dir;
    std::vector<std::string> networks = kCountries;
    // A colon marks an IPv6 network, which an IPv4 database has no room for.
    if (c.version == 4) std::erase_if(networks, [](const std::string& n) { return n.find(':') != n.npos; });
    write_db(dir.path() / "Country.mmdb", c.version, networks, c.alias, c.record_size);
    Capture capture;
    // The codes are reached in different ways: in lower case, nested inside a logical rule, and
    // behind a lower-case rule type. FR is referenced but absent from the database.
    auto config = with_rules(
        {"GEOIP,cn,DIRECT", "AND,((GEOIP,jp),(DST-PORT,443)),Proxy", "geoip,FR,DIRECT", "MATCH,DIRECT"});
    auto built = geo_matchers::build_geo_matchers(config, inputs_in(dir.path()), {});
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(built->geoip_index);
    EXPECT_FALSE(built->asn_index);
    EXPECT_FALSE(built->geosite);
    const auto& index = *built->geoip_index;
    EXPECT_EQ(index.country_count(), 2u);  // FR is carried by no network: no entry
    EXPECT_TRUE(contains(index, "CN", "1.0.0.1"));
    EXPECT_TRUE(contains(index, "CN", "1.0.1.255"));
    EXPECT_TRUE(contains(index, "CN", "10.200.0.1"));  // "cn" in the database
    EXPECT_FALSE(contains(index, "CN", "1.0.2.0"));
    EXPECT_FALSE(contains(index, "CN", "8.8.8.8"));
    EXPECT_TRUE(contains(index, "JP", "2.0.255.255"));
    const auto cn = index.ranges_for("CN");
    // Adjacent networks of one country are one range.
    ASSERT_EQ(cn->v4_starts().size(), 2u);
    EXPECT_EQ(cn->v4_starts()[0], 0x01000000u);
    EXPECT_EQ(cn->v4_ends()[0], 0x010001FFu);
    if (c.version == 6) {
      EXPECT_TRUE(contains(index, "CN", "2001:db8:1::1"));
      EXPECT_TRUE(contains(index, "JP", "2400:cb00::1"));
      // Only the database's own IPv6 network, nothing from ::ffff:0:0/96 or 2002::/16.
      EXPECT_EQ(cn->v6_starts().size(), 1u);
      EXPECT_FALSE(contains(index, "CN", "2002:100::1"));
    } else {
      EXPECT_TRUE(cn->v6_starts().empty());
    }
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("Loaded GeoIP database from {} (mmap)",
                                                          (dir.path() / "Country.mmdb").string())));
  }
}

// For random addresses, inside and around the networks, the index answers
// what the reader's own lookup answers; a few are also asked of mmdblookup.
TEST(GeoMatchers, IndexAgreesWithTheReadersLookup) {
  TempDir dir;
  std::vector<std::string> networks = kCountries;
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(1234);
  const char* codes[] = {"CN", "JP", "US", "DE", "KR"};
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t a = rng() & 0xFFFFFF00u;
    // The first octets of the hand-written networks are skipped, so that no random network
    // overlaps those. Random networks may still overlap one another, which does no harm: the test
    // compares with what the reader finds in the file, not with this list.
    if ((a >> 24) == 1 || (a >> 24) == 2 || (a >> 24) == 10 || (a >> 24) == 8) continue;
    networks.push_back(fmt::format("{}.{}.{}.0/{} country {}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                                   20 + rng() % 5, codes[rng() % 5]));
  }
  write_db(dir.path() / "Country.mmdb", 6, networks);
  // KR is in the database but in no rule, so the index must answer no for its addresses.
  auto config = with_rules({"GEOIP,CN,DIRECT", "GEOIP,JP,DIRECT", "GEOIP,US,DIRECT", "GEOIP,DE,DIRECT"});
  auto built = geo_matchers::build_geo_matchers(config, inputs_in(dir.path()), {});
  ASSERT_TRUE(built) << built.error();
  auto db = mmdb::Database::open_file(dir.path() / "Country.mmdb");
  ASSERT_TRUE(db) << db.error();
  const std::set<std::string> referenced = {"CN", "JP", "US", "DE"};
  int checked_cli = 0;
  for (int i = 0; i < 4000; ++i) {
    asio::ip::address ip;
    if (i % 4 == 3) {
      asio::ip::address_v6::bytes_type b{};
      for (auto& x : b) x = static_cast<unsigned char>(rng());
      const std::uint16_t prefixes[] = {0x2001, 0x2400, 0x2a00, 0x2002};
      // The two bytes come from separate draws, so prefixes can mix: 0x2a from 0x2a00 with 0x01
      // from 0x2001 gives 2a01, which lies just outside the DE network.
      b[0] = static_cast<unsigned char>(prefixes[rng() % 4] >> 8);
      b[1] = static_cast<unsigned char>(prefixes[rng() % 4] & 0xFF);
      // Half of the addresses get 0d b8 here, so that those starting with 2001 fall into
      // 2001:db8::/32. Random bytes would hardly ever hit it.
      if (rng() % 2) b[2] = 0x0d, b[3] = 0xb8;
      ip = asio::ip::address_v6(b);
    } else {
      const std::uint32_t anchor = i % 2 ? 0x01000000u + (rng() % 0x300) : rng();
      ip = asio::ip::address_v4(anchor);
    }
    const auto expected = db->get()->country_code(ip);
    std::string want = expected ? *expected : "";
    for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const auto& code : referenced) {
      // Every referenced code is asked, not just the expected one, so an address filed under two
      // countries would show up. For a KR address all four must say no.
      EXPECT_EQ(built->geoip_index->ranges_for(code)->contains(ip), want == code)
          << ip.to_string() << " " << code << " reader: " << want;
    }
    // Starting a process is slow, so only 10 of the 4000 addresses go to the tool. Multiples of
    // 400 are also multiples of 4, so these are all random IPv4 addresses.
    if (i % 400 == 0) {
      const std::string cli = run(fmt::format("mmdblookup -f '{}' -i {} country iso_code 2>/dev/null",
                                              (dir.path() / "Country.mmdb").string(), ip.to_string()));
      if (expected) {
        // Compares with `expected`, not `want`, because the tool prints the code as the database
        // spells it.
        EXPECT_NE(cli.find("\"" + *expected + "\""), std::string::npos) << ip.to_string() << cli;
      } else {
        // mmdblookup prints the type after a value, so a missing "utf8_string" means that it
        // printed no country code.
        EXPECT_EQ(cli.find("utf8_string"), std::string::npos) << ip.to_string() << cli;
      }
      ++checked_cli;
    }
  }
  EXPECT_EQ(checked_cli, 10);
}

TEST(GeoMatchers, AsnIndexKeepsOnlyReferencedNumbers) {
  TempDir dir;
  write_db(dir.path() / "GeoLite2-ASN.mmdb", 6,
           {"1.1.1.0/24 asn 13335", "1.1.2.0/24 asn 4134", "2606:4700::/32 asn 13335", "9.9.9.0/24 asn 19281",
            "5.5.5.0/24 asn 4294967295"});
  // 4294967295 is the largest 32-bit number and must be kept. 4294967296 is one more and must be
  // dropped, not wrapped to 0. The nested payload also carries a blank and a plus sign.
  auto config =
      with_rules({"IP-ASN,13335,DIRECT", "SUB-RULE,(AND,((SRC-IP-ASN, +4294967295),(NETWORK,tcp))),asn-rules",
                  "IP-ASN,4294967296,DIRECT", "IP-ASN,64512,DIRECT"});
  Capture capture;
  auto built = geo_matchers::build_geo_matchers(config, inputs_in(dir.path()), {});
  ASSERT_TRUE(built) << built.error();
  EXPECT_FALSE(built->geoip_index);
  ASSERT_TRUE(built->asn_index);
  const auto& index = *built->asn_index;
  // The size counts AS numbers, not networks: 13335 has an IPv4 and an IPv6 network but is one
  // entry.
  EXPECT_EQ(index.size(), 2u);  // 4134 and 19281 are not referenced; 64512 has no network
  EXPECT_TRUE(index.ranges_for(13335)->contains(asio::ip::make_address("1.1.1.1")));
  EXPECT_TRUE(index.ranges_for(13335)->contains(asio::ip::make_address("2606:4700::1111")));
  EXPECT_FALSE(index.ranges_for(13335)->contains(asio::ip::make_address("1.1.2.1")));
  EXPECT_TRUE(index.ranges_for(4294967295u)->contains(asio::ip::make_address("5.5.5.5")));
  // A number that was not kept gives an empty set, not a null pointer, so callers can ask without
  // checking first.
  EXPECT_TRUE(index.ranges_for(4134)->is_empty());
  EXPECT_TRUE(capture.contains(Level::Info, "Loaded GeoLite2-ASN database from "));
}

TEST(GeoMatchers, ReferencedValues) {
  struct Case {
    std::string line;
    // EXPECT_EQ needs the same set type on both sides, so the transparent comparator has to match
    // that of the returned sets.
    std::set<std::string, std::less<>> codes;
    std::set<std::uint32_t> asns;
    std::set<std::string, std::less<>> categories;
  };
  // Country codes come out in upper case. Categories come out in lower case and without their
  // attribute, so "Video@ads" gives "video" and a bare "@ads" gives nothing. Numbers are compared
  // by value: "007" is 7. A line needs no target to count.
  const Case cases[] = {
      {"GEOIP,cn,DIRECT", {"CN"}, {}, {}},
      {"  geoip , Cn ", {"CN"}, {}, {}},
      {"SRC-GEOIP,us,DIRECT", {"US"}, {}, {}},
      {"AND,((GEOIP,jp),(DST-PORT,443)),Proxy", {"JP"}, {}, {}},
      {"OR,((NOT,((SRC-GEOIP,de))),(GEOIP,fr)),Proxy", {"DE", "FR"}, {}, {}},
      {"# GEOIP,CN,DIRECT", {}, {}, {}},
      {"IP-ASN,4294967295,DIRECT", {}, {4294967295u}, {}},
      {"IP-ASN,4294967296,DIRECT", {}, {}, {}},
      {"SRC-IP-ASN,007,DIRECT", {}, {7}, {}},
      {"AND,((IP-ASN, 4809 ),(NETWORK,udp)),DIRECT", {}, {4809}, {}},
      {"AND,((IP-ASN, +4809 ),(NETWORK,udp)),DIRECT", {}, {}, {}},  // a simple rule's pattern wants digits
      {"SUB-RULE,(AND,((IP-ASN, +4809 ),(NETWORK,udp))),asn",
       {},
       {4809},
       {}},  // a leaf's payload may have "+"
      {"SUB-RULE,(AND,((IP-ASN,x1),(NETWORK,udp))),asn", {}, {}, {}},
      {"SUB-RULE,(OR,((GEOSITE, Video@ads),(SRC-GEOIP,nl))),s", {"NL"}, {}, {"video"}},
      {"GEOSITE,Video@ads,Proxy", {}, {}, {"video"}},
      {"GEOSITE,geolocation-!cn,Proxy", {}, {}, {"geolocation-!cn"}},
      {"NOT,((GEOSITE, Music@ads)),DIRECT", {}, {}, {"music"}},
      {"NOT,((GEOSITE,@ads)),DIRECT", {}, {}, {}},
      {"SUB-RULE,(GEOIP,kr),block", {"KR"}, {}, {}},
  };
  // With an empty document the categories can come from the rule lines alone.
  const RawConfig empty;
  // A line of exactly 65536 bytes is scanned, one byte more is skipped.
  const std::string longest_line = "GEOIP,CN" + std::string(65528, 'x');
  const std::vector<std::string_view> longest{longest_line};
  EXPECT_EQ(geo_matchers::referenced_country_codes(longest).size(), 1u);
  const std::string too_long_line = "GEOIP,CN" + std::string(65529, 'x');
  const std::vector<std::string_view> too_long{too_long_line};
  EXPECT_TRUE(geo_matchers::referenced_country_codes(too_long).empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const std::vector<std::string_view> lines{c.line};
    EXPECT_EQ(geo_matchers::referenced_country_codes(lines), c.codes);
    EXPECT_EQ(geo_matchers::referenced_asns(lines), c.asns);
    EXPECT_EQ(geo_matchers::referenced_geosite_categories(lines, empty), c.categories);
  }
  // The policies count even though dns is disabled. One key can list several categories after a
  // single "geosite:" prefix, while the proxy-server policy adds none.
  auto config = document(
      "dns:\n  enable: false\n  nameserver-policy:\n    'geosite:CN,Music@ads': 1.1.1.1\n"
      "  proxy-server-nameserver-policy:\n    'geosite:skipped': 1.1.1.1\n"
      "  response-rules:\n    - {match: 'geosite:Games', action: nodata}\n");
  EXPECT_EQ(geo_matchers::referenced_geosite_categories({}, config),
            (std::set<std::string, std::less<>>{"cn", "music", "games"}));
}

TEST(GeoMatchers, NothingReferencedTouchesNoFile) {
  TempDir dir;  // empty: no database exists
  auto config = with_rules({"DOMAIN,example.com,DIRECT", "# GEOIP,CN,DIRECT", "MATCH,DIRECT"});
  auto built = geo_matchers::build_geo_matchers(config, inputs_in(dir.path()), {});
  // A referenced country or ASN database that is missing fails the load, so success in an empty
  // directory shows that neither was opened.
  ASSERT_TRUE(built) << built.error();
  EXPECT_FALSE(built->geoip_index);
  EXPECT_FALSE(built->asn_index);
  EXPECT_FALSE(built->geosite);
}

TEST(GeoMatchers, GeositeNeededOnlyByDnsWithoutADatabase) {
  TempDir dir;
  auto config = document(
      "rules: ['MATCH,DIRECT']\ndns:\n  enable: true\n  nameserver: [1.1.1.1]\n"
      "  nameserver-policy:\n    'geosite:cn': 1.1.1.1\n");
  Capture capture;
  auto built = geo_matchers::build_geo_matchers(config, inputs_in(dir.path()), {});
  ASSERT_TRUE(built) << built.error();
  // A missing geosite file is no error, unlike a missing country database: the load succeeds and
  // the matcher stays null.
  EXPECT_FALSE(built->geosite);
  // The loading message comes before any file is found, so it appears here without the "Loaded"
  // one. The single category comes from the policy key.
  EXPECT_TRUE(capture.contains(Level::Info, "Loading geosite database for 1 referenced categories"));
  EXPECT_FALSE(capture.contains(Level::Info, "Loaded geosite database"));
}

// Databases that cannot be used fail the load with the reader's reason, naming
// the first rule that needs them; the country error stops before the ASN step.
TEST(GeoMatchers, UnusableDatabases) {
  TempDir dir;
  write_db(dir.path() / "good.mmdb", 6, kCountries);
  std::string good;
  {
    std::ifstream f(dir.path() / "good.mmdb", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(f), {});
  }
  const auto put = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // reader opens the file.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  };
  // The format keeps its metadata at the end of the file, so cutting off the second half removes
  // it.
  put("truncated.mmdb", good.substr(0, good.size() / 2));
  put("empty.mmdb", "");
  put("html.mmdb", "<html><body>Not Found</body></html>\n");
  // The metadata claims a tree far larger than the file.
  std::string huge = good;
  const auto key = huge.rfind("node_count");
  ASSERT_NE(key, std::string::npos);
  huge[key + 10] = '\xC4';  // uint32 of 4 bytes
  huge.replace(key + 11, 0, "");
  put("bigtree.mmdb", huge);

  struct Case {
    std::string file;
    // All but "empty file" start with libmaxminddb's own wording, so a library upgrade may call
    // for new texts here.
    std::string reader_error;
  };
  const Case cases[] = {
      {"missing.mmdb", "Error opening the specified MaxMind DB file: No such file or directory"},
      {"truncated.mmdb", "The MaxMind DB file contains invalid metadata"},
      {"empty.mmdb", "empty file"},
      {"html.mmdb", "The MaxMind DB file contains invalid metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto in = inputs_in(dir.path());
    in.country_path = dir.path() / c.file;
    // This file does not exist either. As the error speaks only of the country database, the build
    // must have stopped before the ASN step.
    in.asn_path = dir.path() / "never-opened.mmdb";
    // The GEOIP rule has blanks around it, yet the message must quote it without them and pass
    // over the DOMAIN rule before it.
    auto config = with_rules({"DOMAIN,a.example,DIRECT", "  GEOIP,CN,DIRECT  ", "IP-ASN,1,DIRECT"});
    auto built = geo_matchers::build_geo_matchers(config, in, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(),
              fmt::format("Failed to load GeoIP database at {}\n  required by rule: GEOIP,CN,DIRECT\n"
                          "  underlying error: {}",
                          in.country_path.string(), c.reader_error));
  }
  // The ASN database's error names the first IP-ASN rule.
  auto in = inputs_in(dir.path());
  in.asn_path = dir.path() / "html.mmdb";
  // No rule needs a country, so the missing Country.mmdb does not matter. SRC-IP-ASN counts as an
  // ASN rule and, standing first, is the one named.
  auto built = geo_matchers::build_geo_matchers(with_rules({"SRC-IP-ASN,1,DIRECT", "IP-ASN,2"}), in, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(),
            fmt::format("Failed to load GeoLite2-ASN database at {}\n  required by rule: "
                        "SRC-IP-ASN,1,DIRECT\n  underlying error: The MaxMind DB file contains "
                        "invalid metadata",
                        in.asn_path.string()));
}

TEST(GeoMatchers, ReferencedLimit) {
  TempDir dir;
  write_db(dir.path() / "asn.mmdb", 4, {"1.1.1.0/24 asn 7", "1.1.2.0/24 asn 65534"}, false);
  auto db = mmdb::Mapped::open(dir.path() / "asn.mmdb");
  ASSERT_TRUE(db) << db.error();
  std::set<std::uint32_t> asns;
  // The numbers 0 to 65534 make 65535 entries, exactly the limit. Adding 65535 below makes one too
  // many.
  for (std::uint32_t i = 0; i < 65535; ++i) asns.insert(i);
  auto at_limit = geo_matchers::build_asn_index(**db, asns);
  ASSERT_TRUE(at_limit) << at_limit.error();
  // The limit applies to the numbers asked for, not to those found: just 7 and 65534 have a
  // network.
  EXPECT_EQ((*at_limit)->size(), 2u);
  EXPECT_TRUE((*at_limit)->ranges_for(65534)->contains(asio::ip::make_address("1.1.2.9")));
  asns.insert(65535);
  auto over = geo_matchers::build_asn_index(**db, asns);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "failed to build ASN index: ASN allowlist has 65536 entries, exceeds 65535");

  std::set<std::string, std::less<>> codes;
  // This database holds no countries at all, yet the error is about the length of the list.
  for (int i = 0; i < 65536; ++i) codes.insert(fmt::format("C{}", i));
  auto country = geo_matchers::build_country_index(**db, codes);
  ASSERT_FALSE(country);
  EXPECT_EQ(country.error(),
            "failed to build GeoIP country index: GeoIP allowlist has 65536 entries, exceeds 65535");
}

// Seeded byte flips, cuts and repeated runs over a real database: each copy
// opens to an error, or walks to networks whose records decode or read as
// absent. Under the sanitizers this stands in for a fuzz target over the
// reader and the tree walk.
TEST(GeoMatchers, MutatedDatabasesEndInValues) {
  TempDir dir;
  write_db(dir.path() / "good.mmdb", 6,
           {"1.1.1.0/24 country AU", "8.8.8.0/24 country US", "2001:db8::/32 country DE"});
  std::ifstream in(dir.path() / "good.mmdb", std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), 64u);
  std::mt19937 rng(11);
  int opened = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The size never drops to 0, because the cut below keeps at least one byte. Otherwise this
      // remainder would divide by zero.
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        // The edits are a flipped bit, a random byte, a cut, and a run of 1 to 16 bytes repeated
        // in place. substr shortens the run at the end of the data.
        case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1u << (rng() % 8))); break;
        case 1: bytes[at] = static_cast<char>(rng()); break;
        case 2: bytes.resize(std::max<std::size_t>(at, 1)); break;
        default: bytes.insert(at, bytes.substr(at, 1 + rng() % 16)); break;
      }
    }
    const auto path = dir.path() / fmt::format("m{}.mmdb", round);
    std::ofstream(path, std::ios::binary) << bytes;
    auto db = mmdb::Mapped::open(path);
    if (!db) {
      EXPECT_FALSE(db.error().empty());
      continue;
    }
    ++opened;
    std::size_t networks = 0;
    auto walked = (*db)->for_each_network([&](const mmdb::Mapped::Network& n) {
      ++networks;
      (void)(*db)->country_code_at(n.data_offset);
      (void)(*db)->asn_at(n.data_offset);
    });
    if (!walked) {
      EXPECT_FALSE(walked.error().empty());
    }
    // A node has two records, so a walk that visits each node once reports at most two networks
    // per node. More than this bound would mean that a damaged tree sends the walk round in
    // circles.
    EXPECT_LE(networks, std::size_t{2} * (*db)->node_count() + 2);
    // Builds the index even if the walk above failed, since it has to turn the same damage into an
    // error of its own.
    auto index = geo_matchers::build_country_index(**db, {"AU", "US", "DE"});
    if (!index) {
      EXPECT_FALSE(index.error().empty());
    }
  }
  EXPECT_GT(opened, 0);  // some copies get past the metadata checks
}

}  // namespace
