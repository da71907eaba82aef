#pragma once
// WriteBytes: the optional whole-buffer write path of a stream
// (ProxyStream::write_bytes_path). A writer that frames its payload keeps
// `headroom()` bytes free in front of each payload and writes its header
// there in place, so the relay's buffer goes out without a copy.

#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "koru_common/io_error.hpp"

namespace koru_common {

class WriteBytes {
 public:
  virtual ~WriteBytes() = default;
  // Bytes the writer wants free in front of each payload.
  virtual std::size_t headroom() const noexcept = 0;
  // `chunk` holds headroom() zero bytes, then the payload; the writer may
  // overwrite the headroom. It takes a prefix of the payload and returns how
  // many payload bytes it took (0 counts as a zero write).
  virtual asio::awaitable<IoResult<std::size_t>> write_bytes(std::span<std::uint8_t> chunk) = 0;
};

}  // namespace koru_common
