#include "koru_transport/stream_layer.hpp"

namespace koru_transport {

asio::awaitable<std::optional<koru_common::ProxyStreamPtr>> StreamLayer::open() const {
  co_return std::nullopt;
}

asio::awaitable<StreamResult> StreamLayer::wrap_last(koru_common::ProxyStreamPtr inner) const {
  StreamResult result = co_await wrap(std::move(inner));
  co_return result;
}

}  // namespace koru_transport
