#include "koru_proxy/dialer_proxy.hpp"

#include <fmt/format.h>

#include <koru_common/conn_notes.hpp>
#include <koru_common/group_scope.hpp>
#include <koru_common/net.hpp>
#include <koru_common/traffic_sink.hpp>

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;

namespace dialer_proxy {

Metadata metadata_for_target(std::string_view host, std::uint16_t port, bool lookup_exempt) {
  Metadata m;
  m.inbound_type = koru_common::InboundType::Inner;
  if (auto ip = koru_common::net::parse_ip_literal(host)) {
    m.destination_ip = *ip;
  } else {
    m.host = host;
  }
  m.destination_port = port;
  m.skip_process_lookup = lookup_exempt;
  return m;
}

namespace {
bool is_builtin_kind(AdapterType kind) {
  switch (kind) {
    case AdapterType::Direct:
    case AdapterType::Compatible:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Pass:
    case AdapterType::PassRule:
    case AdapterType::Rematch:
    case AdapterType::Dns: return true;
    default: return false;
  }
}
}  // namespace

AdapterPtr unwrap_to_leaf(const AdapterPtr& outbound, const Metadata& m) {
  AdapterPtr at = outbound;
  for (int i = 0; at && i < 16; ++i) {
    AdapterPtr next = at->current_member(m);
    if (!next) break;
    at = std::move(next);
  }
  if (!at || is_builtin_kind(at->adapter_type())) return nullptr;
  return at;
}

std::string outbound_path(const AdapterPtr& outbound, const Metadata& m) {
  std::string out(outbound->name());
  AdapterPtr at = outbound;
  for (int i = 0; i < 16; ++i) {
    AdapterPtr next = at->current_member(m);
    if (!next) break;
    out += " \u2192 ";
    out += next->name();
    at = std::move(next);
  }
  out += fmt::format(" ({})", koru_common::to_string(at->adapter_type()));
  return out;
}

}  // namespace dialer_proxy

namespace {

IoError chain_exceeded(std::string_view name) {
  return IoError(IoErrorKind::Other,
                 fmt::format("dialer-proxy '{}': chain exceeds {} hops; a provider member or group is routing the "
                             "dial back into itself",
                             name, dialer_proxy::kHopLimit));
}

// The hop count of the running task; 0 outside any dialer-proxy dial.
asio::awaitable<int> current_hops() {
  const int* hops = co_await dialer_proxy::kDialHopCount.get();
  co_return hops ? *hops : 0;
}

// After a failed dial: the chain-health bookkeeping of the group dial scope.
asio::awaitable<void> after_failure(const std::weak_ptr<const koru_common::ProxyRegistry>& registry,
                                    std::string_view name) {
  auto again = koru_common::proxy_registry_lookup(registry, name);
  if (!again) co_return;
  if (co_await koru_common::group::record_chain_result(*again)) co_return;
  if (koru_common::group::alive_members(*again)) co_await koru_common::group::mark_scope_failed();
}

koru_common::TrafficCountersPtr counters_for(const koru_common::group::DialerPick& pick, const Metadata& m) {
  if (!pick.sink) return nullptr;
  AdapterPtr leaf = dialer_proxy::unwrap_to_leaf(pick.outbound, m);
  if (!leaf) return nullptr;
  return pick.sink->counters_for(leaf->name());
}

thread_local int t_udp_depth = 0;

}  // namespace

asio::awaitable<IoResult<ProxyStreamPtr>> DialerProxyDialer::connect_host(std::string host, std::uint16_t port,
                                                                         bool lookup_exempt) {
  co_return co_await dial_through(dialer_proxy::metadata_for_target(host, port, lookup_exempt));
}

asio::awaitable<IoResult<ProxyStreamPtr>> DialerProxyDialer::connect_addr(SocketAddr address, bool lookup_exempt) {
  Metadata m;
  m.inbound_type = koru_common::InboundType::Inner;
  m.destination_ip = address.ip;
  m.destination_port = address.port;
  m.skip_process_lookup = lookup_exempt;
  co_return co_await dial_through(std::move(m));
}

AdapterPtr DialerProxyDialer::leaf_outbound(std::string_view host, std::uint16_t port) const {
  auto found = koru_common::proxy_registry_lookup(registry_, proxy_name_);
  if (!found) return nullptr;
  return dialer_proxy::unwrap_to_leaf(*found, dialer_proxy::metadata_for_target(host, port, false));
}

bool DialerProxyDialer::supports_udp() const {
  auto found = koru_common::proxy_registry_lookup(registry_, proxy_name_);
  if (!found) return false;
  if (t_udp_depth > 15) return false;
  ++t_udp_depth;
  const bool answer = (*found)->support_udp();
  --t_udp_depth;
  return answer;
}

