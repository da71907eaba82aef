#pragma once
// Byte buffers of the record-level streams: a growable ring of bytes
// (ByteQueue) and the caller's buffer of a read (ReadBuf), and the copy that
// serves queued bytes to a reader.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
  void clear() noexcept { head_ = 0; len_ = 0; }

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

}  // namespace koru_transport::record_io
