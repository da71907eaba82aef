#pragma once
// The dialer of an entry with "dialer-proxy": every connection to the
// entry's own server is opened by another outbound (or group) of the running
// configuration, looked up by name at each dial, with the traffic charged to
// the outbound that finally carries it and a hop limit against chains that
// lead back into themselves.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <koru_common/proxy_registry.hpp>
#include <koru_common/task_local.hpp>
#include <koru_common/tcp_dialer.hpp>

namespace koru_proxy {

namespace dialer_proxy {

// Nested dialer-proxy dials allowed on one task.
inline constexpr int kHopLimit = 16;
// The number of dialer-proxy dials the running task is nested in.
inline const koru_common::TaskLocal<int> kDialHopCount;
// The destination of the dialer-proxy dial in progress.
inline const koru_common::TaskLocal<koru_common::Address> kDialTarget;

// Default metadata for an internal dial to host:port (an IP literal becomes
// the destination address) with the lookup-exempt flag.
koru_common::Metadata metadata_for_target(std::string_view host, std::uint16_t port, bool lookup_exempt);

// The outbound the group selections lead to for this metadata (at most 16
// levels); none when that is a built-in kind.
koru_common::AdapterPtr unwrap_to_leaf(const koru_common::AdapterPtr& outbound, const koru_common::Metadata& m);

// "name → member → ... (Kind)".
std::string outbound_path(const koru_common::AdapterPtr& outbound, const koru_common::Metadata& m);

}  // namespace dialer_proxy

class DialerProxyDialer : public koru_common::TcpDialer {
 public:
  DialerProxyDialer(std::string proxy_name, std::weak_ptr<const koru_common::ProxyRegistry> registry)
      : proxy_name_(std::move(proxy_name)), registry_(std::move(registry)) {}

  bool is_chained() const noexcept override { return true; }
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> connect_host(std::string host,
                                                                                   std::uint16_t port,
                                                                                   bool lookup_exempt) override;
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> connect_addr(koru_common::SocketAddr address,
                                                                                   bool lookup_exempt) override;
  koru_common::AdapterPtr leaf_outbound(std::string_view host, std::uint16_t port) const override;
  asio::awaitable<koru_common::IoResult<koru_common::PacketConnPtr>> dial_packet(koru_common::DialTarget target,
                                                                                 bool lookup_exempt) override;
  bool supports_udp() const override;
  asio::awaitable<koru_common::IoResult<koru_common::DatagramSocketPtr>> bind_datagram(
      koru_common::SocketAddr address) override;

  const std::string& proxy_name() const noexcept { return proxy_name_; }
  const std::weak_ptr<const koru_common::ProxyRegistry>& registry() const noexcept { return registry_; }

 private:
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> dial_through(koru_common::Metadata metadata);
  asio::awaitable<koru_common::IoResult<koru_common::PacketConnPtr>> dial_udp_through(koru_common::Metadata metadata,
                                                                                      bool bookkeeping);

  std::string proxy_name_;
  std::weak_ptr<const koru_common::ProxyRegistry> registry_;
};

}  // namespace koru_proxy
