#include "koru_transport/h2_mux.hpp"

#include "h2_core.hpp"

namespace koru_transport::h2mux {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;

struct Shared {
  h2::Connection conn;
};

asio::awaitable<koru_common::Result<std::unique_ptr<Connection>, TransportError>> Connection::handshake(
    koru_common::ProxyStreamPtr carrier, H2Limits limits) {
  auto conn = co_await h2::connect(std::move(carrier), std::nullopt, TransportErrorKind::H2, limits);
  if (!conn) co_return fail(std::move(conn.error()));
  auto shared = std::make_shared<Shared>(Shared{std::move(*conn)});
  co_return std::unique_ptr<Connection>(new Connection(std::move(shared)));
}

// The handle's share of the connection goes; the streams keep theirs, and
// the last share to go sends GOAWAY.
Connection::~Connection() = default;

asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> Connection::open_stream(
    std::string authority, std::chrono::milliseconds ready, std::string timeout_text) {
  h2::Session& s = shared_->conn.session();
  auto waited = co_await s.wait_ready(ready);
  if (!waited) co_return fail(IoError(IoErrorKind::Other, "h2mux io error"));
  if (!*waited) co_return fail(IoError(IoErrorKind::Other, std::move(timeout_text)));
  h2::Request request;
  request.method = "CONNECT";
  request.scheme = "https";
  request.authority = std::move(authority);
  auto st = s.submit(request);
  if (!st) co_return fail(IoError(IoErrorKind::Other, "h2mux io error"));
  co_return koru_common::ProxyStreamPtr(
      std::make_unique<h2::H2Stream>(shared_->conn.activity, std::move(*st), "h2mux", std::nullopt, 200, true,
                                     /*lend_writes=*/true));
}

bool Connection::finished() const noexcept { return shared_->conn.session().driver_done(); }

bool Connection::going_away() const noexcept { return shared_->conn.session().going_away(); }

bool Connection::goaway_took_streams() const noexcept { return shared_->conn.session().goaway_took_ours(); }

void Connection::abort() { shared_->conn.session().abort(); }

std::size_t Connection::stream_count() const noexcept { return shared_->conn.activity->open_streams.load(); }

}  // namespace koru_transport::h2mux
