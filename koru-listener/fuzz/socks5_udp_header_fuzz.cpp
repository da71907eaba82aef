// A client's datagram on a SOCKS5 UDP association: RSV, FRAG, the address
// (IPv4, name, IPv6) and port in front of the payload.
//
// Invariants: the header never claims more than the datagram; a parsed name
// is a valid host; with RSV zero, an IP header encodes back to the bytes it
// was read from (the reply header has the same layout).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <koru_common/net.hpp>

#include "socks5/udp_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace su = koru_listener::socks5_udp;
  const std::span<const std::uint8_t> d(data, size);
  auto parsed = su::parse_udp_request(d);
  if (!parsed) return 0;
  if (parsed->header_len > size) std::abort();
  if (const auto* name = std::get_if<std::string>(&parsed->destination)) {
    if (!koru_common::net::is_valid_host(*name)) std::abort();
    return 0;
  }
  if (d[0] != 0 || d[1] != 0) return 0;
  const auto& ip = std::get<koru_common::IpAddr>(parsed->destination);
  std::vector<std::uint8_t> again;
  su::encode_reply({ip, parsed->port}, d.subspan(parsed->header_len), again);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
