#pragma once
// The TLS stream of the BoringSSL back end. BoringSSL runs over a custom BIO
// whose two buffers this file fills and drains with the inner stream's
// awaitable reads and writes: the BIO itself never blocks, it reports "retry"
// when no received byte is left.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/chunk_queue.hpp"

namespace koru_transport::tls {

namespace boring_backend {
struct BoringConnector;
}

namespace boring_stream {

inline constexpr std::string_view kTarget = "koru_transport::tls::boring_stream";

// One TLS connection over its inner stream.
class TlsConn {
 public:
  TlsConn(bssl::UniquePtr<SSL> ssl, koru_common::ProxyStreamPtr inner,
          std::shared_ptr<const boring_backend::BoringConnector> connector);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  SSL* ssl() const noexcept { return ssl_.get(); }
  koru_common::ProxyStream& inner() noexcept { return *inner_; }
  // Takes the inner stream back (the connection is unusable afterwards).
  koru_common::ProxyStreamPtr take_inner() noexcept { return std::move(inner_); }

  // Writes out everything BoringSSL has produced. When another operation is
  // already writing it out, returns at once: that one writes these bytes too.
  asio::awaitable<koru_common::IoResult<void>> drain();
  // Reads once from the inner stream into the receive buffer; an end of
  // stream is remembered and read by BoringSSL as EOF.
  asio::awaitable<koru_common::IoResult<void>> fill();

  // Bytes received and not yet consumed by BoringSSL.
  std::size_t buffered_in() const noexcept { return in_end_ - in_pos_; }
  // Bytes produced by BoringSSL and not yet written to the inner stream.
  std::size_t pending_out() const noexcept { return out_.size() + staged_.size(); }
  bool eof() const noexcept { return eof_; }
  // True when the received bytes not yet consumed begin with a whole record
  // and the library holds no part of one.
  bool whole_record_buffered() const noexcept;
  // Takes up to buf.size() received bytes that BoringSSL has not consumed.
  std::size_t take_buffered_in(std::span<std::uint8_t> buf) noexcept;

  // The BIO's ends.
  int bio_read(char* out, int len) noexcept;
  int bio_write(const char* data, int len);

 private:
  bssl::UniquePtr<SSL> ssl_;
  koru_common::ProxyStreamPtr inner_;
  std::shared_ptr<const boring_backend::BoringConnector> connector_;
  // Received bytes [in_pos_, in_end_) of a buffer of in_cap_ bytes, which is
  // never zero-filled: a read of the inner stream lands in it directly.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_cap_ = 0;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  // How much the next read of the inner stream asks for: one record, more
  // while reads come back full (a fast sender), one record again once they
  // come back short, so a slow or idle connection keeps a small buffer.
  std::size_t read_size_ = 0;
  // What BoringSSL produced: chunks that stay put while a write of them is
  // under way, so another operation may add to them meanwhile.
  ChunkQueue out_;
  // Records produced since the last drain, gathered into one chunk so that
  // the records of one SSL_write leave in one write of the inner stream.
  std::vector<std::uint8_t> staged_;
  bool eof_ = false;
  // Reads of the socket in a row that found their bytes in place.
  int direct_reads_ = 0;

  // Reads the inner stream once. A plain socket is read in place when it
  // holds bytes, without a trip through the executor's queue; it is waited
  // for only when empty. Every few reads in a row one goes through the queue
  // all the same, so that a sender that never lets the socket run dry keeps
  // no other work of the thread waiting.
  asio::awaitable<koru_common::IoResult<std::size_t>> read_inner(std::span<std::uint8_t> room);
};

// The text of BoringSSL's error queue ("error:...:SSL routines:...; ..."),
// which it clears; empty when the queue is empty.
std::string error_queue_text();

}  // namespace boring_stream

class BoringStream final : public koru_common::ProxyStream {
 public:
  explicit BoringStream(std::unique_ptr<boring_stream::TlsConn> conn) : conn_(std::move(conn)) {}

  // Takes every whole record already received, up to the room of `buf`. A
  // reader that switches to raw reads later (Vision) bounds each read by the
  // bytes its framing says are still TLS's, so no read reaches past them.
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  SSL* ssl() const noexcept { return conn_->ssl(); }
  // The connection under the stream (the disguises take their inner stream
  // back from it once the cover handshake is over).
  boring_stream::TlsConn& conn() noexcept { return *conn_; }
  bool raw_read() const noexcept { return raw_read_; }
  bool raw_write() const noexcept { return raw_write_; }
  bool write_pending() const noexcept { return write_pending_; }
  // Decrypted bytes waiting in BoringSSL, received records not yet consumed,
  // or a remembered end of stream.
  bool has_unread_input() const noexcept {
    return SSL_pending(conn_->ssl()) > 0 || conn_->buffered_in() > 0 || conn_->eof();
  }
  // The switches (TlsStream::enable_raw_read / enable_raw_write).
  bool enable_raw_read();
  bool enable_raw_write();

 private:
  std::unique_ptr<boring_stream::TlsConn> conn_;
  bool raw_read_ = false;
  bool raw_write_ = false;
  bool write_pending_ = false;
  // Bytes of the caller's that the pending write has sealed.
  std::size_t pending_len_ = 0;
};

}  