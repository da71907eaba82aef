#include "koru_proxy/protocol_outbounds.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include "shadowsocks/adapter.hpp"
#include "snell/adapter.hpp"
#include "trojan/adapter.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Result;

namespace {

OutboundBuildError outbound_error(std::string text) {
  return OutboundBuildError{OutboundBuildError::Stage::Outbound, std::move(text)};
}

// The configuration reader puts "ss: " in front of a Shadowsocks builder's
// text; the protocol's own texts carry it already.
OutboundBuildError ss_error(std::string text) {
  if (text.starts_with("ss: ")) text.erase(0, 4);
  return outbound_error(std::move(text));
}

// The multiplexer is not part of this build yet: a node that asks for it is
// refused rather than silently run without it.
std::string mux_missing(std::string_view kind, const MuxOptions& mux) {
  return fmt::format("{}: multiplexing ({}) is not available in this build: the multiplexer is not built yet", kind,
                     to_string(mux.protocol));
}

Result<AdapterPtr, OutboundBuildError> build_shadowsocks(const OutboundSpec& spec,
                                                         const OutboundBuildContext& context) {
  const auto* options = std::get_if<ShadowsocksOptions>(&spec);
  if (!options) return fail(ss_error("the entry's record is not of this kind"));
  if (options->mux) return fail(ss_error(mux_missing("ss", *options->mux)));
  auto config = shadowsocks::ServerConfig::create(options->cipher, options->password);
  if (!config) return fail(ss_error(std::move(config.error())));
  auto plugin = ShadowsocksPlugin::parse(options->plugin, options->plugin_opts, options->server, options->port,
                                         context.dialer, context.name, options->plugin_mode);
  if (!plugin) return fail(ss_error(std::move(plugin.error())));
  return AdapterPtr(std::make_shared<ShadowsocksAdapter>(context.name, options->server, options->port,
                                                         std::move(*config), std::move(*plugin), options->udp,
                                                         context.dialer));
}

Result<AdapterPtr, OutboundBuildError> build_trojan(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<TrojanOptions>(&spec);
  if (!options) return fail(outbound_error("trojan: the entry's record is not of this kind"));
  if (options->mux) return fail(outbound_error(mux_missing("trojan", *options->mux)));
  auto adapter = TrojanAdapter::create(context.name, options->server, options->port, options->password,
                                       options->sni, options->skip_cert_verify, options->udp, context.dialer);
  if (!adapter) return fail(outbound_error(std::move(adapter.error())));
  return AdapterPtr(std::move(*adapter));
}

Result<AdapterPtr, OutboundBuildError> build_snell(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<SnellOptions>(&spec);
  if (!options) return fail(outbound_error("snell: the entry's record is not of this kind"));
  const std::string& name = context.name;
  if (options->psk.empty()) return fail(outbound_error(fmt::format("snell[{}]: psk must not be empty", name)));
  if (options->port == 0) return fail(outbound_error(fmt::format("snell[{}]: port must be non-zero", name)));
  if (options->server.empty()) return fail(outbound_error(fmt::format("snell[{}]: server must not be empty", name)));
  if (options->version == SnellVersion::V6 && options->obfs.mode != SnellObfsMode::Off) {
    return fail(outbound_error(fmt::format("snell[{}]: v6 has no obfs support", name)));
  }
  if (options->v6_mode && options->version != SnellVersion::V6) {
    return fail(outbound_error(fmt::format("snell[{}]: mode needs version 6", name)));
  }
  if (options->v6_mode == SnellV6Mode::UnsafeRaw) {
    koru_common::log::warn("koru_proxy::snell::adapter",
                           fmt::format("snell '{}': mode unsafe-raw sends traffic unencrypted", name));
  }
  return AdapterPtr(std::make_shared<SnellAdapter>(context.name, *options, context.dialer));
}

}  // namespace

void register_protocol_outbounds(OutboundBuilderRegistry& registry) {
  registry.set(AdapterType::Shadowsocks, build_shadowsocks);
  registry.set(AdapterType::Trojan, build_trojan);
  registry.set(AdapterType::Snell, build_snell);
}

}  // namespace koru_proxy
