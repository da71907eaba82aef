#pragma once
// The shared steps of the plugin option readers: one "key=value" item of a
// plugin's ";"-separated option text into its key and value, and the values
// several plugins read alike.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace koru_proxy::plugin_util {

// The key trimmed and in ASCII lower case, the value trimmed with its case
// kept (later "=" stay in it); an item without "=" is the key with "true".
std::pair<std::string, std::string> split_opts(std::string_view item);

// The option text split at ";", trimmed, empty items skipped, each split.
std::vector<std::pair<std::string, std::string>> split_items(std::string_view text);

// True for "true", "1", "yes" or "on" in any case, false for anything else.
bool truthy(std::string_view value);

// A "header" value "Name:Value" as its name and value, both trimmed (the
// name keeps its case); none without a colon or without a name.
std::optional<std::pair<std::string, std::string>> header_item(std::string_view value);

// The WebSocket plugins' mode: "ws" becomes "websocket"; any other mode than
// that is an error naming `plugin`.
std::optional<std::string> websocket_mode_error(std::string& mode, std::string_view plugin);

}  // namespace koru_proxy::plugin_util
