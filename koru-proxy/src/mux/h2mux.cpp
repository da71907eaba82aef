#include "mux/h2mux.hpp"

namespace koru_proxy::mux::h2mux {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

asio::awaitable<IoResult<std::shared_ptr<Session>>> Session::start(koru_common::ProxyStreamPtr carrier,
                                                                     Config config) {
  auto handshake = koru_transport::h2mux::Connection::handshake(std::move(carrier));
  auto conn = co_await std::move(handshake);
  if (!conn) {
    const auto& e = conn.error();
    if (const IoError* io = e.io_error()) co_return fail(io->wrap("h2mux handshake"));
    co_return fail(IoError(IoErrorKind::Other, "h2mux handshake: " + e.message()));
  }
  co_return std::make_shared<Session>(std::move(*conn), config);
}

asio::awaitable<IoResult<koru_common::ProxyStreamPtr>> Session::open_stream() {
  if (closed()) co_return fail(IoError(IoErrorKind::Other, "h2mux io error"));
  auto opening =
      conn_->open_stream(std::string(kAuthority), config_.ready, "h2mux: timed out waiting for send readiness (open)");
  co_return co_await std::move(opening);
}

void Session::close() {
  closed_.store(true);
  conn_->abort();
}

bool Session::closed() const noexcept { return closed_.load() || conn_->finished(); }

}  // namespace koru_proxy::mux::h2mux
