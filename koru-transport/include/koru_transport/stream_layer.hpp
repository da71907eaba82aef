#pragma once
// StreamLayer: one configured layer of a node's transport chain (TLS,
// WebSocket, HTTP/2, gRPC, ...). Layers are shared and immutable; the chain
// hands each one the stream below it and gets the wrapped stream back.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/transport_error.hpp"

namespace koru_transport {

namespace tls {
class TlsLayer;
}

using StreamResult = koru_common::Result<koru_common::ProxyStreamPtr, TransportError>;

class StreamLayer {
 public:
  virtual ~StreamLayer() = default;

  // Runs the layer's handshake over `inner` and yields the wrapped stream.
  virtual asio::awaitable<StreamResult> wrap(koru_common::ProxyStreamPtr inner) const = 0;
  // A stream over a connection the layer already holds, or none when the
  // caller must bring a fresh inner stream (the default, without waiting).
  virtual asio::awaitable<std::optional<koru_common::ProxyStreamPtr>> open() const;
  // The chain's last layer: by default the same as wrap.
  virtual asio::awaitable<StreamResult> wrap_last(koru_common::ProxyStreamPtr inner) const;
  // Forgets whatever connection the layer caches (nothing by default).
  virtual void reset() const {}
  // The layer seen as a TLS layer, or nullptr.
  virtual const tls::TlsLayer* as_tls() const noexcept { return nullptr; }
};

using StreamLayerPtr = std::shared_ptr<const StreamLayer>;

}  // namespace koru_transport
