#pragma once
// OutboundAdapter: the one interface through which the core reaches every
// outbound (direct, reject, the protocol clients, DNS, rematch, the groups).
// The tunnel asks it for a TCP stream or a UDP packet connection for a
// connection's Metadata; the relay group runs its handshake over a stream the
// previous hop opened; health checks and the engine read its name, kind and
// health. Adapters are immutable after construction apart from their own
// internal locks, and are held in shared handles.
//
// The virtual functions are declared in the order every implementation and
// forwarding wrapper follows; operations with a body are the defaults.
//
// Lifetime: the Metadata passed to the dial operations must outlive the
// await of the returned operation (co_await it where it is made).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "koru_common/compact_text.hpp"
#include "koru_common/enums.hpp"
#include "koru_common/latency_ring.hpp"
#include "koru_common/metadata.hpp"
#include "koru_common/proxy_error.hpp"
#include "koru_common/stream.hpp"

namespace koru_common {

class OutboundAdapter;
using AdapterPtr = std::shared_ptr<OutboundAdapter>;

// What a rematch outbound points at: a rematch name and a sub-rule name.
using RematchTarget = std::pair<std::optional<CompactText>, std::optional<CompactText>>;

class OutboundAdapter {
 public:
  virtual ~OutboundAdapter() = default;

  // 0, 1: every adapter supplies its name and kind.
  virtual std::string_view name() const noexcept = 0;
  virtual AdapterType adapter_type() const noexcept = 0;
  // 2: a text from the adapter's configuration (the protocol clients give
  // their server address "host:port"); empty by default.
  virtual std::string detail_text() const { return {}; }
  // 3: whether dial_udp is accepted.
  virtual bool support_udp() const { return true; }
  // 4, 5: every adapter supplies both dials.
  virtual asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(const Metadata& metadata) = 0;
  virtual asio::awaitable<Result<PacketConnPtr, ProxyError>> dial_udp(const Metadata& metadata) = 0;
  // 6: runs this adapter's handshake over a stream opened by the previous
  // hop. By default the stream is released and the call fails with
  // NotSupported "<name>: connect_over not supported".
  virtual asio::awaitable<Result<ProxyStreamPtr, ProxyError>> connect_over(ProxyStreamPtr stream,
                                                                           const Metadata& metadata);
  // 7: for groups, the member the group would use now for this metadata.
  virtual AdapterPtr current_member(const Metadata& metadata) const;
  // 8: for forwarding adapters, the outbound that would carry a connection
  // for this metadata (asked of the adapter they stand for).
  virtual AdapterPtr inner_for(const Metadata& metadata) const;
  // 9: for forwarding adapters, the dial chain they report of their own.
  virtual std::optional<std::string> dial_chain() const { return std::nullopt; }
  // 10: whether UDP flows through this adapter must fail closed; the
  // argument is the caller's own preference. False by default.
  virtual bool udp_fail_closed(bool requested) const {
    (void)requested;
    return false;
  }
  // 11: drops pooled sessions and connections; nothing by default.
  virtual void reset() {}
  // 12: the adapter's own health record.
  virtual std::shared_ptr<AdapterHealth> health_state() const = 0;
  // 13: the server name of the adapter's TLS layer, if any.
  virtual std::optional<std::string> tls_server_name() const { return std::nullopt; }
  // 14: what a rematch outbound points at; none for every other kind.
  virtual std::optional<RematchTarget> rematch_target() const { return std::nullopt; }
};

}  // namespace koru_common
