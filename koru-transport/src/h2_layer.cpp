#include "koru_transport/h2_layer.hpp"

#include "h2_core.hpp"
#include <asio/error.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/thread_rng.hpp>

namespace koru_transport {

using koru_common::fail;
using koru_common::ProxyStreamPtr;

asio::awaitable<StreamResult> H2Layer::wrap(ProxyStreamPtr inner) const {
  if (hosts_.empty()) co_return fail(TransportError::config("h2: hosts must not be empty"));
  std::uniform_int_distribution<std::size_t> pick(0, hosts_.size() - 1);
  h2::Request req;
  req.authority = hosts_[pick(koru_common::thread_rng())];
  req.path = path_;
  if (auto e = h2::uri_error(req.authority, req.path))
    co_return fail(TransportError::config("h2: invalid request config: " + *e));
  auto conn = co_await h2::connect(std::move(inner), std::nullopt, TransportErrorKind::H2, limits_);
  if (!conn) co_return fail(std::move(conn.error()));
  auto st = co_await h2::send_request(*conn, req, true, TransportErrorKind::H2,
                                      "timed out waiting for send readiness (open)");
  if (!st) {
    conn->session().abort();  // no connection outlives a failed dial
    co_return fail(std::move(st.error()));
  }
  co_return ProxyStreamPtr(
      std::make_unique<h2::H2Stream>(conn->activity, std::move(*st), "h2", std::nullopt, 0, false));
}

PooledH2Layer::PooledH2Layer(H2Limits limits)
    : limits_(limits),
      cache_(std::make_unique<h2::ConnectionCache>()),
      dial_lock_(std::make_unique<koru_common::sync::AsyncLock>()) {}

PooledH2Layer::~PooledH2Layer() = default;

asio::awaitable<StreamResult> PooledH2Layer::connect(ProxyStreamPtr inner) const {
  if (auto c = check(); !c) co_return fail(std::move(c.error()));
  const std::uint64_t generation = cache_->generation();
  auto conn = co_await h2::connect(std::move(inner), limits_.handshake, error_case(), limits_);
  if (!conn) co_return fail(std::move(conn.error()));
  auto stream = co_await open_stream(*conn, true);
  if (!stream) {
    conn->session().abort();
    co_return fail(std::move(stream.error()));
  }
  cache_->store(std::move(*conn), generation);
  co_return std::move(*stream);
}

asio::awaitable<std::optional<ProxyStreamPtr>> PooledH2Layer::cached() const {
  auto conn = co_await cache_->checkout();
  if (!conn) co_return std::nullopt;
  auto stream = co_await open_stream(*conn, false);
  if (!stream) {
    cache_->evict(*conn);
    co_return std::nullopt;
  }
  co_return std::move(*stream);
}

asio::awaitable<StreamResult> PooledH2Layer::wrap(ProxyStreamPtr inner) const {
  co_return co_await connect(std::move(inner));
}

asio::awaitable<std::optional<ProxyStreamPtr>> PooledH2Layer::open() const { co_return co_await cached(); }

asio::awaitable<StreamResult> PooledH2Layer::wrap_last(ProxyStreamPtr inner) const {
  const bool held = co_await dial_lock_->lock();
  if (!held)
    co_return fail(TransportError::io(koru_common::IoError::from_error_code(asio::error::operation_aborted)));
  koru_common::sync::AsyncLockGuard unlock(*dial_lock_);
  if (auto s = co_await cached()) co_return std::move(*s);  // the given stream is dropped unused
  co_return co_await connect(std::move(inner));
}

void PooledH2Layer::reset() const { cache_->reset(); }

}  // namespace koru_transport
