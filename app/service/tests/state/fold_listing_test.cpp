// One connection listing folded into the per-host history: how each member
// of the engine's connection objects is read, the byte deltas across
// listings, the order of the rows and the history's limit.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <tarvo_engine/engine.hpp>

#include "pendra_service/rooms/connections.hpp"

namespace pendra_service {
namespace {

using nlohmann::json;
constexpr std::uint64_t kNow = 1'000'000;

// The text the door sends of a tree.
std::string answer_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json conn(std::string id, json metadata, std::uint64_t up = 0, std::uint64_t down = 0) {
  return {{"id", std::move(id)}, {"metadata", std::move(metadata)}, {"upload", up}, {"download", down},
          {"start", kNow - 10},  {"rule", "Match"},                 {"chains", {"node", "GLOBAL"}}};
}

TEST(FoldListing, MembersAsRead) {
  struct Case {
    const char* what;
    json entry;
    std::string host, ip, rule, chain;
    std::uint64_t start;
    std::string key;  // the history entry's host
  };
  const json ip_only = {{"destinationIP", "1.2.3.4"}, {"destinationPort", 443}};
  const Case cases[] = {
      {"host", conn("a", {{"host", "h.example"}, {"destinationHost", "d.example"}}), "h.example", "", "Match",
       "node → GLOBAL", kNow - 10, "h.example"},
      {"empty host falls back", conn("a", {{"host", ""}, {"destinationHost", "d.example"}}), "d.example", "", "Match",
       "node → GLOBAL", kNow - 10, "d.example"},
      {"no host: keyed by the address", conn("a", ip_only), "", "1.2.3.4:443", "Match", "node → GLOBAL", kNow - 10,
       "1.2.3.4:443"},
      {"port as text", conn("a", {{"destinationIP", "1.2.3.4"}, {"destinationPort", "443"}}), "", "1.2.3.4:443",
       "Match", "node → GLOBAL", kNow - 10, "1.2.3.4:443"},
      {"no port", conn("a", {{"destinationIP", "1.2.3.4"}}), "", "1.2.3.4", "Match", "node → GLOBAL", kNow - 10,
       "1.2.3.4"},
      {"nothing", json{{"id", "a"}}, "", "", "", "", kNow, ""},
      {"not even an object", json(5), "", "", "", "", kNow, ""},
      {"wrong types", json{{"metadata", {{"host", 7}, {"destinationIP", false}}}, {"rule", 3}, {"chains", {1, "x", nullptr}},
                            {"upload", -4}, {"download", 2.5}},
       "", "", "", "x", kNow, ""},
      {"start text with plus", json{{"start", "+5"}}, "", "", "", "", 5, ""},
      {"start text with letters", json{{"start", "12a"}}, "", "", "", "", kNow, ""},
      {"negative start text", json{{"start", "-5"}}, "", "", "", "", kNow, ""},
      {"empty start text", json{{"start", ""}}, "", "", "", "", kNow, ""},
      {"start beyond 64 bits", json{{"start", "18446744073709551616"}}, "", "", "", "", kNow, ""},
      {"start in the future", json{{"start", kNow + 50}}, "", "", "", "", kNow + 50, ""},
  };
  for (const auto& c : cases) {
    ConnCounterMap counters;
    std::vector<ConnStat> history;
    const json view = fold_listing(json::array({c.entry}), kNow, counters, history);
    ASSERT_EQ(view["active"].size(), 1u) << c.what;
    const json& row = view["active"][0];
    EXPECT_EQ(row["host"], c.host) << c.what;
    EXPECT_EQ(row["ip"], c.ip) << c.what;
    EXPECT_EQ(row["rule"], c.rule) << c.what;
    EXPECT_EQ(row["chain"], c.chain) << c.what;
    EXPECT_EQ(row["start"], c.start) << c.what;
    EXPECT_EQ(row["age"], c.start < kNow ? kNow - c.start : 0) << c.what;
    ASSERT_EQ(history.size(), 1u) << c.what;
    EXPECT_EQ(history[0].host, c.key) << c.what;
    EXPECT_EQ(view["now"], kNow);
  }
}

// Three listings of one connection with upload 100, 250, 250: the entry
// grows by 100, 150 and 0 and counts the connection once; a counter that
// went down (a reused id) adds nothing; an id that left is forgotten.
TEST(FoldListing, DeltasAcrossListings) {
  ConnCounterMap counters;
  std::vector<ConnStat> history;
  const json meta = {{"host", "h.example"}};
  const std::uint64_t ups[] = {100, 250, 250, 40};
  const std::uint64_t expected[] = {100, 250, 250, 250};
  for (std::size_t i = 0; i < 4; ++i) {
    fold_listing(json::array({conn("c1", meta, ups[i], 2 * ups[i])}), kNow, counters, history);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].ups, expected[i]) << i;
    EXPECT_EQ(history[0].downs, 2 * expected[i]) << i;
    EXPECT_EQ(history[0].count, 1u);
    EXPECT_EQ(counters.at("c1"), std::make_pair(ups[i], 2 * ups[i]));
  }
  const json view = fold_listing(json::array(), kNow, counters, history);
  EXPECT_TRUE(counters.empty());
  EXPECT_EQ(view["active"], json::array());
  ASSERT_EQ(view["history"].size(), 1u);
  EXPECT_EQ(view["history"][0]["active"], false);
  EXPECT_EQ(view["history"][0]["ups"], 250);
  // A new connection under the old id counts from zero again.
  fold_listing(json::array({conn("c1", meta, 30, 0)}), kNow, counters, history);
  EXPECT_EQ(history[0].ups, 280u);
  EXPECT_EQ(history[0].count, 2u);
}

