#include "koru_transport/record_io.hpp"

#include <algorithm>
#include <cstring>
#include <string>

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

std::span<const std::uint8_t> ByteQueue::make_contiguous() {
  if (head_ != 0 && len_ > 0) {
    std::vector<std::uint8_t> laid(storage_.size());
    const auto a = first_run();
    const auto b = second_run();
    std::memcpy(laid.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(laid.data() + a.size(), b.data(), b.size());
    storage_ = std::move(laid);
    head_ = 0;
  }
  return {storage_.data(), len_};
}

asio::awaitable<koru_common::IoResult<bool>> read_record(koru_common::ProxyStream& inner,
                                                         RecordBuffer& record, ByteQueue* read_ahead,
                                                         const HeaderCheck& check, std::string_view label) {
  using koru_common::fail;
  if (record.target == 0) {
    record.target = 5;
    record.bytes.clear();
  }
  for (;;) {
    while (record.bytes.size() < record.target) {
      const std::size_t want = record.target - record.bytes.size();
      if (read_ahead != nullptr && !read_ahead->empty()) {
        const std::size_t at = record.bytes.size();
        record.bytes.resize(at + std::min(want, read_ahead->size()));
        ReadBuf buf(std::span(record.bytes.data() + at, record.bytes.size() - at));
        copy_to_read_buf(*read_ahead, buf);
        continue;
      }
      std::uint8_t scratch[8192];
      auto n = co_await inner.read(std::span(scratch, std::min<std::size_t>(sizeof scratch, want)));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) {
        if (record.bytes.empty() && record.target == 5) {
          record.target = 0;
          co_return false;
        }
        co_return fail(koru_common::IoError(koru_common::IoErrorKind::UnexpectedEof,
                                            std::string(label) + ": EOF mid-record"));
      }
      record.bytes.insert(record.bytes.end(), scratch, scratch + *n);
    }
    if (record.target == 5) {
      if (check) {
        auto ok = check(std::span<const std::uint8_t, 5>(record.bytes.data(), 5));
        if (!ok) co_return fail(std::move(ok.error()));
      }
      const std::size_t len = static_cast<std::size_t>(record.bytes[3]) << 8 | record.bytes[4];
      record.target = 5 + len;
      if (len > 0) continue;
    }
    record.target = 0;
    co_return true;
  }
}

asio::awaitable<koru_common::IoResult<void>> drain_pending(koru_common::ProxyStream& inner,
                                                           ByteQueue& pending, std::string_view label) {
  using koru_common::fail;
  while (!pending.empty()) {
    auto n = co_await inner.write(pending.make_contiguous());
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0)
      co_return fail(
          koru_common::IoError(koru_common::IoErrorKind::WriteZero, std::string(label) + ": write zero"));
    pending.pop_front(*n);
  }
  pending.clear();
  co_return koru_common::IoResult<void>{};
}

koru_common::IoResult<void> queue_record(ByteQueue& pending, std::span<const std::uint8_t> payload,
                                         std::span<const std::uint8_t> prefix) {
  const std::size_t len = payload.size() + prefix.size();
  if (len > 65535)
    return koru_common::fail(
        koru_common::IoError(koru_common::IoErrorKind::InvalidInput,
                             "shadow-tls: record payload " + std::to_string(payload.size()) + " + prefix " +
                                 std::to_string(prefix.size()) + " overflows the u16 length field"));
  const std::uint8_t header[5] = {23, 3, 3, static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len)};
  pending.push_back(header);
  pending.push_back(prefix);
  pending.push_back(payload);
  return {};
}

}  // namespace koru_transport::record_io
