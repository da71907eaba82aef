// The connection table and its closed history.
#include "koru_tunnel/conn_table.hpp"

#include <iterator>
#include <random>

#include <koru_common/thread_rng.hpp>

namespace koru_tunnel {

std::string to_string(const ConnId& id) {
  // Every listing writes each live connection's id: no formatter per byte.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[id[i] >> 4];
    out[at++] = kHex[id[i] & 0xf];
  }
  return out;
}

void ConnCounters::set_close_notifier(std::function<void()> notify) {
  std::function<void()> replaced;
  std::lock_guard lock(mu_);
  if (!waiters_.empty() && waiters_.front().first == 0) {
    replaced = std::exchange(waiters_.front().second, std::move(notify));
  } else {
    waiters_.emplace(waiters_.begin(), 0, std::move(notify));
  }
}

std::uint64_t ConnCounters::add_close_waiter(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_waiter_++;
  if (!closed.load(std::memory_order_acquire)) waiters_.emplace_back(id, std::move(wake));
  return id;
}

void ConnCounters::remove_close_waiter(std::uint64_t id) {
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first == id) {
      gone = std::move(it->second);
      waiters_.erase(it);
      break;
    }
  }
}

void ConnCounters::close() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
  {
    std::lock_guard lock(mu_);
    closed.store(true, std::memory_order_release);
    waiters.swap(waiters_);
  }
  for (auto& [id, wake] : waiters) {
    if (wake) wake();
  }
}

void ClosedTotals::push_locked(ConnSnapshot closed) {
  if (records_.size() >= limit_) {
    records_.pop_front();
    ++dropped_;
  }
  records_.push_back(std::move(closed));
}

void ClosedTotals::push(ConnSnapshot closed) {
  std::lock_guard lock(mu_);
  push_locked(std::move(closed));
}

void ClosedTotals::push_all(std::vector<ConnSnapshot> closed) {
  std::lock_guard lock(mu_);
  for (auto& c : closed) push_locked(std::move(c));
}

std::vector<ConnSnapshot> ClosedTotals::drain() {
  std::deque<ConnSnapshot> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(records_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t ClosedTotals::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::uint64_t ClosedTotals::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

namespace {

// The listing's view of one entry; none when it has nothing to show.
// Read under the entry's shard lock: a lent record lives as long as the
// entry is in the table.
std::optional<ConnSnapshot> snapshot_of(const ConnId& id, const TrackedConnection& e) {
  if ((!e.metadata && !e.lent) || !e.traffic) return std::nullopt;
  std::shared_ptr<const koru_common::Metadata> metadata =
      e.metadata ? e.metadata : std::make_shared<const koru_common::Metadata>(e.lent->tracking_copy());
  return ConnSnapshot{to_string(id), e.start, e.rule, e.rule_payload, e.chains,
                      e.traffic->upload.load(std::memory_order_relaxed),
                      e.traffic->download.load(std::memory_order_relaxed), std::move(metadata)};
}

}  // namespace

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
  if (this != &other) {
    if (table_) table_->remove_by_id(id_);
    table_ = std::move(other.table_);
    counters_ = std::move(other.counters_);
    id_ = other.id_;
  }
  return *this;
}

ConnectionGuard::~ConnectionGuard() {
  if (table_) table_->remove_by_id(id_);
}

std::size_t ConnTable::IdHash::operator()(const ConnId& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return std::size_t(a * 0x9e3779b97f4a7c15ull ^ b);
}

ConnTable::Shard& ConnTable::shard_of(const ConnId& id) const noexcept {
  return shards_[(IdHash{}(id) >> 40) % kShards];
}

ConnectionGuard ConnTable::insert(TrackedConnection entry) {
  const ConnId id = entry.id;
  std::shared_ptr<ConnCounters> counters = entry.traffic;
  std::optional<TrackedConnection> replaced;
  {
    Shard& s = shard_of(id);
    std::unique_lock lock(s.mu);
    auto [it, fresh] = s.entries.try_emplace(id);
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  replaced.reset();  // released outside the lock
  return ConnectionGuard(shared_from_this(), std::move(counters), id);
}

void ConnTable::remove_by_id(const ConnId& id) {
  std::optional<TrackedConnection> entry;
  {
    Shard& s = shard_of(id);
    std::unique_lock lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return;
    entry = std::move(it->second);
    s.entries.erase(it);
    // The lender may go on and free its record once the shard lets go.
    if (entry->lent) {
      if (entry->traffic)
        entry->metadata = std::make_shared<const koru_common::Metadata>(entry->lent->tracking_copy());
      entry->lent = nullptr;
    }
    // Recorded before the shard lets go: a listing sees the connection
    // either in its snapshot or, after it, in the closed totals.
    if (auto last = snapshot_of(id, *entry)) {
      std::shared_lock record(closed_mu_);
      closed_->push(std::move(*last));
    }
  }
  if (entry->traffic) {
    entry->traffic->close();
    if (!entry->traffic->notes) return;
  } else {
    return;
  }
  std::lock_guard lock(history_mu_);
  if (history_.size() >= kHistory) history_.pop_front();
  history_.push_back(ClosedConnection{std::move(*entry), std::chrono::system_clock::now()});
}

std::vector<ConnSnapshot> ConnTable::snapshot_all() const {
  std::vector<ConnSnapshot> out;
  out.reserve(size());
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [id, e] : s.entries) {
      // An entry without metadata or counters has nothing to show; the
      // others are still listed.
      if (auto shown = snapshot_of(id, e)) out.push_back(std::move(*shown));
    }
  }
  return out;
}

