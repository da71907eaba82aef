#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "fakeip_snapshot.hpp"
#include "support/fakeip_fixtures.hpp"

namespace koru_dns::fakeip {
namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using test::ip;
using test::net;
using Entries = std::vector<std::pair<std::string, asio::ip::address>>;

void write_text(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

TEST(PersistedSnapshot, CompactJsonInKeyOrder) {
  EXPECT_EQ((PersistedSnapshot{{{"a.test", ip("198.18.0.4")}}, ip("198.18.0.4"), false}).to_json(),
            R"({"entries":{"a.test":"198.18.0.4"},"offset":"198.18.0.4","cycle":false})");
  EXPECT_EQ((PersistedSnapshot{{}, std::nullopt, true}).to_json(),
            R"({"entries":{},"offset":null,"cycle":true})");
  EXPECT_EQ((PersistedSnapshot{{{"v6.test", ip("fd00::4")}}, std::nullopt, false}).to_json(),
            R"({"entries":{"v6.test":"fd00::4"},"offset":null,"cycle":false})");
}

// The bytes the writer gave before it streamed the entries (the JSON
// library's ordered object, dumped compactly with invalid UTF-8 replaced),
// for hosts that need escaping, a host given twice, and both families.
TEST(PersistedSnapshot, WritesTheSameBytesAsBefore) {
  const PersistedSnapshot snapshot{{{"a.test", ip("198.18.0.4")},
                                    {"q\"uote\\back/slash.test", ip("198.18.0.5")},
                                    {std::string("ctl\x01\x1f\b\f\n\r\t\x7f.test"), ip("198.18.0.6")},
                                    {"b\xc3\xbc"
                                     "cher.test",
                                     ip("198.18.0.7")},
                                    {"bad\xff\xfe.test", ip("198.18.0.8")},
                                    {"a.test", ip("198.18.0.9")},
                                    {"", ip("198.18.0.10")},
                                    {"v6.test", ip("fd00::4")},
                                    {"mapped.test", ip("::ffff:198.18.0.11")},
                                    {"full.test", ip("2001:db8:1:2:3:4:5:6")}},
                                   ip("198.18.0.9"),
                                   true};
  const std::string before =
      "{\"entries\":{\"a.test\":\"198.18.0.9\",\"q\\\"uote\\\\back/slash.test\":\"198.18.0.5\","
      "\"ctl\\u0001\\u001f\\b\\f\\n\\r\\t\x7f.test\":\"198.18.0.6\",\"b\xc3\xbc"
      "cher.test\":\"198.18.0.7\",\"bad\xef\xbf\xbd\xef\xbf\xbd.test\":\"198.18.0.8\",\"\":\"198.18.0.10\","
      "\"v6.test\":\"fd00::4\",\"mapped.test\":\"::ffff:198.18.0.11\","
      "\"full.test\":\"2001:db8:1:2:3:4:5:6\"},\"offset\":\"198.18.0.9\",\"cycle\":true}";
  const std::string written = snapshot.to_json();
  EXPECT_EQ(written, before);
  // The host given twice is written once, so the file loads again.
  auto back = PersistedSnapshot::from_json(written);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->entries.size(), 9u);
  EXPECT_EQ(back->entries[0], (std::pair<std::string, asio::ip::address>{"a.test", ip("198.18.0.9")}));
  EXPECT_EQ(back->entries[2].first, std::string("ctl\x01\x1f\b\f\n\r\t\x7f.test"));
}

// A full /16 pool's worth of entries, in both families, written and read
// back in the same order.
TEST(PersistedSnapshot, LargeSnapshotRoundTrip) {
  PersistedSnapshot big;
  constexpr std::uint32_t kEntries = 65'536;
  big.entries.reserve(kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    const asio::ip::address a =
        i % 8 == 7 ? asio::ip::address(asio::ip::make_address_v6(fmt::format("fd00::{:x}", i)))
                   : asio::ip::address(asio::ip::address_v4(0xC6120000u + i));
    big.entries.emplace_back(
        i % 1000 == 0 ? fmt::format("n{}.\"quoted\".test", i) : fmt::format("n{}.example.test", i), a);
  }
  big.offset = ip("198.18.255.254");
  big.cycle = false;
  const std::string text = big.to_json();
  auto back = PersistedSnapshot::from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->entries, big.entries);
  EXPECT_EQ(back->offset, big.offset);
  EXPECT_FALSE(back->cycle);
  EXPECT_EQ(back->to_json(), text);
}

