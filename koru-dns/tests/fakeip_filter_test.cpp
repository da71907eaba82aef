/*
 * Builds fake-IP filters from pattern lists and asks them which names are skipped, that is, get no
 * fake address. The same pattern is tried in both modes, since a whitelist turns the answer round.
 * Build warnings and the parsing of the mode text are checked through a log capture, which has to
 * exist before the call that logs.
 */
#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "fakeip_filter.hpp"

namespace koru_dns::fakeip {
namespace {

using koru_common::log::Capture;
using koru_common::log::Level;

TEST(FakeIpFilter, PatternFormsDecideWhichNamesAreSkipped) {
  struct Case {
    std::vector<std::string> patterns;
    FilterMode mode;
    std::vector<std::string> skipped;
    std::vector<std::string> faked;
  };
  const auto B = FilterMode::Blacklist;
  const auto W = FilterMode::Whitelist;
  // "+." takes the domain and everything below it, "*." exactly one label more, and a leading "."
  // only what lies below. So for site.test, "*." skips a.site.test but not a.b.site.test. A list
  // without a usable pattern skips nothing in either mode.
  const Case cases[] = {
      {{"+.site.test"}, B, {"site.test", "a.site.test", "a.b.site.test"}, {"notsite.test", "test"}},
      {{"*.site.test"}, B, {"a.site.test"}, {"site.test", "a.b.site.test"}},
      {{".site.test"}, B, {"a.site.test", "a.b.site.test"}, {"site.test"}},
      {{"  Site.TEST. "}, B, {"site.test", "site.test."}, {"a.site.test"}},
      {{"+.*"}, B, {"a", "x.y.z", "site.test."}, {"", "..."}},
      {{"+.*"}, W, {"", "..."}, {"a", "x.y.z"}},
      {{"+.site.test"}, W, {"other.test", "site.tes"}, {"site.test", "a.site.test"}},
      // Names are compared lower-cased, ASCII and beyond.
      {{"+.site.test"}, B, {"WWW.Site.TEST", "SITE.TEST."}, {"SITE.TESTS"}},
      {{"bücher.test"}, B, {"BÜCHER.test", "bücher.test"}, {"bucher.test"}},
      {{}, W, {}, {"a.test", "b"}},
      {{"  ", "+.", "*.", ".", "..."}, W, {}, {"a.test"}},
      {{"  ", "..."}, B, {}, {"a.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.patterns, ","), c.mode == W ? "whitelist" : "blacklist"));
    const FakeIpFilter f = FakeIpFilter::build(c.patterns, c.mode);
    for (const auto& n : c.skipped) EXPECT_TRUE(f.skips(n)) << n;
    for (const auto& n : c.faked) EXPECT_FALSE(f.skips(n)) << n;
  }
}

TEST(FakeIpFilter, UnparsableAndEmptyWhitelistWarnings) {
  Capture cap;
  const FakeIpFilter f = FakeIpFilter::build({"+.", " *. ", ".", "...", "   "}, FilterMode::Whitelist);
  EXPECT_TRUE(f.empty());
  // The warning quotes the pattern as it was written: ' *. ' keeps its blanks.
  EXPECT_TRUE(cap.contains(Level::Warn, "fakeip: skipper ignoring unparsable pattern '+.'"));
  EXPECT_TRUE(cap.contains(Level::Warn, "fakeip: skipper ignoring unparsable pattern ' *. '"));
  EXPECT_TRUE(cap.contains(Level::Warn, "fakeip: skipper ignoring unparsable pattern '...'"));
  EXPECT_EQ(cap.count(Level::Warn, "unparsable pattern"), 4u);  // blanks are skipped silently
  EXPECT_EQ(
      cap.count(Level::Warn,
                "fakeip: fake-ip-filter-mode=whitelist with empty filter bypasses ALL hosts; treating as "
                "'skip nothing' instead"),
      1u);

  Capture quiet;
  // A catch-all counts as a pattern, so this whitelist is not empty and the "bypasses ALL hosts"
  // warning must stay away.
  const FakeIpFilter catch_all = FakeIpFilter::build({"+.*"}, FilterMode::Whitelist);
  EXPECT_FALSE(catch_all.empty());
  EXPECT_TRUE(catch_all.catch_all());
  EXPECT_TRUE(quiet.records().empty());
}

TEST(FakeIpFilter, ModeTexts) {
  struct Case {
    std::optional<std::string> text;
    FilterMode mode;
    bool warns;
  };
  // The match is exact, case included: "WhiteList" falls back to the blacklist with a warning. An
  // absent setting gives the same mode silently, but an empty text counts as unknown.
  const Case cases[] = {
      {std::nullopt, FilterMode::Blacklist, false},
      {"whitelist", FilterMode::Whitelist, false},
      {"white-list", FilterMode::Whitelist, false},
      {"blacklist", FilterMode::Blacklist, false},
      {"black-list", FilterMode::Blacklist, false},
      {"WhiteList", FilterMode::Blacklist, true},
      {"", FilterMode::Blacklist, true},
  };
  for (const Case& c : cases) {
    // A capture for each case keeps the warning of one text from being counted against the next.
    Capture cap;
    EXPECT_EQ(parse_filter_mode(c.text), c.mode) << c.text.value_or("<none>");
    if (c.warns) {
      EXPECT_TRUE(cap.contains(
          Level::Warn, fmt::format("dns.fake-ip-filter-mode '{}' unknown; using 'blacklist'", *c.text)));
    } else {
      EXPECT_TRUE(cap.records().empty());
    }
  }
}

}  // namespace
}  // namespace koru_dns::fakeip
