#include "vmess/body.hpp"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <openssl/md5.h>

#include <koru_common/log.hpp>

namespace koru_proxy::vmess {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyError;
using koru_common::Result;

namespace {

constexpr std::string_view kConnTarget = "koru_proxy::vmess::conn";
constexpr std::string_view kPacketTarget = "koru_proxy::vmess::packet";

IoError other(std::string_view text) { return IoError(IoErrorKind::Other, std::string(text)); }

asio::awaitable<IoResult<bool>> read_full(koru_common::ProxyStream& stream, std::span<std::uint8_t> buf,
                                          bool eof_ok_at_start) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.read(buf.subspan(got));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) {
      if (got == 0 && eof_ok_at_start) co_return false;
      co_return fail(IoError(IoErrorKind::UnexpectedEof, "early eof"));
    }
    got += *n;
  }
  co_return true;
}

// Arms on construction; sets the flag when dropped while armed (an error or
// a cancelled operation in the middle of a frame).

}  // namespace

std::vector<std::uint8_t> body_aead_key(std::uint8_t security, const Key16& key) {
  if (security == 0) return {key.begin(), key.end()};
  if (security == 1) {
    std::vector<std::uint8_t> out(32);
    MD5(key.data(), key.size(), out.data());
    MD5(out.data(), 16, out.data() + 16);
    return out;
  }
  return {};
}

BodyCipher::BodyCipher(std::uint8_t security, const Key16& key, const Key16& iv_in)
    : aead(AeadCipher::make(security, body_aead_key(security, key))), iv(iv_in) {}

std::array<std::uint8_t, 12> BodyCipher::next_nonce(std::string_view direction) {
  std::array<std::uint8_t, 12> nonce{};
  nonce[0] = static_cast<std::uint8_t>(counter >> 8);
  nonce[1] = static_cast<std::uint8_t>(counter);
  std::memcpy(nonce.data() + 2, iv.data() + 2, 10);
  if (counter == 0xFFFF && !wrapped_logged) {
    // The protocol's nonce counter is 16 bits wide; peers wrap it too.
    wrapped_logged = true;
    koru_common::log::warn(kConnTarget, fmt::format("vmess: {} record counter wrapped at 65536; nonces repeat "
                                                    "from here on as the protocol defines",
                                                    direction));
  }
  ++counter;
  return nonce;
}

asio::awaitable<IoResult<void>> write_record(BodyCipher& cipher, koru_common::ProxyStream& stream,
                                             std::span<const std::uint8_t> plain) {
  const std::size_t n = plain.size();
  auto& buf = cipher.scratch;
  if (!cipher.aead) {
    if (n >= 65536) co_return fail(other("vmess plaintext record too large"));
    buf.resize(2 + n);
    buf[0] = static_cast<std::uint8_t>(n >> 8);
    buf[1] = static_cast<std::uint8_t>(n);
    if (n) std::memcpy(buf.data() + 2, plain.data(), n);
  } else {
    if (n + kAeadTagSize >= 65536) co_return fail(other("vmess body record too large"));
    const std::size_t len = n + kAeadTagSize;
    const auto nonce = cipher.next_nonce("write");
    buf.resize(2 + len);
    buf[0] = static_cast<std::uint8_t>(len >> 8);
    buf[1] = static_cast<std::uint8_t>(len);
    if (n) std::memcpy(buf.data() + 2, plain.data(), n);
    if (!cipher.aead->seal_detached(nonce, {}, std::span<std::uint8_t>(buf.data() + 2, n),
                                    std::span<std::uint8_t, kAeadTagSize>(buf.data() + 2 + n, kAeadTagSize))) {
      co_return fail(other("vmess body: record encrypt failed"));
    }
  }
  if (auto r = co_await koru_common::write_all(stream, buf); !r) co_return fail(std::move(r.error()));
  co_return co_await stream.flush();
}

asio::awaitable<IoResult<bool>> read_record(BodyCipher& cipher, koru_common::ProxyStream& stream,
                                            std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, 2> len_bytes{};
  auto got = co_await read_full(stream, len_bytes, true);
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return false;
  const std::size_t len = (std::size_t(len_bytes[0]) << 8) | len_bytes[1];
  if (len == 0) co_return false;
  out.resize(len);  // every byte is read over below
  if (auto r = co_await read_full(stream, out, false); !r) co_return fail(std::move(r.error()));
  if (cipher.aead) {
    const auto nonce = cipher.next_nonce("read");
    if (len < kAeadTagSize ||
        !cipher.aead->open_detached(
            nonce, {}, std::span<std::uint8_t>(out.data(), len - kAeadTagSize),
            std::span<const std::uint8_t, kAeadTagSize>(out.data() + len - kAeadTagSize, kAeadTagSize))) {
      co_return fail(other("vmess body: record authentication failed"));
    }
    out.resize(len - kAeadTagSize);
  }
  co_return true;
}

