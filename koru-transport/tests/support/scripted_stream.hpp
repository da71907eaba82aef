#pragma once
// A ProxyStream whose reads come from a script and whose writes are
// recorded: reads hand out at most `max_read` bytes at a time and end the
// stream when the script is used up; writes take at most `max_write` bytes,
// the first `fail_writes` of them fail and, with `zero_writes`, take nothing.

#include <algorithm>
#include <deque>
#include <limits>
#include <vector>

#include <koru_common/stream.hpp>

namespace koru_transport::testing {

class ScriptedStream final : public koru_common::ProxyStream {
 public:
  std::deque<std::vector<std::uint8_t>> reads;
  std::vector<std::vector<std::uint8_t>> writes;
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  std::size_t max_write = std::numeric_limits<std::size_t>::max();
  int fail_writes = 0;
  bool zero_writes = false;
  int write_calls = 0;
  int read_calls = 0;

  // Everything written, in order.
  std::vector<std::uint8_t> written() const {
    std::vector<std::uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    ++read_calls;
    if (reads.empty()) co_return std::size_t{0};
    auto& front = reads.front();
    const std::size_t n = std::min({buf.size(), front.size(), max_read});
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) reads.pop_front();
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    ++write_calls;
    if (fail_writes > 0) {
      --fail_writes;
      co_return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::BrokenPipe, "broken pipe"));
    }
    if (zero_writes) co_return std::size_t{0};
    const std::size_t n = std::min(data.size(), max_write);
    writes.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    co_return koru_common::IoResult<void>{};
  }
};

}  // namespace koru_transport::testing
