#include "settings/ip_net.hpp"

#include <fmt/format.h>

#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_config {

using koru_common::inbound_access::IpNet;

koru_common::Result<IpNet, std::string> parse_ip_net(std::string_view text) {
  const auto syntax = [] { return koru_common::fail(std::string("invalid IP address syntax")); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return syntax();
  const std::string_view addr_text = text.substr(0, slash);
  const std::string_view len_text = text.substr(slash + 1);
  if (addr_text.empty() || addr_text.front() == '[') return syntax();
  const auto addr = koru_common::net::parse_ip_literal(addr_text);
  if (!addr) return syntax();
  // One to three digits, no sign.
  if (len_text.size() > 3 || len_text.starts_with('+')) return syntax();
  const auto len = koru_common::unicode_text::parse_ascii_decimal(len_text, addr->is_v4() ? 32 : 128);
  if (!len) return syntax();
  return IpNet{*addr, static_cast<std::uint8_t>(*len)};
}

std::string to_string(const IpNet& net) { return fmt::format("{}/{}", net.network.to_string(), net.prefix); }

}  // namespace koru_config
