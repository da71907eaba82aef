#pragma once
// What every content reader does to finish a node: the id from its name,
// type word, server and port, and the enabled flag.

#include <string>
#include <string_view>

#include <tarvo_node/node.hpp>

#include "tarvo_subscription/node_id.hpp"

namespace tarvo_subscription {

inline void finish_node(tarvo_node::Node& node, std::string_view type_word) {
  node.id = make_node_id(node.name, type_word, node.server, node.port);
  node.enabled = true;
}

}  // namespace tarvo_subscription
