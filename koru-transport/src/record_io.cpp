#include "koru_transport/record_io.hpp"

#include <algorithm>
#include <cstring>

namespace koru_transport::record_io {

void ByteQueue::push_back(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (len_ + bytes.size() > storage_.size()) {
    // Grow and lay the bytes out from index 0 again.
    std::vector<std::uint8_t> grown(std::max(storage_.size() * 2, len_ + bytes.size()));
    const auto a = first_run();
    const auto b = second_run();
    if (!a.empty()) std::memcpy(grown.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(grown.data() + a.size(), b.data(), b.size());
    storage_ = std::move(grown);
    head_ = 0;
  }
  const std::size_t cap = storage_.size();
  std::size_t tail = (head_ + len_) % cap;
  const std::size_t first = std::min(bytes.size(), cap - tail);
  std::memcpy(storage_.data() + tail, bytes.data(), first);
  if (first < bytes.size()) std::memcpy(storage_.data(), bytes.data() + first, bytes.size() - first);
  len_ += bytes.size();
}

std::span<const std::uint8_t> ByteQueue::first_run() const noexcept {
  if (len_ == 0) return {};
  const std::size_t n = std::min(len_, storage_.size() - head_);
  return {storage_.data() + head_, n};
}

std::span<const std::uint8_t> ByteQueue::second_run() const noexcept {
  const std::size_t first = first_run().size();
  if (first == len_) return {};
  return {storage_.data(), len_ - first};
}

void ByteQueue::pop_front(std::size_t n) noexcept {
  n = std::min(n, len_);
  len_ -= n;
  head_ = len_ == 0 ? 0 : (head_ + n) % storage_.size();
}

void copy_to_read_buf(ByteQueue& queue, ReadBuf& buf) noexcept {
  const std::size_t n = std::min(buf.remaining(), queue.size());
  if (n == 0) return;
  const auto first = queue.first_run();
  const std::size_t a = std::min(n, first.size());
  std::memcpy(buf.storage.data() + buf.filled, first.data(), a);
  if (n > a) std::memcpy(buf.storage.data() + buf.filled + a, queue.second_run().data(), n - a);
  buf.filled += n;
  buf.initialized = std::max(buf.initialized, buf.filled);
  queue.pop_front(n);
}

}  // namespace koru_transport::record_io
