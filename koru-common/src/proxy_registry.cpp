#include "koru_common/proxy_registry.hpp"

#include <fmt/format.h>

namespace koru_common {

Result<AdapterPtr, ProxyError> proxy_registry_lookup(const std::weak_ptr<const ProxyRegistry>& registry,
                                                     std::string_view name) {
  const std::shared_ptr<const ProxyRegistry> live = registry.lock();
  if (!live)
    return fail(ProxyError::config(
        fmt::format("dialer-proxy '{}': registry generation dropped (config reloaded mid-dial)", name)));
  AdapterPtr adapter = live->find(name);
  if (!adapter)
    return fail(ProxyError::config(fmt::format("dialer-proxy '{}' is not in the proxy registry", name)));
  return adapter;
}

}  // namespace koru_common
