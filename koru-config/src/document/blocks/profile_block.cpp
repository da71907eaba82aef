// Reader of the "profile" block.

#include "document/blocks/profile_block.hpp"

#include "document/blocks/block_fields.hpp"

namespace koru_config {

namespace {

using M = yaml_tree::YamlMapAccess;
using P = RawProfile;

constexpr auto kProfileFields = detail::fields<detail::UnknownKeys::SetAside>(std::array{
    detail::field<&P::store_selected, &M::next_value_opt_bool>("store-selected"),
    detail::field<&P::store_fake_ip, &M::next_value_opt_bool>("store-fake-ip"),
});

}  // namespace

koru_common::Result<RawProfile, yaml_tree::TreeError> de_profile_block(yaml_tree::YamlMapAccess& map) {
  return detail::read_block(map, kProfileFields);
}

}  // namespace koru_config
