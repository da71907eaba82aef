#include <koru_config/profile_flags.hpp>
#include "settings/profile_flags_build.hpp"

namespace koru_config {

ProfileStoreFlags resolve_profile_store_flags(const RawConfig& config) {
  ProfileStoreFlags out;
  if (config.profile) {
    out.store_selected = config.profile->store_selected.value_or(true);
    out.store_fake_ip = config.profile->store_fake_ip;
  }
  if (!out.store_fake_ip && config.dns) out.store_fake_ip = config.dns->store_fake_ip;
  return out;
}

}  // namespace koru_config
