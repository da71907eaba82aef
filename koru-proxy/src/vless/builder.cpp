// The builder of the VLESS outbound, with its encryption's client settings.

#include <fmt/format.h>

#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/vless.hpp>

#include "builder_support.hpp"
#include "chain_layers.hpp"
#include "mux/adapter.hpp"
#include "vless/adapter.hpp"
#include "vless/encryption/config.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::fail;
using koru_common::Result;

namespace {

Result<std::shared_ptr<const vless::encryption::ClientConfig>, std::string> encryption_config(
    const VlessEncryption& e) {
  using vless::encryption::Mode;
  const Mode mode = e.mode == "xorpub" ? Mode::Xorpub : e.mode == "random" ? Mode::Random : Mode::Native;
  return vless::encryption::ClientConfig::make(e.keys, mode, e.zero_rtt, e.paddings);
}

BuildResult build_vless(const VlessOptions& o, const OutboundBuildContext& context) {
  std::shared_ptr<const vless::encryption::ClientConfig> encryption;
  if (o.encryption) {
    auto built = encryption_config(*o.encryption);
    if (!built) {
      return fail(outbound_error(
          fmt::format("vless: {}", vless::encryption::vless_encryption_error(std::move(built.error())))));
    }
    encryption = std::move(*built);
  }
  auto layers = build_layers(o.chain, "vless");
  if (!layers) return fail(std::move(layers.error()));
  return mux::with_mux(AdapterPtr(std::make_shared<VlessAdapter>(context.name, o.server, o.port, o.uuid,
                                                                 o.udp, std::move(*layers), context.dialer,
                                                                 o.vision, std::move(encryption))),
                       o.mux, "vless", [](koru_common::OutboundAdapter& node) {
                         return static_cast<VlessAdapter&>(node).connect_mux_cool_carrier();
                       });
}

}  // namespace

void register_vless(OutboundBuilderRegistry& registry) {
  register_builder<VlessOptions>(registry, koru_common::AdapterType::Vless, wrong_record("vless"),
                                 build_vless);
}

}  // namespace koru_proxy
