#pragma once
// Which addresses a subscription may be fetched from: never a local,
// private, shared, multicast or documentation address. The table judges an
// IPv4-mapped or IPv4-compatible IPv6 address by its IPv4 address, and
// refuses the NAT64 prefix 64:ff9b::/96 as a whole.
//
//   AddressPolicy policy;                    // the table alone
//   policy.admit({ip("127.0.0.1"), 8080});   // one exception (--allow-fetch-from, tests)
//   if (!policy.allows(peer)) refuse();

#include <cstdint>
#include <string_view>
#include <vector>

#include <koru_common/metadata.hpp>

namespace tarvo_subscription {

// True for the blocked ranges.
bool is_blocked_ip(const koru_common::IpAddr& address) noexcept;

// A URL host judged without any lookup: "localhost", "::", "::1" and
// "0.0.0.0" (after dropping trailing dots, any case), and IP literals (with
// or without brackets) that is_blocked_ip refuses. Other names pass.
bool is_blocked_host(std::string_view host);

class AddressPolicy {
 public:
  // Exactly this address and port pass, whatever the table says.
  AddressPolicy& admit(koru_common::SocketAddr address);

  // Whether a connection to the address may be made.
  bool allows(const koru_common::SocketAddr& address) const noexcept;
  // is_blocked_host, except for an admitted literal at that port.
  bool blocks_host(std::string_view host, std::uint16_t port) const;

 private:
  std::vector<koru_common::SocketAddr> admitted_;
};

}  // namespace tarvo_subscription
