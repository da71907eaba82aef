/*
 * Connects the ordered adapter map of a load to its users, copying out its names and handing each
 * adapter to the shared proxy registry.
 */
#include "graph/adapter_registry.hpp"

namespace koru_config {

std::vector<std::string> sorted_names(const AdapterRegistry& registry) {
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (const auto& [name, adapter] : registry) names.push_back(name);
  return names;
}

void publish(ProxyRegistry& registry, const AdapterRegistry& adapters) {
  for (const auto& [name, adapter] : adapters) registry.insert(name, adapter);
}

}  // namespace koru_config
