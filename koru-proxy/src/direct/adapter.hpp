#pragma once
// DIRECT: connections leave this machine without any proxy. A destination
// host is resolved through the direct-nameserver resolver when one is
// configured, else the destination address the tunnel already has is used,
// else the core's resolver (or the platform's) answers; the candidates are
// raced with staggered connects, except those that are one of this proxy's
// own listeners (own_endpoints.hpp): a request aimed at the proxy itself is
// refused rather than forwarded back into it. UDP goes out on direct
// sockets. The built-in COMPATIBLE is the same outbound under another name.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/host_resolver.hpp>
#include <koru_common/socket_protect.hpp>

namespace koru_proxy {

class DirectAdapter final : public koru_common::OutboundAdapter {
 public:
  // `kind` is Direct or Compatible. `direct_resolver` is the
  // direct-nameserver resolver (none: no such setting); `attempt_timeout`
  // limits each candidate's connect.
  DirectAdapter(koru_common::AdapterType kind, std::shared_ptr<koru_common::HostResolver> direct_resolver,
                std::optional<std::chrono::milliseconds> attempt_timeout = std::nullopt);

  std::string_view name() const noexcept override;
  koru_common::AdapterType adapter_type() const noexcept override { return kind_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  // The stream given is returned unchanged.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  // Replaces the direct-nameserver resolver (the engine swaps resolvers).
  void set_direct_resolver(std::shared_ptr<koru_common::HostResolver> resolver);

  // The candidate addresses of a destination, in dial order.
  asio::awaitable<koru_common::Result<std::vector<koru_common::SocketAddr>, koru_common::ProxyError>>
  resolve_destination(const koru_common::Metadata& metadata) const;

 private:
  std::shared_ptr<koru_common::HostResolver> direct_resolver() const;

  koru_common::AdapterType kind_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<koru_common::HostResolver> direct_resolver_;
  std::optional<std::chrono::milliseconds> attempt_timeout_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

namespace direct {

// One attempt of the candidate race: a protected connect, limited by
// `timeout` when given ("direct: connect to <addr> timed out after <n>s");
// failures carry the context "direct candidate".
asio::awaitable<koru_common::IoResult<koru_common::socket_protect::TcpStream>> dial_candidate(
    koru_common::SocketAddr address, std::optional<std::chrono::milliseconds> timeout);

}  // namespace direct
}  // namespace koru_proxy
