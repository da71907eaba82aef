#include "document/blocks/tun_block.hpp"

#include "document/blocks/block_fields.hpp"
#include "document/blocks/tun_keys.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::TreeError;

koru_common::Result<std::optional<RawAutoRoute>, TreeError> next_value_auto_route(
    yaml_tree::YamlMapAccess& map) {
  auto taken = map.take_value();
  if (!taken) return fail(std::move(taken.error()));
  const yaml_tree::YamlNode& node = **taken;
  if (node.is_null()) return std::optional<RawAutoRoute>{};
  auto content = yaml_tree::content_from_node(node, map.source());
  if (!content) return fail(map.attach(std::move(content.error()), node));
  if (content->kind() == yaml_tree::Content::Kind::Bool)
    return std::optional<RawAutoRoute>{RawAutoRoute{std::get<bool>(content->value)}};
  if (content->kind() == yaml_tree::Content::Kind::Str)
    return std::optional<RawAutoRoute>{RawAutoRoute{std::string(std::get<std::string_view>(content->value))}};
  return fail(
      map.attach(yaml_tree::de_error_custom_string("data did not match any variant of RawAutoRoute"), node));
}

namespace {

// "enable" is a strict boolean on the value itself (null refused).
constexpr auto kTunFields = detail::fields<detail::UnknownKeys::SetAside>(
    std::array{detail::field<&RawTun::enable, &yaml_tree::strict_bool_from_node>("enable")},
    detail::kSharedTunFields<RawTun>);

}  // namespace

koru_common::Result<RawTun, TreeError> de_tun_block(yaml_tree::YamlMapAccess& map) {
  return detail::read_block(map, kTunFields);
}

}  // namespace koru_config
