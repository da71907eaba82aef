#pragma once
// The pending output of a record stream whose reads and writes may run at
// the same time (a relay reads and writes one stream from two tasks): whole
// records queued as chunks, written out by one operation at a time. A chunk
// never moves while a write of it is in flight, so queueing more records
// during a write is safe; a second operation that finds a write under way
// returns at once, and the first one writes the new chunks too.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

namespace koru_transport {

class ChunkQueue {
 public:
  void push(std::vector<std::uint8_t> chunk) {
    if (chunk.empty()) return;
    bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  void push(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    bytes_ += bytes.size();
    chunks_.emplace_back(bytes.begin(), bytes.end());
  }
  bool empty() const noexcept { return bytes_ == 0; }
  // Bytes not yet written.
  std::size_t size() const noexcept { return bytes_; }
  bool draining() const noexcept { return draining_; }
  void clear() noexcept {
    chunks_.clear();
    front_pos_ = 0;
    bytes_ = 0;
  }

  // Writes everything queued (and whatever is queued meanwhile) to `inner`.
  // A write that takes nothing fails with WriteZero "<label>: write zero".
  asio::awaitable<koru_common::IoResult<void>> drain(koru_common::ProxyStream& inner,
                                                     std::string_view label) {
    if (draining_) co_return koru_common::IoResult<void>{};
    draining_ = true;
    struct Mark {
      bool& flag;
      ~Mark() { flag = false; }
    } mark{draining_};
    while (!chunks_.empty()) {
      const std::vector<std::uint8_t>& front = chunks_.front();
      auto n = co_await inner.write(std::span(front).subspan(front_pos_));
      if (!n) co_return koru_common::fail(std::move(n.error()));
      if (*n == 0)
        co_return koru_common::fail(
            koru_common::IoError(koru_common::IoErrorKind::WriteZero, std::string(label) + ": write zero"));
      front_pos_ += *n;
      bytes_ -= *n;
      if (front_pos_ == chunks_.front().size()) {
        chunks_.pop_front();
        front_pos_ = 0;
      }
    }
    co_return koru_common::IoResult<void>{};
  }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t front_pos_ = 0;
  std::size_t bytes_ = 0;
  bool draining_ = false;
};

}  // namespace koru_transport
