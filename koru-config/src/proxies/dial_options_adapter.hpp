#pragma once
// The two wrappers the proxy parser puts around built outbounds.
//
// DialOptionsAdapter applies an entry's per-node socket options to every
// connection the inner outbound opens: each dial runs inside a dial context
// built from the options (the entry's interface, or else the process-wide
// default one). Every other operation is forwarded unchanged. It may carry a
// dialer front: the entry's server and port with its chained dialer.
//
// MemberHandle forwards everything unchanged; chained entries are registered
// through it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_common/compact_text.hpp>
#include <koru_common/dial_context.hpp>
#include <koru_common/tcp_dialer.hpp>
#include "proxies/forwarding_adapter.hpp"
#include <koru_proxy/dial_options.hpp>

namespace koru_config {

struct DialerFront {
  koru_common::CompactText host;
  std::uint16_t port = 0;
  koru_common::TcpDialerPtr dialer;
};

// The dial context of one wrapped call: the options, with the process-wide
// default interface name when the entry names none.
koru_common::DialContext dial_context_for(const koru_proxy::DialOptions& options);

class DialOptionsAdapter final : public ForwardingAdapter {
 public:
  DialOptionsAdapter(koru_proxy::DialOptions options, std::optional<DialerFront> front,
                     koru_common::AdapterPtr inner)
      : ForwardingAdapter(std::move(inner)), options_(std::move(options)), front_(std::move(front)) {}

  const koru_proxy::DialOptions& dial_options() const noexcept { return options_; }
  const std::optional<DialerFront>& front() const noexcept { return front_; }
  void set_front(std::optional<DialerFront> front) { front_ = std::move(front); }

  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;

 private:
  koru_proxy::DialOptions options_;
  std::optional<DialerFront> front_;
};

class MemberHandle final : public ForwardingAdapter {
 public:
  explicit MemberHandle(koru_common::AdapterPtr inner) : ForwardingAdapter(std::move(inner)) {}

  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
};

}  // namespace koru_config
