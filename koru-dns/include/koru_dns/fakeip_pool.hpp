#pragma once
// One fake-IP pool over one prefix: the range arithmetic and the allocation
// cursor over a FakeIpStore. The network address, network + 1 (the gateway),
// network + 2, network + 3 and the broadcast address are never handed out;
// allocation runs from network + 4 upwards and wraps to it past the end,
// evicting the host that held the address before.
//
//   auto pool = FakeIpPool::create(*parse("198.18.0.1/16"), store);
//   (*pool)->lookup_or_allocate("Example.com");   // 198.18.0.4
//   (*pool)->host_for(198.18.0.4);                // "example.com"
//
// Shared by the resolvers that hold it; every operation may be called from
// any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include <koru_common/inbound_access.hpp>
#include <koru_common/result.hpp>
#include <koru_dns/fakeip_store.hpp>

namespace koru_dns::fakeip {

class FakeIpPool {
 public:
  using IpNet = koru_common::inbound_access::IpNet;

  // Fails with "fakeip prefix '<prefix>' is too small: at least 4 host
  // addresses required" (IPv4 longer than /29, IPv6 longer than /125). Takes
  // over the store's cursor when it lies in [first, last) of the family, else
  // warns and starts at first.
  static koru_common::Result<std::shared_ptr<FakeIpPool>, std::string> create(IpNet prefix,
                                                                              FakeIpStorePtr store);

  // The name's address (ASCII lower-cased as key), allocating one when it has
  // none. Two callers with the same new name get the same address.
  asio::ip::address lookup_or_allocate(std::string_view host);

  // The host the store maps the address to; none for the gateway and last.
  std::optional<std::string> host_for(const asio::ip::address& ip) const;

  // True when the address is in the prefix, is neither gateway nor last, and
  // the store maps it.
  bool claims(const asio::ip::address& ip) const;

  // Same family, prefix length and network address (host bits ignored).
  bool same_range(const IpNet& other) const noexcept;

  // True when the address is one the pool can hand out: [first, last).
  bool allocatable(const asio::ip::address& ip) const noexcept;

  const IpNet& prefix() const noexcept { return prefix_; }  // as configured
  const asio::ip::address& network() const noexcept { return network_; }
  const asio::ip::address& gateway() const noexcept { return gateway_; }
  const asio::ip::address& first() const noexcept { return first_; }
  const asio::ip::address& last() const noexcept { return last_; }
  const FakeIpStorePtr& store() const noexcept { return store_; }
  // The address handed out most recently (network + 3 before the first) and
  // whether allocation has wrapped.
  Cursor cursor() const;

  // Only `create` makes pools: the range fields are checked there.
  class Token {
    friend class FakeIpPool;
    Token() = default;
  };
  FakeIpPool(Token, IpNet prefix, FakeIpStorePtr store, asio::ip::address network, asio::ip::address gateway,
             asio::ip::address first, asio::ip::address last, Cursor start);

 private:
  FakeIpStorePtr store_;
  IpNet prefix_;
  asio::ip::address network_;
  asio::ip::address gateway_;
  asio::ip::address first_;
  asio::ip::address last_;
  mutable std::mutex mu_;
  asio::ip::address offset_;  // guarded by mu_
  bool cycle_ = false;        // guarded by mu_
};

using FakeIpPoolPtr = std::shared_ptr<FakeIpPool>;

}  // namespace koru_dns::fakeip
