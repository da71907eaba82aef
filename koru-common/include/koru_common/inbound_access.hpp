#pragma once
// Access checks of the local inbounds: the LAN allow/deny lists that decide
// whether a client may be served at all, the prefixes whose clients skip
// authentication, and the user table. All three are immutable once built and
// shared by every connection of a listener, so the checks take no locks.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace koru_common::inbound_access {

// One IP network: address and prefix length (0..32 for IPv4, 0..128 for IPv6).
// Entries are validated when the configuration is built; a prefix beyond the
// family's width is treated as the full width here.
struct IpNet {
  asio::ip::address network;
  std::uint8_t prefix = 0;

  // True when `ip` is of the same family and within the network. No IPv4-mapped
  // translation happens here.
  bool contains(const asio::ip::address& ip) const noexcept;
};

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), or the
// address unchanged.
asio::ip::address unmap_v4(const asio::ip::address& ip) noexcept;

class LanAcl {
 public:
  LanAcl(std::vector<IpNet> allowed, std::vector<IpNet> disallowed)
      : allowed_(std::move(allowed)), disallowed_(std::move(disallowed)) {}

  // True when the client may be served: some allowed entry holds it and no
  // disallowed entry does. An IPv4-mapped client is judged by its IPv4 address.
  // An empty allowed list allows nobody.
  bool allows(const asio::ip::address& ip) const noexcept;
  // True when no client is refused: both families allowed whole, nothing
  // disallowed (the list a document without lan-allowed-ips gets).
  bool allows_everyone() const noexcept;

  const std::vector<IpNet>& allowed() const noexcept { return allowed_; }
  const std::vector<IpNet>& disallowed() const noexcept { return disallowed_; }

 private:
  std::vector<IpNet> allowed_;
  std::vector<IpNet> disallowed_;
};

// User name -> password.
using UserTable = std::map<std::string, std::string, std::less<>>;

class Authenticator {
 public:
  Authenticator(std::vector<IpNet> skip_auth_prefixes, std::shared_ptr<const UserTable> users)
      : skip_(std::move(skip_auth_prefixes)),
        users_(users ? std::move(users) : std::make_shared<const UserTable>()) {}

  // True when a skip-auth prefix of the client's family holds it. An
  // IPv4-mapped address is compared as IPv6 (no mapping).
  bool skips_auth(const asio::ip::address& ip) const noexcept;

  // True when the table holds `user` with exactly `password`. The password
  // comparison takes time that depends only on its length.
  bool verify(std::string_view user, std::string_view password) const noexcept;

  // Whether any user is configured (an empty table requires no authentication).
  bool has_users() const noexcept { return !users_->empty(); }
  const std::shared_ptr<const UserTable>& users() const noexcept { return users_; }

 private:
  std::vector<IpNet> skip_;
  std::shared_ptr<const UserTable> users_;
};

}  // namespace koru_common::inbound_access
