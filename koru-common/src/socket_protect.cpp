// Protected sockets: every outbound TCP connect and UDP socket of the core.

#include "koru_common/socket_protect.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "koru_common/log.hpp"
#include "koru_common/outbound_iface.hpp"
#include "koru_common/sole_socket.hpp"
#include "koru_common/tcp_opts.hpp"

namespace koru_common::socket_protect {

namespace {

constexpr std::string_view kTarget = "koru_common::socket_protect";

// Closes a descriptor unless released to a socket object.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int family_of(const asio::ip::address& a) noexcept { return a.is_v6() ? AF_INET6 : AF_INET; }

// A non-blocking socket that child processes do not inherit.
IoResult<int> new_socket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail(IoError::last_os_error());
  return fd;
}

template <class Socket, class Protocol>
IoResult<Socket> adopt(const asio::any_io_executor& ex, FdGuard& fd, Protocol protocol) {
  Socket socket(ex);
  asio::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec) return fail(IoError::from_error_code(ec));
  fd.release();
  sole_socket::adopted_non_blocking(socket);  // made by new_socket
  return socket;
}

IoResult<UdpSocket> plain_udp_socket(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& local) {
  const int family = family_of(local.address());
  IoResult<int> fd = new_socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd) return fail(std::move(fd.error()));
  FdGuard guard(*fd);
  if (::bind(guard.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
    return fail(IoError::last_os_error());
  return adopt<UdpSocket>(ex, guard, family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4());
}

}  // namespace

bool is_loopback_target(const asio::ip::address& address) noexcept {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

IoResult<void> bind_socket_to_interface(NativeSocket socket, int family, const asio::ip::address& target,
                                        const DialContext& context) {
  if (is_loopback_target(target)) return {};
  if (!context.interface_name) return outbound_iface::apply_to_socket(socket, family);
  const std::string& name = *context.interface_name;
  if (name.empty()) return fail(IoError(IoErrorKind::InvalidInput, "interface name is empty"));
  if (name.find('\0') != std::string::npos) {
    return fail(
        IoError(IoErrorKind::InvalidInput, fmt::format("interface name '{}' contains a NUL byte", name)));
  }
  std::optional<std::uint32_t> index = outbound_iface::interface_index(name);
  if (!index) return fail(IoError(IoErrorKind::NotFound, fmt::format("interface '{}' does not exist", name)));
  return outbound_iface::set_unicast_if(socket, family, *index);
}

asio::awaitable<IoResult<TcpStream>> connect_protected(SocketAddr target) {
  const OutboundKeepalive keepalive = outbound_keepalive();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const DialContext context = current_dial_context(ex);
  const asio::ip::address address = target.ip;
  const asio::ip::tcp::endpoint endpoint(target.ip, target.port);
  const bool protect =
      context.wants_protection() || (!is_loopback_target(address) && outbound_iface::has_effective_binding());
  const int family = family_of(address);

  IoResult<int> fd = new_socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (!fd) co_return fail(std::move(fd.error()));
  FdGuard guard(*fd);
  if (protect) {
    tcp_opts::warn_linux_only_options(context, true);
    IoResult<void> bound = bind_socket_to_interface(guard.get(), family, address, context);
    if (!bound) co_return fail(std::move(bound.error()));
  }

  const int rc = ::connect(guard.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  if (rc != 0 && errno != EINPROGRESS) co_return fail(IoError::last_os_error());

  // The stream keeps no task-local values of the dial that made it.
  IoResult<TcpStream> stream = adopt<TcpStream>(
      task::plain(ex), guard, family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
  if (!stream) co_return std::move(stream);
  if (rc != 0) {
    // A loopback or LAN handshake is often done by the time connect returns:
    // a look without waiting spares arming the reactor for writability (and
    // the wake-ups that registration brings on every later write).
    pollfd ready{.fd = stream->native_handle(), .events = POLLOUT, .revents = 0};
    if (::poll(&ready, 1, 0) != 1) {
      asio::error_code ec;
      co_await stream->async_wait(TcpStream::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(IoError::from_error_code(ec));  // the stream closes its socket
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(stream->native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
      co_return fail(IoError::last_os_error());
    if (pending != 0) co_return fail(IoError::from_os(pending));
  }
  tcp_opts::apply_keepalive(keepalive, stream->native_handle());
  capture_carrier(ex, stream->native_handle());
  co_return std::move(stream);
}

IoResult<UdpSocket> new_protected_udp_socket(const asio::any_io_executor& ex, asio::ip::udp::endpoint local,
                                             const asio::ip::address& decisive, const DialContext& context) {
  const int family = family_of(local.address());
  IoResult<int> fd = new_socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd) return fail(std::move(fd.error()));
  FdGuard guard(*fd);
  tcp_opts::warn_linux_only_options(context, false);
  IoResult<void> bound = bind_socket_to_interface(guard.get(), family, decisive, context);
  if (!bound) return fail(std::move(bound.error()));
  if (::bind(guard.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
    return fail(IoError::last_os_error());
  return adopt<UdpSocket>(task::plain(ex), guard,
                          family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4());
}

asio::awaitable<IoResult<UdpSocket>> bind_udp(asio::ip::udp::endpoint local,
                                              std::optional<asio::ip::address> target) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const DialContext context = current_dial_context(ex);
  // UDP has no loopback shortcut: the interface binding itself skips loopback.
  const bool protect = context.wants_protection() || outbound_iface::has_effective_binding();
  if (!protect) co_return plain_udp_socket(task::plain(ex), local);
  const asio::ip::address decisive = target ? *target : local.address();
  co_return new_protected_udp_socket(ex, local, decisive, context);
}

asio::awaitable<IoResult<UdpSocket>> bind_udp_for(asio::ip::address target) {
  if (target.is_v6() && target.to_v6().is_v4_mapped())
    target = asio::ip::make_address_v4(asio::ip::v4_mapped, target.to_v6());
  asio::ip::udp::endpoint local = target.is_v4() ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                                                 : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
  IoResult<UdpSocket> r = co_await bind_udp(local, target);
  co_return std::move(r);
}

asio::awaitable<IoResult<UdpSocket>> bind_udp_local(asio::ip::udp::endpoint local) {
  IoResult<UdpSocket> r = co_await bind_udp(local, std::nullopt);
  co_return std::move(r);
}

std::optional<int> offer_udp_recv_buffer(const std::function<bool(int)>& set) {
  for (int size : {7340032, 3670016, 1835008})
    if (set(size)) return size;
  return std::nullopt;
}

void set_udp_recv_buffer(UdpSocket& socket) {
  const int fd = socket.native_handle();
  offer_udp_recv_buffer([fd](int size) { return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0; });
  if (log::enabled(log::Level::Debug)) {
    int size = 0;
    socklen_t len = sizeof size;
    std::string shown = ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0
                            ? std::to_string(size)
                            : IoError::last_os_error().message();
    log::debug(kTarget, "udp socket receive buffer", {{"size", shown}});
  }
}

SocketAddr to_canonical_socket_addr(const SocketAddr& address) noexcept {
  const asio::ip::address& a = address.ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return SocketAddr{asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), address.port};
  return address;
}

asio::ip::udp::endpoint to_canonical_socket_addr(const asio::ip::udp::endpoint& address) noexcept {
  const asio::ip::address a = address.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), address.port());
  return address;
}

}  // namespace koru_common::socket_protect
