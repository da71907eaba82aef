#pragma once
// UDP over one stream (a kcptun stream under the Shadowsocks protocol): each
// datagram, either way, is one frame of address family, address, port,
// length and payload. A frame left half read or half written (an error, or
// an abandoned operation) desyncs the connection for good.
//
// A server that does not speak UDP over TCP takes the stream for a TCP
// connection to a name it cannot reach and ends it before any reply: that
// end is told to `on_silent_end` (once) besides failing the receive.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <koru_common/stream.hpp>

namespace koru_proxy::uot {

// The frame of one datagram towards `target` (IPv4 and IPv4-mapped as
// family 0, other IPv6 as family 1); the payload must be below 65536 bytes.
std::vector<std::uint8_t> encode_frame(const koru_common::SocketAddr& target,
                                       std::span<const std::uint8_t> payload);

class KcptunUotPacketConn final : public koru_common::PacketConn {
 public:
  struct State;
  using SilentEnd = std::function<void()>;
  explicit KcptunUotPacketConn(koru_common::ProxyStreamPtr stream, SilentEnd on_silent_end = {});
  ~KcptunUotPacketConn() override;

  asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override;
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override;

  bool desynced() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

using KcptunUotConn = KcptunUotPacketConn;

}  // namespace koru_proxy::uot
