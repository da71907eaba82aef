// The SOCKS address at the front of server bytes (Shadowsocks and Trojan
// replies, UDP frames): a parse either fails or takes no more than it was
// given, and what it read encodes back to the same bytes.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "socks_addr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sa = koru_proxy::socks_addr;
  const auto parsed = sa::parse({data, size});
  if (!parsed) return 0;
  if (parsed->size > size) std::abort();
  // Names come back as they were; an IPv4-mapped IPv6 address is re-encoded
  // as IPv4, so only the domain and IPv4 forms must round-trip exactly.
  if (data[0] == 1 || data[0] == 3) {
    std::vector<std::uint8_t> again;
    sa::append(again, parsed->target);
    if (again.size() != parsed->size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  return 0;
}
