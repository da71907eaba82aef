// Reader of the "profile" block.

#include "document/blocks/profile_block.hpp"

#include "document/blocks/keyed_block.hpp"

namespace koru_config {

namespace {
constexpr std::array<std::string_view, 2> kProfileKeys{"store-selected", "store-fake-ip"};
}  // namespace

koru_common::Result<RawProfile, yaml_tree::TreeError> de_profile_block(yaml_tree::YamlMapAccess& map) {
  RawProfile p;
  auto walked = detail::walk_keyed_block(map, kProfileKeys, p, [&](std::size_t index) {
    return detail::store_field(index == 0 ? p.store_selected : p.store_fake_ip, map.next_value_opt_bool());
  });
  if (!walked) return koru_common::fail(std::move(walked.error()));
  return p;
}

}  // namespace koru_config
