#pragma once
// The socket layer every outbound connection of the core goes through:
//
//   resolve            IP literal, else the resolver hook, else the platform
//   resolve_candidates filter and order by the dial's address-family policy
//   race_tcp_candidates  staggered connects under the dial deadline
//   connect_protected  one candidate: interface binding, option warnings,
//                      keep-alive
//   bind_udp_for / bind_udp_local   UDP sockets, protected the same way
//
// Per-dial settings travel as task-local values (see dial_scope.hpp): wrap a
// node's dial in with_dial_context and every socket it opens uses the node's
// DialContext.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "koru_common/carrier_capture.hpp"
#include "koru_common/dial_context.hpp"
#include "koru_common/dial_scope.hpp"
#include "koru_common/host_resolver.hpp"
#include "koru_common/io_error.hpp"
#include "koru_common/metadata.hpp"
#include "koru_common/outbound_iface.hpp"

namespace koru_common::socket_protect {

// Socket addresses are koru_common::SocketAddr (metadata.hpp).
using TcpStream = asio::ip::tcp::socket;
using UdpSocket = asio::ip::udp::socket;

// ---- Dial context -------------------------------------------------------

// The DialContext of the running task; the default one outside a dial scope.
asio::awaitable<DialContext> current_dial_context();
// The same, read from an executor at hand.
DialContext current_dial_context(const asio::any_io_executor& ex);
// The context for work that must not inherit any node's settings (the default).
DialContext global_dial_context();

// Runs `op` with the dial scope holding `context`.
template <class R>
asio::awaitable<R> with_dial_context(DialContext context, asio::awaitable<R> op) {
  return kDialScope.scope(std::move(context), std::move(op));
}

// Runs `op` with the DNS proxy-dial marker present; the DNS client wraps each
// dial of an upstream through a proxy in it.
template <class R>
asio::awaitable<R> with_dns_proxy_dial(asio::awaitable<R> op) {
  return kDnsProxyDial.scope(Marker{}, std::move(op));
}

// Whether the running task is inside with_dns_proxy_dial (read by the resolver).
asio::awaitable<bool> in_dns_proxy_dial();
// Whether the running task is inside the resolver hook's lookup.
asio::awaitable<bool> in_resolver_lookup();

// ---- Resolution ---------------------------------------------------------

// Host and port to a non-empty list of socket addresses, in the order to try.
// An IP literal ("192.0.2.1", "2001:db8::1", "[2001:db8::1]") is returned as
// it is, whatever the dial's policy. Otherwise the installed resolver hook
// answers (from inside the hook's own lookup only its hosts table, then the
// platform resolver, so that a DNS upstream reached through a proxy cannot
// cycle), or the platform resolver when no hook is installed; the answer is
// then filtered and ordered by the dial's IpVersion.
asio::awaitable<IoResult<std::vector<SocketAddr>>> resolve(std::string host, std::uint16_t port);

// The platform resolver, run on the blocking pool; the platform's order. A
// cancelled caller (a dial deadline, a race that has its stream) stops
// waiting at once with an operation-aborted error; a lookup still running
// then ends on the pool on its own and its answer is dropped.
asio::awaitable<IoResult<std::vector<SocketAddr>>> system_resolve(std::string host, std::uint16_t port);

// The blocking name lookup behind system_resolve: getaddrinfo, unless a test
// replaced it. It runs on the blocking pool and may outlive its caller.
using PlatformLookup =
    std::function<IoResult<std::vector<SocketAddr>>(const std::string& host, std::uint16_t port)>;
// Replaces the platform lookup (an empty function restores getaddrinfo) and
// returns the one in force before. Lookups already started keep theirs.
PlatformLookup set_platform_lookup(PlatformLookup lookup);

// Filters and orders addresses by policy: "dual" keeps the list as it is;
// "ipv4"/"ipv6" keep one family; the prefer policies put one family first.
// IPv4-mapped IPv6 addresses count as IPv4 and stay IPv6 addresses. Error
// (invalid input): "ip-version <policy>: no matching address family".
IoResult<std::vector<SocketAddr>> resolve_candidates(std::vector<SocketAddr> addresses, IpVersion policy);

// Replaces / empties the process-wide resolver hook. Lookups already running
// keep the hook they started with.
void install_host_resolver(std::shared_ptr<HostResolver> resolver);
void clear_host_resolver();
// The hook in force, if any.
std::shared_ptr<HostResolver> installed_host_resolver();

// ---- Sockets ------------------------------------------------------------

// Binds one outbound socket to the interface it must leave through: the
// dial's own interface name when it has one, else the process-wide binding.
// Loopback targets are never bound. `family` is AF_INET or AF_INET6.
IoResult<void> bind_socket_to_interface(NativeSocket socket, int family, const asio::ip::address& target,
                                        const DialContext& context);

// One TCP connect to `target`, protected when the dial context or the
// process-wide interface binding asks for it; keep-alive applied on success,
// and the socket recorded in the task's carrier capture cell, if any.
// No timeout of its own: the caller bounds it.
asio::awaitable<IoResult<TcpStream>> connect_protected(SocketAddr target);

// A UDP socket bound to `local`; `target` (or else local's address) decides
// the interface on the protected path.
asio::awaitable<IoResult<UdpSocket>> bind_udp(asio::ip::udp::endpoint local,
                                              std::optional<asio::ip::address> target);
// A UDP socket for talking to `target`, bound to the unspecified address of
// its family (an IPv4-mapped target counts as IPv4).
asio::awaitable<IoResult<UdpSocket>> bind_udp_for(asio::ip::address target);
// bind_udp with no target.
asio::awaitable<IoResult<UdpSocket>> bind_udp_local(asio::ip::udp::endpoint local);

// The protected half of bind_udp: create, warn, bind to the interface that
// `decisive` needs, bind to `local`, register with `ex`.
IoResult<UdpSocket> new_protected_udp_socket(const asio::any_io_executor& ex, asio::ip::udp::endpoint local,
                                             const asio::ip::address& decisive, const DialContext& context);

// Enlarges the receive buffer of a socket that carries relayed traffic: 7 MiB,
// then 3.5 MiB, then 1.75 MiB; refusals are ignored.
void set_udp_recv_buffer(UdpSocket& socket);
// Its fallback: offers the three sizes to `set` in turn (true: taken) and
// returns the one taken, or none. Linux clamps instead of refusing, so the
// later sizes matter on systems that refuse.
std::optional<int> offer_udp_recv_buffer(const std::function<bool(int)>& set);

// An IPv4-mapped IPv6 address becomes IPv4 (port kept); others unchanged.
SocketAddr to_canonical_socket_addr(const SocketAddr& address) noexcept;
asio::ip::udp::endpoint to_canonical_socket_addr(const asio::ip::udp::endpoint& address) noexcept;

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback_target(const asio::ip::address& address) noexcept;

// ---- Candidate race -----------------------------------------------------

// Head start of the primary family (family race) and upper bound of the pause
// between two starts (budgeted race).
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};
// Upper bound of one attempt's own time in the budgeted race.
inline constexpr std::chrono::seconds kAttemptLimitCap{10};
// A race outside any dial deadline still ends after this long (unless its
// caller sets another limit).
inline constexpr std::chrono::seconds kUnscopedRaceLimit{30};
// Candidate racing is always on.
inline constexpr bool kCandidateRacing = true;

