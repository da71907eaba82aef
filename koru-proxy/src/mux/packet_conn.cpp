// Datagrams over one multiplexed stream: a 2-byte big-endian length, then
// the datagram. Both directions keep their framing state in the connection,
// so a receive or send given up half-way leaves the stream framed and the
// next call goes on where it stopped.

#include <mutex>

#include <fmt/format.h>

#include <koru_common/sync/lock.hpp>

#include "mux/client.hpp"

namespace koru_proxy::mux {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyError;
using koru_common::Received;
using koru_common::Result;

namespace {

class MuxPacketConn final : public koru_common::PacketConn {
 public:
  MuxPacketConn(koru_common::ProxyStreamPtr stream, koru_common::SocketAddr source)
      : stream_(std::move(stream)), source_(source) {}

  asio::awaitable<Result<Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    auto locking = recv_lock_.lock();
    if (!(co_await std::move(locking)))
      co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "mux: UDP receive cancelled")));
    koru_common::sync::AsyncLockGuard guard(recv_lock_);
    while (len_read_ < 2) {
      auto r = co_await stream_->read(std::span(len_buf_).subspan(len_read_));
      if (!r) co_return fail(ProxyError::io(std::move(r.error())));
      if (*r == 0)
        co_return fail(
            ProxyError::io(IoError(IoErrorKind::UnexpectedEof, "mux: EOF while reading UDP packet length")));
      len_read_ += *r;
    }
    const std::size_t n = (static_cast<std::size_t>(len_buf_[0]) << 8) | len_buf_[1];
    if (payload_read_ == 0) payload_.assign(n, 0);
    while (payload_read_ < n) {
      auto r = co_await stream_->read(std::span(payload_).subspan(payload_read_));
      if (!r) co_return fail(ProxyError::io(std::move(r.error())));
      if (*r == 0)
        co_return fail(
            ProxyError::io(IoError(IoErrorKind::UnexpectedEof, "mux: EOF while reading UDP packet payload")));
      payload_read_ += *r;
    }
    len_read_ = 0;
    payload_read_ = 0;
    if (n > buf.size())
      co_return fail(ProxyError::proxy(
          fmt::format("mux: UDP packet ({} bytes) exceeds read buffer ({} bytes)", n, buf.size())));
    std::copy_n(payload_.begin(), n, buf.begin());
    co_return Received{n, source_};
  }

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           koru_common::SocketAddr) override {
    if (data.size() > 65535)
      co_return fail(
          ProxyError::proxy(fmt::format("mux: UDP packet ({} bytes) exceeds u16 framing", data.size())));
    auto locking = send_lock_.lock();
    if (!(co_await std::move(locking)))
      co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "mux: UDP send cancelled")));
    koru_common::sync::AsyncLockGuard guard(send_lock_);
    if (!pending_.empty()) {
      const bool same =
          pending_.size() == data.size() + 2 && std::equal(data.begin(), data.end(), pending_.begin() + 2);
      if (!same) {
        if (written_ > 0) {
          if (auto r = co_await write_pending(); !r) co_return fail(std::move(r.error()));
        }
        pending_.clear();
        written_ = 0;
      }
    }
    if (pending_.empty()) {
      pending_.reserve(data.size() + 2);
      pending_.push_back(static_cast<std::uint8_t>(data.size() >> 8));
      pending_.push_back(static_cast<std::uint8_t>(data.size()));
      pending_.insert(pending_.end(), data.begin(), data.end());
      written_ = 0;
    }
    if (auto r = co_await write_pending(); !r) co_return fail(std::move(r.error()));
    pending_.clear();
    written_ = 0;
    if (auto f = co_await stream_->flush(); !f) co_return fail(ProxyError::io(std::move(f.error())));
    co_return data.size();
  }

  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    return fail(IoError(IoErrorKind::Unsupported, "MuxPacketConn has no local UDP addr (UDP-over-mux)"));
  }

 private:
  asio::awaitable<Result<void, ProxyError>> write_pending() {
    while (written_ < pending_.size()) {
      auto w = co_await stream_->write(std::span(pending_).subspan(written_));
      if (!w) co_return fail(ProxyError::io(std::move(w.error())));
      if (*w == 0)
        co_return fail(
            ProxyError::io(IoError(IoErrorKind::WriteZero, "mux: zero-length write during datagram send")));
      written_ += *w;
    }
    co_return Result<void, ProxyError>{};
  }

  koru_common::ProxyStreamPtr stream_;
  koru_common::SocketAddr source_;
  koru_common::sync::AsyncLock recv_lock_;
  std::array<std::uint8_t, 2> len_buf_{};
  std::size_t len_read_ = 0;
  std::vector<std::uint8_t> payload_;
  std::size_t payload_read_ = 0;
  koru_common::sync::AsyncLock send_lock_;
  std::vector<std::uint8_t> pending_;
  std::size_t written_ = 0;
};

}  // namespace

koru_common::PacketConnPtr make_packet_conn(koru_common::ProxyStreamPtr stream,
                                            koru_common::SocketAddr source) {
  return std::make_shared<MuxPacketConn>(std::move(stream), source);
}

}  // namespace koru_proxy::mux
