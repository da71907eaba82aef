#include "koru_common/outbound_iface.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "koru_common/core_event.hpp"
#include "koru_common/log.hpp"

namespace koru_common {

namespace {

constexpr std::string_view kTarget = "koru_common::outbound_iface";

std::shared_mutex g_stack_mu;
std::vector<OutboundIfaceBinding> g_stack;  // oldest first; back() is in force
std::atomic<std::uint64_t> g_next_owner{1};

std::mutex g_announced_mu;
std::shared_ptr<const std::string> g_last_announced;

bool same_text(const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Entered with the stack's write lock held; releases it. The last-announced
// mutex is taken before the stack lock goes, so announcements follow the
// order of the stack changes that caused them.
void announce_change(std::unique_lock<std::shared_mutex> stack_lock) {
  if (!g_stack.empty() && !g_stack.back().announced) return;  // lock released on return
  std::shared_ptr<const std::string> current;
  if (!g_stack.empty()) current = g_stack.back().interface;
  std::unique_lock announced_lock(g_announced_mu);
  stack_lock.unlock();

  std::shared_ptr<const std::string> previous = g_last_announced;
  if (!same_text(current, previous)) {
    CoreEvent event;
    event.kind = "network.interface";
    if (current) {
      event.message = limit_event_message(fmt::format("Outbound connections bind to '{}'", *current));
      event.fields.emplace("interface", *current);
      if (previous) event.fields.emplace("previous", *previous);
    } else {
      event.message =
          limit_event_message(fmt::format("Outbound connections no longer bind to '{}'", *previous));
      event.fields.emplace("previous", *previous);
    }
    publish_core_event(std::move(event));
  }
  g_last_announced = std::move(current);
}

}  // namespace

OutboundIfaceGuard& OutboundIfaceGuard::operator=(OutboundIfaceGuard&& other) noexcept {
  if (this != &other) {
    if (owner_ != 0) outbound_iface::restore(*this);
    interface_ = std::move(other.interface_);
    owner_ = std::exchange(other.owner_, 0);
  }
  return *this;
}

OutboundIfaceGuard::~OutboundIfaceGuard() {
  if (owner_ != 0) outbound_iface::restore(*this);
}

namespace outbound_iface {

std::optional<std::uint32_t> interface_index(std::string_view alias) {
  if (alias.empty() || alias.find('\0') != std::string_view::npos) return std::nullopt;
  std::string name(alias);
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

IoResult<void> set_unicast_if(NativeSocket socket, int family, std::uint32_t index) {
  // This kernel honours the unicast-interface options for datagrams only; a
  // stream socket is pinned by binding it to the device itself.
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(index, name) == nullptr) return fail(IoError::last_os_error());
    if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) !=
        0)
      return fail(IoError::last_os_error());
    return {};
  }
  // Both options take the index in network byte order on this platform.
  const std::uint32_t value = htonl(index);
  if (family == AF_INET6) {
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value) != 0)
      return fail(IoError::last_os_error());
    // Also steers IPv4-mapped destinations of a dual-stack socket; optional.
    (void)::setsockopt(socket, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value);
    return {};
  }
  if (::setsockopt(socket, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value) != 0)
    return fail(IoError::last_os_error());
  return {};
}

IoResult<OutboundIfaceGuard> bind(std::string_view alias) {
  if (alias.empty()) return fail(IoError(IoErrorKind::InvalidInput, "outbound interface name is empty"));
  if (alias.find('\0') != std::string_view::npos) {
    return fail(IoError(IoErrorKind::InvalidInput,
                        fmt::format("outbound interface name '{}' contains a NUL byte", alias)));
  }
  std::optional<std::uint32_t> index = interface_index(alias);
  if (!index) {
    return fail(IoError(IoErrorKind::NotFound, fmt::format("outbound interface '{}' does not exist", alias)));
  }
  auto text = std::make_shared<const std::string>(alias);
  const std::uint64_t owner = g_next_owner.fetch_add(1, std::memory_order_relaxed);

  std::shared_ptr<const std::string> before;
  {
    std::unique_lock lock(g_stack_mu);
    if (!g_stack.empty()) before = g_stack.back().interface;
    g_stack.push_back(OutboundIfaceBinding{text, owner, *index, false});
  }
  if (!before) {
    log::info(kTarget, fmt::format("outbound sockets bound to interface '{}' ({})", *text, kMechanism));
  } else if (*before != *text) {
    log::info(kTarget, fmt::format("outbound sockets bound to interface '{}' ({}; supersedes '{}')", *text,
                                   kMechanism, *before));
  } else {
    log::debug(kTarget, fmt::format("outbound interface binding '{}' taken over by a new owner", *text));
  }
  return OutboundIfaceGuard(std::move(text), owner);
}

void restore(const OutboundIfaceGuard& guard) {
  std::unique_lock lock(g_stack_mu);
  auto it = std::find_if(g_stack.begin(), g_stack.end(),
                         [&](const OutboundIfaceBinding& b) { return b.owner == guard.owner(); });
  if (it == g_stack.end()) return;
  const bool was_effective = std::next(it) == g_stack.end();
  g_stack.erase(it);
  if (was_effective) {
    if (g_stack.empty()) {
      log::info(kTarget, "outbound interface binding cleared");
    } else if (*g_stack.back().interface != guard.interface()) {
      log::info(kTarget, fmt::format("outbound interface binding restored to '{}' ({})",
                                     *g_stack.back().interface, kMechanism));
    }
  }
  announce_change(std::move(lock));
}

void announce(const OutboundIfaceGuard& guard) {
  std::unique_lock lock(g_stack_mu);
  for (auto& b : g_stack) {
    if (b.owner == guard.owner()) {
      b.announced = true;
      break;
    }
  }
  announce_change(std::move(lock));
}

IoResult<void> apply_to_socket(NativeSocket socket, int family) {
  std::uint32_t index = 0;
  {
    std::shared_lock lock(g_stack_mu);
    if (g_stack.empty()) return {};
    index = g_stack.back().index;
  }
  return set_unicast_if(socket, family, index);
}

bool has_effective_binding() {
  std::shared_lock lock(g_stack_mu);
  return !g_stack.empty();
}

std::optional<OutboundIfaceBinding> effective_binding() {
  std::shared_lock lock(g_stack_mu);
  if (g_stack.empty()) return std::nullopt;
  return g_stack.back();
}

}  // namespace outbound_iface
}  // namespace koru_common
