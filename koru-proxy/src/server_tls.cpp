#include "server_tls.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_proxy {

std::shared_ptr<const koru_transport::tls::TlsLayer> server_tls_layer(const std::string& server,
                                                                      bool skip_cert_verify,
                                                                      std::string_view adapter,
                                                                      std::string_view log_target) {
  koru_transport::tls::TlsOptions options;
  options.sni = server;
  options.skip_cert_verify = skip_cert_verify;
  auto layer = koru_transport::tls::TlsLayer::create(options);
  if (!layer) {
    koru_common::log::error(log_target, fmt::format("{}: failed to build TlsLayer — check TLS config", adapter));
    std::abort();
  }
  return std::move(*layer);
}

}  // namespace koru_proxy