// ---- BufferedReader ----

asio::awaitable<IoResult<std::size_t>> BufferedReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) co_return std::size_t{0};
  if (pos_ == end_) {
    pos_ = end_ = 0;
    auto n = co_await inner_->read(buf_);
    if (!n) co_return fail(std::move(n.error()));
    end_ = *n;
    if (end_ == 0) co_return std::size_t{0};
  }
  const std::size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

bool BufferedReader::holds_whole_record() const noexcept {
  const std::size_t have = end_ - pos_;
  if (have < 2) return false;
  const std::size_t len = (std::size_t(buf_[pos_]) << 8) | buf_[pos_ + 1];
  return len > 0 && have >= 2 + len;
}

std::span<std::uint8_t> BufferedReader::take_record() noexcept {
  const std::size_t len = (std::size_t(buf_[pos_]) << 8) | buf_[pos_ + 1];
  std::span<std::uint8_t> body(buf_.data() + pos_ + 2, len);
  pos_ += 2 + len;
  return body;
}

// ---- VmessConn ----

VmessConn::VmessConn(koru_common::ProxyStreamPtr inner, const RequestHeader& header, std::uint8_t security)
    : inner_(std::move(inner)),
      source_(*inner_),
      writer_(security, header.body_key, header.body_iv),
      reader_(security, response_half(header.body_key), response_half(header.body_iv)),
      response_key_(response_half(header.body_key)),
      response_iv_(response_half(header.body_iv)),
      response_auth_(header.response_auth) {
  record_.reserve(16384);
}

asio::awaitable<IoResult<std::size_t>> VmessConn::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (response_pending_) {
    auto r = co_await read_response_header(source_, response_key_, response_iv_, response_auth_);
    if (!r) {
      koru_common::log::warn(kConnTarget, fmt::format("vmess: response header decode failed: {}", r.error().message()));
      read_done_ = true;
      if (r.error().kind() != IoErrorKind::UnexpectedEof) read_error_ = std::move(r.error());
    }
    response_pending_ = false;
  }
  while (!read_done_ && record_pos_ >= record_.size()) {
    record_pos_ = 0;
    auto r = co_await read_record(reader_, source_, record_);
    if (!r) {
      koru_common::log::warn(kConnTarget, fmt::format("vmess: read side closed: {}", r.error().message()));
      read_done_ = true;
      read_error_ = std::move(r.error());
    } else if (!*r) {
      read_done_ = true;
    }
    if (read_done_) record_.clear();
  }
  if (read_done_) {
    if (read_error_) co_return fail(IoError(*read_error_));
    co_return std::size_t{0};
  }
  std::size_t n = std::min(buf.size(), record_.size() - record_pos_);
  std::memcpy(buf.data(), record_.data() + record_pos_, n);
  record_pos_ += n;
  // Whole records already buffered fill the rest without waiting, opened
  // where they lie.
  while (n < buf.size() && record_pos_ >= record_.size() && source_.holds_whole_record()) {
    const std::span<std::uint8_t> body = source_.take_record();
    std::span<std::uint8_t> plain = body;
    if (reader_.aead) {
      const auto nonce = reader_.next_nonce("read");
      if (body.size() < kAeadTagSize ||
          !reader_.aead->open_detached(
              nonce, {}, body.first(body.size() - kAeadTagSize),
              std::span<const std::uint8_t, kAeadTagSize>(body.data() + body.size() - kAeadTagSize, kAeadTagSize))) {
        koru_common::log::warn(kConnTarget, "vmess: read side closed: vmess body: record authentication failed");
        read_done_ = true;
        read_error_ = other("vmess body: record authentication failed");
        record_.clear();
        record_pos_ = 0;
        break;
      }
      plain = body.first(body.size() - kAeadTagSize);
    }
    const std::size_t more = std::min(buf.size() - n, plain.size());
    std::memcpy(buf.data() + n, plain.data(), more);
    n += more;
    record_.assign(plain.begin() + static_cast<std::ptrdiff_t>(more), plain.end());
    record_pos_ = 0;
  }
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> VmessConn::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  const auto chunk = data.first(std::min(data.size(), kMaxWriteChunk));
  if (auto r = co_await write_record(writer_, *inner_, chunk); !r) {
    koru_common::log::warn(kConnTarget, fmt::format("vmess: write side closed: {}", r.error().message()));
    co_return fail(std::move(r.error()));
  }
  co_return chunk.size();
}

