// The builder of the DIRECT outbound ("direct" entries, DIRECT and COMPATIBLE).

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_proxy/direct.hpp>
#include <koru_proxy/outbound_builders.hpp>

#include "builder_support.hpp"
#include "direct/adapter.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Result;

namespace {

Result<AdapterPtr, OutboundBuildError> build_direct(const OutboundSpec& spec, const OutboundBuildContext& context) {
  const auto* options = std::get_if<DirectOptions>(&spec);
  if (!options) return fail(wrong_record("direct"));
  if (!options->nameservers.empty() && !options->shared_resolver) {
    koru_common::log::warn("koru_proxy::direct",
                           fmt::format("direct[{}]: its own dns list is not used by this build; names resolve "
                                       "through the core's resolver",
                                       context.name));
  }
  std::optional<std::chrono::milliseconds> timeout;
  if (options->connect_timeout_seconds && *options->connect_timeout_seconds > 0) {
    const std::uint64_t capped = std::min<std::uint64_t>(*options->connect_timeout_seconds, 946080000);
    timeout = std::chrono::seconds(static_cast<std::int64_t>(capped));
  }
  return AdapterPtr(std::make_shared<DirectAdapter>(options->kind, options->shared_resolver, timeout));
}

}  // namespace

void register_direct(OutboundBuilderRegistry& registry) {
  registry.set(AdapterType::Direct, build_direct);
  registry.set(AdapterType::Compatible, build_direct);
}

}  // namespace koru_proxy
