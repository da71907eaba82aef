#pragma once
// The serialized options of a Shadowsocks plugin: "key=value" pairs joined
// by ';'. A pair without '=' is a key with an empty value.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace koru_transport::plugin_opts {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Pairs split(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    const auto semi = text.find(';');
    std::string_view item = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(item), std::string());
    } else {
      out.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
  }
  return out;
}

inline bool truthy(std::string_view v) { return v == "true" || v == "1" || v == "yes" || v == "on"; }

}  // namespace koru_transport::plugin_opts
