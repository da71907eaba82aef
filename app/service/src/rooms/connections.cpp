// The connections room: the listing's fold (the engine's connections, or
// their JSON form, to rows and into the per-host history), the history with
// its size limit, and the room's listing, record and flush over
// "conn_history.json".

#include "pendra_service/rooms/connections.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_tunnel/tunnel.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_profile/json_value.hpp>

#include "pendra_service/connection_controller.hpp"
#include "pendra_service/log_target.hpp"

namespace pendra_service {

void apply_listing(std::vector<ConnStat>& history, const std::vector<LiveConnection>& live, std::size_t limit) {
  // The entries by key. The views point into the entries' own host texts:
  // the vector is given room for every entry this listing can add, so none
  // of them moves while the index is in use.
  history.reserve(std::max(history.size(), std::min(limit, history.size() + live.size())));
  std::unordered_map<std::string_view, std::size_t> by_host;
  by_host.reserve(history.size() + live.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    history[i].active = false;
    by_host.emplace(history[i].host, i);  // the first of two equal keys, as a search from the front finds
  }
  for (const auto& c : live) {
    ConnStat* it = nullptr;
    if (auto found = by_host.find(c.host); found != by_host.end()) it = &history[found->second];
    if (!it) {
      if (history.size() < limit) {
        ConnStat fresh;
        fresh.host = c.host;
        history.push_back(std::move(fresh));
        it = &history.back();
      } else {
        // The entry seen least recently gives its place; one seen in this
        // listing never does.
        auto victim = history.end();
        for (auto e = history.begin(); e != history.end(); ++e) {
          if (e->active) continue;
          if (victim == history.end() || e->last_start < victim->last_start) victim = e;
        }
        if (victim == history.end()) continue;
        // The old key, when it named this entry, goes first (its view is
        // into the text about to change) and then finds the next entry of
        // that host, if any.
        bool rekey = false;
        if (auto old = by_host.find(victim->host);
            old != by_host.end() && &history[old->second] == &*victim) {
          by_host.erase(old);
          rekey = true;
        }
        const std::string old_host = std::move(victim->host);
        *victim = ConnStat{};
        victim->host = c.host;
        it = &*victim;
        for (std::size_t i = 0; rekey && i < history.size(); ++i)
          if (&history[i] != it && history[i].host == old_host) {
            by_host.emplace(history[i].host, i);
            rekey = false;
          }
      }
      by_host.emplace(it->host, static_cast<std::size_t>(it - history.data()));
    }
    if (!c.ip.empty()) it->ip = c.ip;
    if (!c.rule.empty()) it->rule = c.rule;
    if (!c.chain.empty()) it->chain = c.chain;
    it->ups += c.up_delta;
    it->downs += c.down_delta;
    if (c.first_seen && it->count != UINT32_MAX) ++it->count;
    it->last_start = c.start;
    if (c.live) it->active = true;
  }
}

namespace {

namespace log = koru_common::log;

// A text member of `object`, when it is a string.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::uint64_t counter_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// An unsigned decimal text ("+" allowed first, digits only, no overflow).
std::optional<std::uint64_t> unsigned_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The start of a connection in Unix seconds: the decimal text, or the
// non-negative number the engine writes; else the listing time.
std::uint64_t start_of(const nlohmann::json& conn, std::uint64_t now) {
  if (const std::string* text = text_member(conn, "start")) return unsigned_text(*text).value_or(now);
  auto it = conn.find("start");
  if (it != conn.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return it->get<std::uint64_t>();
  return now;
}

// "destinationPort" as a number or a decimal text.
std::optional<std::uint64_t> port_of(const nlohmann::json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find("destinationPort");
  if (it == meta.end()) return std::nullopt;
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  if (it->is_string()) return unsigned_text(it->get<std::string>());
  return std::nullopt;
}


// One listing as the fold reads it: per connection what the history folds,
// and beside it the id and counters the deltas come from.
struct Count {
  std::string_view id;  // into the listing read
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool keyed_by_address = false;  // no host name: the history entry is the address's
};
struct Listing {
  std::vector<LiveConnection> live;
  std::vector<Count> counts;
  explicit Listing(std::size_t n) {
    live.reserve(n);
    counts.reserve(n);
  }
};

void read_connection(const nlohmann::json& conn, std::uint64_t now, LiveConnection& row, Count& count) {
  static const nlohmann::json kNone;
  const nlohmann::json& meta = conn.is_object() && conn.contains("metadata") ? conn["metadata"] : kNone;
  if (const std::string* host = text_member(meta, "host"); host && !host->empty()) {
    row.host = *host;
  } else if (const std::string* dest = text_member(meta, "destinationHost")) {
    row.host = *dest;
  }
  if (const std::string* ip = text_member(meta, "destinationIP"); ip && !ip->empty()) {
    const auto port = port_of(meta);
    row.ip = port ? fmt::format("{}:{}", *ip, *port) : *ip;
  }
  if (const std::string* rule = text_member(conn, "rule")) row.rule = *rule;
  if (conn.is_object()) {
    if (auto chains = conn.find("chains"); chains != conn.end() && chains->is_array()) {
      for (const auto& c : *chains) {
        if (!c.is_string()) continue;
        if (!row.chain.empty()) row.chain += " → ";
        row.chain += c.get_ref<const std::string&>();
      }
    }
  }
  count.up = counter_member(conn, "upload");
  count.down = counter_member(conn, "download");
  row.start = start_of(conn, now);
  if (const std::string* id = text_member(conn, "id")) count.id = *id;
}

// The same read off the core's own table entry, as its JSON form reads.
void read_connection(const koru_tunnel::ConnSnapshot& conn, LiveConnection& row, Count& count) {
  const koru_common::Metadata& meta = *conn.metadata;
  row.host = meta.host.view();
  if (meta.destination_ip) {
    // The address's text and the port. An IPv4 address (most of a listing)
    // is written here, into a buffer that every such text fits
    // ("255.255.255.255:65535"); the writes stop at its end regardless.
    if (meta.destination_ip->is_v4()) {
      const auto bytes = meta.destination_ip->to_v4().to_bytes();
      char text[24];
      char* at = text;
      char* const end = text + sizeof text;
      const auto put = [&](char c) {
        if (at != end) *at++ = c;
      };
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k != 0) put('.');
        at = std::to_chars(at, end, bytes[k]).ptr;
      }
      put(':');
      at = std::to_chars(at, end, meta.destination_port).ptr;
      row.ip.assign(text, at);
    } else {
      row.ip = meta.destination_ip->to_string();
      row.ip += ':';
      row.ip += std::to_string(meta.destination_port);
    }
  }
  row.rule = conn.rule;
  for (const auto& c : conn.chains) {
    if (!row.chain.empty()) row.chain += " → ";
    row.chain += c;
  }
  count.up = conn.upload > 0 ? static_cast<std::uint64_t>(conn.upload) : 0;
  count.down = conn.download > 0 ? static_cast<std::uint64_t>(conn.download) : 0;
  row.start = koru_tunnel::start_unix_seconds(conn.start).value_or(0);
  count.id = conn.id;
}

// A connection's bytes since `counters` last saw it (all of them when it
// never did; none when a count went down, as under a reused id).
// `seen` is its entry in the counters, or their end.
void take_deltas(LiveConnection& row, const Count& count, ConnCounterMap::const_iterator seen,
                 const ConnCounterMap& counters) {
  row.up_delta = count.up;
  row.down_delta = count.down;
  if (seen != counters.end()) {
    row.up_delta = count.up > seen->second.first ? count.up - seen->second.first : 0;
    row.down_delta = count.down > seen->second.second ? count.down - seen->second.second : 0;
    row.first_seen = false;
  }
  // A connection without a host name is kept under its address.
  if (row.host.empty()) row.host = row.ip;
}

ConnCounterMap::iterator counter_of(ConnCounterMap& counters, std::string_view id) {
  return id.empty() ? counters.end() : counters.find(id);
}

// Folds the listing and the connections that closed since the previous one
// into `history` and `counters`; the order of the listing's rows in the
// answer: largest download first, equal ones in the engine's order.
std::vector<std::uint32_t> fold_rows(Listing& listing, Listing& closed, ConnCounterMap& counters,
                                     std::vector<ConnStat>& history) {
  // The closed ones first, with their final counts: their ids leave the
  // counters, and one that closed after the snapshot was read (so it is in
  // both) is no longer live.
  std::unordered_set<std::string_view> gone;
  for (std::size_t i = 0; i < closed.live.size(); ++i) {
    LiveConnection& row = closed.live[i];
    row.live = false;
    const std::string_view id = closed.counts[i].id;
    const auto it = counter_of(counters, id);
    take_deltas(row, closed.counts[i], it, counters);
    if (it != counters.end()) counters.erase(it);
    if (!id.empty()) gone.insert(id);
  }
  if (!gone.empty()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < listing.live.size(); ++i) {
      if (gone.contains(listing.counts[i].id)) continue;
      if (kept != i) {
        listing.live[kept] = std::move(listing.live[i]);
        listing.counts[kept] = listing.counts[i];
      }
      ++kept;
    }
    listing.live.resize(kept);
    listing.counts.resize(kept);
  }

