#pragma once
// XTLS Vision over a VLESS stream: while the inner TLS handshake runs, every
// write goes out as a padded frame (the first one led by the user id) and
// every server frame is unwrapped; padding ends at the first application
// data record (or at once for traffic that is not TLS). When the server's
// ServerHello selected TLS 1.3 and the transport below is the TLS front or
// REALITY, a DIRECT command switches that side to raw TCP below the outer
// TLS.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <koru_common/stream.hpp>

#include "vless/conn.hpp"

namespace koru_proxy::vless {

enum class VisionCommand : std::uint8_t { Continue = 0, End = 1, Direct = 2 };

// The TLS 1.3 detector over the first content chunks of the server.
struct Tls13Detector {
  std::vector<std::uint8_t> buf;
  std::uint64_t budget = 8;
  bool done = false;
  bool detected = false;
  void feed(std::span<const std::uint8_t> chunk);
};

// True when some offset holds a TLS handshake record starting a ClientHello.
bool contains_tls_handshake(std::span<const std::uint8_t> content) noexcept;
bool starts_tls_app_data(std::span<const std::uint8_t> content) noexcept;

class VisionStream final : public koru_common::ProxyStream {
 public:
  // `raw_capable`: the transport directly below the VLESS stream is a TLS
  // stream of the TLS front or a REALITY stream.
  VisionStream(std::unique_ptr<VlessConn> inner, const std::array<std::uint8_t, 16>& uuid, bool raw_capable);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  bool tls13_detected() const noexcept { return detector_.detected; }
  bool padding_active() const noexcept { return padding_active_; }

 private:
  enum class ReadState : std::uint8_t { Header, Content, Padding, Passthrough, Done };
  asio::awaitable<koru_common::IoResult<std::size_t>> complete_pending();
  void first_read_event();

  std::unique_ptr<VlessConn> inner_;
  std::array<std::uint8_t, 16> uuid_;
  std::chrono::steady_clock::time_point started_at_;
  bool raw_capable_;
  ReadState read_state_ = ReadState::Header;
  std::vector<std::uint8_t> header_;
  bool need_uuid_ = true;
  std::size_t content_left_ = 0;
  std::size_t padding_left_ = 0;
  std::uint8_t command_ = 0;
  Tls13Detector detector_;
  bool padding_active_ = true;
  bool uuid_sent_ = false;
  bool tls_handshake_seen_ = false;
  struct Pending {
    std::vector<std::uint8_t> bytes;
    std::size_t written = 0;
    std::size_t content = 0;
    bool last = false;
    VisionCommand command = VisionCommand::Continue;
  };
  std::optional<Pending> pending_;
  // Content bytes of a frame that went out after its write call had failed,
  // not yet answered to a later write call.
  std::size_t unreported_ = 0;
  bool first_read_logged_ = false;
  bool first_write_logged_ = false;
};

}  // namespace koru_proxy::vless
