#include "chain_layers.hpp"

#include <fmt/format.h>

#include <koru_transport/tls/tls_layer.hpp>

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
    default: return "xhttp";
  }
}

}  // namespace

koru_common::Result<transport_chain::Layers, OutboundBuildError> build_layers(const TransportChain& chain,
                                                                              std::string_view kind) {
  transport_chain::Layers layers;
  for (const StreamLayer& layer : chain.layers) {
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
      reality.clock = tls->reality->clock;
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