  std::unordered_set<std::string_view> seen;
  seen.reserve(listing.live.size());
  for (std::size_t i = 0; i < listing.live.size(); ++i) {
    LiveConnection& row = listing.live[i];
    Count& count = listing.counts[i];
    count.keyed_by_address = row.host.empty();
    const auto it = counter_of(counters, count.id);
    take_deltas(row, count, it, counters);
    if (it != counters.end()) {
      it->second = {count.up, count.down};
    } else if (!count.id.empty()) {
      counters.emplace(count.id, std::make_pair(count.up, count.down));
    }
    if (!count.id.empty()) seen.insert(count.id);
  }
  std::erase_if(counters, [&](const auto& entry) { return !seen.contains(entry.first); });
  if (!closed.live.empty()) apply_listing(history, closed.live);
  apply_listing(history, listing.live);

  // Sorted by (download, position): the order of a stable sort by download,
  // without looking through the positions while sorting.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(listing.live.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = {listing.counts[i].down, i};
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
  return order;
}

// The host a row shows: its own name, empty when it has none.
std::string_view shown_host(const LiveConnection& row, const Count& count) {
  return count.keyed_by_address ? std::string_view() : std::string_view(row.host);
}

// The answer as a tree (the road of the engine's JSON form).
nlohmann::json listing_tree(Listing& listing, const std::vector<std::uint32_t>& order, std::uint64_t now,
                            const std::vector<ConnStat>& history) {
  nlohmann::json active = nlohmann::json::array();
  active.get_ref<nlohmann::json::array_t&>().reserve(order.size());
  for (const std::uint32_t i : order) {
    LiveConnection& row = listing.live[i];
    const Count& count = listing.counts[i];
    const std::uint64_t start = row.start;
    active.push_back({{"host", std::string(shown_host(row, count))},
                      {"ip", std::move(row.ip)},
                      {"rule", std::move(row.rule)},
                      {"chain", std::move(row.chain)},
                      {"up", count.up},
                      {"down", count.down},
                      {"start", start},
                      {"age", now > start ? now - start : 0}});
  }
  std::vector<ConnStat> listed;
  std::copy_if(history.begin(), history.end(), std::back_inserter(listed), [](const ConnStat& c) { return c.count != 0; });
  nlohmann::json seen_hosts = nlohmann::json::array();
  if (auto text = write_conn_history(listed)) {
    seen_hosts = nlohmann::json::parse(*text, nullptr, false);
    if (seen_hosts.is_discarded()) seen_hosts = nlohmann::json::array();
  }
  return {{"active", std::move(active)}, {"history", std::move(seen_hosts)}, {"total_hosts", history.size()}, {"now", now}};
}

