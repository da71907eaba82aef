// Host resolution of the socket layer and the process-wide resolver hook.

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "koru_common/log.hpp"
#include "koru_common/net.hpp"
#include "koru_common/panic_message.hpp"
#include "koru_common/runtime.hpp"
#include "koru_common/socket_protect.hpp"

namespace koru_common::socket_protect {

namespace {

constexpr std::string_view kTarget = "koru_common::socket_protect";

std::shared_mutex g_hook_mu;
std::shared_ptr<HostResolver> g_hook;

std::mutex g_lookup_mu;
PlatformLookup g_platform_lookup;  // empty: getaddrinfo

bool is_v4_mapped(const asio::ip::address& a) noexcept { return a.is_v6() && a.to_v6().is_v4_mapped(); }

// IPv4, or IPv6 in ::ffff:0:0/96.
bool counts_as_ipv4(const SocketAddr& addr) noexcept { return addr.ip.is_v4() || is_v4_mapped(addr.ip); }

IoError no_address(std::string_view host, std::uint16_t port) {
  return IoError(IoErrorKind::InvalidInput, fmt::format("resolve: no address for {}:{}", host, port));
}

std::vector<SocketAddr> with_port(const std::vector<asio::ip::address>& addrs, std::uint16_t port) {
  std::vector<SocketAddr> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(SocketAddr{a, port});
  return out;
}

IoError gai_error(int rc, int saved_errno) {
  if (rc == EAI_SYSTEM && saved_errno != 0) return IoError::from_os(saved_errno);
  IoErrorKind kind = IoErrorKind::Other;
  if (rc == EAI_NONAME
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    kind = IoErrorKind::NotFound;
  }
  return IoError(kind, fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
}

IoResult<std::vector<SocketAddr>> blocking_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  errno = 0;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail(gai_error(rc, errno));
  std::vector<SocketAddr> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(SocketAddr{asio::ip::address_v4(b), port});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(SocketAddr{asio::ip::address_v6(b), port});  // scope id 0
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

DialContext current_dial_context(const asio::any_io_executor& ex) {
  if (const DialContext* c = kDialScope.find(ex)) return *c;
  return DialContext{};
}

asio::awaitable<DialContext> current_dial_context() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_return current_dial_context(ex);
}

DialContext global_dial_context() { return DialContext{}; }

asio::awaitable<bool> in_dns_proxy_dial() {
  const Marker* m = co_await kDnsProxyDial.get();
  co_return m != nullptr;
}

asio::awaitable<bool> in_resolver_lookup() {
  const Marker* m = co_await kInResolver.get();
  co_return m != nullptr;
}

void install_host_resolver(std::shared_ptr<HostResolver> resolver) {
  std::shared_ptr<HostResolver> old;
  std::unique_lock lock(g_hook_mu);
  old = std::exchange(g_hook, std::move(resolver));
  lock.unlock();  // the old hook is released outside the lock
}

void clear_host_resolver() { install_host_resolver(nullptr); }

std::shared_ptr<HostResolver> installed_host_resolver() {
  std::shared_lock lock(g_hook_mu);
  return g_hook;
}

IoResult<std::vector<SocketAddr>> resolve_candidates(std::vector<SocketAddr> addresses, IpVersion policy) {
  if (policy == IpVersion::Dual) return addresses;
  const bool v4_first = policy == IpVersion::Ipv4 || policy == IpVersion::Ipv4Prefer;
  std::vector<SocketAddr> first, second;
  for (auto& ep : addresses) (counts_as_ipv4(ep) == v4_first ? first : second).push_back(std::move(ep));
  if (policy == IpVersion::Ipv4Prefer || policy == IpVersion::Ipv6Prefer)
    first.insert(first.end(), second.begin(), second.end());
  if (first.empty()) {
    return fail(IoError(IoErrorKind::InvalidInput,
                        fmt::format("ip-version {}: no matching address family", to_string(policy))));
  }
  return first;
}

PlatformLookup set_platform_lookup(PlatformLookup lookup) {
  std::lock_guard lock(g_lookup_mu);
  return std::exchange(g_platform_lookup, std::move(lookup));
}

asio::awaitable<IoResult<std::vector<SocketAddr>>> system_resolve(std::string host, std::uint16_t port) {
  PlatformLookup platform;
  {
    std::lock_guard lock(g_lookup_mu);
    platform = g_platform_lookup;
  }
  if (!platform) platform = blocking_lookup;
  // The job owns copies of everything it reads: it may run on after this
  // resolve has been cancelled and is gone.
  auto lookup = runtime::run_blocking_abandonable(
      [platform = std::move(platform), host, port]() noexcept -> IoResult<std::vector<SocketAddr>> {
        try {
          return platform(host, port);
        } catch (...) {
          const std::string what = panic_message(std::current_exception());
          return fail(IoError(IoErrorKind::Other, fmt::format("resolve {}: lookup failed: {}", host, what)));
        }
      });
  std::optional<IoResult<std::vector<SocketAddr>>> r = co_await std::move(lookup);
  if (!r) co_return fail(IoError::from_error_code(asio::error::operation_aborted));
  if (*r && (*r)->empty()) co_return fail(no_address(host, port));
  co_return std::move(*r);
}

namespace {

// The hook's full lookup, run with the in-resolver marker set and with no
// node's dial settings, so that anything the DNS dials for it is plain and a
// resolve nested inside it takes the re-entrant path.
asio::awaitable<IoResult<std::vector<asio::ip::address>>> hook_lookup(std::shared_ptr<HostResolver> hook,
                                                                      std::string host) {
  asio::awaitable<IoResult<std::vector<asio::ip::address>>> lookup = hook->lookup(host);
  asio::awaitable<IoResult<std::vector<asio::ip::address>>> marked =
      kInResolver.scope(Marker{}, std::move(lookup));
  auto scoped = kDialScope.scope(global_dial_context(), std::move(marked));
  IoResult<std::vector<asio::ip::address>> r = co_await std::move(scoped);
  co_return r;  // `hook` and `host` live until the lookup has finished
}

}  // namespace

asio::awaitable<IoResult<std::vector<SocketAddr>>> resolve(std::string host, std::uint16_t port) {
  if (std::optional<IpAddr> literal = net::parse_ip_literal(host)) {
    co_return std::vector<SocketAddr>{SocketAddr{*literal, port}};
  }

  std::vector<SocketAddr> list;
  std::shared_ptr<HostResolver> hook = installed_host_resolver();
  if (!hook) {
    auto lookup = system_resolve(host, port);
    IoResult<std::vector<SocketAddr>> r = co_await std::move(lookup);
    if (!r) co_return r;
    list = std::move(*r);
  } else {
    const bool reentrant = co_await in_resolver_lookup();
    if (!reentrant) {
      auto lookup = hook_lookup(hook, host);
      IoResult<std::vector<asio::ip::address>> r = co_await std::move(lookup);
      hook.reset();
      if (!r) co_return fail(std::move(r.error()));
      if (r->empty()) co_return fail(no_address(host, port));
      list = with_port(*r, port);
    } else {
      std::optional<std::vector<asio::ip::address>> hosts = hook->lookup_hosts(host);
      hook.reset();
      if (hosts && !hosts->empty()) {
        list = with_port(*hosts, port);
      } else {
        KORU_LOG(Debug, kTarget,
                 "resolve: re-entrant host-resolver call (a DNS upstream dials through a proxy) — using "
                 "the system resolver for this hop to avoid a lookup cycle",
                 {{"host", host}});
        auto lookup = system_resolve(host, port);
        IoResult<std::vector<SocketAddr>> r = co_await std::move(lookup);
        if (!r) co_return r;
        list = std::move(*r);
      }
    }
  }

  const DialContext context = co_await current_dial_context();
  IoResult<std::vector<SocketAddr>> ordered = resolve_candidates(std::move(list), context.ip_version);
  if (!ordered) {
    const IoError& e = ordered.error();
    co_return fail(IoError(e.kind(), fmt::format("resolve {}: {}", host, e.message())));
  }
  co_return ordered;
}

}  // namespace koru_common::socket_protect
