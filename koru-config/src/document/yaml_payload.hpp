#pragma once
// Payload documents straight into JSON (no node tree), for the parse on the
// "yaml-parse" thread.

#include <string_view>

#include <koru_common/result.hpp>
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

namespace koru_config::yaml_tree {

koru_common::Result<Json, TreeError> parse_payload_json(std::string_view text);

}  // namespace koru_config::yaml_tree
