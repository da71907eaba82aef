#pragma once
// Byte buffers and record helpers of the record-level streams (shadow-tls,
// JLS, restls): a growable ring of bytes (ByteQueue), the caller's buffer of
// a read (ReadBuf) and the copy that serves queued bytes to a reader; the
// reader of exactly one TLS record, the writer of the pending-output queue
// and the queueing of one application-data record. All progress lives in the
// caller's objects, so an abandoned call loses nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

namespace koru_transport::record_io {

// A growable ring of bytes. The bytes lie in at most two runs of storage:
// from head() to the end of the storage, then from its start.
class ByteQueue {
 public:
  ByteQueue() = default;
  explicit ByteQueue(std::size_t capacity) : storage_(capacity) {}

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::size_t capacity() const noexcept { return storage_.size(); }
  // Index of the first byte in the storage.
  std::size_t head() const noexcept { return head_; }

  // Appends bytes at the back, growing the storage when it is full.
  void push_back(std::span<const std::uint8_t> bytes);
  // The first run (head to the end of the storage or of the bytes) and the
  // second run (from the start of the storage); either may be empty.
  std::span<const std::uint8_t> first_run() const noexcept;
  std::span<const std::uint8_t> second_run() const noexcept;
  // Removes n <= size() bytes from the front; an emptied queue starts again
  // at index 0.
  void pop_front(std::size_t n) noexcept;
  void clear() noexcept {
    head_ = 0;
    len_ = 0;
  }
  // Moves the bytes so that they start at index 0; the whole content.
  std::span<const std::uint8_t> make_contiguous();

 private:
  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

// The caller's buffer of a read: `filled` bytes hold data, the first
// `initialized` bytes have been written (filled <= initialized <= capacity).
struct ReadBuf {
  std::span<std::uint8_t> storage;
  std::size_t filled = 0;
  std::size_t initialized = 0;

  explicit ReadBuf(std::span<std::uint8_t> s) : storage(s) {}
  std::size_t capacity() const noexcept { return storage.size(); }
  std::size_t remaining() const noexcept { return storage.size() - filled; }
};

// Moves min(free space of `buf`, queued bytes) from the front of `queue`
// into `buf` behind its filled bytes. Never fails, never allocates.
void copy_to_read_buf(ByteQueue& queue, ReadBuf& buf) noexcept;

// The record being gathered: its bytes (header included) and the length it
// will have (0: none under way, 5: reading the header, 5 + L: the body).
struct RecordBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t target = 0;
};

// Sees the 5 header bytes once they are in; an error refuses the record.
using HeaderCheck = std::function<koru_common::IoResult<void>(std::span<const std::uint8_t, 5>)>;

// Gathers one whole record into `record`: bytes come from `read_ahead` first
// (when given), then from `inner`, never more than the record still needs
// (at most 8192 per read). True: the record is complete (target back at 0);
// false: the stream ended before a new record began. The stream ending
// inside a record fails with UnexpectedEof "<label>: EOF mid-record".
asio::awaitable<koru_common::IoResult<bool>> read_record(koru_common::ProxyStream& inner,
                                                         RecordBuffer& record, ByteQueue* read_ahead,
                                                         const HeaderCheck& check, std::string_view label);

// Writes the queue out through `inner`, removing what was written; a write
// that takes nothing fails with WriteZero "<label>: write zero".
asio::awaitable<koru_common::IoResult<void>> drain_pending(koru_common::ProxyStream& inner,
                                                           ByteQueue& pending, std::string_view label);

// Appends one application-data record (23 3 3, u16 length of prefix plus
// payload, the prefix, the payload); more than 65535 bytes fail with
// InvalidInput and append nothing.
koru_common::IoResult<void> queue_record(ByteQueue& pending, std::span<const std::uint8_t> payload,
                                         std::span<const std::uint8_t> prefix = {});

}  // namespace koru_transport::record_io
