#pragma once
// Reading received bytes that wait as a queue of chunks: the front chunk is
// read from an offset, and a chunk read to its end is dropped.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace koru_common {

// Copies as much as `buf` holds from `chunks`, the first byte being
// `front_pos` bytes into the front chunk; drops every chunk read to its end
// (empty ones too) and leaves `front_pos` at the first unread byte of the new
// front. The count copied: 0 only for an empty `buf` or no bytes queued.
inline std::size_t read_chunks(std::deque<std::vector<std::uint8_t>>& chunks, std::size_t& front_pos,
                               std::span<std::uint8_t> buf) noexcept {
  std::size_t n = 0;
  while (n < buf.size() && !chunks.empty()) {
    const std::vector<std::uint8_t>& front = chunks.front();
    const std::size_t k = std::min(buf.size() - n, front.size() - front_pos);
    std::copy_n(front.data() + front_pos, k, buf.data() + n);
    n += k;
    front_pos += k;
    if (front_pos == front.size()) {
      chunks.pop_front();
      front_pos = 0;
    }
  }
  return n;
}

}  // namespace koru_common
