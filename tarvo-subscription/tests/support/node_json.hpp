#pragma once
// Nodes as JSON for the readers' golden tables: every field a reader sets,
// absent optionals left out; the id is left out (its own tests check it).

#include <string>

#include <nlohmann/json.hpp>

#include <tarvo_node/node.hpp>

namespace subscription_test {

nlohmann::json node_json(const tarvo_node::Node& node);

// The golden's JSON text parsed, for comparing with node_json.
nlohmann::json golden(const std::string& text);

}  // namespace subscription_test
