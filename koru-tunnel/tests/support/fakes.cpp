/*
 * Bodies for the doubles that the routing and metadata tests use: dialling is refused with an
 * error, while names and addresses come from maps a test fills in beforehand. FakeResolver::lookup
 * goes through lookup_first, so both share one table and one counter. parse_rules and conn build
 * the rule lists and metadata that tests feed to the tunnel.
 */
#include "support/fakes.hpp"

#include <gtest/gtest.h>

namespace koru_tunnel::testing {

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>>
FakeAdapter::dial_tcp(const koru_common::Metadata&) {
  co_return koru_common::fail(koru_common::ProxyError::not_supported("fake adapter"));
}

asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>>
FakeAdapter::dial_udp(const koru_common::Metadata&) {
  co_return koru_common::fail(koru_common::ProxyError::not_supported("fake adapter"));
}

std::shared_ptr<FakeAdapter> adapter(std::string name, AdapterType type, bool udp) {
  return std::make_shared<FakeAdapter>(std::move(name), type, udp);
}

asio::awaitable<koru_common::IoResult<asio::ip::address>> FakeResolver::lookup_first(std::string host) {
  // Counted before the search, so a host without an answer raises the count too.
  ++lookups;
  const auto it = answers.find(host);
  if (it == answers.end())
    co_return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::Other, "no answer"));
  co_return it->second;
}

asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> FakeResolver::lookup(
    std::string host) {
  auto one = co_await lookup_first(std::move(host));
  if (!one) co_return koru_common::fail(one.error());
  co_return std::vector<asio::ip::address>{*one};
}

std::optional<std::string> FakeIpTable::reverse_lookup(const koru_common::IpAddr& ip) const {
  if (auto it = pool.find(ip); it != pool.end()) {
    // A pool entry settles the result: an empty name gives nullopt here, and `earlier` is not
    // consulted even if it holds the same address.
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  if (auto it = earlier.find(ip); it != earlier.end()) return it->second;
  return std::nullopt;
}

rule_ir::RuleList parse_rules(const std::vector<std::string>& lines) {
  rule_ir::RuleList rules;
  for (const auto& l : lines) {
    auto r =
        koru_rules::parser::parse_rule_line(l, koru_rules::RuleContext{}, koru_rules::RuleProviderTable{});
    EXPECT_TRUE(r.has_value()) << l;
    // A line that fails to parse is left out, so the rules after it move up one index.
    if (r) rules.push_back(std::move(*r));
  }
  return rules;
}

koru_common::Metadata conn(std::string_view host, std::uint16_t port) {
  koru_common::Metadata m;
  m.host = koru_common::CompactText(host);
  m.destination_port = port;
  return m;
}

}  // namespace koru_tunnel::testing