// The same answer written straight to its text: the members in the order a
// tree of them dumps (by key), text that is not UTF-8 replaced as the door's
// dump replaces it. The history entries are listed only when every text of
// theirs is UTF-8, as their record writer refuses any other.
std::string listing_text(const Listing& listing, const std::vector<std::uint32_t>& order, std::uint64_t now,
                         const std::vector<ConnStat>& history) {
  namespace jr = tarvo_profile::json_record;
  jr::Writer w(jr::Layout::Compact, jr::BadUtf8::Replace);
  std::size_t room = 64;
  for (const LiveConnection& row : listing.live)
    room += 112 + row.host.size() + row.ip.size() + row.rule.size() + row.chain.size();
  bool listable = true;
  for (const ConnStat& e : history) {
    if (e.count == 0) continue;
    room += 128 + e.host.size() + e.ip.size() + e.rule.size() + e.chain.size();
    for (const std::string* text : {&e.host, &e.ip, &e.rule, &e.chain})
      listable = listable && koru_common::unicode_text::is_utf8(*text);
  }
  w.reserve(room);
  w.begin_object();
  w.key("active");
  w.begin_array();
  for (const std::uint32_t i : order) {
    const LiveConnection& row = listing.live[i];
    const Count& count = listing.counts[i];
    w.begin_object();
    w.key("age");
    w.number(now > row.start ? now - row.start : std::uint64_t{0});
    w.key("chain");
    w.string(row.chain);
    w.key("down");
    w.number(count.down);
    w.key("host");
    w.string(shown_host(row, count));
    w.key("ip");
    w.string(row.ip);
    w.key("rule");
    w.string(row.rule);
    w.key("start");
    w.number(row.start);
    w.key("up");
    w.number(count.up);
    w.end_object();
  }
  w.end_array();
  w.key("history");
  w.begin_array();
  for (const ConnStat& e : history) {
    if (e.count == 0 || !listable) continue;
    w.begin_object();
    w.key("active");
    w.boolean(e.active);
    w.key("chain");
    w.string(e.chain);
    w.key("count");
    w.number(std::uint64_t{e.count});
    w.key("downs");
    w.number(e.downs);
    w.key("host");
    w.string(e.host);
    w.key("ip");
    w.string(e.ip);
    w.key("last_start");
    w.number(e.last_start);
    w.key("rule");
    w.string(e.rule);
    w.key("ups");
    w.number(e.ups);
    w.end_object();
  }
  w.end_array();
  w.key("now");
  w.number(now);
  w.key("total_hosts");
  w.number(std::uint64_t{history.size()});
  w.end_object();
  // Text that is not UTF-8 is replaced, never refused.
  return std::move(w).finish().value_or(std::string());
}

}  // namespace

