#pragma once
// The URL form of share links (vless, trojan, hysteria2, socks, http): the
// parts as written, hosts left opaque (case kept, an IPv6 literal in its
// brackets), the query read as a form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

#include "tarvo_subscription/share_link.hpp"

namespace tarvo_subscription {

struct LinkUrl {
  std::string scheme;
  std::string user;      // percent escapes kept
  std::string password;  // percent escapes kept
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // explicit; 80 for http and 443 for https count as none
  QueryPairs query;
  std::optional<std::string> fragment;  // percent escapes kept
};

// Fails with the URL parser's description of the fault.
koru_common::Result<LinkUrl, std::string> parse_link_url(std::string_view text);

}  // namespace tarvo_subscription
