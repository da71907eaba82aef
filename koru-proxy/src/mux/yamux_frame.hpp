#pragma once
// yamux frames: a 12-byte header (version 0, type, flags, stream id, length,
// big-endian) followed, for data frames only, by `length` payload bytes.
// The length of a window update is the window delta, of a ping its opaque
// value, of a go-away its error code.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <koru_common/io_error.hpp>

namespace koru_proxy::mux::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;

// Go-away codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

struct Header {
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

struct Frame {
  Header header;
  std::vector<std::uint8_t> payload;  // data frames only
};

// A frame whose payload still lies in the reader's buffer: valid until the
// reader is next used.
struct FrameView {
  Header header;
  std::span<const std::uint8_t> payload;
};

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h) noexcept;
// A whole frame: header and payload.
std::vector<std::uint8_t> encode_frame(const Header& h, std::span<const std::uint8_t> payload = {});

// Cuts received bytes into frames. A header with another version, an unknown
// type, or a data frame longer than `max_data` ends the reading with an
// invalid-data error; the payload of such a frame is never buffered.
class FrameReader {
 public:
  explicit FrameReader(std::uint32_t max_data) : max_data_(max_data) {}

  void feed(std::span<const std::uint8_t> bytes);
  // Room for at least `n` more bytes, for a read straight into the reader;
  // commit() then takes the count the read gave.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) noexcept { end_ += n; }
  // The next whole frame, none when more bytes are needed, or the error.
  koru_common::IoResult<std::optional<Frame>> next();
  // The same without copying the payload out.
  koru_common::IoResult<std::optional<FrameView>> next_view();
  // Bytes received and not yet part of a returned frame.
  std::size_t pending() const noexcept { return end_ - pos_; }

 private:
  std::uint32_t max_data_;
  std::vector<std::uint8_t> buf_;  // bytes [pos_, end_) are received and unparsed
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::optional<Header> header_;
  std::optional<koru_common::IoError> failed_;
};

}  // namespace koru_proxy::mux::yamux
