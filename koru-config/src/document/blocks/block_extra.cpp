#include "document/blocks/block_extra.hpp"

#include <cmath>

#include <fmt/format.h>

namespace koru_config::detail {

using yaml_tree::Content;
using yaml_tree::Json;
using yaml_tree::TreeError;

namespace {

koru_common::Result<std::string, TreeError> key_text(const Content& key) {
  switch (key.kind()) {
    case Content::Kind::Unit:
      return koru_common::fail(yaml_tree::de_error_custom_string("null mapping key"));
    case Content::Kind::Bool:
      return std::string(std::get<bool>(key.value) ? "true" : "false");
    case Content::Kind::U64:
      return fmt::format("{}", std::get<std::uint64_t>(key.value));
    case Content::Kind::I64:
      return fmt::format("{}", std::get<std::int64_t>(key.value));
    case Content::Kind::F64:
      // The canonical float text: shortest round trip, no exponent.
      return yaml_tree::canonical_scalar_text(yaml_tree::YamlNode::floating(std::get<double>(key.value)))
          .value_or(std::string());
    case Content::Kind::Str:
      return std::string(std::get<std::string_view>(key.value));
    case Content::Kind::Seq:
    case Content::Kind::Map:
      break;
  }
  return koru_common::fail(yaml_tree::de_error_custom_string("non-scalar mapping key"));
}

}  // namespace

koru_common::Result<Json, TreeError> content_to_block_json(const Content& content) {
  switch (content.kind()) {
    case Content::Kind::Unit:
      return Json(nullptr);
    case Content::Kind::Bool:
      return Json(std::get<bool>(content.value));
    case Content::Kind::U64:
      return Json(std::get<std::uint64_t>(content.value));
    case Content::Kind::I64:
      return Json(std::get<std::int64_t>(content.value));
    case Content::Kind::F64: {
      const double d = std::get<double>(content.value);
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case Content::Kind::Str:
      return Json(std::string(std::get<std::string_view>(content.value)));
    case Content::Kind::Seq: {
      Json out = Json::array();
      for (const Content& item : std::get<yaml_tree::ContentSeq>(content.value)) {
        auto v = content_to_block_json(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Content::Kind::Map: {
      Json out = Json::object();
      for (const auto& [k, v] : std::get<yaml_tree::ContentMap>(content.value)) {
        auto key = key_text(k);
        if (!key) return koru_common::fail(std::move(key.error()));
        auto value = content_to_block_json(v);
        if (!value) return value;
        out[std::move(*key)] = std::move(*value);
      }
      return out;
    }
  }
  return Json(nullptr);
}

koru_common::Result<void, TreeError> SetAsidePairs::take(yaml_tree::YamlMapAccess& map, std::string key) {
  auto content = map.next_value_content();
  if (!content) return koru_common::fail(std::move(content.error()));
  pairs_.emplace_back(std::move(key), std::move(*content));
  return {};
}

koru_common::Result<yaml_tree::Extra, TreeError> SetAsidePairs::into_extra() && {
  yaml_tree::Extra extra;
  for (auto& [key, content] : pairs_) {
    auto value = content_to_block_json(content);
    if (!value) return koru_common::fail(std::move(value.error()));
    extra.insert_or_assign(std::move(key), std::move(*value));
  }
  return extra;
}

}  // namespace koru_config::detail
