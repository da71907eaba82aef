#include "koru_config/tun_block.hpp"

#include "block_extra.hpp"
#include "tun_keys.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::TreeError;

koru_common::Result<std::optional<RawAutoRoute>, TreeError> next_value_auto_route(yaml_tree::YamlMapAccess& map) {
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
  return fail(map.attach(yaml_tree::de_error_custom_string("data did not match any variant of RawAutoRoute"), node));
}

koru_common::Result<RawTun, TreeError> de_tun_block(yaml_tree::YamlMapAccess& map) {
  RawTun tun;
  detail::SetAsidePairs unknown;
  TreeError err;
  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const std::string& k = **key;
    if (k == "enable") {
      if (!detail::store(detail::next_value_strict_bool(map), tun.enable, err)) return fail(std::move(err));
      continue;
    }
    switch (detail::read_shared_tun_key(k, map, tun, err)) {
      case detail::KeyRead::Read:
        continue;
      case detail::KeyRead::Failed:
        return fail(std::move(err));
      case detail::KeyRead::NotMine:
        break;
    }
    if (auto kept = unknown.take(map, std::move(**key)); !kept) return fail(std::move(kept.error()));
  }
  auto extra = std::move(unknown).into_extra();
  if (!extra) return fail(std::move(extra.error()));
  tun.extra = std::move(*extra);
  return tun;
}

}  // namespace koru_config
