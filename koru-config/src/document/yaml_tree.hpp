#pragma once
// The configuration's node tree is koru-common's; the configuration readers
// name it through their own namespace.

#include <koru_common/yaml_tree.hpp>

namespace koru_config::yaml_tree {
using namespace koru_common::yaml_tree;
}  // namespace koru_config::yaml_tree
