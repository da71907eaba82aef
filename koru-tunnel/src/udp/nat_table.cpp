// The UDP NAT table.
#include "koru_tunnel/nat_table.hpp"

#include <functional>
#include <mutex>

namespace koru_tunnel::udp {

// Maps string keys to shared session entries, spread by key hash over shards with a reader-writer
// lock each, so work on different shards does not contend. Displaced entries are moved into locals
// declared before the lock; these are destroyed after it is released, so an entry's destructor
// does not run under the shard lock.
NatTable::Shard& NatTable::shard_of(std::string_view key) const noexcept {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

void NatTable::insert(std::string key, std::shared_ptr<NatEntry> entry) {
  Shard& s = shard_of(key);
  std::shared_ptr<NatEntry> old;
  std::unique_lock lock(s.mu);
  auto& slot = s.entries[std::move(key)];
  old = std::exchange(slot, std::move(entry));
}

std::shared_ptr<NatEntry> NatTable::get(std::string_view key) const {
  Shard& s = shard_of(key);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(std::string(key));
  return it == s.entries.end() ? nullptr : it->second;
}

void NatTable::remove(std::string_view key) {
  Shard& s = shard_of(key);
  std::shared_ptr<NatEntry> old;
  std::unique_lock lock(s.mu);
  auto it = s.entries.find(std::string(key));
  if (it == s.entries.end()) return;
  old = std::move(it->second);
  s.entries.erase(it);
}

// Locks one shard at a time, so the sum may mix moments while other threads change the table.
std::size_t NatTable::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

std::size_t NatTable::remove_idle(std::uint64_t now_ms, std::uint64_t idle_ms) {
  std::size_t removed = 0;
  for (Shard& s : shards_) {
    std::vector<std::shared_ptr<NatEntry>> gone;  // released outside the lock
    std::unique_lock lock(s.mu);
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      const std::uint64_t last = it->second->last_activity_ms.load(std::memory_order_relaxed);
      // The first test keeps the unsigned subtraction from wrapping when an entry was touched
      // after now_ms was read. With idle_ms 60000 and last 1000, the entry stays at 60999 and goes
      // at 61000.
      if (now_ms >= last && now_ms - last >= idle_ms) {
        gone.push_back(std::move(it->second));
        it = s.entries.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    lock.unlock();
  }
  return removed;
}

}  // namespace koru_tunnel::udp
