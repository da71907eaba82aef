#include "tls/boring_stream.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <koru_common/log.hpp>
#include <koru_common/stream_readiness.hpp>

#include "tls/boring_backend.hpp"

namespace koru_transport::tls {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace boring_stream {

namespace {

// A TLS record's header: type, version, length.
constexpr std::size_t kRecordHeader = 5;
// One TLS record with its header and the largest expansion.
constexpr std::size_t kReadChunk = 16 * 1024 + 325;
// Reads of a plain socket in a row that may find their bytes in place before
// one goes through the executor's queue (see read_inner).
constexpr int kDirectReadsMax = 16;
// The most one read of the inner stream asks for.
constexpr std::size_t kReadAheadMax = 4 * kReadChunk;
// The most one write seals: four full records. A larger write is taken a
// piece at a time (the caller writes the rest), so the sealed bytes waiting
// for the socket stay in a buffer of that size instead of one that grows to
// the whole write and is mapped afresh each time.
constexpr std::size_t kWriteMax = 4 * 16 * 1024;

TlsConn* conn_of(BIO* bio) { return static_cast<TlsConn*>(BIO_get_data(bio)); }

int bio_read_cb(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  TlsConn* conn = conn_of(bio);
  if (conn == nullptr) return -1;
  int n = conn->bio_read(out, len);
  if (n < 0) BIO_set_retry_read(bio);
  return n;
}

int bio_write_cb(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsConn* conn = conn_of(bio);
  if (conn == nullptr) return -1;
  return conn->bio_write(data, len);
}

long bio_ctrl_cb(BIO* bio, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the owner writes the buffer out
    default:
      return 0;
  }
}

int bio_create_cb(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | 0x80, "koru stream");
    BIO_meth_set_read(m, bio_read_cb);
    BIO_meth_set_write(m, bio_write_cb);
    BIO_meth_set_ctrl(m, bio_ctrl_cb);
    BIO_meth_set_create(m, bio_create_cb);
    return m;
  }();
  return method;
}

}  // namespace

std::string error_queue_text() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

TlsConn::TlsConn(bssl::UniquePtr<SSL> ssl, koru_common::ProxyStreamPtr inner,
                 std::shared_ptr<const boring_backend::BoringConnector> connector)
    : ssl_(std::move(ssl)), inner_(std::move(inner)), connector_(std::move(connector)) {
  BIO* bio = BIO_new(bio_method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);
}

TlsConn::~TlsConn() {
  if (ssl_) {
    if (BIO* bio = SSL_get_rbio(ssl_.get())) BIO_set_data(bio, nullptr);
  }
}

int TlsConn::bio_read(char* out, int len) noexcept {
  const std::size_t avail = in_end_ - in_pos_;
  if (avail == 0) return eof_ ? 0 : -1;
  const std::size_t n = std::min<std::size_t>(avail, static_cast<std::size_t>(len));
  std::memcpy(out, in_.get() + in_pos_, n);
  in_pos_ += n;
  return static_cast<int>(n);
}

int TlsConn::bio_write(const char* data, int len) {
  // Room for the four full records of a 64 KiB write from the start.
  if (staged_.capacity() == 0)
    staged_.reserve(std::max<std::size_t>(kReadAheadMax, static_cast<std::size_t>(len)));
  staged_.insert(staged_.end(), data, data + len);
  return len;
}

bool TlsConn::whole_record_buffered() const noexcept {
  // Only between records: a record the library has begun to take in is its own.
  if (SSL_has_pending(ssl_.get())) return false;
  const std::size_t avail = in_end_ - in_pos_;
  if (avail < kRecordHeader) return false;
  const std::uint8_t* head = in_.get() + in_pos_;
  const std::size_t body = (std::size_t{head[3]} << 8) | head[4];
  return avail >= kRecordHeader + body;
}

std::size_t TlsConn::take_buffered_in(std::span<std::uint8_t> buf) noexcept {
  const std::size_t n = std::min(buf.size(), buffered_in());
  if (n > 0) std::memcpy(buf.data(), in_.get() + in_pos_, n);
  in_pos_ += n;
  return n;
}

asio::awaitable<IoResult<void>> TlsConn::drain() {
  if (!inner_) co_return IoResult<void>{};
  if (!staged_.empty()) {
    out_.push(std::move(staged_));
    staged_ = {};
  }
  auto d = co_await out_.drain(*inner_, "boring");
  co_return d;
}