TEST(PersistedSnapshot, ReadingAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // for refusals
  };
  const Case cases[] = {
      {R"({"entries":{"a":"198.18.0.4"},"offset":"198.18.0.4","cycle":true})", true, ""},
      {R"(  {"cycle":false,"offset":null,"entries":{}})", true, ""},
      {R"({"entries":{},"cycle":false})", true, ""},
      {R"({"entries":{},"cycle":false,"extra":[1,2]})", true, ""},
      {R"({"entries":{}})", false, "missing field `cycle`"},
      {R"({"offset":null,"cycle":false})", false, "missing field `entries`"},
      {R"({"entries":{},"cycle":false,"cycle":true})", false, "duplicate field `cycle`"},
      {R"({"entries":{"a":"198.18.0.4","a":"198.18.0.5"},"cycle":false})", false, "duplicate field `a`"},
      {R"({"entries":{},"cycle":"no"})", false, "the persisted snapshot"},
      {R"({"entries":[],"cycle":false})", false, "the persisted snapshot"},
      {R"({"entries":{"a":4},"cycle":false})", false, "the persisted snapshot"},
      {R"({"entries":{"a":"not-an-ip"},"cycle":false})", false, "not-an-ip"},
      {R"({"entries":{},"offset":7,"cycle":false})", false, "the persisted snapshot"},
      {R"([])", false, "the persisted snapshot"},
      {R"({"entries":{},"cycle":fal)", false, ""},
      {R"({"entries":{},"cycle":false} x)", false, "parse error"},
      {R"({"entries":{"a":{"x":1,"x":2}},"cycle":false})", false, "duplicate field `x`"},
      {R"({"entries":{},"cycle":false,"extra":[{"k":1,"k":2}]})", false, "duplicate field `k`"},
      {R"({"entries":{"a":"198.18.0.4","b":[1]},"cycle":false})", false, "the address of `b`"},
      {R"({"entries":{"a":"198.18.0.4"},"offset":"nope","cycle":false})", false, "invalid address 'nope'"},
      {R"({"entries":{},"extra":{"entries":1,"cycle":2},"cycle":true})", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = PersistedSnapshot::from_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!c.ok && !parsed) {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
  }
  auto kept = PersistedSnapshot::from_json(R"({"entries":{"b":"198.18.0.5","a":"198.18.0.4"},"cycle":true})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->entries, (Entries{{"b", ip("198.18.0.5")}, {"a", ip("198.18.0.4")}}));  // file order
  EXPECT_EQ(kept->offset, std::nullopt);
  EXPECT_TRUE(kept->cycle);
}

TEST(PersistedSnapshot, LoadStartsFreshOnEveryProblem) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> prepare;
    const char* warning;  // nullptr: silent
  };
  const Case cases[] = {
      {"missing", [&] { return dir.path() / "none.json"; }, nullptr},
      {"corrupt",
       [&] {
         write_text(dir.path() / "bad.json", R"({"entries":{}})");
         return dir.path() / "bad.json";
       },
       "fakeip: corrupt snapshot"},
      {"unreadable",
       [&] {
         std::filesystem::create_directory(dir.path() / "folder.json");
         return dir.path() / "folder.json";
       },
       "fakeip: cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.prepare();
    Capture cap;
    const PersistedSnapshot s = PersistedSnapshot::load(path);
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(s.offset, std::nullopt);
    EXPECT_FALSE(s.cycle);
    if (c.warning) {
      EXPECT_TRUE(cap.contains(Level::Warn, c.warning));
      EXPECT_TRUE(cap.contains(Level::Warn, "; starting fresh"));
      EXPECT_TRUE(cap.contains(Level::Warn, path.string()));
    } else {
      EXPECT_TRUE(cap.records().empty());
    }
  }
}

TEST(PersistedSnapshot, WriteIsOwnerOnlyReplacesTheFileAndSweepsOldTemporaries) {
  test::TempDir dir;
  const auto path = dir.path() / "nested" / "fakeip-v4.json";
  PersistedSnapshot one{{{"a.test", ip("198.18.0.4")}}, ip("198.18.0.4"), false};
  PersistedSnapshot::write_atomically(path, one);
  // What a crashed writer left two hours ago goes; a fresh one stays.
  const std::filesystem::path stale = path.string() + ".7.7.tmp";
  const std::filesystem::path fresh = path.string() + ".8.8.tmp";
  write_text(stale, "x");
  write_text(fresh, "x");
  std::filesystem::last_write_time(stale,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  PersistedSnapshot two{{{"b.test", ip("198.18.0.5")}}, ip("198.18.0.5"), true};
  PersistedSnapshot::write_atomically(path, two);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PersistedSnapshot::load(path).to_json(), two.to_json());
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"fakeip-v4.json", "fakeip-v4.json.8.8.tmp"}));
}

