#pragma once
// The fake-IP store kept in a snapshot file: unbounded host and address maps
// and the cursor. A change only marks the store dirty and wakes its persist
// loop, a task on the runtime that waits for the wake-up, waits `delay` more
// so that a burst of changes is written once, and then writes the host map
// and the cursor on the blocking pool. Dropping the store writes what is
// still unsaved at once and stops the loop.
//
// A process may be killed between two writes, after it answered names the
// file does not hold yet. So that the next process never hands such an
// address to another name, a store that knows its pool's range writes a
// reservation instead of the cursor: the file's offset lies `ahead` steps
// past the cursor the write saw (kReserveAhead, at most a sixteenth of the
// range), and the entries at the addresses of those steps, which the pool
// may hand out again before the next write, are left out. The next process
// starts allocating after the reservation. An allocation that would pass the
// reservation on disk first writes a new one, on the allocating thread; once
// half of it is used the loop writes without its pause, so that this stays
// rare. The drop writes the cursor itself. A write that fails lets
// allocations go on without a reservation until one succeeds.
//
// Two mutexes, never held together: the state (host map, cursor, the
// reservation on disk) and the address map. The write lock serialises the
// snapshot writes; the state mutex is held only while the snapshot is copied.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <koru_common/time/clock.hpp>

#include <koru_dns/fakeip_store.hpp>

#include "fakeip_address.hpp"
#include "fakeip_snapshot.hpp"

namespace koru_dns::fakeip {

class PersistentFakeIpStore final : public FakeIpStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultDelay{1000};
  // The allocations one write reserves past the cursor it saw.
  static constexpr std::uint64_t kReserveAhead = 1024;

  // Builds the maps from the snapshot (entries taken as they are) and starts
  // the persist loop on `executor`. With `range`, the addresses the pool over
  // this store hands out, every write but the drop's is a reservation. The
  // pause before a write runs on `time` (null: the steady clock).
  PersistentFakeIpStore(std::filesystem::path path, PersistedSnapshot snapshot,
                        asio::any_io_executor executor,
                        std::chrono::steady_clock::duration delay = kDefaultDelay,
                        std::optional<address_math::AllocationRange> range = std::nullopt,
                        std::shared_ptr<koru_common::time::TimeSource> time = nullptr);
  ~PersistentFakeIpStore() override;
  PersistentFakeIpStore(const PersistentFakeIpStore&) = delete;
  PersistentFakeIpStore& operator=(const PersistentFakeIpStore&) = delete;

  std::optional<asio::ip::address> get_by_host(std::string_view host) override;
  std::optional<std::string> get_by_ip(const asio::ip::address& ip) override;
  void put(std::string_view host, const asio::ip::address& ip) override;
  void del_by_ip(const asio::ip::address& ip) override;
  bool exist(const asio::ip::address& ip) override;
  void clear() override;
  void set_cursor(const Cursor& cursor) override;
  std::optional<Cursor> cursor() override;
  bool is_persistent() const override { return true; }
  std::optional<std::filesystem::path> path() const override;

  // Writes a reservation now, on the calling thread; set-up runs it on the
  // blocking pool, so that the first allocations need not wait for one.
  void reserve();

  // True while a change is not yet written.
  bool dirty() const noexcept;
  // The number of snapshot files written so far (by the loop or the drop).
  std::uint64_t writes() const noexcept;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex address_mu_;
  std::unordered_map<asio::ip::address, std::shared_ptr<const std::string>> addresses_;
};

}  // namespace koru_dns::fakeip
