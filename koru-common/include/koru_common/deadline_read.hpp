#pragma once
// One read from a stream that gives up at a deadline.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "koru_common/io_error.hpp"
#include "koru_common/stream.hpp"

namespace koru_common {

// Completes at `deadline` (or when cancelled); the other side of a race
// against an operation that must end by then.
asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

// One read of at most buf.size() bytes unless `deadline` comes first; then
// TimedOut with `timeout_text` (a literal: the coroutine keeps only the view).
// The stream's own result passes through unchanged.
asio::awaitable<IoResult<std::size_t>> read_some_until(ProxyStream& stream, std::span<std::uint8_t> buf,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::string_view timeout_text = "read timed out");

}  // namespace koru_common
