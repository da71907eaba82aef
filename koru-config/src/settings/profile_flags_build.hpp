#pragma once
// The storage switches as the document sets them.

#include <koru_config/profile_flags.hpp>
#include "document/raw_config.hpp"

namespace koru_config {

ProfileStoreFlags resolve_profile_store_flags(const RawConfig& config);

}  // namespace koru_config
