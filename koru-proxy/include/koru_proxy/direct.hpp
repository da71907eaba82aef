#pragma once
// The option record of a DIRECT outbound ("direct" entries, DIRECT and
// COMPATIBLE), as the configuration reader hands it to the builder. The
// outbound itself lives in src/direct/.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <koru_common/enums.hpp>
#include <koru_common/host_resolver.hpp>
#include <koru_common/metadata.hpp>

namespace koru_proxy {

struct DirectOptions {
  // Direct for "direct" entries and "DIRECT"; Compatible for the "COMPATIBLE"
  // built-in, which answers that name and kind.
  koru_common::AdapterType kind = koru_common::AdapterType::Direct;
  std::optional<std::uint64_t> connect_timeout_seconds;
  // With own nameservers the node resolves through a plain resolver over them
  // (no fallback, normal mode, no hosts), honouring `ipv6`.
  std::vector<koru_common::SocketAddr> nameservers;
  bool ipv6 = false;
  // Without own nameservers: the shared direct resolver, when the caller gave one.
  std::shared_ptr<koru_common::HostResolver> shared_resolver;
};

}  // namespace koru_proxy