asio::awaitable<IoResult<void>> TlsConn::fill() {
  if (!inner_) co_return fail(IoError(IoErrorKind::NotConnected, "boring: inner stream taken"));
  if (read_size_ == 0) read_size_ = kReadChunk;
  const std::size_t kept = in_end_ - in_pos_;
  if (kept == 0) in_pos_ = in_end_ = 0;
  // An empty buffer much larger than the reads now asked for is given back.
  const bool oversized = kept == 0 && in_cap_ > 2 * read_size_;
  if (in_cap_ - in_end_ < read_size_ && in_cap_ >= kept + read_size_ && !oversized) {
    // Unconsumed bytes (part of a record) move to the front.
    std::memmove(in_.get(), in_.get() + in_pos_, kept);
    in_pos_ = 0;
    in_end_ = kept;
  } else if (in_cap_ - in_end_ < read_size_ || oversized) {
    // Unconsumed bytes move to the front of a buffer with room for a read.
    const std::size_t cap = kept + read_size_;
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[cap]);
    if (kept > 0) std::memcpy(grown.get(), in_.get() + in_pos_, kept);
    in_ = std::move(grown);
    in_cap_ = cap;
    in_pos_ = 0;
    in_end_ = kept;
  }
  const std::size_t ask = in_cap_ - in_end_;
  IoResult<std::size_t> n = co_await read_inner(std::span<std::uint8_t>(in_.get() + in_end_, ask));
  if (!n) co_return fail(std::move(n.error()));
  in_end_ += *n;
  if (*n == 0) eof_ = true;
  if (*n == ask) read_size_ = std::min(read_size_ * 2, kReadAheadMax);
  else if (*n < kReadChunk / 2) read_size_ = kReadChunk;
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> TlsConn::read_inner(std::span<std::uint8_t> room) {
  asio::ip::tcp::socket* socket = inner_->plain_socket();
  if (socket == nullptr || ++direct_reads_ >= kDirectReadsMax) {
    direct_reads_ = 0;
    IoResult<std::size_t> n = co_await inner_->read(room);
    co_return n;
  }
  for (;;) {
    if (std::optional<IoResult<std::size_t>> got = koru_common::receive_now(socket->native_handle(), room))
      co_return std::move(*got);
    direct_reads_ = 0;
    asio::error_code ec;
    co_await socket->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(IoError::from_error_code(ec));
  }
}

}  // namespace boring_stream

using boring_stream::error_queue_text;

asio::awaitable<IoResult<std::size_t>> BoringStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  SSL* ssl = conn_->ssl();
  // Bytes of this read so far: one call opens every whole record already
  // received, up to the caller's room, so a sender of small records costs a
  // read of the caller per buffer, not per record.
  std::size_t got = 0;
  for (;;) {
    if (raw_read_ && SSL_pending(ssl) == 0) {
      if (conn_->buffered_in() > 0) co_return conn_->take_buffered_in(buf);
      IoResult<std::size_t> n = co_await conn_->inner().read(buf);
      co_return n;
    }
    ERR_clear_error();
    const std::span<std::uint8_t> room = buf.subspan(got);
    const int n = SSL_read(ssl, room.data(), static_cast<int>(std::min<std::size_t>(room.size(), INT_MAX)));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      const bool more = SSL_pending(ssl) > 0 || conn_->whole_record_buffered();
      if (!raw_read_ && got < buf.size() && more) continue;
    } else if (got == 0) {
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
      if (err == SSL_ERROR_WANT_READ) {
        if (conn_->pending_out() > 0) {
          IoResult<void> d = co_await conn_->drain();
          if (!d) co_return fail(std::move(d.error()));
        }
        IoResult<void> f = co_await conn_->fill();
        if (!f) co_return fail(std::move(f.error()));
        continue;
      }
      std::string queue = error_queue_text();
      if (err == SSL_ERROR_SYSCALL && conn_->eof()) co_return std::size_t{0};
      co_return fail(
          IoError(IoErrorKind::InvalidData, "boring: read: " + (queue.empty() ? "TLS error" : queue)));
    }
    // Bytes came. What stopped a later record (its end not received yet, the
    // peer's close, an error, which the library keeps) is met again by the
    // next read, as when that read began with it. After a record read whole,
    // what reading produced (alerts, key update replies) goes out now, or
    // with the next write or flush when it cannot go now.
    if (n > 0 && conn_->pending_out() > 0 && !raw_write_) (void)co_await conn_->drain();
    co_return got;
  }
}

