#pragma once
// Fake-IP set-up: one call per family gives the resolver under construction
// its pool (with a memory store, or a persistent store loaded from the
// snapshot in the load's data folder) and the filter. A pool of the previous
// configuration with the same range and the same snapshot path is carried
// over unchanged, mappings and all.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_dns/fakeip.hpp>
#include <koru_dns/fakeip_pool.hpp>

#include "fakeip_filter.hpp"

namespace koru_dns::fakeip {

// The fake-IP slots of a resolver.
struct FakeIpSlots {
  FakeIpPoolPtr v4;
  FakeIpPoolPtr v6;
  std::shared_ptr<const FakeIpFilter> filter;  // none: never set up

  // The first slot (IPv4, then IPv6) whose pool has the range of `prefix`.
  FakeIpPoolPtr pool_for_range(const FakeIpPool::IpNet& prefix) const;
  // The host a pool holds for the address (IPv4 pool first); the gateway and
  // last address of a pool are never looked up in its store.
  std::optional<std::string> host_for_address(const asio::ip::address& ip) const;
  // True when a pool claims the address (FakeIpPool::claims).
  bool is_fake_ip(const asio::ip::address& ip) const;
  // True when the filter skips the name; no filter or an empty one skips none.
  bool skips(std::string_view name) const { return filter && filter->skips(name); }
};

struct SetupOptions {
  const FakeIpSlots* previous = nullptr;  // the previous configuration's resolver
  bool offline = false;                   // validation only: no snapshot is read or written
  std::chrono::steady_clock::duration persist_delay = std::chrono::seconds(1);
  // Where a persistent store runs its persist loop; none: the caller's
  // executor. A configuration load runs on a runtime that ends with the load,
  // while the store lives on with the resolver: the factory passes the
  // process-wide blocking pool.
  std::optional<asio::any_io_executor> persist_executor{};
  std::shared_ptr<koru_common::time::TimeSource> persist_time{};  // the pause's clock; null: steady
};

// The default IPv4 range.
inline constexpr std::string_view kDefaultRange = "198.18.0.1/16";

// Fails with "dns.fake-ip-range '<text>' is not a valid CIDR: <why>", "cannot
// open fakeip store <path>: fakeip snapshot load task failed: <why>", "cannot
// build fakeip pool: <why>" or a strict pattern check's error.
asio::awaitable<koru_common::Result<void, std::string>> setup(const FakeIpSpec& spec, FakeIpSlots& target,
                                                              SetupOptions options = {});

// The snapshot file for the family, or none when nothing is kept.
std::optional<std::filesystem::path> snapshot_path(const FakeIpSpec& spec, bool v6, bool offline);

}  // namespace koru_dns::fakeip
