/*
 * Fills in just the host or address and the destination port of a record, leaving source and
 * process at their defaults, and parses rule lines against provider tables kept until the program
 * ends.
 */
#include "support/rule_test_util.hpp"

namespace koru_rules::testing {

koru_common::Metadata conn(std::string_view host, std::uint16_t port) {
  koru_common::Metadata m;
  m.host = koru_common::CompactText(host);
  m.destination_port = port;
  return m;
}

koru_common::Metadata conn_ip(std::string_view text, std::uint16_t port) {
  koru_common::Metadata m;
  m.destination_ip = ip(text);
  m.destination_port = port;
  return m;
}

// make_address throws on malformed text, so a mistyped address stops the test.
asio::ip::address ip(std::string_view text) { return asio::ip::make_address(std::string(text)); }

parser::RuleResult parse(std::string_view line) {
  static const RuleProviderTable providers;
  return parser::parse_rule_line(line, RuleContext{}, providers, 0);
}

std::string error_of(std::string_view line, const RuleContext& ctx) {
  static const RuleProviderTable providers;
  auto r = parser::parse_rule_line(line, ctx, providers, 0);
  if (r) return "<parsed>";
  return r.error();
}

}  // namespace koru_rules::testing
