/*
 * Tests how host names are mapped to addresses or aliases. build_trie turns a HostsMap into a
 * HostsTable; merge_hosts_text and load_system_hosts then add text in the hosts-file format to a
 * table that already exists, so configured entries go in first. Lookups are read back as short
 * text through answer and refusals through build_error, which keeps the tables of cases to plain
 * strings.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include "settings/hosts.hpp"

using koru_common::log::Capture;
using koru_common::log::Level;
using koru_config::HostsMap;
using koru_config::HostsValue;
using koru_trie::HostsTable;
using koru_trie::HostsTarget;
namespace hosts = koru_config::hosts;
namespace fs = std::filesystem;

namespace {

HostsValue one(std::string v) { return HostsValue{std::move(v)}; }
// List form. One item may still be an alias, as in alias1.com, but with two or more items each
// must be an address.
HostsValue many(std::vector<std::string> v) { return HostsValue{std::move(v)}; }

// "1.2.3.4,::1", "alias:name" or "-" for no answer.
std::string answer(const HostsTable& t, std::string_view host) {
  const HostsTarget* v = t.search(host);
  if (!v) return "-";
  if (v->is_alias()) return "alias:" + v->alias();
  std::string out;
  for (const auto& a : v->addresses()) out += (out.empty() ? "" : ",") + a.to_string();
  return out;
}

std::string build_error(const HostsMap& map, bool strict) {
  auto r = hosts::build_trie(&map, strict);
  return r ? "(no error)" : r.error().message;
}

}  // namespace

TEST(HostsTable, ValuesAddressesAndAliases) {
  const HostsMap map = {
      {"single.com", one(" 1.2.3.4 ")},
      {"list1.com", many({"1.2.3.4"})},
      {"alias1.com", many({"Other.Example."})},
      {"two.com", many({"1.2.3.4", "::1"})},
      {"short.com", one("1.2.3")},
      {"zeros.com", one("01.2.3.4")},
      {"+.example.com", one("10.0.0.1")},
      {"example.com", one("10.0.0.2")},
      {"A.com", one("1.1.1.1")},
      {"a.com", one("2.2.2.2")},
      {"*.wild.org", one("3.3.3.3")},
      {".sub.org", one("4.4.4.4")},
  };
  auto t = hosts::build_trie(&map, true);
  ASSERT_TRUE(t) << t.error();
  // +.example.com covers the name itself and the names below it; the separate example.com entry
  // then replaces the answer for the name itself. *.wild.org and .sub.org leave out their own
  // apex. Lookups ignore letter case and a final dot.
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"single.com", "1.2.3.4"},
      {"list1.com", "1.2.3.4"},
      {"alias1.com", "alias:other.example"},
      {"two.com", "1.2.3.4,::1"},
      {"short.com", "alias:1.2.3"},
      {"zeros.com", "alias:01.2.3.4"},
      {"example.com", "10.0.0.2"},
      {"a.example.com", "10.0.0.1"},
      {"a.com", "2.2.2.2"},
      {"x.wild.org", "3.3.3.3"},
      {"wild.org", "-"},
      {"a.b.sub.org", "4.4.4.4"},
      {"sub.org", "-"},
      {"SINGLE.com.", "1.2.3.4"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(*t, c.host), c.want) << c.host;
  // Twelve map entries plus one more for +.example.com make 13, although only 11 slots are
  // distinct.
  EXPECT_EQ(t->len(), 13u);  // "+." counts two, replaced slots count again

  // A null map is accepted even in strict mode and gives an empty table.
  auto none = hosts::build_trie(nullptr, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->len(), 0u);
}

TEST(HostsTable, ErrorsAndWarnings) {
  // An empty list is an error in strict mode and a warning otherwise, as the lenient map below
  // shows. Rows with strict false that expect an error hold faults refused in either mode, such as
  // a 64-byte label, one over the DNS limit of 63.
  struct Case {
    HostsMap map;
    bool strict;
    std::string error;
  } cases[] = {
      {{{"e.com", many({})}}, true, "hosts: entry 'e.com' has no values (strict mode)"},
      {{{"e.com", many({" 1.2.3.4", "::1"})}},
       false,
       "hosts: invalid IP ' 1.2.3.4' for host 'e.com': invalid IP address syntax (lists may contain only IP "
       "addresses)"},
      {{{"e.com", many({"1.2.3.4", "other.example"})}},
       false,
       "hosts: invalid IP 'other.example' for host 'e.com': invalid IP address syntax (lists may contain "
       "only IP "
       "addresses)"},
      {{{"e.com", one("localhost")}},
       false,
       "hosts: value 'localhost' for host 'e.com' is neither an IP address nor a valid domain alias"},
      {{{"e.com", one("*.a.com")}},
       false,
       "hosts: value '*.a.com' for host 'e.com' is neither an IP address nor a valid domain alias"},
      {{{"e.com", one("a+b.com")}},
       false,
       "hosts: value 'a+b.com' for host 'e.com' is neither an IP address nor a valid domain alias"},
      {{{"e.com", one("-a.com")}},
       false,
       "hosts: value '-a.com' for host 'e.com' is neither an IP address nor a valid domain alias"},
      {{{"e.com", one("a..com")}},
       false,
       "hosts: value 'a..com' for host 'e.com' is neither an IP address nor a valid domain alias"},
      {{{"e.com", one(std::string(64, 'a') + ".com")}},
       false,
       "hosts: value '" + std::string(64, 'a') +
           ".com' for host 'e.com' is neither an IP address nor a valid domain "
           "alias"},
      {{{"e.com", one("fe80::1%3")}},
       false,
       "hosts: value 'fe80::1%3' for host 'e.com' is neither an IP address nor a valid domain alias"},
      {{{"a.com", one("b.com")}, {"b.com", one("a.com")}},
       false,
       "hosts: domain alias cycle detected starting at 'a.com'"},
      {{{"A.com", one("a.com")}}, false, "hosts: domain alias cycle detected starting at 'A.com'"},
      {{{"+.a.com", one("a.com")}}, false, "hosts: domain alias cycle detected starting at '+.a.com'"},
      {{{"a.com", one("x.b.com")}, {"*.b.com", one("c.com")}, {"c.com", one("a.com")}},
       false,
       "hosts: domain alias cycle detected starting at 'a.com'"},
      {{{"a.com", one("x.b.com")}, {"*.b.com", one("c.com")}, {"c.com", one("9.9.9.9")}},
       false,
       "(no error)"},
      {{{"a.com", one("nowhere.example")}}, false, "(no error)"},
      {{{"a.com", one("a\\.b.com")}}, false, "(no error)"},
      {{{"a.com", one("\\141b.com")}}, false, "(no error)"},
      {{{"a.com", one("\\09b.com")}},
       false,
       "hosts: value '\\09b.com' for host 'a.com' is neither an IP address nor a valid domain alias"},
      {{{"+.", one("1.2.3.4")}}, true, "hosts: '+.' is not a valid domain pattern (strict mode)"},
      {{{"a..b", one("1.2.3.4")}}, true, "hosts: 'a..b' contains an empty label (strict mode)"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_error(c.map, c.strict), c.error);

  Capture cap;
  // Only ok.com is usable. The key ' . ' gives two warnings, the pattern check quoting it trimmed
  // and the insertion quoting it as written.
  const HostsMap lenient = {{"e.com", many({})}, {" . ", one("1.2.3.4")}, {"ok.com", one("5.5.5.5")}};
  auto t = hosts::build_trie(&lenient, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(answer(*t, "ok.com"), "5.5.5.5");
  EXPECT_TRUE(cap.contains(Level::Warn, "hosts: entry 'e.com' has no values, skipping"));
  EXPECT_TRUE(cap.contains(Level::Warn, "hosts: '.' is not a valid domain pattern; it can never match"));
  EXPECT_TRUE(cap.contains(Level::Warn, "hosts: failed to insert ' . ' into trie"));
}

TEST(SystemHosts, MergeRulesAndLineForms) {
  const HostsMap config = {{"mail.example.com", one("10.1.1.1")}, {"*.wild.com", one("10.2.2.2")}};
  auto t = hosts::build_trie(&config, false);
  ASSERT_TRUE(t);
  // The byte order mark is a literal of its own because the hex escape would otherwise take in the
  // digits that follow it. The final line has no newline and must still be read.
  hosts::merge_hosts_text(*t,
                          "\xEF\xBB\xBF"
                          "192.0.2.1 bom.test\r\n"
                          "127.0.0.1 localhost loopback\r\n"
                          "# a comment line\n"
                          "   \n"
                          "::1 localhost\n"
                          "10.9.9.9 mail.example.com a.wild.com\n"
                          "192.0.2.7 hash.test # comment.test\n"
                          "fe80::1%3 zone.test\n"
                          "1.2.3.4:80 port.test\n"
                          "192.0.2.8 Host.Example.COM.\n"
                          "192.0.2.9 twice.test\n"
                          "192.0.2.10 twice.test twice.test\n"
                          "192.0.2.11\tlast.test");
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"bom.test", "192.0.2.1"},
      {"localhost", "127.0.0.1,::1"},
      {"loopback", "127.0.0.1"},
      {"mail.example.com", "10.1.1.1"},
      {"a.wild.com", "10.2.2.2"},
      {"hash.test", "192.0.2.7"},
      {"#", "192.0.2.7"},
      {"comment.test", "192.0.2.7"},
      {"zone.test", "-"},
      {"port.test", "-"},
      {"host.example.com", "192.0.2.8"},
      {"twice.test", "192.0.2.9,192.0.2.10,192.0.2.10"},
      {"last.test", "192.0.2.11"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(*t, c.host), c.want) << c.host;

  HostsTable lf, crlf;
  hosts::merge_hosts_text(lf, "1.1.1.1 a.test\n2.2.2.2 b.test\n");
  hosts::merge_hosts_text(crlf, "1.1.1.1 a.test\r\n2.2.2.2 b.test\r\n");
  for (const char* h : {"a.test", "b.test"}) EXPECT_EQ(answer(lf, h), answer(crlf, h));
}

TEST(SystemHosts, LoadsFromAPathOnTheBlockingPool) {
  const fs::path dir = fs::temp_directory_path() / ("koru_hosts_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "hosts") << "203.0.113.5 file.test\n";
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it.
  std::ofstream(dir / "bad") << "203.0.113.6 bad.test \xC3\x28\n";
  asio::io_context io;
  HostsTable table;
  Capture cap;
  auto run = [&](fs::path p) {
    auto f = asio::co_spawn(io, hosts::load_system_hosts(table, p), asio::use_future);
    // The context stops when it runs out of work, so without restart the second and third runs
    // would return at once.
    io.restart();
    io.run_for(std::chrono::seconds(10));
    // Nothing drives the context after run_for, so get on an unfinished future would block for
    // good. A failed assertion leaves only this lambda.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    f.get();
  };
  run(dir / "hosts");
  EXPECT_EQ(answer(table, "file.test"), "203.0.113.5");
  run(dir / "missing");
  EXPECT_TRUE(cap.contains(Level::Warn, "use-system-hosts: cannot read " + (dir / "missing").string() +
                                            ": No such file or directory"));
  run(dir / "bad");
  EXPECT_TRUE(cap.contains(Level::Warn, "use-system-hosts: cannot read " + (dir / "bad").string() +
                                            ": stream did not contain valid UTF-8"));
  // The invalid byte comes after bad.test, yet nothing from that file is taken; the count of 1 is
  // file.test from the first run.
  EXPECT_EQ(answer(table, "bad.test"), "-");
  EXPECT_EQ(table.len(), 1u);
  fs::remove_all(dir);
}