// Connections that closed since the previous listing bring their final
// bytes: one listed before adds what it moved after that listing and is not
// counted again; one never listed (a short one) is counted once with all its
// bytes; one still in the snapshot because it closed after it was read is
// no row and counts once. None of them marks its entry active.
TEST(FoldListing, ClosedConnectionsCountOnceWithTheirFinalBytes) {
  struct Case {
    const char* what;
    json before;    // the previous listing
    json snapshot;  // this listing's live connections
    json closed;    // and the ones that closed since the previous
    std::size_t rows;
    std::uint64_t ups, downs;
    std::uint32_t count;
    bool active;
  };
  const json meta = {{"host", "dl.test"}};
  const Case cases[] = {
      {"listed, then closed", json::array({conn("a", meta, 10, 14'500'000)}), json::array(),
       json::array({conn("a", meta, 12, 21'000'000)}), 0, 12, 21'000'000, 1, false},
      {"short: never listed", json::array(), json::array(),
       json::array({conn("s1", meta, 5, 50), conn("s2", meta, 6, 60), conn("s3", meta, 7, 70)}), 0, 18, 180, 3,
       false},
      {"closed after the snapshot was read", json::array({conn("a", meta, 1, 1)}),
       json::array({conn("a", meta, 2, 2), conn("b", meta, 0, 9)}), json::array({conn("a", meta, 3, 3)}), 1, 3, 12, 2,
       true},
      {"a counter that went down adds nothing", json::array({conn("a", meta, 100, 100)}), json::array(),
       json::array({conn("a", meta, 40, 40)}), 0, 100, 100, 1, false},
      {"without an id: counted as met", json::array(), json::array(),
       json::array({json{{"metadata", meta}, {"upload", 4}, {"download", 8}}}), 0, 4, 8, 1, false},
  };
  for (const auto& c : cases) {
    ConnCounterMap counters;
    std::vector<ConnStat> history;
    fold_listing(c.before, kNow, counters, history);
    const json view = fold_listing(c.snapshot, kNow, counters, history, c.closed);
    EXPECT_EQ(view["active"].size(), c.rows) << c.what;
    ASSERT_EQ(history.size(), 1u) << c.what;
    EXPECT_EQ(history[0].ups, c.ups) << c.what;
    EXPECT_EQ(history[0].downs, c.downs) << c.what;
    EXPECT_EQ(history[0].count, c.count) << c.what;
    EXPECT_EQ(history[0].active, c.active) << c.what;
    for (const auto& done : c.closed) {
      if (done.contains("id")) {
        EXPECT_FALSE(counters.contains(done["id"].get<std::string>())) << c.what;
      }
    }
    // A later listing of nothing adds nothing.
    fold_listing(json::array(), kNow, counters, history);
    EXPECT_EQ(history[0].downs, c.downs) << c.what;
    EXPECT_EQ(history[0].count, c.count) << c.what;
  }
}