// Connects one candidate address.
using CandidateConnect = std::function<asio::awaitable<IoResult<TcpStream>>(SocketAddr)>;

// One connected stream from the candidates. Under a dial deadline (set by
// dial::dial_via) the budgeted race runs: families alternate, at most two
// attempts in flight, the remaining time shared among the candidates still to
// try. Without one the family race runs: the primary family strictly in order,
// the other family 250 ms later (or as soon as the primary one has failed),
// the whole race ending after `unscoped_limit`. Losing attempts are cancelled
// and their sockets closed before the result is returned. The budgeted race
// runs on the dial deadline's clock, the family race on `unscoped_time`
// (null: the steady clock).
asio::awaitable<IoResult<TcpStream>> race_tcp_candidates(
    std::vector<SocketAddr> candidates, bool racing, CandidateConnect connect,
    std::chrono::milliseconds unscoped_limit = kUnscopedRaceLimit,
    std::shared_ptr<time::TimeSource> unscoped_time = nullptr);

// The addresses strictly one after another; the first stream wins.
asio::awaitable<IoResult<TcpStream>> connect_tcp_host(std::vector<SocketAddr> addresses,
                                                      CandidateConnect connect);

// resolve, then race_tcp_candidates with connect_protected.
asio::awaitable<IoResult<TcpStream>> connect_host_port(std::string host, std::uint16_t port);

// An error the platform reported (it carries an OS error code) or an
// out-of-memory error.
bool is_raw_error(const IoError& error) noexcept;

// Of an earlier and a later failure, the one to report: the earlier when it is
// raw and the later is not, otherwise the later.
IoError pick_error(std::optional<IoError> earlier, IoError later);

}  // namespace koru_common::socket_protect
