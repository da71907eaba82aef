#include "koru_config/lan_cidr.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace koru_config {

using koru_common::fail;
using koru_common::inbound_access::IpNet;

koru_common::Result<IpNet, std::string> parse_lan_cidr_entry(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos)
    return fail(fmt::format("'{}' is not a CIDR (expected 'addr/prefix')", entry));
  const std::string addr_text(entry.substr(0, slash));
  const std::string_view prefix_text = entry.substr(slash + 1);

  std::array<unsigned char, 16> bytes{};
  std::size_t width = 0;
  if (addr_text.find('\0') == std::string::npos && inet_pton(AF_INET, addr_text.c_str(), bytes.data()) == 1) {
    width = 32;
  } else if (addr_text.find('\0') == std::string::npos &&
             inet_pton(AF_INET6, addr_text.c_str(), bytes.data()) == 1) {
    width = 128;
  } else {
    return fail(fmt::format("'{}': bad address (invalid IP address syntax)", entry));
  }

  const auto bad_prefix = [&] { return fail(fmt::format("'{}': bad prefix length '{}'", entry, prefix_text)); };
  std::string_view digits = prefix_text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad_prefix();
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad_prefix();
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (prefix > width) return bad_prefix();
  }

  const std::size_t byte_count = width / 8;
  for (std::size_t i = 0; i < byte_count; ++i) {
    const unsigned bit_start = static_cast<unsigned>(i * 8);
    if (bit_start >= prefix) {
      bytes[i] = 0;
    } else if (prefix - bit_start < 8) {
      bytes[i] &= static_cast<unsigned char>(0xFF << (8 - (prefix - bit_start)));
    }
  }
  IpNet net;
  if (width == 32) {
    net.network = asio::ip::address_v4(std::array<unsigned char, 4>{bytes[0], bytes[1], bytes[2], bytes[3]});
  } else {
    net.network = asio::ip::address_v6(bytes);
  }
  net.prefix = static_cast<std::uint8_t>(prefix);
  return net;
}

}  // namespace koru_config
