#pragma once
// The geodata half of the providers and geodata layer: settings, the files a
// configuration misses, the ignored-key warnings and the matchers. What it
// does not serve yet (the proxy and rule providers) goes to the layer that was
// installed before it.
//
//   koru_config::geodata_services::install();  // once, before the first load

#include <memory>

#include "providers/provider_services.hpp"

namespace koru_config::geodata_services {

// A layer over `rest`, which serves the provider calls.
std::shared_ptr<providers::ProviderServices> make(std::shared_ptr<providers::ProviderServices> rest);

// Installs make(provider_services()).
void install();

}  // namespace koru_config::geodata_services
