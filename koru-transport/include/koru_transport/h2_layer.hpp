#pragma once
// The HTTP/2-based stream layers. H2Layer: one new HTTP/2 connection and one
// POST request per dial, the request body and the response body as the
// stream. GrpcLayer: gRPC messages on "/{service}/Tun" over a connection the
// layer caches and shares between streams. XhttpLayer: XHTTP stream-one, raw
// bytes in one POST per stream, also over a cached connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>

#include "koru_transport/h2_limits.hpp"
#include "koru_transport/stream_layer.hpp"

namespace koru_common::sync {
class AsyncLock;
}

namespace koru_transport {

namespace h2 {
class ConnectionCache;
struct Connection;
}  // namespace h2

class H2Layer final : public StreamLayer {
 public:
  H2Layer(std::string path, std::vector<std::string> hosts, H2Limits limits = {})
      : path_(std::move(path)), hosts_(std::move(hosts)), limits_(limits) {}
  asio::awaitable<StreamResult> wrap(koru_common::ProxyStreamPtr inner) const override;

 private:
  std::string path_;
  std::vector<std::string> hosts_;
  H2Limits limits_;
};

namespace grpc {
// [0] [u32 length] [0x0A] [varint N] payload.
std::vector<std::uint8_t> encode_message(std::span<const std::uint8_t> payload);
// The payload of one whole message (prefix included), or a Grpc error.
koru_common::Result<std::vector<std::uint8_t>, TransportError> decode_message(
    std::span<const std::uint8_t> message);
}  // namespace grpc

// The cache and dial lock shared by the pooled layers.
class PooledH2Layer : public StreamLayer {
 public:
  ~PooledH2Layer() override;
  asio::awaitable<StreamResult> wrap(koru_common::ProxyStreamPtr inner) const override;
  asio::awaitable<std::optional<koru_common::ProxyStreamPtr>> open() const override;
  asio::awaitable<StreamResult> wrap_last(koru_common::ProxyStreamPtr inner) const override;
  void reset() const override;

 protected:
  explicit PooledH2Layer(H2Limits limits);
  // Validates the configuration by building a request (before any I/O).
  virtual koru_common::Result<void, TransportError> check() const = 0;
  virtual TransportErrorKind error_case() const noexcept = 0;
  // A new stream over `conn`.
  virtual asio::awaitable<StreamResult> open_stream(h2::Connection& conn, bool fresh) const = 0;
  const H2Limits& limits() const noexcept { return limits_; }

 private:
  asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr inner) const;
  asio::awaitable<std::optional<koru_common::ProxyStreamPtr>> cached() const;

  H2Limits limits_;
  std::unique_ptr<h2::ConnectionCache> cache_;
  std::unique_ptr<koru_common::sync::AsyncLock> dial_lock_;
};

class GrpcLayer final : public PooledH2Layer {
 public:
  GrpcLayer(std::string service, std::string host, H2Limits limits = {})
      : PooledH2Layer(limits), service_(std::move(service)), host_(std::move(host)) {}

 private:
  koru_common::Result<void, TransportError> check() const override;
  TransportErrorKind error_case() const noexcept override { return TransportErrorKind::Grpc; }
  asio::awaitable<StreamResult> open_stream(h2::Connection& conn, bool fresh) const override;

  std::string service_;
  std::string host_;
};

struct XhttpConfig {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> padding =
      std::pair<std::uint64_t, std::uint64_t>{100, 1000};
  std::string path = "/";
  std::vector<std::string> hosts;
  std::string scheme = "http";
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::string mode = "stream-one";
  bool no_grpc_header = false;
};

namespace xhttp {
// The request of one stream (the host and padding length drawn here); Config
// errors for refused settings.
struct BuiltRequest {
  std::string scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;
};
koru_common::Result<BuiltRequest, TransportError> build_request(const XhttpConfig& config);
koru_common::Result<void, TransportError> check_scheme(std::string_view scheme);
}  // namespace xhttp

class XhttpLayer final : public PooledH2Layer {
 public:
  explicit XhttpLayer(XhttpConfig config, H2Limits limits = {})
      : PooledH2Layer(limits), config_(std::move(config)) {}

 private:
  koru_common::Result<void, TransportError> check() const override;
  TransportErrorKind error_case() const noexcept override { return TransportErrorKind::Xhttp; }
  asio::awaitable<StreamResult> open_stream(h2::Connection& conn, bool fresh) const override;

  XhttpConfig config_;
};

}  // namespace koru_transport
