#include "koru_common/stream.hpp"

namespace koru_common {

asio::awaitable<IoResult<std::size_t>> ProxyStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  for (std::span<const std::uint8_t> b : bufs) {
    if (b.empty()) continue;
    IoResult<std::size_t> n = co_await write(b);
    co_return n;
  }
  IoResult<std::size_t> n = co_await write(std::span<const std::uint8_t>());
  co_return n;
}

asio::awaitable<IoResult<void>> write_all(ProxyStream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    IoResult<std::size_t> n = co_await stream.write(data);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> read_exact(ProxyStream& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    IoResult<std::size_t> n = co_await stream.read(buf);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace koru_common