nlohmann::json fold_listing(const nlohmann::json& snapshot, std::uint64_t now, ConnCounterMap& counters,
                            std::vector<ConnStat>& history, const nlohmann::json& closed) {
  const auto read = [now](const nlohmann::json& list) {
    Listing out(list.is_array() ? list.size() : 0);
    if (list.is_array())
      for (const auto& conn : list) read_connection(conn, now, out.live.emplace_back(), out.counts.emplace_back());
    return out;
  };
  Listing listing = read(snapshot);
  Listing ended = read(closed);
  const auto order = fold_rows(listing, ended, counters, history);
  return listing_tree(listing, order, now, history);
}

std::string fold_listing(std::span<const koru_tunnel::ConnSnapshot> snapshot, std::uint64_t now,
                         ConnCounterMap& counters, std::vector<ConnStat>& history,
                         std::span<const koru_tunnel::ConnSnapshot> closed) {
  const auto read = [](std::span<const koru_tunnel::ConnSnapshot> list) {
    Listing out(list.size());
    for (const auto& conn : list) read_connection(conn, out.live.emplace_back(), out.counts.emplace_back());
    return out;
  };
  Listing listing = read(snapshot);
  Listing ended = read(closed);
  const auto order = fold_rows(listing, ended, counters, history);
  return listing_text(listing, order, now, history);
}

