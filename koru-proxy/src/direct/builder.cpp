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

namespace {

BuildResult build_direct(const DirectOptions& options, const OutboundBuildContext& context) {
  if (!options.nameservers.empty() && !options.shared_resolver) {
    koru_common::log::warn(
        "koru_proxy::direct",
        fmt::format("direct[{}]: its own dns list is not used by this build; names resolve "
                    "through the core's resolver",
                    context.name));
  }
  std::optional<std::chrono::milliseconds> timeout;
  if (options.connect_timeout_seconds && *options.connect_timeout_seconds > 0) {
    const std::uint64_t capped = std::min<std::uint64_t>(*options.connect_timeout_seconds, 946080000);
    timeout = std::chrono::seconds(static_cast<std::int64_t>(capped));
  }
  return AdapterPtr(std::make_shared<DirectAdapter>(options.kind, options.shared_resolver, timeout));
}

}  // namespace

void register_direct(OutboundBuilderRegistry& registry) {
  for (AdapterType kind : {AdapterType::Direct, AdapterType::Compatible}) {
    register_builder<DirectOptions>(registry, kind, wrong_record("direct"), build_direct);
  }
}

}  // namespace koru_proxy
