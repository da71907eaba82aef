#pragma once
// The connection table: every routed TCP connection by its id, with its
// shared traffic counters, listed and closed through the engine; a bounded
// history of closed connections that carried notes.
//
// Registration (tcp::setup_routing) happens after routing and before the
// relay; it is refused when a cold reload advanced the tunnel's generation
// since the handler read it. The handler holds the returned ConnectionGuard
// for the life of the relay; releasing it removes the connection.
//
// Every removed connection that the listing could show leaves its final
// totals in the table's ClosedTotals, which the application drains beside
// each listing: a connection that closed between two listings, or lived
// only between them, is still counted once with every byte it carried.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/conn_notes.hpp>
#include <koru_common/metadata.hpp>

namespace koru_tunnel {

using ConnId = std::array<std::uint8_t, 16>;

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string to_string(const ConnId& id);

// Upload and download totals that only grow (the tunnel's process-wide
// totals, a per-name traffic record).
struct TrafficTotals {
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
};

// The traffic record of one connection, shared by the relay (which adds the
// bytes it wrote), the table entry and the guard.
struct ConnCounters {
  std::atomic<std::int64_t> upload{0};
  std::atomic<std::int64_t> download{0};
  std::shared_ptr<koru_common::ConnNotes> notes;  // decides whether the closed connection enters the history
  std::shared_ptr<TrafficTotals> linked;          // a per-name record receiving the same additions, if any
  std::atomic<bool> closed{false};

  // One extra callback run once at close (kept for single-listener users).
  void set_close_notifier(std::function<void()> notify);
  // Callbacks run at close; registering after the close runs nothing (the
  // caller checks `closed` after registering).
  std::uint64_t add_close_waiter(std::function<void()> wake);
  void remove_close_waiter(std::uint64_t id);
  // Sets the mark first, then wakes every waiter.
  void close();

 private:
  std::mutex mu_;
  // The close notifier, when set, is the first one, under the id 0.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
  std::uint64_t next_waiter_ = 1;
};

struct TrackedConnection {
  std::string start;  // registration time, "YYYY-MM-DDTHH:MM:SSZ"
  std::string rule;
  std::string rule_payload;
  std::shared_ptr<const koru_common::Metadata> metadata;
  // Instead of `metadata`: the registering handler's own record, which it
  // keeps alive and unchanged until the entry has left the table. What
  // leaves the table (a listing, the closed totals, the history) carries its
  // tracking copy, so an idle connection keeps one record, not two.
  const koru_common::Metadata* lent = nullptr;
  std::shared_ptr<ConnCounters> traffic;
  ConnId id{};
  std::vector<std::string> chains;  // innermost adapter first, the rule's target last
};

// One entry of the engine's listing. The metadata is the entry's own
// (immutable once registered), shared rather than copied, or the tracking
// copy of the record the entry was lent.
struct ConnSnapshot {
  std::string id;
  std::string start;
  std::string rule;
  std::string rule_payload;
  std::vector<std::string> chains;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::shared_ptr<const koru_common::Metadata> metadata;  // never null
};

struct ClosedConnection {
  TrackedConnection entry;
  std::chrono::system_clock::time_point closed_at;
};

// The final totals of closed connections, kept until someone takes them.
// Bounded: when nobody drains it, the oldest records give way (and are
// counted as dropped). One record may outlive the table that wrote it, so an
// owner can keep one across runs of the core.
class ClosedTotals {
 public:
  static constexpr std::size_t kLimit = 4096;
  explicit ClosedTotals(std::size_t limit = kLimit) : limit_(limit == 0 ? 1 : limit) {}

  void push(ConnSnapshot closed);
  void push_all(std::vector<ConnSnapshot> closed);
  // Everything recorded so far, oldest first; the record is empty afterwards.
  std::vector<ConnSnapshot> drain();
  std::size_t size() const;
  // How many records gave way to newer ones since the start.
  std::uint64_t dropped() const;

 private:
  void push_locked(ConnSnapshot closed);
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<ConnSnapshot> records_;
  std::uint64_t dropped_ = 0;
};

class ConnTable;

// Removes its connection when released.
class ConnectionGuard {
 public:
  ConnectionGuard(std::shared_ptr<ConnTable> table, std::shared_ptr<ConnCounters> counters, ConnId id)
      : table_(std::move(table)), counters_(std::move(counters)), id_(id) {}
  ConnectionGuard(ConnectionGuard&& other) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept;
  ~ConnectionGuard();

  const ConnId& id() const noexcept { return id_; }
  const std::shared_ptr<ConnCounters>& counters() const noexcept { return counters_; }

 private:
  std::shared_ptr<ConnTable> table_;
  std::shared_ptr<ConnCounters> counters_;
  ConnId id_{};
};

class ConnTable : public std::enable_shared_from_this<ConnTable> {
 public:
  static constexpr std::size_t kHistory = 256;

  // Inserts (replacing an entry with the same id) and returns the guard.
  ConnectionGuard insert(TrackedConnection entry);
  // Removes one connection: marks its counters closed, wakes its relay,
  // leaves its final totals in the closed totals (when the listing could
  // show it) and, when it carried notes, records it in the closed history.
  // A missing id does nothing.
  void remove_by_id(const ConnId& id);
  // The engine's listing, shard by shard. An entry that cannot be shown
  // (no metadata or no counters) is skipped; the listing goes on.
  std::vector<ConnSnapshot> snapshot_all() const;
  std::size_t size() const;
  // The ids of the connections in the table.
  std::vector<ConnId> ids() const;
  std::vector<ClosedConnection> history() const;

  // Where the final totals of closed connections go (the table's own record
  // unless another was installed). A listing that reads snapshot_all() and
  // then drains this record sees every connection in one of the two, and a
  // connection that closed in between in both.
  std::shared_ptr<ClosedTotals> closed_totals() const;
  // Sends the final totals to `record` from now on; what the previous record
  // still holds moves over to it.
  void use_closed_totals(std::shared_ptr<ClosedTotals> record);

 private:
  struct IdHash {
    std::size_t operator()(const ConnId& id) const noexcept;
  };
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<ConnId, TrackedConnection, IdHash> entries;
  };
  Shard& shard_of(const ConnId& id) const noexcept;

  mutable std::array<Shard, kShards> shards_;
  mutable std::mutex history_mu_;
  std::deque<ClosedConnection> history_;
  // Removals push under the read side; installing a record takes the write side.
  mutable std::shared_mutex closed_mu_;
  std::shared_ptr<ClosedTotals> closed_ = std::make_shared<ClosedTotals>();
};

// The start text of a registration: 20 characters, UTC, no fraction.
std::string start_text(std::chrono::system_clock::time_point t);
// Seconds since 1970 of a start text ("YYYY-MM-DDTHH:MM:SSZ"); none for any
// other text or a time before 1970.
std::optional<std::uint64_t> start_unix_seconds(std::string_view text);

// A random version-4 UUID.
ConnId new_conn_id();

}  // namespace koru_tunnel