ConnectionsRoom::ConnectionsRoom(ConnectionController& connection, std::filesystem::path data_dir,
                                 std::shared_ptr<koru_common::time::TimeSource> clock,
                                 std::vector<ConnStat> history,
                                 std::shared_ptr<koru_tunnel::ClosedTotals> closed)
    : connection_(connection), data_dir_(std::move(data_dir)), clock_(std::move(clock)), closed_(std::move(closed)) {
  history_.value = std::move(history);
  // The first listing after the start writes the file at once.
  saved_at_.value = clock_->now() - kConnHistorySaveEvery;
}

std::uint64_t ConnectionsRoom::wall_seconds() const {
  const auto since_epoch = clock_->wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void ConnectionsRoom::write_file(const std::vector<ConnStat>& history) const {
  // A failed write leaves memory as it is; the next due save tries again.
  if (auto saved = save_conn_history(data_dir_, history); !saved)
    log::debug(kServiceTarget, "connection history not written", {{"error", saved.error()}});
}

void ConnectionsRoom::save_if_due(const std::vector<ConnStat>& locked_history) {
  const auto now = clock_->now();
  bool due = false;
  {
    std::lock_guard g(saved_at_.lock);
    if (saved_at_.value <= now && now - saved_at_.value >= kConnHistorySaveEvery) {
      saved_at_.value = now;
      due = true;
    }
  }
  if (due) write_file(locked_history);
}

asio::awaitable<std::string> ConnectionsRoom::listing() {
  std::vector<koru_tunnel::ConnSnapshot> snapshot, closed;
  {
    // The closed ones after the snapshot: a connection that ends between the
    // two reads is in both, and none is in neither.
    auto reading = connection_.with_engine([&](tarvo_engine::Engine& eng) {
      snapshot = eng.connections();
      if (closed_) closed = closed_->drain();
    });
    co_await std::move(reading);
  }
  const std::uint64_t now = wall_seconds();
  std::string view;
  {
    std::lock_guard history_guard(history_.lock);
    {
      std::lock_guard counters_guard(counters_.lock);
      view = fold_listing(snapshot, now, counters_.value, history_.value, closed);
    }
    save_if_due(history_.value);
  }
  co_return view;
}

void ConnectionsRoom::flush() {
  // What the stopped connections carried last belongs in the file too.
  std::vector<koru_tunnel::ConnSnapshot> closed;
  if (closed_) closed = closed_->drain();
  const std::uint64_t now = wall_seconds();
  bool written = false;
  {
    std::lock_guard history_guard(history_.lock);
    if (!closed.empty()) {
      std::lock_guard counters_guard(counters_.lock);
      (void)fold_listing(std::span<const koru_tunnel::ConnSnapshot>(), now, counters_.value, history_.value,
                         closed);
    }
    if (!history_.value.empty()) {
      write_file(history_.value);
      written = true;
    }
  }
  if (!written) return;
  const auto at = clock_->now();
  std::lock_guard g(saved_at_.lock);
  saved_at_.value = at;
}

void ConnectionsRoom::record_listing(const std::vector<LiveConnection>& live) {
  std::lock_guard g(history_.lock);
  apply_listing(history_.value, live);
  save_if_due(history_.value);
}

std::vector<ConnStat> ConnectionsRoom::history() const {
  std::lock_guard g(history_.lock);
  return history_.value;
}

}  // namespace pendra_service
