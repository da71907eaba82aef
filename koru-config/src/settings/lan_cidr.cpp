#include "settings/lan_cidr.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_config {

using koru_common::fail;
using koru_common::inbound_access::IpNet;

koru_common::Result<IpNet, std::string> parse_lan_cidr_entry(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos)
    return fail(fmt::format("'{}' is not a CIDR (expected 'addr/prefix')", entry));
  const std::string_view addr_text = entry.substr(0, slash);
  const std::string_view prefix_text = entry.substr(slash + 1);

  // A bare address only: a bracketed one is not CIDR text.
  std::optional<koru_common::IpAddr> addr;
  if (!addr_text.starts_with('[')) addr = koru_common::net::parse_ip_literal(addr_text);
  if (!addr) return fail(fmt::format("'{}': bad address (invalid IP address syntax)", entry));
  const std::size_t width = addr->is_v4() ? 32 : 128;
  std::array<unsigned char, 16> bytes{};
  if (addr->is_v4()) {
    const auto v4 = addr->to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else {
    bytes = addr->to_v6().to_bytes();
  }

  const auto bad_prefix = [&] {
    return fail(fmt::format("'{}': bad prefix length '{}'", entry, prefix_text));
  };
  const auto prefix_value = koru_common::unicode_text::parse_ascii_decimal(prefix_text, width);
  if (!prefix_value) return bad_prefix();
  const auto prefix = static_cast<unsigned>(*prefix_value);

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
