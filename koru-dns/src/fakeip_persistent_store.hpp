#pragma once
// The fake-IP store kept in a snapshot file: unbounded host and address maps
// and the cursor. A change only marks the store dirty and wakes its persist
// loop, a task on the runtime that waits for the wake-up, waits `delay` more
// so that a burst of changes is written once, and then writes the host map
// and the cursor on the blocking pool. Dropping the store writes what is
// still unsaved at once and stops the loop.
//
// Two mutexes, never held together: the state (host map, cursor) and the
// address map. The write lock serialises the snapshot writes of the loop and
// of the drop; the state mutex is held only while the snapshot is copied.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>

#include <koru_dns/fakeip_store.hpp>

#include "fakeip_snapshot.hpp"

namespace koru_dns::fakeip {

class PersistentFakeIpStore final : public FakeIpStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultDelay{1000};

  // Builds the maps from the snapshot (entries taken as they are) and starts
  // the persist loop on `executor`.
  PersistentFakeIpStore(std::filesystem::path path, PersistedSnapshot snapshot,
                        asio::any_io_executor executor,
                        std::chrono::steady_clock::duration delay = kDefaultDelay);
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
