#pragma once
// The HTTP upgrade transport: one HTTP/1.1 GET asking for an upgrade to
// "websocket", the server's 101 answer, then the proxy protocol's bytes raw
// over the same stream. Settings are checked on every connection.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "koru_transport/stream_layer.hpp"

namespace koru_transport {

class HttpUpgradeLayer final : public StreamLayer {
 public:
  // `host_header` absent: "localhost".
  HttpUpgradeLayer(std::string path, std::vector<std::pair<std::string, std::string>> extra_headers,
                   std::optional<std::string> host_header)
      : path_(std::move(path)),
        extra_headers_(std::move(extra_headers)),
        host_header_(std::move(host_header)) {}

  asio::awaitable<StreamResult> wrap(koru_common::ProxyStreamPtr inner) const override;

  // The request text, or the Config error of the first refused setting.
  koru_common::Result<std::string, TransportError> build_request() const;

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  std::optional<std::string> host_header_;
};

}  // namespace koru_transport
