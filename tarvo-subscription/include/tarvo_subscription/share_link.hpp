#pragma once
// Share links: one line of a subscription ("vless://...", "ss://...") read
// into one engine node, and the small text helpers the other content readers
// share. Every function here is pure: no I/O, no logging.
//
//   auto node = tarvo_subscription::parse_share_link(line);
//   if (!node) issues.push_back(node.error().message());

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>
#include <tarvo_node/node.hpp>
#include <tarvo_subscription/parse_error.hpp>

namespace tarvo_subscription {

using tarvo_node::Node;
template <class T>
using ParseResult = koru_common::Result<T, SubscriptionParseError>;

// One line, by its scheme; the node's server and port pass check_endpoint.
ParseResult<Node> parse_share_link(std::string_view line);

ParseResult<Node> parse_ss_link(std::string_view link);
ParseResult<Node> parse_vless_link(std::string_view link);
ParseResult<Node> parse_vmess_link(std::string_view link);
ParseResult<Node> parse_trojan_link(std::string_view link);
ParseResult<Node> parse_hysteria2_link(std::string_view link);
ParseResult<Node> parse_anytls_link(std::string_view link);
koru_common::Result<Node, ProxyUriError> parse_socks_link(std::string_view link);
koru_common::Result<Node, ProxyUriError> parse_http_link(std::string_view link);

// Refuses an empty server, port 0 and the placeholder addresses "::",
// "[::]", "0.0.0.0" and "0:0:0:0:0:0:0:0".
ParseResult<void> check_endpoint(std::string_view server, std::uint16_t port);

// White space removed, "=" padded to a multiple of 4, then the standard
// alphabet or else the URL-safe one, both with canonical padding.
ParseResult<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text);

// Percent escapes decoded ("+" kept), invalid UTF-8 replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// application/x-www-form-urlencoded pairs, in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_form_query(std::string_view query);
// The value of the first pair with the key.
std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view key);
// The first of the two keys that is present decides; its trimmed value must
// be a decimal number from 1 to 4294967295.
std::optional<std::uint32_t> query_param_u32(const QueryPairs& pairs, std::string_view key,
                                             std::string_view other_key);
// The text split at every ","; pieces kept as they are, empty ones too.
std::vector<std::string> split_alpn(std::string_view text);

}  // namespace tarvo_subscription
