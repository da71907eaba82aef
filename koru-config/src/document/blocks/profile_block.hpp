#pragma once
// The top-level "profile" block as written: whether the selections of the
// groups and the fake-IP pool are kept on disk. No defaults are filled in; an
// absent "store-fake-ip" falls back to the "dns" block's key when the DNS
// section is built.

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"
#include <optional>

namespace koru_config {

struct RawProfile {
  std::optional<bool> store_selected;
  std::optional<bool> store_fake_ip;
  yaml_tree::Extra extra;  // keys the block does not know, ordered by key
};

// Reads every pair of the "profile" mapping; the caller puts "profile" in
// front of an error's path.
koru_common::Result<RawProfile, yaml_tree::TreeError> de_profile_block(yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
