// The builder of the VMess outbound.

#include <fmt/format.h>

#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/vmess.hpp>

#include "builder_support.hpp"
#include "chain_layers.hpp"
#include "mux/adapter.hpp"
#include "vmess/adapter.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::fail;

namespace {

BuildResult build_vmess(const VmessOptions& o, const OutboundBuildContext& context) {
  auto layers = build_layers(o.chain, "vmess");
  if (!layers) return fail(std::move(layers.error()));
  return mux::with_mux(AdapterPtr(std::make_shared<VmessAdapter>(context.name, o.server, o.port, o.uuid,
                                                                 static_cast<VmessSecurity>(o.cipher), o.udp,
                                                                 std::move(*layers), context.dialer)),
                       o.mux, "vmess", [](koru_common::OutboundAdapter& node) {
                         return static_cast<VmessAdapter&>(node).connect_mux_cool_carrier();
                       });
}

}  // namespace

void register_vmess(OutboundBuilderRegistry& registry) {
  register_builder<VmessOptions>(registry, koru_common::AdapterType::Vmess, wrong_record("vmess"),
                                 build_vmess);
}

}  // namespace koru_proxy
