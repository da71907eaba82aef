#pragma once
// The padding layer of a multiplexed carrier: the first 16 writes go out as
// padded frames (length, padding length, payload, zero padding) and the
// first 16 frames received are expected padded; after them each direction
// passes bytes through unchanged.

#include <array>
#include <cstdint>
#include <vector>

#include <koru_common/stream.hpp>

namespace koru_proxy::mux::padding {

inline constexpr std::uint8_t kPaddedFrames = 16;

class PaddingStream final : public koru_common::ProxyStream {
 public:
  explicit PaddingStream(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  koru_common::ProxyStream& inner() noexcept { return *inner_; }
  std::uint8_t frames_written() const noexcept { return frames_written_; }
  std::uint8_t frames_read() const noexcept { return frames_read_; }
  // Bytes of a frame still waiting to reach the carrier, and the memory held for them.
  std::size_t pending_bytes() const noexcept { return send_buf_.size() - send_pos_; }
  std::size_t send_capacity() const noexcept { return send_buf_.capacity(); }

 private:
  asio::awaitable<koru_common::IoResult<void>> drain();
  void release_if_done();

  koru_common::ProxyStreamPtr inner_;
  // Send side.
  std::vector<std::uint8_t> send_buf_;
  std::size_t send_pos_ = 0;
  std::uint8_t frames_written_ = 0;
  // Receive side.
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_got_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t padding_left_ = 0;
  std::uint8_t frames_read_ = 0;
};

}  // namespace koru_proxy::mux::padding