std::size_t ConnTable::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

std::vector<ConnId> ConnTable::ids() const {
  std::vector<ConnId> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& kv : s.entries) out.push_back(kv.first);
  }
  return out;
}

std::vector<ClosedConnection> ConnTable::history() const {
  std::lock_guard lock(history_mu_);
  return {history_.begin(), history_.end()};
}

std::shared_ptr<ClosedTotals> ConnTable::closed_totals() const {
  std::shared_lock lock(closed_mu_);
  return closed_;
}

void ConnTable::use_closed_totals(std::shared_ptr<ClosedTotals> record) {
  if (!record) return;
  std::unique_lock lock(closed_mu_);
  if (record == closed_) return;
  record->push_all(closed_->drain());
  closed_ = std::move(record);
}

std::string start_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = int(ymd.year());
  if (y < 0 || y > 9999) return "1970-01-01T00:00:00Z";
  const hh_mm_ss hms{floor<seconds>(t - day)};
  // Every connection takes one: fixed-width digits written in place.
  std::string out = "0000-00-00T00:00:00Z";
  auto put = [&](std::size_t at, std::size_t width, unsigned v) {
    for (std::size_t i = at + width; i-- > at; v /= 10) out[i] = char('0' + v % 10);
  };
  put(0, 4, unsigned(y));
  put(5, 2, unsigned(ymd.month()));
  put(8, 2, unsigned(ymd.day()));
  put(11, 2, unsigned(hms.hours().count()));
  put(14, 2, unsigned(hms.minutes().count()));
  put(17, 2, unsigned(hms.seconds().count()));
  return out;
}

std::optional<std::uint64_t> start_unix_seconds(std::string_view text) {
  using namespace std::chrono;
  // Exactly the form start_text writes: fixed-width fields and separators.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  auto field = [&](std::size_t at, std::size_t width) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  const auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2),
             s = field(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day ymd{year(static_cast<int>(*y)), month(*mo), day(*d)};
  if (!ymd.ok()) return std::nullopt;
  const auto t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
  const auto since = duration_cast<seconds>(t.time_since_epoch()).count();
  if (since < 0) return std::nullopt;
  return static_cast<std::uint64_t>(since);
}

ConnId new_conn_id() {
  // Every connection takes one: the thread's generator, not a system call
  // per word (the ids name connections to the API, which has its own secret).
  ConnId id;
  for (std::size_t i = 0; i < id.size(); i += 8) {
    const std::uint64_t v = koru_common::thread_rng()();
    std::memcpy(id.data() + i, &v, 8);
  }
  id[6] = std::uint8_t((id[6] & 0x0F) | 0x40);
  id[8] = std::uint8_t((id[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace koru_tunnel
