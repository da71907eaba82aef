#include "groups/relay.hpp"

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_proxy/groups.hpp>

namespace koru_proxy::relay {

using koru_common::AdapterPtr;
using koru_common::fail;
using koru_common::Metadata;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
namespace log = koru_common::log;

namespace {

constexpr std::string_view kTarget = "koru_proxy::relay";

Result<void, ProxyError> expand_into(const AdapterPtr& hop, const Metadata& metadata, std::size_t depth,
                                     std::vector<AdapterPtr>& out) {
  if (depth > kMaxExpansionDepth)
    return fail(
        ProxyError::proxy(fmt::format("relay: group expansion exceeds depth {}", kMaxExpansionDepth)));
  if (const auto* chain = dynamic_cast<const RelayGroup*>(hop.get())) {
    for (const auto& inner : chain->hops())
      if (auto ok = expand_into(inner, metadata, depth + 1, out); !ok) return ok;
    return {};
  }
  if (AdapterPtr member = hop->current_member(metadata)) return expand_into(member, metadata, depth + 1, out);
  out.push_back(hop);
  return {};
}

// The metadata of a connection to a hop's server, from its "host:port" text.
std::optional<Metadata> server_of(const koru_common::OutboundAdapter& hop) {
  const std::string addr = hop.detail_text();
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port =
      koru_common::unicode_text::parse_ascii_decimal(std::string_view(addr).substr(colon + 1), 65535);
  std::string host = addr.substr(0, colon);
  if (!port || host.empty()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Metadata m;
  m.network = koru_common::NetworkType::Tcp;
  m.destination_port = static_cast<std::uint16_t>(*port);
  asio::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) m.destination_ip = ip;
  m.host = koru_common::CompactText(host);
  return m;
}

}  // namespace

Result<std::vector<AdapterPtr>, ProxyError> expand_hops(const std::vector<AdapterPtr>& hops,
                                                        const Metadata& metadata) {
  std::vector<AdapterPtr> out;
  for (const auto& hop : hops) {
    if (!hop) continue;
    if (auto ok = expand_into(hop, metadata, 0, out); !ok) return fail(std::move(ok.error()));
  }
  return out;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(std::vector<AdapterPtr> hops,
                                                             koru_common::TrafficCountersPtr counters,
                                                             const Metadata& metadata) {
  auto expanded = expand_hops(hops, metadata);
  if (!expanded) co_return fail(std::move(expanded.error()));
  const std::vector<AdapterPtr>& chain = *expanded;
  if (chain.size() < 2)
    co_return fail(
        ProxyError::proxy(fmt::format("relay: chain resolved to fewer than 2 hops ({})", chain.size())));

  std::vector<Metadata> servers;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto server = server_of(*chain[i]);
    if (!server) co_return fail(ProxyError::proxy(fmt::format("relay: hop {} has no server address", i)));
    servers.push_back(std::move(*server));
  }

  log::debug(kTarget, "relay: dial_tcp hop 0");
  auto opened = co_await chain[0]->dial_tcp(servers[0]);
  if (!opened) co_return fail(ProxyError::relay_hop(0, std::move(opened.error())));
  ProxyStreamPtr stream = std::move(*opened);
  if (counters)
    stream = std::make_unique<koru_common::CountingStream>(std::move(stream), std::move(counters));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const bool last = i + 1 == chain.size();
    log::debug(kTarget, last ? fmt::format("relay: connect_over final hop {}", i)
                             : fmt::format("relay: connect_over hop {}", i));
    const Metadata& towards = last ? metadata : servers[i];
    auto next = co_await chain[i]->connect_over(std::move(stream), towards);
    if (!next) co_return fail(ProxyError::relay_hop(i, std::move(next.error())));
    stream = std::move(*next);
  }
  co_return stream;
}

}  // namespace koru_proxy::relay
