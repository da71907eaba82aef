#pragma once
// Process-wide binding of the core's outbound sockets to one network
// interface, so that connections to proxy servers and direct destinations
// leave through the physical adapter and not through the TUN adapter that the
// core itself routes into.
//
// Bindings form a stack: the newest is in force; releasing a guard removes
// exactly its own entry wherever it lies. The mechanism is the unicast
// interface socket option (IP_UNICAST_IF / IPV6_UNICAST_IF); interfaces are
// named by their alias and resolved to an index once, at bind time.
//
//   auto guard = outbound_iface::bind("eth0");   // keep for the TUN's life
//   ...                                           // later in the TUN start:
//   outbound_iface::announce(*guard);             // "network.interface" event
//   guard.reset();                                // binding released

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "koru_common/io_error.hpp"

namespace koru_common {

// A platform socket handle (a file descriptor here).
using NativeSocket = int;

// One entry of the binding stack.
struct OutboundIfaceBinding {
  std::shared_ptr<const std::string> interface;  // the alias given to bind
  std::uint64_t owner = 0;                       // unique per bind call, from 1
  std::uint32_t index = 0;                       // resolved at bind time; never 0
  bool announced = false;                        // set once by announce
};

// Returned by outbound_iface::bind; releasing it (destruction) removes its own
// entry from the stack, once. Movable, not copyable.
class OutboundIfaceGuard {
 public:
  OutboundIfaceGuard(std::shared_ptr<const std::string> interface, std::uint64_t owner) noexcept
      : interface_(std::move(interface)), owner_(owner) {}
  OutboundIfaceGuard(OutboundIfaceGuard&& other) noexcept
      : interface_(std::move(other.interface_)), owner_(std::exchange(other.owner_, 0)) {}
  OutboundIfaceGuard& operator=(OutboundIfaceGuard&& other) noexcept;
  OutboundIfaceGuard(const OutboundIfaceGuard&) = delete;
  OutboundIfaceGuard& operator=(const OutboundIfaceGuard&) = delete;
  ~OutboundIfaceGuard();

  const std::string& interface() const noexcept { return *interface_; }
  const std::shared_ptr<const std::string>& interface_text() const noexcept { return interface_; }
  std::uint64_t owner() const noexcept { return owner_; }

 private:
  std::shared_ptr<const std::string> interface_;
  std::uint64_t owner_ = 0;  // 0: moved from, nothing to release
};

namespace outbound_iface {

// The label of the socket mechanism in log lines.
inline constexpr std::string_view kMechanism = "IP_UNICAST_IF";

// Validates and resolves `alias`, pushes a new binding and logs. Does not
// announce. Errors: "outbound interface name is empty", "outbound interface
// name '<n>' contains a NUL byte" (invalid input), "outbound interface '<n>'
// does not exist" (not found). A failure leaves the stack untouched.
IoResult<OutboundIfaceGuard> bind(std::string_view alias);

// Removes the guard's entry (if still there), logs and announces. Only the
// guard's release calls this.
void restore(const OutboundIfaceGuard& guard);

// Marks the guard's entry as announced and publishes the resulting state as a
// "network.interface" event when it differs from the last one published.
void announce(const OutboundIfaceGuard& guard);

// Sets the effective binding's interface on the socket; succeeds without
// doing anything when the stack is empty.
IoResult<void> apply_to_socket(NativeSocket socket, int family);

// The unicast-interface option for one socket: on an IPv6 socket
// IPV6_UNICAST_IF (a refusal fails) and then IP_UNICAST_IF (a refusal is
// ignored); on any other IP_UNICAST_IF. The index goes in network byte order,
// which is what this platform's kernel reads for both options.
IoResult<void> set_unicast_if(NativeSocket socket, int family, std::uint32_t index);

// The index of the interface called `alias`; none when unknown or 0. Not cached.
std::optional<std::uint32_t> interface_index(std::string_view alias);

// True when a binding is in force (read lock, newest entry only).
bool has_effective_binding();

// A copy of the binding in force, if any.
std::optional<OutboundIfaceBinding> effective_binding();

}  // namespace outbound_iface
}  // namespace koru_common
