#include "koru_common/stream_readiness.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_common/stream.hpp"

namespace koru_common {

StreamReadiness* readiness_of(ProxyStream& stream) noexcept {
  auto* r = dynamic_cast<StreamReadiness*>(&stream);
  return r != nullptr && r->waits_readable() ? r : nullptr;
}

bool waits_readable(ProxyStream& stream) noexcept {
  return stream.plain_socket() != nullptr || readiness_of(stream) != nullptr;
}

bool readable_now(ProxyStream& stream) noexcept {
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) {
    asio::error_code ec;
    const std::size_t n = socket->available(ec);
    return n > 0 || ec;
  }
  StreamReadiness* r = readiness_of(stream);
  return r == nullptr || r->readable_now();
}

asio::awaitable<void> wait_readable(ProxyStream& stream) {
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) {
    asio::error_code ec;
    co_await socket->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  if (StreamReadiness* r = readiness_of(stream)) co_await r->wait_readable();
}

}  // namespace koru_common
