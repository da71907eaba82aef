/*
 * Tests the loading of geosite databases from both formats, and name lookup in the resulting sets.
 * Small writers build the files byte by byte, so a case can hold unknown fields, wrong lengths or
 * cut streams. The reader tests pass these bytes to read_sets and query the sets or compare the
 * error text; the last test writes files to a temporary directory and goes through load_db. Log
 * checks need a Capture created before the call that logs.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_rules/geosite.hpp"
#include "support/mrs_encoder.hpp"
#include "koru_test/peer_process.hpp"

using namespace mrs_test;
using koru_common::log::Capture;
using koru_common::log::Level;
using koru_rules::GeoSiteSets;
using koru_rules::WantedCodes;
namespace geosite = koru_rules::geosite;
namespace fs = std::filesystem;

namespace {

// --- a tiny protobuf writer for geosite.dat fixtures ---
void varint(Bytes& b, std::uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02.
  while (v >= 0x80) {
    b.push_back(std::uint8_t(v | 0x80));
    v >>= 7;
  }
  b.push_back(std::uint8_t(v));
}
void bytes_field(Bytes& b, std::uint32_t field, const Bytes& value) {
  // The low three bits of the key are the wire type, 2 for length-delimited data, so field 2 has
  // the key 0x12.
  varint(b, (std::uint64_t(field) << 3) | 2);
  varint(b, value.size());
  b.insert(b.end(), value.begin(), value.end());
}
void text_field(Bytes& b, std::uint32_t field, std::string_view s) {
  bytes_field(b, field, Bytes(s.begin(), s.end()));
}
void varint_field(Bytes& b, std::uint32_t field, std::uint64_t v) {
  varint(b, std::uint64_t(field) << 3);
  varint(b, v);
}

// One domain entry as the tests use it: type 0 is a keyword, 1 an expression, 2 a domain with its
// subdomains and 3 an exact name. An absent value leaves the field out, while an empty string
// writes it with length 0.
struct DatDomain {
  int type;
  std::optional<std::string> value;
  std::vector<std::string> attributes = {};
};

Bytes category(std::optional<std::string> code, const std::vector<DatDomain>& domains) {
  Bytes c;
  for (const auto& d : domains) {
    Bytes m;
    // Type 0 is left out, as protobuf writers do for default values, so the reader has to take a
    // missing type as a keyword.
    if (d.type != 0) varint_field(m, 1, static_cast<std::uint64_t>(d.type));
    if (d.value) text_field(m, 2, *d.value);
    for (const auto& a : d.attributes) {
      Bytes attr;
      text_field(attr, 1, a);
      varint_field(attr, 3, 1);  // an int value, skipped
      bytes_field(m, 3, attr);
    }
    varint_field(m, 9, 42);  // an unknown field, skipped
    bytes_field(c, 2, m);
  }
  if (code) text_field(c, 1, *code);  // the code after the domains: order does not matter
  return c;
}

Bytes dat(const std::vector<Bytes>& categories) {
  Bytes top;
  for (const auto& c : categories) bytes_field(top, 1, c);
  // An unknown top-level field comes last, so each fixture also checks that the reader passes over
  // it.
  text_field(top, 7, "ignored");
  return top;
}

// --- geosite.mrs fixtures ---
Bytes geosite_mrs(const std::vector<std::pair<std::string, std::vector<std::string>>>& cats,
                  std::uint8_t type = 0) {
  // The body holds a 32-bit category count, then per category a 16-bit name length, the name, a
  // 32-bit domain count and the domains, each with a 16-bit length. The casts cut off larger
  // sizes, so fixture texts must stay below 65536 bytes.
  Bytes body;
  put_u32(body, static_cast<std::uint32_t>(cats.size()));
  for (const auto& [name, domains] : cats) {
    put_u16(body, static_cast<std::uint16_t>(name.size()));
    put_text(body, name);
    put_u32(body, static_cast<std::uint32_t>(domains.size()));
    for (const auto& d : domains) {
      put_u16(body, static_cast<std::uint16_t>(d.size()));
      put_text(body, d);
    }
  }
  Bytes b = {'M', 'R', 'S', '!', 1, type, 0, 0, 0, 0};
  Bytes z = zstd_compress(body);
  b.insert(b.end(), z.begin(), z.end());
  return b;
}

std::string error_of(const Bytes& data) {
  auto r = geosite::read_sets(data, std::nullopt);
  return r ? "(no error)" : r.error().message();
}

using koru_test::TempDir;

void write_bytes(const TempDir& dir, const std::string& name, const Bytes& b) {
  dir.write(name, std::string(b.begin(), b.end()));
}

}  // namespace

TEST(GeositeDat, CategoriesTypesAndAttributes) {
  // The entry of type 7, the two without a usable value and the '[' expression must not count.
  // Category names are folded, so 'cn' and 'CN' share one set, and a category without a code gives
  // none. Lower-casing the \D expression as text would turn it into \d and let shop123.example
  // match.
  const Bytes file = dat({
      category("Google", {{2, "Example.COM", {"Ads", " ", "cn"}},
                          {3, "example.org"},
                          {0, "ads"},
                          {1, "^track[0-9]+\\.net$"},
                          {1, "^Shop\\D+\\.example$"},
                          {1, "["},
                          {2, std::nullopt},
                          {2, ""},
                          {7, "unknown.type"}}),
      category(std::nullopt, {{3, "orphan.com"}}),
      category("cn", {{3, "baidu.com"}}),
      category("CN", {{3, "qq.com"}}),
  });
  Capture cap;
  auto sets = geosite::read_sets(file, std::nullopt);
  ASSERT_TRUE(sets) << sets.error().message();
  struct Case {
    const char* set;
    const char* domain;
    bool in;
  } cases[] = {
      {"google", "example.com", true},
      {"google", "a.example.com", true},
      {"google", "example.org", true},
      {"google", "a.example.org", false},
      {"google", "myads.example", true},
      {"google", "MyAds.Example", true},
      {"google", "track12.net", true},
      {"google", "Track12.NET", true},
      {"google", "xtrack12.net.cn", false},
      {"GOOGLE", "example.com", true},
      {"google@ads", "a.example.com", true},
      {"google@ads", "example.org", false},
      {"google@cn", "example.com", true},
      {"google@", "example.com", false},
      {"cn", "baidu.com", true},
      {"cn", "qq.com", true},
      {"nope", "example.com", false},
      {"google", "unknown.type", false},
      {"", "orphan.com", false},
      // an expression keeps its escapes: \D stays "not a digit"
      {"google", "shopabc.example", true},
      {"google", "SHOPabc.example", true},
      {"google", "shop123.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sets->contains(c.set, c.domain), c.in) << c.set << " " << c.domain;
  EXPECT_EQ(sets->entry_count("google"), 5u);  // domain, full, keyword, two expressions
  // Only the first entry carries attributes; each usable one makes a further set named
  // code@attribute, and the blank one makes none.
  EXPECT_EQ(sets->entry_count("google@ads"), 1u);
  EXPECT_EQ(sets->entry_count("cn"), 2u);
  EXPECT_TRUE(cap.contains(Level::Warn, "geosite.dat: skipped 2 empty-value entries"));
  EXPECT_TRUE(cap.contains(Level::Warn, "geosite.dat: skipped 1 invalid regex patterns"));
}

TEST(GeositeDat, WantedCodesLimitTheLoad) {
  const Bytes file = dat({category("google", {{3, "g.com"}}), category("cn", {{3, "c.com"}})});
  auto only_cn = geosite::read_sets(file, WantedCodes{"cn"});
  ASSERT_TRUE(only_cn);
  EXPECT_TRUE(only_cn->contains("cn", "c.com"));
  EXPECT_FALSE(only_cn->contains("google", "g.com"));
  // An empty filter asks for nothing, unlike nullopt, which loads everything.
  auto none = geosite::read_sets(file, WantedCodes{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->set_names().empty());
}

TEST(GeoSiteSetsNames, FindSetNameGivesTheStoredSpelling) {
  GeoSiteSets sets;
  sets.add_domain("google", "+.google.com");
  sets.add_keyword("Mixed", "mix");
  ASSERT_TRUE(sets.add_regex("mixed", "^m$"));
  sets.add_domain("MIXED", "+.mixed.org");
  sets.seal_all();
  struct Case {
    const char* name;
    const char* found;  // nullptr: none
  } cases[] = {
      {"google", "google"}, {"GOOGLE", "google"}, {"Mixed", "Mixed"}, {"mixed", "mixed"}, {"MIXED", "MIXED"},
      {"MiXeD", "MIXED"},   {"nope", nullptr},    {"NOPE", nullptr},  {"", nullptr},      {"googl", nullptr},
  };
  // An exact name wins over a case-insensitive one. 'MiXeD' has no exact set, and 'MIXED' comes
  // first of the three candidates because capitals sort before small letters; 'googl' shows that a
  // prefix is not enough.
  for (const Case& c : cases) {
    const auto found = sets.find_set_name(c.name);
    if (c.found) {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(*found, c.found) << c.name;
    } else {
      EXPECT_FALSE(found) << c.name << " found " << *found;
    }
  }
}

TEST(GeoSiteSetsNames, LookupsUseTheSpellingFindSetNameGives) {
  // Six spellings of one name, each a set of its own: a query with capitals
  // that no set has exactly stands for the first of them in sorted order.
  const std::vector<std::string> stored = {"Geo", "gEo", "geO", "GEo", "gEO", "GeO"};
  GeoSiteSets sets;
  // Set i receives i + 1 domains, so the entry count alone tells which set answered, and the
  // domain numbered i-0 is in set i only.
  for (std::size_t i = 0; i < stored.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      ASSERT_TRUE(sets.add_domain(stored[i], "s" + std::to_string(i) + "-" + std::to_string(j) + ".test"));
  sets.seal_all();
  struct Case {
    const char* query;
    const char* set;  // nullptr: none
  } cases[] = {
      {"GEO", "GEo"}, {"GeO", "GeO"}, {"gEO", "gEO"}, {"Geo", "Geo"}, {"geO", "geO"}, {"geo", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto found = sets.find_set_name(c.query);
    ASSERT_EQ(found.has_value(), c.set != nullptr);
    // One past the last set stands for no match: the expected count is then 0 and k == index holds
    // for no k. For 'GEO' the answer is 'GEo', index 3, hence 4 entries and only s3-0.test found.
    // All-small 'geo' has no exact set and gets nothing.
    std::size_t index = stored.size();
    if (c.set) {
      EXPECT_EQ(*found, c.set);
      index = static_cast<std::size_t>(std::find(stored.begin(), stored.end(), c.set) - stored.begin());
    }
    EXPECT_EQ(sets.entry_count(c.query), index < stored.size() ? index + 1 : 0);
    for (std::size_t k = 0; k < stored.size(); ++k)
      EXPECT_EQ(sets.contains(c.query, "s" + std::to_string(k) + "-0.test"), k == index)
          << "set " << stored[k];
  }
}

TEST(GeositeDat, MalformedStructureFailsTheWholeFile) {
  const std::string unrecognised =
      "geosite: unrecognised format (neither .mrs magic nor a parseable V2Ray .dat)";
  Bytes good = dat({category("google", {{3, "g.com"}})});
  // good is 32 bytes long, so the cut falls inside the category, whose declared 21 bytes are no
  // longer all there.
  Bytes cut = good;
  cut.resize(cut.size() / 2);
  Bytes long_varint = {0x08};
  for (int i = 0; i < 11; ++i) long_varint.push_back(0xFF);
  long_varint.push_back(0);
  Bytes bad_wire = {0x0B, 0x00};  // field 1, wire type 3
  Bytes bad_utf8;
  {
    Bytes c;
    // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. The lengths are right, so only
    // the text of the code is at fault.
    bytes_field(c, 1, Bytes{0xC3, 0x28});
    bytes_field(bad_utf8, 1, c);
  }
  Bytes inner_overrun;
  {
    // The outer lengths add up: 0x12 0x05 announces five bytes. Within them field 2 claims 16
    // bytes while three are left.
    Bytes c = {0x12, 0x05, 0x12, 0x10};  // a domain message claiming more than it holds
    c.push_back(0);
    c.push_back(0);
    c.push_back(0);
    bytes_field(inner_overrun, 1, c);
  }
  for (const Bytes& b : {cut, long_varint, bad_wire, bad_utf8, inner_overrun})
    EXPECT_EQ(error_of(b), unrecognised);
  EXPECT_EQ(error_of({0x28, 0xB5, 0x2F, 0xFD, 1}), unrecognised);
  // The old frame magic gets its own message, though the file lacks the MRS header; the current
  // zstd magic above gets the general one.
  EXPECT_EQ(
      error_of({0xFD, 0x2F, 0xB5, 0x1E, 0xFF}),
      "geosite: mrs parse error: mrs: unsupported legacy zstd frame (v0.1, pre-1.0 format); regenerate the "
      "file with a current zstd version");
  // an empty file is an empty list
  EXPECT_EQ(error_of({}), "(no error)");
}

TEST(GeositeMrs, ReadsCategoriesAndSkipsUnwanted) {
  // '+.' covers the name and its subdomains, a plain name only itself. A repeated category
  // replaces the earlier one, where the .dat reader merges them.
  const Bytes file = geosite_mrs({{"Google", {"+.Example.COM", "exact.org", "."}},
                                  {"cn", {"baidu.com"}},
                                  {"dup", {"first.com"}},
                                  {"dup", {"second.com"}}});
  auto all = geosite::read_sets(file, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->contains("google", "a.example.com"));
  EXPECT_TRUE(all->contains("google", "example.com"));
  EXPECT_TRUE(all->contains("google", "exact.org"));
  EXPECT_FALSE(all->contains("google", "a.exact.org"));
  EXPECT_EQ(all->entry_count("google"), 2u);  // one per accepted line; "." is refused
  EXPECT_FALSE(all->contains("dup", "first.com"));
  EXPECT_TRUE(all->contains("dup", "second.com"));

  auto cn = geosite::read_sets(file, WantedCodes{"cn"});
  ASSERT_TRUE(cn);
  EXPECT_TRUE(cn->contains("cn", "baidu.com"));
  EXPECT_FALSE(cn->contains("google", "example.com"));
}

TEST(GeositeMrs, HeaderAndStreamErrors) {
  Bytes cut = geosite_mrs({{"google", {"example.com"}}});
  // Offsets in the stream errors count in the decompressed body. Here 4 + 2 + 3 + 4 + 2 + 5 = 20
  // bytes are present, so reading the second domain's length fails at offset 20.
  Bytes body;
  put_u32(body, 1);
  put_u16(body, 3);
  put_text(body, "abc");
  put_u32(body, 2);
  put_u16(body, 5);
  put_text(body, "a.com");  // the second domain is missing
  Bytes short_body = {'M', 'R', 'S', '!', 1, 0, 0, 0, 0, 0};
  Bytes z = zstd_compress(body);
  short_body.insert(short_body.end(), z.begin(), z.end());
  Bytes bad_name_body;
  put_u32(bad_name_body, 1);
  put_u16(bad_name_body, 1);
  bad_name_body.push_back(0xFF);
  Bytes bad_name = {'M', 'R', 'S', '!', 1, 0, 0, 0, 0, 0};
  z = zstd_compress(bad_name_body);
  bad_name.insert(bad_name.end(), z.begin(), z.end());

  EXPECT_EQ(error_of(geosite_mrs({}, 1)), "geosite: mrs header type 1 is not 'domain' (expected 0)");
  EXPECT_EQ(error_of({'M', 'R', 'S', '!', 1}),
            "geosite: mrs parse error: mrs: truncated header at offset 4: need 6 bytes, have 1");
  EXPECT_EQ(error_of({'M', 'R', 'S', '!', 3, 0, 0, 0, 0, 0}),
            "geosite: mrs parse error: mrs: unsupported version 3 (expected 1)");
  EXPECT_EQ(error_of(short_body),
            "geosite: mrs parse error: mrs: truncated domain_len at offset 20: need 2 bytes, have 0");
  EXPECT_EQ(
      error_of(bad_name),
      "geosite: mrs parse error: mrs: invalid UTF-8 in category_name: invalid utf-8 sequence of 1 bytes from "
      "index 0");
  EXPECT_EQ(error_of({'M', 'R', 'S', '!', 1, 0, 0, 0, 0, 0}),
            "geosite: mrs parse error: mrs: truncated category_count at offset 0: need 4 bytes, have 0");
}

TEST(GeositeLoad, DiscoveryOrderAndFailureLogs) {
  TempDir dir;
  const Bytes mrs_file = geosite_mrs({{"google", {"from-mrs.com"}}});
  const Bytes dat_file = dat({category("google", {{3, "from-dat.com"}})});
  {
    Capture cap;
    // The directory passed last is searched before ./koru, which depends on the working directory,
    // so this step needs one without geosite files there.
    EXPECT_EQ(geosite::load_db(std::nullopt, std::nullopt, dir.path()), nullptr);
    const std::string expected = fmt::format(
        "geosite DB not found in any of the discovery paths; GEOSITE rules will not match. Place a "
        "geosite.mrs or "
        "geosite.dat file at one of: {}, {}, ./koru/geosite.mrs, ./koru/geosite.dat",
        (dir.path() / "geosite.mrs").string(), (dir.path() / "geosite.dat").string());
    EXPECT_TRUE(cap.contains(Level::Warn, expected));
  }
  write_bytes(dir, "geosite.dat", dat_file);
  auto from_dat = geosite::load_db(std::nullopt, std::nullopt, dir.path());
  ASSERT_NE(from_dat, nullptr);
  EXPECT_TRUE(from_dat->contains("google", "from-dat.com"));

  // geosite.dat stays in place, so this shows that geosite.mrs is preferred.
  write_bytes(dir, "geosite.mrs", mrs_file);
  auto from_mrs = geosite::load_db(std::nullopt, std::nullopt, dir.path());
  ASSERT_NE(from_mrs, nullptr);
  EXPECT_TRUE(from_mrs->contains("google", "from-mrs.com"));
  EXPECT_FALSE(from_mrs->contains("google", "from-dat.com"));

  // a damaged geosite.mrs is reported and geosite.dat is not tried
  Bytes damaged = mrs_file;
  // The header stays whole, so the file still counts as .mrs and fails in its compressed stream.
  damaged.resize(damaged.size() - 2);
  write_bytes(dir, "geosite.mrs", damaged);
  {
    Capture cap;
    EXPECT_EQ(geosite::load_db(std::nullopt, std::nullopt, dir.path()), nullptr);
    EXPECT_TRUE(cap.contains(Level::Error, "failed to load geosite DB: geosite: mrs parse error: mrs: "));
  }
  // an explicit path alone; a truncated .dat is an unrecognised format
  Bytes cut = dat_file;
  // The three bytes come from the trailing unknown field: the category is complete, yet the file
  // is refused as a whole.
  cut.resize(cut.size() - 3);
  write_bytes(dir, "other.dat", cut);
  {
    Capture cap;
    EXPECT_EQ(geosite::load_db(dir.path() / "other.dat", std::nullopt, dir.path()), nullptr);
    EXPECT_TRUE(
        cap.contains(Level::Error, fmt::format("geosite file at {} is neither a valid .mrs nor a parseable "
                                               "V2Ray .dat",
                                               (dir.path() / "other.dat").string())));
  }
  // a directory in the first place is taken and fails to read
  fs::remove(dir.path() / "geosite.mrs");
  // The file has to be removed first, since create_directory does not replace it. geosite.dat is
  // still valid here but is again not tried.
  fs::create_directory(dir.path() / "geosite.mrs");
  {
    Capture cap;
    EXPECT_EQ(geosite::load_db(std::nullopt, std::nullopt, dir.path()), nullptr);
    EXPECT_TRUE(cap.contains(Level::Error, "failed to load geosite DB: geosite: file I/O error: "));
  }
}
