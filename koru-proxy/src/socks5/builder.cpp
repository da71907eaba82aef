// The builder of the SOCKS5 outbound.

#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/socks5.hpp>
#include <koru_proxy/socks5/adapter.hpp>

#include "builder_support.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;

namespace {

BuildResult build_socks5(const Socks5Options& options, const OutboundBuildContext& context) {
  std::optional<Socks5Adapter::Credentials> credentials;
  if (options.credentials) credentials.emplace(options.credentials->username, options.credentials->password);
  auto adapter =
      std::make_shared<Socks5Adapter>(context.name, options.server, options.port, std::move(credentials),
                                      options.tls, options.skip_cert_verify, context.dialer);
  adapter->set_udp(options.udp);
  return AdapterPtr(std::move(adapter));
}

}  // namespace

void register_socks5(OutboundBuilderRegistry& registry) {
  register_builder<Socks5Options>(registry, koru_common::AdapterType::Socks5, wrong_record("socks5"),
                                  build_socks5);
}

}  // namespace koru_proxy
