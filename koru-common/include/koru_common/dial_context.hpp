#pragma once
// The socket settings of one dial, built per node by the proxy parser and read
// by name resolution (the address-family policy) and socket creation (the
// interface, and the options this platform only warns about).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "koru_common/enums.hpp"

namespace koru_common {

struct DialContext {
  std::optional<std::uint32_t> routing_mark;          // warned about, not applied here
  std::shared_ptr<const std::string> interface_name;  // alias to bind the socket to
  bool tfo = false;                                   // warned about, not applied here
  bool mptcp = false;                                 // warned about, not applied here
  IpVersion ip_version = IpVersion::Dual;

  // True when the dial asks for anything that needs a hand-built socket.
  bool wants_protection() const noexcept { return routing_mark || interface_name || tfo || mptcp; }

  friend bool operator==(const DialContext& a, const DialContext& b) noexcept {
    const bool same_iface = (!a.interface_name && !b.interface_name) ||
                            (a.interface_name && b.interface_name && *a.interface_name == *b.interface_name);
    return a.routing_mark == b.routing_mark && same_iface && a.tfo == b.tfo && a.mptcp == b.mptcp &&
           a.ip_version == b.ip_version;
  }
};

}  // namespace koru_common
