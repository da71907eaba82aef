// The builder of the HTTP proxy outbound.

#include <koru_proxy/http.hpp>
#include <koru_proxy/http/adapter.hpp>
#include <koru_proxy/outbound_builders.hpp>

#include "builder_support.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;

namespace {

BuildResult build_http(const HttpOptions& options, const OutboundBuildContext& context) {
  std::optional<HttpAdapter::Credentials> credentials;
  if (options.credentials) credentials.emplace(options.credentials->username, options.credentials->password);
  return AdapterPtr(std::make_shared<HttpAdapter>(context.name, options.server, options.port,
                                                  std::move(credentials), options.tls,
                                                  options.skip_cert_verify, options.headers, context.dialer));
}

}  // namespace

void register_http(OutboundBuilderRegistry& registry) {
  register_builder<HttpOptions>(registry, koru_common::AdapterType::Http, wrong_record("http"), build_http);
}

}  // namespace koru_proxy
