#pragma once
// Helpers of the rules tests: connection records and one-line rule parsing.

#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "koru_common/metadata.hpp"
#include "koru_rules/parser.hpp"
#include "koru_rules/rule_context.hpp"

namespace koru_rules::testing {

// A TCP connection to host:port.
koru_common::Metadata conn(std::string_view host = "", std::uint16_t port = 443);
// The same with a destination address.
koru_common::Metadata conn_ip(std::string_view ip, std::uint16_t port = 443);
asio::ip::address ip(std::string_view text);

// Parses with an empty context and no providers.
parser::RuleResult parse(std::string_view line);
// The error text of a line that must fail ("<parsed>" when it did not).
std::string error_of(std::string_view line, const RuleContext& ctx = {});

}  // namespace koru_rules::testing
