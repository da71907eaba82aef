#pragma once
// What one fake-IP pool is set up from: the range, the filter and how the
// pool is kept. The IPv4 pool parses `range` (none: 198.18.0.1/16); the IPv6
// pool uses `range6`, already checked by the caller. Both take the filter.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/inbound_access.hpp>

namespace koru_dns::resolver {
class Resolver;
}

namespace koru_dns::fakeip {

struct FakeIpSpec {
  std::optional<std::string> range;        // "fake-ip-range" as written
  std::vector<std::string> filter;         // "fake-ip-filter" patterns as written, in order
  std::optional<std::string> filter_mode;  // "fake-ip-filter-mode" as written
  bool store_fake_ip = false;
  std::filesystem::path persist_path;
  bool strict = false;
  std::optional<koru_common::inbound_access::IpNet> range6;
  // The previous configuration's resolver: its pool of the same range and
  // the same snapshot path (or none on both sides) is carried over, store
  // and mappings and all.
  std::shared_ptr<resolver::Resolver> previous{};
};

}  // namespace koru_dns::fakeip

namespace koru_dns::fakeip {

// The ranges of a resolver's fake-IP pools and the IPv4 pool's gateway (the
// address kept beside its range), as the TUN inbound routes and avoids them.
struct FakeIpRanges {
  std::optional<asio::ip::address> gateway;
  std::optional<koru_common::inbound_access::IpNet> range4;
  std::optional<koru_common::inbound_access::IpNet> range6;
};

// Empty for a resolver without pools (or one of another kind).
FakeIpRanges fake_ip_ranges(const resolver::Resolver& resolver);

}  // namespace koru_dns::fakeip