asio::awaitable<IoResult<ProxyStreamPtr>> DialerProxyDialer::dial_through(Metadata metadata) {
  const int hops = co_await current_hops();
  if (hops >= dialer_proxy::kHopLimit) co_return fail(chain_exceeded(proxy_name_));
  auto rest = [this](Metadata m) -> asio::awaitable<IoResult<ProxyStreamPtr>> {
    auto pick = co_await koru_common::group::with_dial_scope(registry_, proxy_name_);
    if (!pick) co_return fail(std::move(pick.error()));
    co_await koru_common::conn_notes::push(koru_common::kNoteDial, "Dialing {}{} via dialer-proxy {}",
                                           koru_common::Destination::of(m).to_string(), "",
                                           dialer_proxy::outbound_path(pick->outbound, m));
    auto counters = counters_for(*pick, m);
    auto stream = co_await pick->outbound->dial_tcp(m);
    if (!stream) {
      IoError error = stream.error().into_io_error("dialer-proxy");
      co_await after_failure(registry_, proxy_name_);
      co_return fail(std::move(error));
    }
    if (counters) co_return ProxyStreamPtr(std::make_unique<koru_common::CountingStream>(std::move(*stream), counters));
    co_return std::move(*stream);
  };
  auto scoped = [&](Metadata m) -> asio::awaitable<IoResult<ProxyStreamPtr>> {
    if (auto target = m.remote_address()) {
      co_return co_await dialer_proxy::kDialTarget.scope(*target, rest(std::move(m)));
    }
    co_return co_await rest(std::move(m));
  };
  co_return co_await dialer_proxy::kDialHopCount.scope(hops + 1, scoped(std::move(metadata)));
}

asio::awaitable<IoResult<PacketConnPtr>> DialerProxyDialer::dial_udp_through(Metadata m, bool bookkeeping) {
  const int hops = co_await current_hops();
  if (hops >= dialer_proxy::kHopLimit) co_return fail(chain_exceeded(proxy_name_));
  auto rest = [this, bookkeeping](Metadata md) -> asio::awaitable<IoResult<PacketConnPtr>> {
    auto pick = co_await koru_common::group::with_dial_scope(registry_, proxy_name_);
    if (!pick) co_return fail(std::move(pick.error()));
    co_await koru_common::conn_notes::push(koru_common::kNoteDial, "Dialing {}{} via dialer-proxy {}",
                                           koru_common::Destination::of(md).to_string(), " over UDP",
                                           dialer_proxy::outbound_path(pick->outbound, md));
    auto counters = counters_for(*pick, md);
    auto conn = co_await pick->outbound->dial_udp(md);
    if (!conn) {
      IoError error = conn.error().into_io_error("dialer-proxy udp");
      if (bookkeeping) co_await after_failure(registry_, proxy_name_);
      co_return fail(std::move(error));
    }
    if (counters) co_return PacketConnPtr(std::make_shared<koru_common::CountingPacketConn>(std::move(*conn), counters));
    co_return std::move(*conn);
  };
  co_return co_await dialer_proxy::kDialHopCount.scope(hops + 1, rest(std::move(m)));
}

asio::awaitable<IoResult<PacketConnPtr>> DialerProxyDialer::dial_packet(koru_common::DialTarget target,
                                                                       bool lookup_exempt) {
  Metadata m;
  m.network = koru_common::NetworkType::Udp;
  m.inbound_type = koru_common::InboundType::Inner;
  m.skip_process_lookup = lookup_exempt;
  if (const auto* address = std::get_if<SocketAddr>(&target.value)) {
    m.destination_ip = address->ip;
    m.destination_port = address->port;
  } else {
    const auto& domain = std::get<koru_common::DialTarget::Domain>(target.value);
    if (auto ip = koru_common::net::parse_ip_literal(domain.host)) {
      m.destination_ip = *ip;
    } else {
      m.host = domain.host;
    }
    m.destination_port = domain.port;
  }
  co_return co_await dial_udp_through(std::move(m), true);
}

asio::awaitable<IoResult<koru_common::DatagramSocketPtr>> DialerProxyDialer::bind_datagram(SocketAddr address) {
  Metadata m;
  m.network = koru_common::NetworkType::Udp;
  m.inbound_type = koru_common::InboundType::Inner;
  m.destination_ip = address.ip;
  m.destination_port = address.port;
  auto conn = co_await dial_udp_through(std::move(m), false);
  if (!conn) co_return fail(std::move(conn.error()));
  co_return koru_common::DatagramSocketPtr(std::make_unique<koru_common::PacketConnSocket>(std::move(*conn), address));
}

}  // namespace koru_proxy
