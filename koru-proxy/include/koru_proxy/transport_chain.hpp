#pragma once
// The stream layers an outbound wraps its connection in: TLS (with REALITY
// and ECH) first when there is one, then one stream transport (WebSocket,
// HTTP/2, gRPC, HTTP upgrade, XHTTP). The records hold checked values only.
//
// `dump` gives a one-line text of a record for logs and tests; key material
// appears in it only as its length, "<N bytes>".

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <koru_common/time/clock.hpp>

namespace koru_proxy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RealityOptions {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::shared_ptr<koru_common::time::TimeSource> time;  // null: the protocol clock
  bool support_x25519mlkem768 = false;
};

struct TlsOptions {
  std::string server_name;
  std::vector<std::string> alpn;
  bool skip_cert_verify = false;
  std::optional<std::string> client_fingerprint;
  std::optional<RealityOptions> reality;
  std::optional<std::vector<std::uint8_t>> ech_config;
};

struct WsConfig {
  std::string path;
  std::string host_header;
  HeaderList extra_headers;
  std::optional<std::string> early_data_header_name;
  std::uint32_t max_early_data = 0;  // bytes, at most 2048
};

struct H2Layer {
  std::string path;
  std::vector<std::string> hosts;  // at least one
};

struct GrpcLayer {
  std::string service_name;
  std::string authority;
};

struct HttpUpgradeLayer {
  std::string path;
  HeaderList headers;
  std::string host;
};

struct XhttpOptions {
  std::uint32_t padding_min = 100;
  std::uint32_t padding_max = 1000;  // at most 65536
  std::string path = "/";
  std::vector<std::string> hosts;
  std::string scheme;  // "http" or "https"
  HeaderList headers;
  std::string mode = "stream-one";
  bool no_grpc_header = false;
};

struct XhttpLayer {
  XhttpOptions options;
};

// One stream layer; TLS first when there is one, then the transport.
using StreamLayer = std::variant<TlsOptions, WsConfig, H2Layer, GrpcLayer, HttpUpgradeLayer, XhttpLayer>;

struct TransportChain {
  std::vector<StreamLayer> layers;
  void push(StreamLayer layer) { layers.push_back(std::move(layer)); }
};

std::string dump(const TlsOptions& v);
std::string dump(const StreamLayer& v);
std::string dump(const TransportChain& v);
std::string dump(const XhttpOptions& v);

}  // namespace koru_proxy
