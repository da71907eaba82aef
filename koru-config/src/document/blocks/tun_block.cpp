#include "document/blocks/tun_block.hpp"

#include "document/blocks/block_read.hpp"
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

const detail::FieldTable<RawTun>& tun_fields() {
  static const detail::FieldTable<RawTun> table = [] {
    detail::FieldTable<RawTun> t{
        {"enable", &detail::read_into<RawTun, &RawTun::enable, &detail::next_value_strict_bool>},
    };
    detail::add_shared_tun_keys(t);
    return t;
  }();
  return table;
}

}  // namespace

koru_common::Result<RawTun, TreeError> de_tun_block(yaml_tree::YamlMapAccess& map) {
  RawTun tun;
  if (auto read = detail::read_block(map, tun, tun_fields()); !read) return fail(std::move(read.error()));
  return tun;
}

}  // namespace koru_config
