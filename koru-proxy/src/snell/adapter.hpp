#pragma once
// The "snell" outbound (versions 3 to 5): a TCP connection to the server,
// optionally behind simple-obfs, the Snell session stream and the reply
// check on the first read. Without reuse every request has a connection of
// its own (command 0x01). With reuse (v4, v5) requests say 0x05, and a
// connection whose request ended with zero chunks both ways goes back to a
// per-adapter pool of at most 10 idle connections for 15 seconds; a pooled
// connection the server closed while idle is dropped at the next dial.
// v6 (modes default, unshaped, unsafe-raw) defers each request header into
// its first record and pools for 60 seconds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_proxy/snell.hpp>
#include <koru_proxy/snell/stream.hpp>

namespace koru_proxy {

namespace snell {
class SnellPool;
}

class SnellAdapter final : public koru_common::OutboundAdapter {
 public:
  // `clock` times the pool's idle expiry (the steady clock when empty).
  SnellAdapter(std::string name, SnellOptions options, koru_common::TcpDialerPtr dialer, snell::Clock clock = {});

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Snell; }
  std::string detail_text() const override { return address_; }
  bool support_udp() const override { return options_.udp; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  // Drops every idle pooled connection; connections handed out before are
  // closed instead of pooled when they come back.
  void reset() override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  // Idle connections in the pool (0 without one).
  std::size_t idle_count() const;

 private:
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> open(
      koru_common::ProxyStreamPtr transport, const koru_common::Metadata& metadata) const;
  asio::awaitable<koru_common::Result<std::unique_ptr<snell::SnellStream>, koru_common::ProxyError>> session(
      koru_common::ProxyStreamPtr transport) const;

  std::string name_;
  std::string address_;
  SnellOptions options_;
  koru_common::TcpDialerPtr dialer_;
  std::shared_ptr<snell::SnellPool> pool_;
  std::shared_ptr<const snell::v6_shape::Profile> profile_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
};

namespace snell {

// The request's host text and port: the host, else the destination IP as
// text (IPv6 without brackets).
koru_common::Result<std::pair<std::string, std::uint16_t>, koru_common::ProxyError> target_of(
    const koru_common::Metadata& metadata);
// The request header: version 1, the command, no client id, the host, the port.
koru_common::IoResult<std::vector<std::uint8_t>> request_header(std::string_view host, std::uint16_t port,
                                                                bool reusable);

// Reads the full reply: 0x00 or 0x01 succeed; 0x02 with its code and
// message is "snell server error code=N msg=...".
asio::awaitable<koru_common::IoResult<void>> read_reply(SnellStream& stream);

// UDP frames: a request names a domain (0x01, length, host, port) or an
// address (0x01, 0x00, 0x04 or 0x06, address, port); a response starts with
// the source's family, address and port.
std::vector<std::uint8_t> encode_ip_frame(const koru_common::SocketAddr& target, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_domain_frame(std::string_view host, std::uint16_t port,
                                              std::span<const std::uint8_t> payload);
koru_common::IoResult<koru_common::Received> decode_response(std::span<const std::uint8_t> frame,
                                                             std::span<std::uint8_t> buf);

// The tunnel over a session stream after its request: the first read checks
// the server's reply byte; the server's zero chunk ends the response; a
// shutdown sends the client's zero chunk first.
koru_common::ProxyStreamPtr make_tunnel(std::unique_ptr<SnellStream> stream);

// The packet connection of a UDP session over a session stream after its
// request; `reply_pending` (v3) when the reply byte comes in front of the
// first frame. `fixed_target` names every datagram's destination when the
// session was asked for by host name.
koru_common::PacketConnPtr make_packet_conn(std::unique_ptr<SnellStream> stream,
                                            std::optional<std::pair<std::string, std::uint16_t>> fixed_target,
                                            bool reply_pending);

}  // namespace snell
}  // namespace koru_proxy