TEST(FoldListing, RowsByDownloadStable) {
  ConnCounterMap counters;
  std::vector<ConnStat> history;
  const json view = fold_listing(json::array({conn("a", {{"host", "five"}}, 0, 5), conn("b", {{"host", "nine-1"}}, 0, 9),
                                              conn("c", {{"host", "nine-2"}}, 0, 9), json{{"id", "d"}}}),
                                 kNow, counters, history);
  std::vector<std::string> hosts;
  for (const auto& r : view["active"]) hosts.push_back(r["host"]);
  EXPECT_EQ(hosts, (std::vector<std::string>{"nine-1", "nine-2", "five", ""}));
  // The history keeps the engine's order.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].host, "five");
}

// An entry loaded with count 0 is counted but not listed.
TEST(FoldListing, UncountedEntriesNotListed) {
  ConnCounterMap counters;
  std::vector<ConnStat> history(1);
  history[0].host = "loaded";
  const json view = fold_listing(json::array({conn("a", {{"host", "h"}}, 1, 1)}), kNow, counters, history);
  EXPECT_EQ(view["total_hosts"], 2);
  ASSERT_EQ(view["history"].size(), 1u);
  EXPECT_EQ(view["history"][0]["host"], "h");
}

// 501 hosts live at once: 500 entries; the 501st is among the rows only.
TEST(FoldListing, HistoryLimit) {
  ConnCounterMap counters;
  std::vector<ConnStat> history;
  json live = json::array();
  for (int i = 0; i <= 500; ++i) live.push_back(conn(fmt::format("id{}", i), {{"host", fmt::format("h{}", i)}}, 1, 1));
  const json view = fold_listing(live, kNow, counters, history);
  EXPECT_EQ(view["total_hosts"], 500);
  EXPECT_EQ(view["active"].size(), 501u);
  EXPECT_EQ(view["history"].size(), 500u);
  for (const auto& e : view["history"]) EXPECT_NE(e["host"], "h500");
}

// The service folds the core's table entries as they are; folding their JSON
// form instead must give the same listing, history and counters, listing
// after listing.
TEST(FoldListing, TableEntriesFoldAsTheirJsonForm) {
  auto meta = [](std::string host, std::string ip, std::uint16_t port) {
    auto m = std::make_shared<koru_common::Metadata>();
    m->host = host;
    if (!ip.empty()) m->destination_ip = asio::ip::make_address(ip);
    m->destination_port = port;
    return std::shared_ptr<const koru_common::Metadata>(std::move(m));
  };
  const auto named = meta("h.example", "10.0.0.1", 443), bare = meta("", "2001:db8::1", 53),
             nothing = meta("", "", 0), other = meta("o.example", "", 80);
  using koru_tunnel::ConnSnapshot;
  const std::vector<std::vector<ConnSnapshot>> listings = {
      {{"a", "2024-03-09T07:05:03Z", "DomainSuffix", "example", {"node", "PROXY"}, 10, 20, named},
       {"b", "2024-03-09T07:05:04Z", "Match", "", {}, 0, 0, bare},
       {"", "not a start", "", "", {"DIRECT"}, -5, 7, nothing},
       {"d", "2024-03-09T07:05:05Z", "Match", "", {"x", "y", "z"}, 3, 3, other}},
      {{"a", "2024-03-09T07:05:03Z", "DomainSuffix", "example", {"node", "PROXY"}, 15, 20, named},
       {"e", "2024-03-09T07:06:00Z", "Match", "", {"DIRECT"}, 1, 100, named}},
      {},
      // Addresses at the edges of their text forms.
      {{"f", "2024-03-09T07:05:03Z", "Match", "", {}, 1, 1, meta("", "0.0.0.0", 0)},
       {"g", "2024-03-09T07:05:03Z", "Match", "", {}, 1, 1, meta("", "255.255.255.255", 65535)},
       {"h", "2024-03-09T07:05:03Z", "Match", "", {}, 1, 1, meta("", "1.20.205.3", 8080)},
       {"i", "2024-03-09T07:05:03Z", "Match", "", {}, 1, 1, meta("", "::ffff:1.2.3.4", 1)},
       {"j", "2024-03-09T07:05:03Z", "Match", "", {}, 1, 1, meta("", "::", 10)}},
  };
  // Beside each listing, the connections that closed since the one before:
  // "b" and "d" with their last counts, and "e" (still in its snapshot).
  const std::vector<std::vector<ConnSnapshot>> closed = {
      {},
      {{"b", "2024-03-09T07:05:04Z", "Match", "", {}, 4, 40, bare},
       {"d", "2024-03-09T07:05:05Z", "Match", "", {"x", "y", "z"}, 3, 9, other}},
      {{"e", "2024-03-09T07:06:00Z", "Match", "", {"DIRECT"}, 2, 300, named}},
      {},
  };
  ConnCounterMap table_counters, json_counters;
  std::vector<ConnStat> table_history, json_history;
  for (std::size_t i = 0; i < listings.size(); ++i) {
    json form = json::array(), closed_form = json::array();
    for (const auto& c : listings[i]) form.push_back(tarvo_engine::connection_json(c));
    for (const auto& c : closed[i]) closed_form.push_back(tarvo_engine::connection_json(c));
    const std::string from_table = fold_listing(listings[i], kNow + i, table_counters, table_history, closed[i]);
    const json from_json = fold_listing(form, kNow + i, json_counters, json_history, closed_form);
    EXPECT_EQ(from_table, answer_text(from_json)) << i;
    EXPECT_EQ(json::parse(from_table), from_json) << i;
    EXPECT_EQ(table_history, json_history) << i;
    EXPECT_EQ(table_counters, json_counters) << i;
  }
  // The start is the entry's time in Unix seconds.
  const json view =
      json::parse(fold_listing(std::span(listings[0]).first(1), kNow, table_counters, table_history));
  EXPECT_EQ(view["active"][0]["start"], 1709967903u);
  EXPECT_EQ(view["active"][0]["ip"], "10.0.0.1:443");
}

