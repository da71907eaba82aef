#pragma once
// The connections room: the live connection listing and the per-host
// history it folds into, with the counters of the previous listing and the
// engine's record of closed connections. Its state file is
// "conn_history.json" (conn_history.hpp), written at most every 30 seconds
// by the listing and at once by a flush (the disconnect's). It is given the
// connection (the engine's listing is read under its lock), the data folder,
// the clock, the history as read at start and the engine's record of closed
// connections.
//
//   auto listing = svc->rooms().connections.listing();
//   std::string text = co_await std::move(listing);   // {"active", "history", "total_hosts", "now"}

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/time/clock.hpp>
#include <koru_tunnel/conn_table.hpp>

#include "pendra_service/conn_history.hpp"
#include "pendra_service/locks.hpp"
#include "pendra_service/state_view.hpp"

namespace pendra_service {

class ConnectionController;

inline constexpr std::size_t kConnHistoryLimit = 500;
inline constexpr std::chrono::seconds kConnHistorySaveEvery{30};

// One connection of a listing as the history takes it: the key (host name,
// else the address text), the byte counts moved since the previous listing
// and its start time. A connection is counted once, at the first listing
// that meets it; one that closed since the previous listing brings its last
// bytes but leaves its entry inactive.
struct LiveConnection {
  std::string host;
  std::string ip;
  std::string rule;
  std::string chain;
  std::uint64_t up_delta = 0;
  std::uint64_t down_delta = 0;
  std::uint64_t start = 0;  // Unix seconds
  bool first_seen = true;   // not met by an earlier listing: adds one to the count
  bool live = true;         // still open: marks its entry active
};

// Folds one listing into the history: every entry first inactive, then each
// connection folded under its key. A new key beyond `limit` entries
// takes the place of the entry seen least recently (not seen in this
// listing, earliest `last_start`); when every entry was seen in this listing
// the new key is counted nowhere.
void apply_listing(std::vector<ConnStat>& history, const std::vector<LiveConnection>& live,
                   std::size_t limit = kConnHistoryLimit);

// Hashes a connection id of either form, so a listing looks ids up without
// copying them.
struct ConnIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};

// Per connection id: the upload and download counts of the previous listing.
using ConnCounterMap =
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>, ConnIdHash, std::equal_to<>>;

// One listing: every connection of `snapshot` (the engine's connection
// array) as a row {"host", "ip", "rule", "chain", "up", "down", "start",
// "age"}, largest download first, and folded into `history` with the bytes
// moved since `counters` saw it (which then hold this listing's ids only).
// `closed` holds the final counts of the connections that closed since the
// previous listing (read after `snapshot`): they bring their last bytes to
// the history and are no rows, even when `snapshot` still has them. Each
// connection adds one to its entry's count, at the first listing that meets
// it, open or closed. {"active", "history" (the entries seen at least once),
// "total_hosts", "now"}. A malformed member reads as absent; nothing fails.
nlohmann::json fold_listing(const nlohmann::json& snapshot, std::uint64_t now, ConnCounterMap& counters,
                            std::vector<ConnStat>& history, const nlohmann::json& closed = nlohmann::json::array());
// The same listing read off the core's table entries (the service's road:
// no JSON form in between) and written straight to the answer's JSON text:
// byte for byte what folding their JSON form dumps to (compact, text that is
// not UTF-8 replaced), with the same history and counters.
std::string fold_listing(std::span<const koru_tunnel::ConnSnapshot> snapshot, std::uint64_t now,
                         ConnCounterMap& counters, std::vector<ConnStat>& history,
                         std::span<const koru_tunnel::ConnSnapshot> closed = {});

class ConnectionsRoom {
 public:
  // The connection outlives the room; `history` is the file's as read at
  // start; `closed` the engine's record of closed connections (none: no
  // engine).
  ConnectionsRoom(ConnectionController& connection, std::filesystem::path data_dir,
                  std::shared_ptr<koru_common::time::TimeSource> clock, std::vector<ConnStat> history,
                  std::shared_ptr<koru_tunnel::ClosedTotals> closed);
  ConnectionsRoom(const ConnectionsRoom&) = delete;
  ConnectionsRoom& operator=(const ConnectionsRoom&) = delete;

  // The live connections, largest download first, folded into the per-host
  // history; the answer's JSON text, written as the page reads it.
  asio::awaitable<std::string> listing();
  // Folds a listing into the history, then saves it when due.
  void record_listing(const std::vector<LiveConnection>& live);
  // Folds in the connections that closed since the last listing, then
  // writes the history at once (nothing when it is empty).
  void flush();
  std::vector<ConnStat> history() const;

 private:
  // With the history locked: writes the file when 30 seconds have passed
  // since the last save.
  void save_if_due(const std::vector<ConnStat>& locked_history);
  void write_file(const std::vector<ConnStat>& history) const;
  std::uint64_t wall_seconds() const;

  ConnectionController& connection_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<koru_common::time::TimeSource> clock_;
  // Taken as history -> counters and history -> save time only.
  ShortGuarded<std::vector<ConnStat>> history_{LockRank::ConnHistory};
  ShortGuarded<std::chrono::steady_clock::time_point> saved_at_{LockRank::ConnHistorySavedAt};
  // Per connection id: the upload and download counts of the previous listing.
  ShortGuarded<ConnCounterMap> counters_{LockRank::ConnCounters};
  // Drained by the listing and by the flush.
  const std::shared_ptr<koru_tunnel::ClosedTotals> closed_;
};

}  // namespace pendra_service
