#include "chain_layers.hpp"

#include <fmt/format.h>

#include <koru_transport/h2_layer.hpp>
#include <koru_transport/http_upgrade.hpp>
#include <koru_transport/tls/tls_layer.hpp>
#include <koru_transport/transport_error.hpp>
#include <koru_transport/ws.hpp>

namespace koru_proxy {

using koru_common::fail;

namespace {

std::string_view layer_name(const StreamLayer& layer) {
  switch (layer.index()) {
    case 0: return "tls";
    case 1: return "ws";
    case 2: return "h2";
    case 3: return "grpc";
    case 4: return "http-upgrade";
    case 5: return "xhttp";
    default: return "unknown";
  }
}

// The XHTTP layer of checked options. Settings its requests would refuse
// (path, hosts, headers, padding, mode) fail the build with the layer's own
// text instead of every dial.
koru_common::Result<std::shared_ptr<koru_transport::XhttpLayer>, OutboundBuildError> xhttp_layer(
    const XhttpOptions& options) {
  koru_transport::XhttpConfig config;
  config.padding = std::pair<std::uint64_t, std::uint64_t>{options.padding_min, options.padding_max};
  config.path = options.path;
  config.hosts = options.hosts;
  config.scheme = options.scheme;
  config.extra_headers = options.headers;
  config.mode = options.mode;
  config.no_grpc_header = options.no_grpc_header;
  if (auto checked = koru_transport::xhttp::build_request(config); !checked) {
    return fail(OutboundBuildError{OutboundBuildError::Stage::Outbound, std::string(checked.error().text())});
  }
  return std::make_shared<koru_transport::XhttpLayer>(std::move(config));
}

}  // namespace

koru_common::Result<transport_chain::Layers, OutboundBuildError> build_layers(const TransportChain& chain,
                                                                              std::string_view kind) {
  transport_chain::Layers layers;
  for (const StreamLayer& layer : chain.layers) {
    if (const auto* ws = std::get_if<WsConfig>(&layer)) {
      koru_transport::WsConfig config;
      config.path = ws->path.empty() ? std::string("/") : ws->path;
      config.extra_headers = ws->extra_headers;
      if (!ws->host_header.empty()) config.host_header = ws->host_header;
      config.early_data_header_name = ws->early_data_header_name;
      config.max_early_data = ws->max_early_data;
      auto built = koru_transport::WsLayer::create(std::move(config));
      if (!built) {
        return fail(OutboundBuildError{OutboundBuildError::Stage::WsLayer, std::string(built.error().text())});
      }
      layers.push_back(std::move(*built));
      continue;
    }
    if (const auto* h2 = std::get_if<H2Layer>(&layer)) {
      layers.push_back(std::make_shared<koru_transport::H2Layer>(h2->path, h2->hosts));
      continue;
    }
    if (const auto* grpc = std::get_if<GrpcLayer>(&layer)) {
      layers.push_back(std::make_shared<koru_transport::GrpcLayer>(grpc->service_name, grpc->authority));
      continue;
    }
    if (const auto* up = std::get_if<HttpUpgradeLayer>(&layer)) {
      layers.push_back(std::make_shared<koru_transport::HttpUpgradeLayer>(
          up->path, up->headers, up->host.empty() ? std::nullopt : std::optional<std::string>(up->host)));
      continue;
    }
    if (const auto* xhttp = std::get_if<XhttpLayer>(&layer)) {
      auto built = xhttp_layer(xhttp->options);
      if (!built) return fail(std::move(built.error()));
      layers.push_back(std::move(*built));
      continue;
    }
    const auto* tls = std::get_if<TlsOptions>(&layer);
    if (!tls) {
      return fail(OutboundBuildError{
          OutboundBuildError::Stage::Outbound,
          fmt::format("{}: transport '{}' is not compiled into this build", kind, layer_name(layer))});
    }
    koru_transport::tls::TlsOptions options;
    options.sni = tls->server_name;
    options.alpn = tls->alpn;
    options.skip_cert_verify = tls->skip_cert_verify;
    options.client_fingerprint = tls->client_fingerprint;
    options.ech_config_list = tls->ech_config;
    if (tls->reality) {
      koru_transport::tls::RealityConfig reality;
      reality.public_key = tls->reality->public_key;
      reality.short_id = tls->reality->short_id;
      reality.time = tls->reality->time;
      reality.support_x25519mlkem768 = tls->reality->support_x25519mlkem768;
      options.reality = std::move(reality);
    }
    auto built = koru_transport::tls::TlsLayer::create(options);
    if (!built) {
      return fail(OutboundBuildError{OutboundBuildError::Stage::TlsLayer, std::string(built.error().text())});
    }
    layers.push_back(std::move(*built));
  }
  return layers;
}

}  // namespace koru_proxy
