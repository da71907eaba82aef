#pragma once
// The memory of a fake-IP pool: which host name each fake address stands for,
// in both directions. The pool calls it under its own lock; readers such as
// the tunnel's reverse lookup call it directly. Implementations take only
// their own locks and never fail: an absent key gives none, removing one does
// nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace koru_dns::fakeip {

// The allocation cursor a store keeps for the next pool built over it: the
// address handed out most recently and whether allocation has wrapped.
struct Cursor {
  asio::ip::address offset;
  bool cycle = false;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

class FakeIpStore {
 public:
  virtual ~FakeIpStore() = default;
  virtual std::optional<asio::ip::address> get_by_host(std::string_view host) = 0;
  virtual std::optional<std::string> get_by_ip(const asio::ip::address& ip) = 0;
  // Inserts or replaces host -> ip and ip -> host.
  virtual void put(std::string_view host, const asio::ip::address& ip) = 0;
  // Removes ip's entry, and its host's entry when that still points at ip.
  virtual void del_by_ip(const asio::ip::address& ip) = 0;
  virtual bool exist(const asio::ip::address& ip) = 0;
  virtual void clear() = 0;
  virtual void set_cursor(const Cursor& cursor) = 0;
  virtual std::optional<Cursor> cursor() = 0;
  virtual bool is_persistent() const = 0;
  // The snapshot file, for stores that keep one.
  virtual std::optional<std::filesystem::path> path() const = 0;
};

using FakeIpStorePtr = std::shared_ptr<FakeIpStore>;

}  // namespace koru_dns::fakeip
