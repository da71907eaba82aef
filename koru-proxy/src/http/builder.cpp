// The builder of the HTTP proxy outbound.

#include <koru_proxy/http.hpp>
#include <koru_proxy/http/adapter.hpp>
#include <koru_proxy/outbound_builders.hpp>

#include "builder_support.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Result;

namespace {

Result<AdapterPtr, OutboundBuildError> build_http(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<HttpOptions>(&spec);
  if (!options) return fail(wrong_record("http"));
  std::optional<HttpAdapter::Credentials> credentials;
  if (options->credentials) credentials.emplace(options->credentials->username, options->credentials->password);
  return AdapterPtr(std::make_shared<HttpAdapter>(context.name, options->server, options->port,
                                                  std::move(credentials), options->tls, options->skip_cert_verify,
                                                  options->headers, context.dialer));
}

}  // namespace

void register_http(OutboundBuilderRegistry& registry) { registry.set(AdapterType::Http, build_http); }

}  // namespace koru_proxy
