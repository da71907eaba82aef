#pragma once
// The walk from a geodata egress name through the groups of the document: the
// egress is free when no way leads from it to a dialer-proxy chain or a proxy
// provider.

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "document/value_text.hpp"

namespace koru_config::egress_walk {

namespace detail {

// The value of `key` in one "proxies" entry (a JSON object or a map from key
// text to JSON value), or nullptr.
template <class Entry>
const nlohmann::json* entry_value(const Entry& entry, const std::string& key) {
  if constexpr (std::is_same_v<std::remove_cvref_t<Entry>, nlohmann::json>) {
    if (!entry.is_object()) return nullptr;
    const auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
  } else {
    const auto it = entry.find(key);
    return it == entry.end() ? nullptr : &it->second;
  }
}

inline bool flag(bool b) { return b; }
inline bool flag(const std::optional<bool>& b) { return b.value_or(false); }

template <class T>
const T* list_of(const std::optional<T>& l) {
  return l ? &*l : nullptr;
}
template <class T>
const T* list_of(const T& l) {
  return &l;
}

}  // namespace detail

// True at the first "proxies" entry of [it, end) that holds "dialer-proxy" as
// a string that is not empty after trimming; values of other kinds count as
// absent.
template <class It>
bool has_dialer_proxy_entry(It it, It end) {
  static const std::string kKey = "dialer-proxy";
  for (; it != end; ++it) {
    const nlohmann::json* v = detail::entry_value(*it, kKey);
    if (v && value_text::is_set_text(*v)) return true;
  }
  return false;
}

template <class Handle>
struct EgressChoice {
  Handle handle;
  // No way leads from the egress to a dialer-proxy chain or a proxy provider.
  bool free = false;
};

// The walk from an egress name through the groups of the document. `proxies`
// is the list of "proxies" entries, `groups` the list of "proxy-groups"
// records (fields name, proxies, use, include_all, include_all_proxies,
// include_all_providers), `providers` the names of the configured proxy
// providers.
template <class Proxies, class Groups>
bool egress_walk_is_free(const Proxies& proxies, const Groups& groups, const std::set<std::string>& providers,
                         std::string_view egress) {
  static const std::string kName = "name";
  static const std::string kDialer = "dialer-proxy";
  const bool any_dialer = has_dialer_proxy_entry(std::begin(proxies), std::end(proxies));
  const bool any_provider = !providers.empty();
  std::vector<std::string> stack{std::string(egress)};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(name).second) continue;

    const auto group =
        std::find_if(std::begin(groups), std::end(groups), [&](const auto& g) { return g.name == name; });
    if (group != std::end(groups)) {
      if (detail::flag(group->include_all)) {
        if (any_dialer || any_provider) return false;
      } else {
        if (detail::flag(group->include_all_proxies) && any_dialer) return false;
        if (detail::flag(group->include_all_providers) && any_provider) return false;
      }
      if (const auto* use = detail::list_of(group->use); use && any_provider) {
        for (const auto& p : *use)
          if (providers.contains(std::string(p))) return false;
      }
      if (const auto* members = detail::list_of(group->proxies)) {
        for (const auto& m : *members) stack.emplace_back(m);
      }
      continue;
    }

    const auto proxy = std::find_if(std::begin(proxies), std::end(proxies), [&](const auto& p) {
      const nlohmann::json* n = detail::entry_value(p, kName);
      return n && n->is_string() && n->template get_ref<const std::string&>() == name;
    });
    if (proxy != std::end(proxies)) {
      const nlohmann::json* d = detail::entry_value(*proxy, kDialer);
      if (d && value_text::is_set_text(*d)) return false;
      continue;
    }

    if (name == "GLOBAL" && (any_dialer || any_provider)) return false;
  }
  return true;
}

// The egress choice for a default geodata egress: `config` offers `proxies`
// and `proxy_groups` (each an optional list or a list).
template <class Config, class Handle>
EgressChoice<Handle> egress_free_of_dialer_chains(const Config& config,
                                                  const std::set<std::string>& providers,
                                                  std::string_view egress, Handle handle) {
  using ProxyList = std::remove_cvref_t<decltype(*detail::list_of(config.proxies))>;
  using GroupList = std::remove_cvref_t<decltype(*detail::list_of(config.proxy_groups))>;
  static const ProxyList kNoProxies{};
  static const GroupList kNoGroups{};
  const auto* proxies = detail::list_of(config.proxies);
  const auto* groups = detail::list_of(config.proxy_groups);
  const bool free =
      egress_walk_is_free(proxies ? *proxies : kNoProxies, groups ? *groups : kNoGroups, providers, egress);
  return {std::move(handle), free};
}

}  // namespace koru_config::egress_walk
