#pragma once
// The shared step of every plugin option reader: one "key=value" item of a
// plugin's ";"-separated option text into its key and value.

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

}  // namespace koru_proxy::plugin_util
