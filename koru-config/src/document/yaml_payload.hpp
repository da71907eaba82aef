#pragma once
// Payload documents straight into JSON (no node tree), for the parse on the
// "yaml-parse" thread.

#include <string_view>

#include <koru_common/result.hpp>
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

namespace koru_config::yaml_tree {

using koru_common::yaml_tree::parse_payload_json;

}  // namespace koru_config::yaml_tree
