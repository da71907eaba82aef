// The builder of the Trojan outbound.

#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/trojan.hpp>

#include "builder_support.hpp"
#include "mux/adapter.hpp"
#include "trojan/adapter.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::fail;

namespace {

BuildResult build_trojan(const TrojanOptions& options, const OutboundBuildContext& context) {
  auto adapter = TrojanAdapter::create(context.name, options.server, options.port, options.password,
                                       options.sni, options.skip_cert_verify, options.udp, context.dialer);
  if (!adapter) return fail(outbound_error(std::move(adapter.error())));
  return mux::with_mux(AdapterPtr(std::move(*adapter)), options.mux, "trojan");
}

}  // namespace

void register_trojan(OutboundBuilderRegistry& registry) {
  register_builder<TrojanOptions>(registry, koru_common::AdapterType::Trojan, wrong_record("trojan"),
                                  build_trojan);
}

}  // namespace koru_proxy
