#pragma once
// The TLS layer of an HTTP or SOCKS5 outbound's "tls" option: the server as
// SNI and the skip flag, every other option unset. Building it cannot fail
// with these options; if it does, the process stops with the adapter's text.

#include <memory>
#include <string>
#include <string_view>

#include <koru_transport/tls/tls_layer.hpp>

namespace koru_proxy {

std::shared_ptr<const koru_transport::tls::TlsLayer> server_tls_layer(const std::string& server,
                                                                      bool skip_cert_verify,
                                                                      std::string_view adapter,
                                                                      std::string_view log_target);

}  // namespace koru_proxy
