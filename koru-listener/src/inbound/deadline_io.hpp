#pragma once
// Reads of a handshake bounded by one deadline for the whole handshake.

#include <chrono>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_listener::deadline_io {

// Fills `buf` unless `deadline` on `time` comes first. The stream's own error passes
// through (an early end of stream is UnexpectedEof); the deadline gives a
// TimedOut error with `timeout_text`.
asio::awaitable<koru_common::IoResult<void>> read_exact_until(koru_common::ProxyStream& stream,
                                                              std::span<std::uint8_t> buf,
                                                              koru_common::time::TimeSource& time,
                                                              std::chrono::steady_clock::time_point deadline,
                                                              std::string_view timeout_text);

}  // namespace koru_listener::deadline_io
