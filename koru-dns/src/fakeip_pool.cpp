#include <koru_dns/fakeip_pool.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>

#include "fakeip_address.hpp"

namespace koru_dns::fakeip {

namespace am = address_math;
using koru_common::fail;

namespace {

constexpr std::string_view kTarget = "koru_dns::fakeip";

std::string prefix_text(const FakeIpPool::IpNet& p) {
  return fmt::format("{}/{}", p.network.to_string(), p.prefix);
}

}  // namespace

FakeIpPool::FakeIpPool(Token, IpNet prefix, FakeIpStorePtr store, asio::ip::address network,
                       asio::ip::address gateway, asio::ip::address first, asio::ip::address last,
                       Cursor start)
    : store_(std::move(store)),
      prefix_(prefix),
      network_(network),
      gateway_(gateway),
      first_(first),
      last_(last),
      offset_(start.offset),
      cycle_(start.cycle) {}

koru_common::Result<std::shared_ptr<FakeIpPool>, std::string> FakeIpPool::create(IpNet prefix,
                                                                                 FakeIpStorePtr store) {
  const bool v4 = prefix.network.is_v4();
  const unsigned bits = am::width(prefix.network);
  const am::U128 mask = am::host_mask(bits, prefix.prefix);
  const am::U128 net = am::to_number(prefix.network) & ~mask;
  // Fewer than 4 host bits' worth of room: first would not lie below last.
  if (mask < 7)
    return fail(fmt::format("fakeip prefix '{}' is too small: at least 4 host addresses required",
                            prefix_text(prefix)));
  const am::AllocationRange range = am::AllocationRange::of(prefix);
  Cursor start{am::from_number(v4, net + 3), false};
  if (std::optional<Cursor> stored = store->cursor()) {
    if (range.holds(stored->offset)) {
      start = *stored;
    } else {
      koru_common::log::warn(kTarget, fmt::format("fakeip: persisted offset {} outside range; resetting",
                                                  stored->offset.to_string()));
    }
  }
  return std::make_shared<FakeIpPool>(Token{}, prefix, std::move(store), am::from_number(v4, net),
                                      am::from_number(v4, net + 1), range.first, range.last, start);
}

asio::ip::address FakeIpPool::lookup_or_allocate(std::string_view host) {
  const std::string key = koru_common::unicode_text::ascii_lowercase(host);
  std::lock_guard lock(mu_);
  if (std::optional<asio::ip::address> known = store_->get_by_host(key)) return *known;
  const Cursor next = am::AllocationRange{first_, last_}.advance(Cursor{offset_, cycle_}, 1);
  const asio::ip::address candidate = next.offset;
  cycle_ = next.cycle;
  // Evicts the host that held the address, so no stale name maps to it.
  if (cycle_ || store_->exist(candidate)) store_->del_by_ip(candidate);
  store_->put(key, candidate);
  offset_ = candidate;
  if (store_->is_persistent()) store_->set_cursor(Cursor{offset_, cycle_});
  KORU_LOG(Debug, kTarget, fmt::format("fakeip: allocated {} → {}", key, candidate.to_string()),
           {{"host", key}, {"ip", candidate.to_string()}});
  return candidate;
}

std::optional<std::string> FakeIpPool::host_for(const asio::ip::address& ip) const {
  if (ip == gateway_ || ip == last_) return std::nullopt;
  return store_->get_by_ip(ip);
}

bool FakeIpPool::claims(const asio::ip::address& ip) const {
  if (ip.is_v4() != network_.is_v4()) return false;
  const am::U128 n = am::to_number(ip);
  if (n < am::to_number(network_) || n > am::to_number(last_)) return false;
  if (ip == gateway_ || ip == last_) return false;
  return store_->exist(ip);
}

bool FakeIpPool::same_range(const IpNet& other) const noexcept {
  if (other.network.is_v4() != network_.is_v4() || other.prefix != prefix_.prefix) return false;
  const am::U128 mask = am::host_mask(am::width(network_), other.prefix);
  return (am::to_number(other.network) & ~mask) == am::to_number(network_);
}

bool FakeIpPool::allocatable(const asio::ip::address& ip) const noexcept {
  if (ip.is_v4() != network_.is_v4()) return false;
  const am::U128 n = am::to_number(ip);
  return n >= am::to_number(first_) && n < am::to_number(last_);
}

Cursor FakeIpPool::cursor() const {
  std::lock_guard lock(mu_);
  return Cursor{offset_, cycle_};
}

}  // namespace koru_dns::fakeip
