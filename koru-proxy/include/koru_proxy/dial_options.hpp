#pragma once
// The per-node socket options of one outbound: routing mark, bound interface,
// TCP Fast Open, MPTCP and the address family it dials. The records hold
// checked values only; every check and default is the configuration reader's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <koru_common/enums.hpp>

namespace koru_proxy {

struct DialOptions {
  std::optional<std::uint32_t> routing_mark;
  std::shared_ptr<const std::string> interface_name;
  bool tfo = false;
  bool mptcp = false;
  koru_common::IpVersion ip_version = koru_common::IpVersion::Dual;
};

// One line for logs and tests.
std::string dump(const DialOptions& v);

}  // namespace koru_proxy
