#include "koru_common/own_endpoints.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "koru_common/socket_protect.hpp"

namespace koru_common::own_endpoints {

namespace {

struct Entry {
  std::uint64_t id = 0;
  SocketAddr at;
};

std::shared_mutex g_mu;
std::vector<Entry> g_entries;  // guarded by g_mu
std::uint64_t g_next_id = 1;   // guarded by g_mu

// The interface addresses as last read, for a second.
constexpr std::chrono::seconds kAddressesKept{1};
std::mutex g_addresses_mu;
AddressSource g_source;  // empty: getifaddrs
std::optional<std::chrono::steady_clock::time_point> g_read_at;
std::vector<IpAddr> g_addresses;

IpAddr canonical(const IpAddr& ip) { return socket_protect::to_canonical_socket_addr(SocketAddr{ip, 0}).ip; }

// Equal addresses, whatever an IPv6 scope says.
bool same(const IpAddr& a, const IpAddr& b) {
  if (a.is_v4() != b.is_v4()) return false;
  return a.is_v4() ? a == b : a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

std::vector<IpAddr> read_interfaces() {
  std::vector<IpAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

void remove(std::uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(g_mu);
  std::erase_if(g_entries, [id](const Entry& e) { return e.id == id; });
}

}  // namespace

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    remove(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() { remove(id_); }

Registration add(SocketAddr bound) {
  std::unique_lock lock(g_mu);
  const std::uint64_t id = g_next_id++;
  g_entries.push_back(Entry{id, bound});
  return Registration(id);
}

bool reaches(const SocketAddr& listener, const SocketAddr& destination,
             std::span<const IpAddr> local_addresses) {
  if (listener.port != destination.port) return false;
  const IpAddr at = canonical(listener.ip);
  IpAddr to = canonical(destination.ip);
  // A connect to the unspecified address goes to this host.
  if (to.is_unspecified())
    to = to.is_v4() ? IpAddr(asio::ip::address_v4::loopback()) : IpAddr(asio::ip::address_v6::loopback());
  if (same(at, to)) return true;
  const bool to_loopback = socket_protect::is_loopback_target(to);
  if (at.is_unspecified()) {
    // An IPv4 wildcard takes IPv4 only; an IPv6 one both families.
    if (at.is_v4() && !to.is_v4()) return false;
    if (to_loopback) return true;
    for (const IpAddr& local : local_addresses)
      if (same(canonical(local), to)) return true;
    return false;
  }
  return to_loopback && socket_protect::is_loopback_target(at);
}

std::optional<SocketAddr> listener_reached(const SocketAddr& destination) {
  std::vector<SocketAddr> wildcards;
  {
    std::shared_lock lock(g_mu);
    for (const Entry& e : g_entries) {
      if (e.at.port != destination.port) continue;
      if (canonical(e.at.ip).is_unspecified()) {
        wildcards.push_back(e.at);
      } else if (reaches(e.at, destination, {})) {
        return e.at;
      }
    }
  }
  if (wildcards.empty()) return std::nullopt;
  const std::vector<IpAddr> local = local_addresses();
  for (const SocketAddr& at : wildcards)
    if (reaches(at, destination, local)) return at;
  return std::nullopt;
}

std::vector<IpAddr> local_addresses() {
  std::lock_guard lock(g_addresses_mu);
  const auto now = std::chrono::steady_clock::now();
  if (!g_read_at || now - *g_read_at >= kAddressesKept) {
    g_addresses = g_source ? g_source() : read_interfaces();
    g_read_at = now;
  }
  return g_addresses;
}

AddressSource set_address_source(AddressSource source) {
  std::lock_guard lock(g_addresses_mu);
  g_read_at.reset();
  g_addresses.clear();
  return std::exchange(g_source, std::move(source));
}

}  // namespace koru_common::own_endpoints
