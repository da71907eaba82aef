#pragma once
// The in-memory fake-IP store: host -> address and address -> host, each in
// least-recent-use order, bounded by `capacity` (at least 1). After each put
// at most one entry of each map is trimmed. One mutex guards both maps; even
// a lookup takes it, because a lookup changes the recency order.

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include <koru_dns/fakeip_store.hpp>

namespace koru_dns::fakeip {

class MemoryFakeIpStore final : public FakeIpStore {
 public:
  // The capacity set-up uses for every memory store.
  static constexpr std::size_t kDefaultCapacity = 1'048'576;

  explicit MemoryFakeIpStore(std::size_t capacity);

  std::optional<asio::ip::address> get_by_host(std::string_view host) override;
  std::optional<std::string> get_by_ip(const asio::ip::address& ip) override;
  void put(std::string_view host, const asio::ip::address& ip) override;
  void del_by_ip(const asio::ip::address& ip) override;
  bool exist(const asio::ip::address& ip) override;
  void clear() override;
  void set_cursor(const Cursor&) override {}
  std::optional<Cursor> cursor() override { return std::nullopt; }
  bool is_persistent() const override { return false; }
  std::optional<std::filesystem::path> path() const override { return std::nullopt; }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t host_count() const;
  std::size_t address_count() const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Most recently used at the front.
  using HostList = std::list<std::pair<std::string, asio::ip::address>>;
  using AddressList = std::list<std::pair<asio::ip::address, std::string>>;

  void trim();

  std::size_t capacity_;
  mutable std::mutex mu_;
  HostList host_order_;
  std::unordered_map<std::string, HostList::iterator, StringHash, std::equal_to<>> hosts_;
  AddressList address_order_;
  std::unordered_map<asio::ip::address, AddressList::iterator> addresses_;
};

}  // namespace koru_dns::fakeip