asio::awaitable<IoResult<std::size_t>> BoringStream::write(std::span<const std::uint8_t> data) {
  if (raw_write_) {
    IoResult<std::size_t> n = co_await conn_->inner().write(data);
    co_return n;
  }
  if (data.empty()) co_return std::size_t{0};
  if (write_pending_) {
    // The records of the last write are sealed already: the caller repeats
    // those bytes, and they are answered by writing the records out.
    IoResult<void> d = co_await conn_->drain();
    if (!d) co_return fail(std::move(d.error()));
    write_pending_ = false;
    co_return std::min(pending_len_, data.size());
  }
  SSL* ssl = conn_->ssl();
  for (;;) {
    ERR_clear_error();
    const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min(data.size(), boring_stream::kWriteMax)));
    if (n > 0) {
      write_pending_ = true;
      pending_len_ = static_cast<std::size_t>(n);
      IoResult<void> d = co_await conn_->drain();
      if (!d) {
        write_pending_ = false;
        co_return fail(std::move(d.error()));
      }
      write_pending_ = false;
      co_return static_cast<std::size_t>(n);
    }
    const int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ) {
      IoResult<void> d = co_await conn_->drain();
      if (!d) co_return fail(std::move(d.error()));
      IoResult<void> f = co_await conn_->fill();
      if (!f) co_return fail(std::move(f.error()));
      if (conn_->eof()) co_return fail(IoError(IoErrorKind::BrokenPipe, "boring: write: peer closed"));
      continue;
    }
    std::string queue = error_queue_text();
    co_return fail(IoError(IoErrorKind::Other, "boring: write: " + (queue.empty() ? "TLS error" : queue)));
  }
}

asio::awaitable<IoResult<void>> BoringStream::flush() {
  if (!raw_write_) {
    IoResult<void> d = co_await conn_->drain();
    if (!d) co_return d;
    write_pending_ = false;
  }
  IoResult<void> f = co_await conn_->inner().flush();
  co_return f;
}

asio::awaitable<IoResult<void>> BoringStream::shutdown() {
  if (!raw_write_) {
    IoResult<void> d = co_await conn_->drain();
    if (!d) co_return d;
    write_pending_ = false;
    ERR_clear_error();
    const int r = SSL_shutdown(conn_->ssl());
    if (r < 0) {
      const int err = SSL_get_error(conn_->ssl(), r);
      std::string queue = error_queue_text();
      const bool peer_gone = conn_->eof() || err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL;
      if (!peer_gone && err != SSL_ERROR_WANT_READ)
        co_return fail(IoError(IoErrorKind::Other, "boring: shutdown: " + queue));
    }
    d = co_await conn_->drain();
    if (!d) co_return d;
  }
  IoResult<void> s = co_await conn_->inner().shutdown();
  co_return s;
}

bool BoringStream::enable_raw_read() {
  SSL* ssl = conn_->ssl();
  // Bytes received but not yet handed to the library are not TLS's: raw
  // reads serve them first. Only part of a record inside the library stops
  // the switch.
  const bool decrypted_unread = SSL_pending(ssl) > 0;
  const bool no_record_inside = !SSL_has_pending(ssl);
  if (decrypted_unread || no_record_inside) {
    raw_read_ = true;
    koru_common::log::debug(boring_stream::kTarget, "BoringSSL TLS raw read passthrough enabled");
    return true;
  }
  koru_common::log::warn(boring_stream::kTarget,
                         "BoringSSL raw read switch refused: ciphertext already buffered");
  return false;
}

bool BoringStream::enable_raw_write() {
  if (write_pending_) {
    koru_common::log::warn(boring_stream::kTarget,
                           "BoringSSL raw write switch refused: a TLS record is still pending");
    return false;
  }
  raw_write_ = true;
  koru_common::log::debug(boring_stream::kTarget, "BoringSSL TLS raw write passthrough enabled");
  return true;
}

}  // namespace koru_transport::tls
