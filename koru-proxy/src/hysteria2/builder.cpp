// The builder of the Hysteria2 outbound.

#include <koru_proxy/hysteria2.hpp>
#include <koru_proxy/outbound_builders.hpp>

#include "builder_support.hpp"
#include "hysteria2/adapter.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::fail;

namespace {

BuildResult build_hysteria2(const Hysteria2Options& options, const OutboundBuildContext& context) {
  auto adapter = hysteria2::Hysteria2Adapter::create(context.name, options, context.dialer);
  if (!adapter) return fail(outbound_error(std::move(adapter.error())));
  return AdapterPtr(std::move(*adapter));
}

}  // namespace

void register_hysteria2(OutboundBuilderRegistry& registry) {
  register_builder<Hysteria2Options>(registry, koru_common::AdapterType::Hysteria2, wrong_record("hysteria2"),
                                     build_hysteria2);
}

}  // namespace koru_proxy
