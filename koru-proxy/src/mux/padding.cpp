#include "mux/padding.hpp"

#include <algorithm>

#include <koru_common/thread_rng.hpp>

namespace koru_proxy::mux::padding {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

IoError cut_inside(std::string_view where) {
  return IoError(IoErrorKind::UnexpectedEof, "mux padding: connection closed inside a frame " + std::string(where));
}

}  // namespace

void PaddingStream::release_if_done() {
  if (frames_written_ >= kPaddedFrames && send_pos_ >= send_buf_.size()) {
    std::vector<std::uint8_t>().swap(send_buf_);
    send_pos_ = 0;
  }
}

// Writes out what is left of a frame an earlier write could not finish.
asio::awaitable<IoResult<void>> PaddingStream::drain() {
  while (send_pos_ < send_buf_.size()) {
    const std::span<const std::uint8_t> rest(send_buf_.data() + send_pos_, send_buf_.size() - send_pos_);
    auto n = co_await inner_->write(rest);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail(IoError::from_kind(IoErrorKind::WriteZero));
    send_pos_ += *n;
  }
  send_buf_.clear();
  send_pos_ = 0;
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> PaddingStream::write(std::span<const std::uint8_t> data) {
  if (auto d = co_await drain(); !d) co_return fail(d.error());
  if (frames_written_ >= kPaddedFrames) {
    release_if_done();
    co_return co_await inner_->write(data);
  }
  if (data.empty()) co_return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(data.size(), 65535);
  const auto r = static_cast<std::uint32_t>(koru_common::thread_rng()());
  const std::size_t p = 256 + (r >> 23);
  send_buf_.assign(4 + n + p, 0);
  send_buf_[0] = static_cast<std::uint8_t>(n >> 8);
  send_buf_[1] = static_cast<std::uint8_t>(n);
  send_buf_[2] = static_cast<std::uint8_t>(p >> 8);
  send_buf_[3] = static_cast<std::uint8_t>(p);
  std::copy_n(data.begin(), n, send_buf_.begin() + 4);
  send_pos_ = 0;
  ++frames_written_;
  // A frame the carrier takes only partly stays buffered; the next write,
  // flush or shutdown finishes it and reports what happens then.
  const std::span<const std::uint8_t> frame(send_buf_);
  auto w = co_await inner_->write(frame);
  if (w && *w > 0) {
    send_pos_ = *w;
    if (send_pos_ >= send_buf_.size()) {
      send_buf_.clear();
      send_pos_ = 0;
      release_if_done();
    }
  }
  co_return n;
}

asio::awaitable<IoResult<void>> PaddingStream::flush() {
  if (auto d = co_await drain(); !d) co_return fail(d.error());
  release_if_done();
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> PaddingStream::shutdown() {
  if (auto d = co_await drain(); !d) co_return fail(d.error());
  release_if_done();
  co_return co_await inner_->shutdown();
}

asio::awaitable<IoResult<std::size_t>> PaddingStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  while (payload_left_ == 0) {
    if (padding_left_ > 0) {
      std::array<std::uint8_t, 1024> skip{};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(padding_left_, skip.size()));
      auto n = co_await inner_->read(std::span(skip.data(), want));
      if (!n) co_return fail(n.error());
      if (*n == 0) co_return fail(cut_inside("padding"));
      padding_left_ -= *n;
      continue;
    }
    if (frames_read_ >= kPaddedFrames) co_return co_await inner_->read(buf);
    auto n = co_await inner_->read(std::span(header_.data() + header_got_, header_.size() - header_got_));
    if (!n) co_return fail(n.error());
    if (*n == 0) {
      if (header_got_ == 0) co_return std::size_t{0};
      co_return fail(cut_inside("header"));
    }
    header_got_ += *n;
    if (header_got_ < header_.size()) continue;
    payload_left_ = (std::uint64_t{header_[0]} << 8) | header_[1];
    padding_left_ = (std::uint64_t{header_[2]} << 8) | header_[3];
    header_got_ = 0;
    ++frames_read_;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, buf.size()));
  auto n = co_await inner_->read(buf.first(want));
  if (!n) co_return fail(n.error());
  if (*n == 0) co_return fail(cut_inside("payload"));
  payload_left_ -= *n;
  co_return *n;
}

}  // namespace koru_proxy::mux::padding
