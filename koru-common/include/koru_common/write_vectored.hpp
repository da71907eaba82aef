#pragma once
// Writing a list of buffers out completely, in as few writes as the stream
// allows.

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

namespace koru_common {

// Writes all of `parts` in order: vectored writes where the stream takes
// them, else each part by write_all. The spans are used up in place; a
// write that accepts nothing fails with WriteZero.
asio::awaitable<IoResult<void>> write_all_vectored(ProxyStream& stream,
                                                   std::span<std::span<const std::uint8_t>> parts);

}  // namespace koru_common