asio::awaitable<IoResult<void>> VmessConn::flush() { return inner_->flush(); }

asio::awaitable<IoResult<void>> VmessConn::shutdown() { return inner_->shutdown(); }

// ---- VmessPacketConn ----

VmessPacketConn::Shared::Shared(koru_common::ProxyStreamPtr s, const RequestHeader& h,
                                std::uint8_t sec)
    : stream(std::move(s)),
      writer(sec, h.body_key, h.body_iv),
      reader(sec, response_half(h.body_key), response_half(h.body_iv)),
      response_key(response_half(h.body_key)),
      response_iv(response_half(h.body_iv)),
      response_auth(h.response_auth) {}

VmessPacketConn::VmessPacketConn(asio::any_io_executor executor, koru_common::ProxyStreamPtr stream,
                                 const RequestHeader& header, std::uint8_t security, koru_common::SocketAddr peer)
    : executor_(executor),
      shared_(std::make_shared<Shared>(std::move(stream), header, security)),
      peer_(peer) {}

asio::awaitable<Result<koru_common::Received, ProxyError>> VmessPacketConn::recv_from(std::span<std::uint8_t> buf) {
  auto s = shared_;
  auto turn = co_await s->desync.take(s->recv_lock);
  if (!turn) co_return fail(std::move(turn.error()));
  if (s->response_pending) {
    auto r = co_await read_response_header(*s->stream, s->response_key, s->response_iv, s->response_auth);
    if (!r) co_return fail(ProxyError::io(std::move(r.error())));
    s->response_pending = false;
  }
  auto r = co_await read_record(s->reader, *s->stream, s->record);
  if (!r) co_return fail(ProxyError::io(std::move(r.error())));
  if (!*r) co_return fail(ProxyError::io(IoError(IoErrorKind::UnexpectedEof, "vmess udp: peer closed the association")));
  turn->complete();
  const std::size_t d = s->record.size();
  if (d > buf.size()) {
    koru_common::log::debug(kPacketTarget, "vmess udp: datagram truncated to caller's buffer size",
                            {{"datagram_len", d}, {"caller_buf", buf.size()}});
  }
  const std::size_t n = std::min(d, buf.size());
  if (n) std::memcpy(buf.data(), s->record.data(), n);
  co_return koru_common::Received{n, peer_};
}

asio::awaitable<Result<std::size_t, ProxyError>> VmessPacketConn::send_to(std::span<const std::uint8_t> data,
                                                                          koru_common::SocketAddr) {
  auto s = shared_;
  if (auto ok = s->desync.check(); !ok) co_return fail(std::move(ok.error()));
  if (data.size() > kMaxUdpPayload) {
    co_return fail(ProxyError::proxy(fmt::format("vmess udp: packet too large ({} > {})", data.size(), kMaxUdpPayload)));
  }
  if (data.empty()) co_return std::size_t{0};
  auto turn = co_await s->desync.take(s->send_lock);
  if (!turn) co_return fail(std::move(turn.error()));
  if (auto r = co_await write_record(s->writer, *s->stream, data); !r) co_return fail(ProxyError::io(std::move(r.error())));
  turn->complete();
  co_return data.size();
}

koru_common::IoResult<koru_common::SocketAddr> VmessPacketConn::local_addr() const {
  return fail(IoError(IoErrorKind::Unsupported, "VmessPacketConn has no local UDP addr (UDP-over-TCP)"));
}

Result<void, ProxyError> VmessPacketConn::close() {
  auto s = shared_;
  if (s->desync.desynced() || s->closed.exchange(true)) return {};
  asio::co_spawn(
      executor_,
      [s]() -> asio::awaitable<void> {
        if (!co_await s->send_lock.lock()) co_return;
        koru_common::sync::AsyncLockGuard hold(s->send_lock);
        static constexpr std::array<std::uint8_t, 2> kEnd{0, 0};
        if (auto r = co_await koru_common::write_all(*s->stream, kEnd); r) (void)co_await s->stream->flush();
      },
      asio::detached);
  return {};
}

}  // namespace koru_proxy::vmess
