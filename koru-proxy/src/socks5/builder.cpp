// The builder of the SOCKS5 outbound.

#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/socks5.hpp>
#include <koru_proxy/socks5/adapter.hpp>

#include "builder_support.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Result;

namespace {

Result<AdapterPtr, OutboundBuildError> build_socks5(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<Socks5Options>(&spec);
  if (!options) return fail(wrong_record("socks5"));
  std::optional<Socks5Adapter::Credentials> credentials;
  if (options->credentials) credentials.emplace(options->credentials->username, options->credentials->password);
  auto adapter = std::make_shared<Socks5Adapter>(context.name, options->server, options->port,
                                                 std::move(credentials), options->tls, options->skip_cert_verify,
                                                 context.dialer);
  adapter->set_udp(options->udp);
  return AdapterPtr(std::move(adapter));
}

}  // namespace

void register_socks5(OutboundBuilderRegistry& registry) { registry.set(AdapterType::Socks5, build_socks5); }

}  // namespace koru_proxy
