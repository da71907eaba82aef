#pragma once
// The VLESS client wire format and stream: the request header (with the
// flow addon), the destination of a connection, VlessConn (header sent at
// once or together with the first payload; response header read lazily on
// the first read) and VlessPacketConn (one association, datagrams framed by
// a 16-bit length).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/steady_timer.hpp>

#include <koru_common/metadata.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include <koru_common/sync/lock.hpp>
#include "desync_guard.hpp"

namespace koru_proxy::vless {

inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

enum class Command : std::uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

struct Domain {
  std::string name;
};
using Destination = std::variant<Domain, asio::ip::address_v4, asio::ip::address_v6>;

// The host when set (at most 255 bytes), else the address, else an empty
// domain; an over-long host gives the refusal text.
koru_common::Result<Destination, std::string> destination_address(const koru_common::Metadata& metadata);

void write_flow_addon(std::vector<std::uint8_t>& out, std::optional<std::string_view> flow);
void write_request_header(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 16>& user_id,
                          std::optional<std::string_view> flow, Command command, std::uint16_t port,
                          const Destination& destination);

class VlessConn final : public koru_common::ProxyStream {
 public:
  // Keeps the header to send with the first write (or before the first read).
  static std::unique_ptr<VlessConn> new_deferred(koru_common::ProxyStreamPtr inner,
                                                 const std::array<std::uint8_t, 16>& user_id,
                                                 std::optional<std::string_view> flow, Command command,
                                                 std::uint16_t port, const Destination& destination);
  // Writes and flushes the header now.
  static asio::awaitable<koru_common::IoResult<std::unique_ptr<VlessConn>>> send_header_now(
      koru_common::ProxyStreamPtr inner, const std::array<std::uint8_t, 16>& user_id, Command command,
      std::uint16_t port, const Destination& destination);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  bool header_pending() const noexcept { return !pending_.empty(); }
  // The transport stream below the VLESS layer.
  koru_common::ProxyStream& inner() noexcept { return *inner_; }

 private:
  explicit VlessConn(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<koru_common::IoResult<void>> send_pending(bool for_read = false);
  asio::awaitable<koru_common::IoResult<std::size_t>> write_with_header(std::span<const std::uint8_t> data);
  asio::awaitable<void> wait_for_writer();
  void writer_finished();

  koru_common::ProxyStreamPtr inner_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> joined_;
  std::vector<asio::steady_timer*> waiters_;  // calls waiting for the header's sender
  bool flush_pending_ = false;
  bool response_pending_ = true;
  bool writing_ = false;  // a call is sending the header
};

// Reads the 2-byte response header and discards its addon; the Proxy-error
// texts of the UDP road.
class VlessPacketConn final : public koru_common::PacketConn {
 public:
  VlessPacketConn(asio::any_io_executor executor, koru_common::ProxyStreamPtr stream, koru_common::SocketAddr source);

  asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override;
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override;

 private:
  struct Shared {
    explicit Shared(koru_common::ProxyStreamPtr s) : stream(std::move(s)) {}
    koru_common::ProxyStreamPtr stream;
    koru_common::sync::AsyncLock send_lock;
    koru_common::sync::AsyncLock recv_lock;
    DesyncState desync;
    bool header_consumed = false;
    std::vector<std::uint8_t> payload;
  };
  std::shared_ptr<Shared> shared_;
  koru_common::SocketAddr source_;
};

}  // namespace koru_proxy::vless