// What writes of an earlier process left is swept when the first store of
// the file opens, whatever its age; later stores of the same file in this
// process leave the temporary files alone, as they may be their own.
TEST(PersistedSnapshot, UnfinishedWritesAreSweptOncePerProcess) {
  test::TempDir dir;
  const auto path = dir.path() / "fakeip-v4.json";
  write_text(path, R"({"entries":{},"cycle":false})");
  // A second old: the sweep before each write, for files older than an
  // hour, would keep them.
  const auto second_ago = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
  for (const char* name : {"fakeip-v4.json.4242.0.tmp", "fakeip-v4.json.4242.17.tmp", "fakeip-v4.json.tmp"}) {
    write_text(dir.path() / name, "{\"entr");
    std::filesystem::last_write_time(dir.path() / name, second_ago);
  }
  write_text(dir.path() / "other.json.4242.0.tmp", "x");
  std::filesystem::last_write_time(dir.path() / "other.json.4242.0.tmp", second_ago);
  EXPECT_EQ(sweep_unfinished_writes(path), 3u);
  write_text(dir.path() / "fakeip-v4.json.4242.18.tmp", "x");
  EXPECT_EQ(sweep_unfinished_writes(dir.path() / "." / "fakeip-v4.json"), 0u);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
  EXPECT_EQ(names,
            (std::set<std::string>{"fakeip-v4.json", "fakeip-v4.json.4242.18.tmp", "other.json.4242.0.tmp"}));
}

TEST(PersistedSnapshot, FailedWriteWarnsAndLeavesNoTemporary) {
  test::TempDir dir;
  // The target is a non-empty folder: the rename over it fails.
  const auto path = dir.path() / "fakeip-v4.json";
  std::filesystem::create_directories(path / "inside");
  Capture cap;
  PersistedSnapshot::write_atomically(path, PersistedSnapshot{});
  EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("fakeip: persist {} failed: ", path.string())));
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() != path;
  EXPECT_EQ(entries, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));

  // A parent that is a file: the folder cannot be made.
  write_text(dir.path() / "plain", "x");
  Capture cap2;
  PersistedSnapshot::write_atomically(dir.path() / "plain" / "fakeip-v4.json", PersistedSnapshot{});
  EXPECT_TRUE(cap2.contains(Level::Warn, "failed: create_dir_all"));
}

TEST(PersistedSnapshot, ForeignEntriesAreDroppedWithOneWarning) {
  PersistedSnapshot s{{{"first", ip("198.18.0.4")},
                       {"net3", ip("198.18.0.3")},
                       {"gateway", ip("198.18.0.1")},
                       {"inner", ip("198.18.77.1")},
                       {"below-last", ip("198.18.255.254")},
                       {"last", ip("198.18.255.255")},
                       {"other-range", ip("10.0.0.4")},
                       {"other-family", ip("fd00::4")}},
                      ip("198.18.0.4"),
                      false};
  Capture cap;
  EXPECT_EQ(drop_foreign_entries(s, net("198.18.0.1/16")), 5u);
  EXPECT_EQ(s.entries, (Entries{{"first", ip("198.18.0.4")},
                                {"inner", ip("198.18.77.1")},
                                {"below-last", ip("198.18.255.254")}}));
  EXPECT_EQ(cap.count(Level::Warn, "fakeip: dropped 5 snapshot entries outside 198.18.0.1/16"), 1u);
  Capture quiet;
  EXPECT_EQ(drop_foreign_entries(s, net("198.18.0.1/16")), 0u);
  EXPECT_TRUE(quiet.records().empty());
}

TEST(PersistedSnapshot, FileNamesByFamily) {
  EXPECT_EQ(snapshot_file_name(false), "fakeip-v4.json");
  EXPECT_EQ(snapshot_file_name(true), "fakeip-v6.json");
}

}  // namespace
}  // namespace koru_dns::fakeip
