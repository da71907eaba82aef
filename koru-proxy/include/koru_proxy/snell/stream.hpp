#pragma once
// The Snell session stream (versions 3 to 5): a 16-byte salt per direction,
// an AES-128-GCM key per direction from Argon2id of the PSK and that salt,
// and either v3 records (a sealed 2-byte length, the sealed data) or v4
// frames (a sealed 7-byte header, padding, the sealed data, the first bytes
// of the two interleaved). An empty record is the zero chunk that ends one
// request's data in one direction.
//
// v6 (see v6.hpp) carries the same requests and zero chunks in its own
// records; a request header deferred on it leaves with the first data, the
// first flush or the first read.
//
// The stream is symmetric: the same class serves the client and, in tests,
// a server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_proxy/snell.hpp>
#include <koru_proxy/snell/v6.hpp>

namespace koru_proxy::shadowsocks {
class AeadCipher;
}  // namespace koru_proxy::shadowsocks

namespace koru_proxy::snell {

enum class Framing : std::uint8_t { V3, V4, V6 };

// Argon2id (v0x13, 8 KiB, t=3, p=1, 32-byte output) of the PSK with the salt;
// the first `size` (at most 32) bytes.
std::vector<std::uint8_t> derive_key(std::string_view psk, std::span<const std::uint8_t> salt, std::size_t size = 16);

// True for the end-of-stream errors a zero chunk gives.
bool is_zero_chunk(const koru_common::IoError& error) noexcept;

// Where the chunk schedule and the idle pool read the time (the steady clock
// when null).
using Clock = std::shared_ptr<koru_common::time::TimeSource>;

class SnellStream final : public koru_common::ProxyStream {
 public:
  // A fresh client salt; v4 draws its session padding length (256 to 511)
  // unless one is given.
  SnellStream(koru_common::ProxyStreamPtr transport, std::string psk, Framing framing, Clock clock = {},
              std::optional<std::uint16_t> padding = std::nullopt);

  // A v6 stream in `mode`; mode "default" needs the profile of the PSK.
  SnellStream(koru_common::ProxyStreamPtr transport, std::string psk, SnellV6Mode mode,
              std::shared_ptr<const v6_shape::Profile> profile, Clock clock = {});
  ~SnellStream() override;

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  // Empty data sends a zero chunk and returns 0. v6 takes at most 16384
  // bytes per call.
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;

  // Holds a request header for the next record (v6 only).
  koru_common::IoResult<void> defer_request(std::vector<std::uint8_t> header);
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { return transport_->shutdown(); }

  // Seals all of `data` (at most 16383 bytes) as exactly one record or
  // frame, writes it and flushes: one datagram of a UDP session.
  asio::awaitable<koru_common::IoResult<void>> write_record(std::span<const std::uint8_t> data);
  // The rest of the current record, or the next record; empty at a clean
  // end of stream. A zero chunk is its error, as for read.
  asio::awaitable<koru_common::IoResult<std::vector<std::uint8_t>>> read_record();

  Framing framing() const noexcept { return framing_; }
  // True when opened data waits to be read.
  bool holds_unread() const noexcept { return plain_pos_ < plain_.size(); }
  // The plain TCP connection underneath, when there is one: the transport
  // itself, or what the owner names beneath a layer such as obfs.
  koru_common::ProxyStream* transport_tcp() noexcept { return tcp_; }
  void set_transport_tcp(koru_common::ProxyStream* tcp) noexcept { tcp_ = tcp; }
  std::uint16_t padding() const noexcept { return padding_; }

 private:
  asio::awaitable<koru_common::IoResult<bool>> next_record();
  std::size_t chunk_limit();
  void seal_v3(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
  void seal_v4(std::span<const std::uint8_t> data, std::uint16_t padding, std::vector<std::uint8_t>& out);
  std::string label() const {
    return framing_ == Framing::V3 ? "snell v3" : framing_ == Framing::V4 ? "snell v4" : "snell v6";
  }
  // v6: one record of `payload` appended to out_.
  void seal_v6(std::span<const std::uint8_t> payload);
  std::uint32_t v6_record_size();
  asio::awaitable<koru_common::IoResult<bool>> next_record_v6();
  asio::awaitable<koru_common::IoResult<void>> send_out();
  asio::awaitable<koru_common::IoResult<void>> send_deferred();

  koru_common::ProxyStreamPtr transport_;
  koru_common::ProxyStream* tcp_ = nullptr;
  std::string psk_;
  Framing framing_;
  Clock clock_;
  std::vector<std::uint8_t> salt_;
  std::unique_ptr<shadowsocks::AeadCipher> sender_;
  std::unique_ptr<shadowsocks::AeadCipher> receiver_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> body_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  std::uint16_t padding_ = 0;
  std::uint16_t next_limit_ = 0;
  bool salt_sent_ = false;
  // v6
  SnellV6Mode v6_mode_ = SnellV6Mode::Unshaped;
  std::shared_ptr<const v6_shape::Profile> profile_;
  v6_shape::RecordClock record_clock_;
  std::uint32_t send_counter_ = 0;
  std::uint32_t recv_counter_ = 0;
  bool first_record_read_ = false;
  std::optional<std::vector<std::uint8_t>> deferred_;
};

}  // namespace koru_proxy::snell
