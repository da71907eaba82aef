#include "tun/addresses.hpp"

#include <linux/if_addr.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_listener::tun {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;
namespace log = koru_common::log;

namespace {

constexpr std::string_view kTarget = "koru_listener::tun::linux_device";

// Flags the kernel accepts when an address is created; the others it keeps
// to itself (tentative, secondary, deprecated, ...).
constexpr std::uint32_t kCreatableFlags = IFA_F_NODAD | IFA_F_OPTIMISTIC | IFA_F_HOMEADDRESS |
                                          IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE | IFA_F_MCAUTOJOIN;

bool is_not_found(const IoError& e) {
  const int code = e.raw_os_error();
  return code == ENOENT || code == ESRCH || code == EADDRNOTAVAIL || code == ENODEV;
}

bool is_already_there(const IoError& e) { return e.raw_os_error() == EEXIST; }

bool is_link_local(const asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

std::string network_text(const asio::ip::address& a, std::uint8_t prefix) {
  return fmt::format("{}/{}", a.to_string(), prefix);
}

// What one family had before this call changed it.
struct FamilyChange {
  std::vector<koru_common::netlink::AddressRow> saved;
  int family = AF_INET;
  std::optional<koru_common::netlink::AddressRow> added;
};

void roll_back(std::uint32_t index, const std::vector<FamilyChange>& changes, const StepError& error) {
  log::warn(kTarget, fmt::format("failed to configure interface {}: {}; rolling the adapter back", index,
                                 error.message()));
  for (const FamilyChange& change : changes) {
    if (change.added) {
      auto r = koru_common::netlink::delete_address(*change.added);
      if (!r && !is_not_found(r.error())) {
        log::warn(kTarget, fmt::format("failed to remove the added {} on interface {}: {}",
                                       change.added->address.to_string(), index, r.error().message()));
      }
    }
    for (const koru_common::netlink::AddressRow& saved : change.saved) {
      koru_common::netlink::AddressRow row = saved;
      row.flags &= kCreatableFlags;
      auto r = koru_common::netlink::add_address(row);
      if (!r && !is_already_there(r.error())) {
        log::warn(kTarget, fmt::format("failed to restore {} on interface {}: {}", saved.address.to_string(),
                                       index, r.error().message()));
      }
    }
  }
}

}  // namespace

std::string StepError::message() const {
  return fmt::format("{} on interface {}: {}", step, index, source.message());
}

IoError StepError::to_io_error() const { return IoError(source.kind(), message()); }

IoResult<std::size_t> delete_stale_addresses(const std::vector<koru_common::netlink::AddressRow>& saved,
                                             const std::optional<koru_common::netlink::AddressRow>& kept) {
  std::size_t removed = 0;
  for (const koru_common::netlink::AddressRow& row : saved) {
    if (is_link_local(row.address)) continue;
    if (kept && row.address == kept->address) continue;
    auto r = koru_common::netlink::delete_address(row);
    if (!r && !is_not_found(r.error())) return fail(r.error());
    ++removed;
  }
  return removed;
}

koru_common::Result<void, StepError> configure_adapter_addresses(std::uint32_t index,
                                                                 const Inet4Network& inet4,
                                                                 const std::optional<Inet6Network>& inet6) {
  struct Entry {
    int family;
    std::string_view name;
    std::optional<std::pair<asio::ip::address, std::uint8_t>> network;
  };
  std::vector<Entry> entries;
  entries.push_back({AF_INET, "IPv4", std::pair{asio::ip::address(inet4.address), inet4.prefix}});
  entries.push_back({AF_INET6, "IPv6", std::nullopt});
  if (inet6) entries.back().network = std::pair{asio::ip::address(inet6->address), inet6->prefix};

  std::vector<FamilyChange> changes;
  auto step_failed = [&](std::string step, IoError source) {
    StepError error{std::move(step), index, std::move(source)};
    roll_back(index, changes, error);
    return fail(std::move(error));
  };

  for (const Entry& entry : entries) {
    auto rows = koru_common::netlink::list_addresses(entry.family, index);
    if (!rows) return step_failed("failed to read the addresses", rows.error());

    if (!entry.network) {
      changes.push_back(FamilyChange{*rows, entry.family, std::nullopt});
      auto removed = delete_stale_addresses(*rows, std::nullopt);
      if (!removed) return step_failed("failed to delete the stale addresses", removed.error());
      log::debug(kTarget,
                 fmt::format("no {} address configured on interface {}; removed {} stale address(es)",
                             entry.name, index, *removed));
      continue;
    }

    const auto& [address, prefix] = *entry.network;
    const std::string net = network_text(address, prefix);
    // No duplicate-address detection: the address is usable (preferred) at
    // once. IPv4 has none on this platform.
    changes.push_back(FamilyChange{*rows, entry.family, std::nullopt});

    for (const koru_common::netlink::AddressRow& row : *rows) {
      if (row.address != address) continue;
      auto r = koru_common::netlink::delete_address(row);
      if (!r && !is_not_found(r.error()))
        return step_failed(fmt::format("failed to delete the old copy of {}", net), r.error());
    }

    koru_common::netlink::AddressRow wanted;
    wanted.address = address;
    wanted.prefix = prefix;
    wanted.index = index;
    wanted.flags = entry.family == AF_INET6 ? IFA_F_NODAD : 0;
    auto added = koru_common::netlink::add_address(wanted);
    if (!added) return step_failed(fmt::format("failed to assign {}", net), added.error());
    changes.back().added = wanted;

    auto removed = delete_stale_addresses(*rows, wanted);
    if (!removed) return step_failed("failed to delete the stale addresses", removed.error());
    log::debug(kTarget, fmt::format("interface {} carries {} as Preferred; removed {} stale address(es)",
                                    index, net, *removed));
  }
  return {};
}

asio::ip::address_v4 attempt_address(const asio::ip::address_v4& configured, std::uint8_t prefix, int n,
                                     const std::optional<asio::ip::address>& base) {
  if (n < 2 || prefix > 30) return configured;
  const std::uint32_t c = configured.to_uint();
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  const std::uint32_t network = c & mask;
  const std::uint32_t hosts = ~mask - 1;  // every address but the network and the broadcast one
  const auto is_host = [&](std::uint32_t a) {
    return (a & mask) == network && a != network && a != (network | ~mask);
  };
  if (base && base->is_v4()) {
    const std::uint32_t b = base->to_v4().to_uint();
    if (c == b && is_host(b + 1)) return asio::ip::address_v4(b + 1);
    if (c == b + 1 && is_host(b)) return asio::ip::address_v4(b);
  }
  // The configured address's place among the hosts (the first host for a
  // configured network or broadcast address), moved on by 4 per attempt.
  const std::uint32_t at = is_host(c) ? c - network - 1 : 0;
  const std::uint64_t moved = (std::uint64_t{at} + 4u * std::uint64_t(n - 1)) % hosts;
  return asio::ip::address_v4(network + 1 + std::uint32_t(moved));
}

}  // namespace koru_listener::tun
