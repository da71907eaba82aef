#pragma once
// WriteBytes: the optional whole-buffer write paths of a stream
// (ProxyStream::write_bytes_path), each sparing the relay's copy into the
// writer:
// - headroom: a writer that frames its payload keeps `headroom()` bytes free
//   in front of each payload and writes its header there in place, so the
//   relay's buffer goes out without a copy (write_bytes);
// - lending: a writer that sends from buffers of its own lends the relay one
//   to read into (lend_buffer) and takes it back whole with what was read
//   (write_lent), so the bytes go out from where they were read.

#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "koru_common/io_error.hpp"
#include "koru_common/result.hpp"

namespace koru_common {

class WriteBytes {
 public:
  virtual ~WriteBytes() = default;
  // Bytes the writer wants free in front of each payload.
  virtual std::size_t headroom() const noexcept = 0;
  // `chunk` holds headroom() zero bytes, then the payload; the writer may
  // overwrite the headroom. It takes a prefix of the payload and returns how
  // many payload bytes it took (0 counts as a zero write).
  virtual asio::awaitable<IoResult<std::size_t>> write_bytes(std::span<std::uint8_t> chunk) = 0;

  // Whether the writer lends buffers (lend_buffer, write_lent, return_lent).
  virtual bool lends_buffers() const noexcept { return false; }
  // A buffer of the writer's to read into: the same one until it is written
  // or given back, one at a time. Not empty when lends_buffers().
  virtual std::span<std::uint8_t> lend_buffer() { return {}; }
  // Takes the first `n` bytes of the lent buffer (0 < n <= its size), all of
  // them or none: success once they are the writer's to send, else the error
  // and none of them went (a cancelled wait sends none either). Then nothing
  // is lent any more (the next lend_buffer() may hand out the same buffer
  // again).
  virtual asio::awaitable<IoResult<void>> write_lent(std::size_t /*n*/) {
    co_return fail(IoError(IoErrorKind::Unsupported, "the writer lends no buffers"));
  }
  // The lent buffer back unused (nothing when none is lent).
  virtual void return_lent() noexcept {}
};

}  // namespace koru_common
