// The builder of the Shadowsocks ("ss") outbound.

#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/shadowsocks.hpp>

#include "builder_support.hpp"
#include "mux/adapter.hpp"
#include "shadowsocks/adapter.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::fail;

namespace {

// The configuration reader puts "ss: " in front of a Shadowsocks builder's
// text; the protocol's own texts carry it already.
OutboundBuildError ss_error(std::string text) {
  if (text.starts_with("ss: ")) text.erase(0, 4);
  return outbound_error(std::move(text));
}

BuildResult build_shadowsocks(const ShadowsocksOptions& options, const OutboundBuildContext& context) {
  auto config = shadowsocks::ServerConfig::create(options.cipher, options.password);
  if (!config) return fail(ss_error(std::move(config.error())));
  auto plugin = ShadowsocksPlugin::parse(options.plugin, options.plugin_opts, options.server, options.port,
                                         context.dialer, context.name, options.plugin_mode);
  if (!plugin) return fail(ss_error(std::move(plugin.error())));
  return mux::with_mux(AdapterPtr(std::make_shared<ShadowsocksAdapter>(
                           context.name, options.server, options.port, std::move(*config), std::move(*plugin),
                           options.udp, context.dialer)),
                       options.mux, "ss");
}

}  // namespace

void register_shadowsocks(OutboundBuilderRegistry& registry) {
  register_builder<ShadowsocksOptions>(registry, koru_common::AdapterType::Shadowsocks,
                                       ss_error("the entry's record is not of this kind"), build_shadowsocks);
}

}  // namespace koru_proxy
