#pragma once
// What one fake-IP pool is set up from: the range, the filter and how the
// pool is kept. The IPv4 pool parses `range` (none: 198.18.0.1/16); the IPv6
// pool uses `range6`, already checked by the caller. Both take the filter.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
