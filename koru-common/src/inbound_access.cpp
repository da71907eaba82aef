#include "koru_common/inbound_access.hpp"

#include <algorithm>

namespace koru_common::inbound_access {

namespace {

// First `prefix` bits of a and b are equal.
template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                  unsigned prefix) noexcept {
  prefix = std::min<unsigned>(prefix, N * 8);
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a[i] != b[i]) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool IpNet::contains(const asio::ip::address& ip) const noexcept {
  if (ip.is_v4() && network.is_v4())
    return prefix_equal(ip.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  if (ip.is_v6() && network.is_v6())
    return prefix_equal(ip.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
  return false;
}

asio::ip::address unmap_v4(const asio::ip::address& ip) noexcept {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

bool LanAcl::allows(const asio::ip::address& client) const noexcept {
  const asio::ip::address ip = unmap_v4(client);
  auto holds = [&](const IpNet& n) { return n.contains(ip); };
  if (std::none_of(allowed_.begin(), allowed_.end(), holds)) return false;
  return std::none_of(disallowed_.begin(), disallowed_.end(), holds);
}

bool LanAcl::allows_everyone() const noexcept {
  if (!disallowed_.empty()) return false;
  const auto whole = [](bool v6) {
    return [v6](const IpNet& n) { return n.prefix == 0 && n.network.is_v6() == v6; };
  };
  return std::any_of(allowed_.begin(), allowed_.end(), whole(false)) &&
         std::any_of(allowed_.begin(), allowed_.end(), whole(true));
}

bool Authenticator::skips_auth(const asio::ip::address& ip) const noexcept {
  return std::any_of(skip_.begin(), skip_.end(), [&](const IpNet& n) { return n.contains(ip); });
}

bool Authenticator::verify(std::string_view user, std::string_view password) const noexcept {
  if (users_->empty()) return false;
  auto it = users_->find(user);
  if (it == users_->end()) return false;
  const std::string& stored = it->second;
  if (stored.size() != password.size()) return false;
  // Accumulate over every byte so the time does not reveal where they differ.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i)
    diff = diff | static_cast<unsigned char>(stored[i] ^ password[i]);
  return diff == 0;
}

}  // namespace koru_common::inbound_access