// The listing's text is written without a tree: for names of every kind of
// character (quotes, backslashes, each control byte, non-ASCII, bytes that
// are not UTF-8) it is byte for byte the dump of the tree the JSON form
// folds to, listing after listing, history included.
TEST(FoldListing, WrittenTextIsTheTreesDump) {
  constexpr std::size_t kUtf8 = 13;  // the names before the first that is not UTF-8
  std::vector<std::string> names = {
      "plain.example", "say \"hi\"", "back\\slash\\", "/slash/", "tab\there", "new\nline", "\r\b\f",
      "del\x7f", "é.example", "中文.测试", "emoji\xf0\x9f\x98\x80", "\xe2\x82\xac euro", "",
      // Not UTF-8: a lone continuation, a cut sequence before ASCII and at
      // the end, an overlong, a surrogate, beyond U+10FFFF, bytes that never
      // begin one.
      "lone\x80", "cut\xe2\x82x", "end\xe2\x82", "end4\xf0\x9f\x98", "over\xc0\x80", "sur\xed\xa0\x80",
      "big\xf4\x90\x80\x80", "ff\xff\xfe", "mix\xe0\x80\xbf\xc3\xa9"};
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  names.push_back(controls);
  names.push_back(std::string("nul\0in", 6));
  auto meta = [](const std::string& host) {
    auto m = std::make_shared<koru_common::Metadata>();
    m->host = host;
    m->destination_ip = asio::ip::make_address("192.0.2.7");
    m->destination_port = 8443;
    return std::shared_ptr<const koru_common::Metadata>(std::move(m));
  };
  using koru_tunnel::ConnSnapshot;
  // All but the names that are not UTF-8, then every one: the history is
  // listed in the first and, as its record writer refuses such names, not
  // in the second.
  for (const std::size_t count : {kUtf8, names.size()}) {
    ConnCounterMap table_counters, json_counters;
    std::vector<ConnStat> table_history, json_history;
    for (std::uint64_t round = 1; round <= 2; ++round) {
      std::vector<ConnSnapshot> listing;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = names[i];
        listing.push_back({fmt::format("id-{}", i), "2024-03-09T07:05:03Z", name, "p", {name, "GLOBAL"},
                           static_cast<std::int64_t>(round * i), static_cast<std::int64_t>(round * (i % 3)),
                           meta(name)});
      }
      json form = json::array();
      for (const auto& c : listing) form.push_back(tarvo_engine::connection_json(c));
      const std::string from_table = fold_listing(listing, kNow + round, table_counters, table_history);
      const json from_json = fold_listing(form, kNow + round, json_counters, json_history);
      const std::string dumped = answer_text(from_json);
      EXPECT_EQ(from_table, dumped) << count << " " << round;
      EXPECT_EQ(json::parse(from_table), json::parse(dumped)) << count << " " << round;
      // One entry per name ("" is kept under its address), or none.
      EXPECT_EQ(from_json["history"].size(), count == kUtf8 ? kUtf8 : 0u) << count;
      EXPECT_EQ(table_history, json_history);
    }
  }
}

}  // namespace
}  // namespace pendra_service
