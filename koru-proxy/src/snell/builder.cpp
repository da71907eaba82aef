// The builder of the Snell outbound, with the checks of what the versions
// exclude.

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/snell.hpp>

#include "builder_support.hpp"
#include "snell/adapter.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::fail;

namespace {

BuildResult build_snell(const SnellOptions& options, const OutboundBuildContext& context) {
  const std::string& name = context.name;
  if (options.psk.empty()) return fail(outbound_error(fmt::format("snell[{}]: psk must not be empty", name)));
  if (options.port == 0) return fail(outbound_error(fmt::format("snell[{}]: port must be non-zero", name)));
  if (options.server.empty())
    return fail(outbound_error(fmt::format("snell[{}]: server must not be empty", name)));
  if (options.version == SnellVersion::V6 && options.obfs.mode != SnellObfsMode::Off) {
    return fail(outbound_error(fmt::format("snell[{}]: v6 has no obfs support", name)));
  }
  if (options.v6_mode && options.version != SnellVersion::V6) {
    return fail(outbound_error(fmt::format("snell[{}]: mode needs version 6", name)));
  }
  if (options.v6_mode == SnellV6Mode::UnsafeRaw) {
    koru_common::log::warn("koru_proxy::snell::adapter",
                           fmt::format("snell '{}': mode unsafe-raw sends traffic unencrypted", name));
  }
  return AdapterPtr(std::make_shared<SnellAdapter>(context.name, options, context.dialer));
}

}  // namespace

void register_snell(OutboundBuilderRegistry& registry) {
  register_builder<SnellOptions>(registry, koru_common::AdapterType::Snell, wrong_record("snell"),
                                 build_snell);
}

}  // namespace koru_proxy
