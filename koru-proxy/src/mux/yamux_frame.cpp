#include "mux/yamux_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace koru_proxy::mux::yamux {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h) noexcept {
  std::array<std::uint8_t, kHeaderSize> out{};
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(h.type);
  put16(out.data() + 2, h.flags);
  put32(out.data() + 4, h.stream_id);
  put32(out.data() + 8, h.length);
  return out;
}

std::vector<std::uint8_t> encode_frame(const Header& h, std::span<const std::uint8_t> payload) {
  // Sized at once and copied into: appending after a reserve leaves GCC a
  // growth path it cannot rule out, and it warns of a write past the end.
  std::vector<std::uint8_t> out(kHeaderSize + payload.size());
  const auto head = encode_header(h);
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return out;
}

std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ >= 65536 || buf_.size() - end_ < n) {
    // Moved down once the parsed bytes are many or the room is short, so
    // the buffer grows only with the frames it holds.
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
              buf_.begin());
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return std::span(buf_.data() + end_, buf_.size() - end_);
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  auto room = prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  commit(bytes.size());
}

koru_common::IoResult<std::optional<Frame>> FrameReader::next() {
  auto v = next_view();
  if (!v) return fail(std::move(v.error()));
  if (!*v) return std::optional<Frame>{};
  return std::optional<Frame>(Frame{(*v)->header, {(*v)->payload.begin(), (*v)->payload.end()}});
}

koru_common::IoResult<std::optional<FrameView>> FrameReader::next_view() {
  if (failed_) return fail(*failed_);
  if (!header_) {
    if (pending() < kHeaderSize) return std::optional<FrameView>{};
    const std::uint8_t* p = buf_.data() + pos_;
    if (p[0] != kVersion) {
      failed_ = IoError(IoErrorKind::InvalidData, fmt::format("yamux: unsupported protocol version {}", p[0]));
      return fail(*failed_);
    }
    if (p[1] > static_cast<std::uint8_t>(FrameType::GoAway)) {
      failed_ = IoError(IoErrorKind::InvalidData, fmt::format("yamux: unknown frame type {}", p[1]));
      return fail(*failed_);
    }
    Header h;
    h.type = static_cast<FrameType>(p[1]);
    h.flags = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    h.stream_id = get32(p + 4);
    h.length = get32(p + 8);
    if (h.type == FrameType::Data && h.length > max_data_) {
      failed_ = IoError(IoErrorKind::InvalidData, fmt::format("yamux: data frame of {} bytes on stream {} exceeds "
                                                              "the receive window of {} bytes",
                                                              h.length, h.stream_id, max_data_));
      return fail(*failed_);
    }
    pos_ += kHeaderSize;
    header_ = h;
  }
  const std::size_t body = header_->type == FrameType::Data ? header_->length : 0;
  if (pending() < body) return std::optional<FrameView>{};
  FrameView f{*header_, std::span<const std::uint8_t>(buf_.data() + pos_, body)};
  pos_ += body;
  header_.reset();
  return std::optional<FrameView>(f);
}

}  // namespace koru_proxy::mux::yamux
