#pragma once
// Small operations that the configuration build and the core's download code
// share: lookups in the outbound graph, the egress walk and the geosite scans
// of the geodata code, the listener table with its port, name and
// max-connections checks, the sniffer's domain lists and the chunked-body test
// of the download client.
//
// The outbound operations are templates over the shared adapter handle: they
// ask an adapter only for `adapter_type()` (an enumeration with `Rematch` and
// `Dns`) and `rematch_target()` (an optional), so they work with any handle
// that offers those two.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_config/dns_block.hpp>
#include <koru_config/listener_entry.hpp>
#include <koru_rules/sub_rule_cond.hpp>

namespace koru_config::build_helpers {

// The error of the listener table and of the per-entry listener checks; its
// text is final.
struct BuildError {
  std::string text;
  const std::string& message() const noexcept { return text; }
  const std::string& to_string() const noexcept { return text; }
  friend bool operator==(const BuildError&, const BuildError&) = default;
};

// "listener '{name}': {error}"
BuildError listener_context_error(std::string_view name, BuildError error);

// ---------------------------------------------------------------------------
// Outbound graph.

// A control/resolver leaf routes or resolves instead of carrying traffic: a
// rematch node (it answers a rematch target) or a DNS outbound.
template <class Handle>
bool is_control_leaf(const Handle& adapter) {
  if (adapter->rematch_target().has_value()) return true;
  using Kind = std::remove_cvref_t<decltype(adapter->adapter_type())>;
  return adapter->adapter_type() == Kind::Dns;
}

// The first control/resolver leaf of [it, end), or none. `it` is left just
// behind the leaf returned, or at `end`.
template <class It>
auto find_adapter_by_kind(It& it, It end) -> std::optional<std::remove_cvref_t<decltype(*it)>> {
  while (it != end) {
    const auto& adapter = *it;
    ++it;
    if (is_control_leaf(adapter)) return adapter;
  }
  return std::nullopt;
}

struct Position {
  bool found = false;
  std::size_t position = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Place of the first name equal to `name` (byte for byte). Not found leaves
// `it` at `end`; found leaves it just behind the match.
template <class It>
Position position_of_name(It& it, It end, std::string_view name) {
  for (std::size_t i = 0; it != end; ++i) {
    const bool hit = std::string_view(*it) == name;
    ++it;
    if (hit) return {true, i};
  }
  return {};
}

// Place of the first name that the table holds and whose outbound is neither
// a Rematch nor a Dns outbound; names the table does not hold and names of
// such outbounds are passed over, but counted.
template <class It, class Table>
Position position_of_non_leaf_member(It& it, It end, const Table& table) {
  for (std::size_t i = 0; it != end; ++i) {
    const auto found = table.find(std::string(std::string_view(*it)));
    ++it;
    if (found == table.end()) continue;
    const auto& adapter = found->second;
    using Kind = std::remove_cvref_t<decltype(adapter->adapter_type())>;
    const auto kind = adapter->adapter_type();
    if (kind != Kind::Rematch && kind != Kind::Dns) return {true, i};
  }
  return {};
}

// The outbound lookup handed to the rule-provider loading: a callable that
// keeps a reference to the table and answers a new shared handle for exactly
// `name`, or none. The table must outlive the callable and not change while
// it is used.
template <class Table>
auto lookup_adapter_by_name(const Table& table) {
  using Handle = typename Table::mapped_type;
  return [&table](std::string_view name) -> std::optional<Handle> {
    const auto it = table.find(std::string(name));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// Unicode white space trimmed at both ends of a UTF-8 text (ASCII 9 to 13,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view text) noexcept;

// True when the JSON value is a string that is not empty once trimmed.
bool is_set_text(const nlohmann::json& value) noexcept;

// A JSON value as the build's messages show it: Null, Bool(true), Number(8),
// String("text"), Array [..], Object {"key": ..}.
std::string json_debug_form(const nlohmann::json& value);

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
    if (v && is_set_text(*v)) return true;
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
      if (d && is_set_text(*d)) return false;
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

// ---------------------------------------------------------------------------
// Geodata scans.

// Consumes texts from [it, end) until one begins, ASCII-lower-cased, with
// "geosite:"; true then (the texts behind it stay), false at the end.
template <class It>
bool any_lowercase_match(It& it, It end) {
  while (it != end) {
    std::string text = std::move(*it);
    ++it;
    if (text.size() >= 8) {
      bool match = true;
      static constexpr std::string_view kPrefix = "geosite:";
      for (std::size_t i = 0; i < kPrefix.size() && match; ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        match = lower == kPrefix[i];
      }
      if (match) return true;
    }
  }
  return false;
}

// The DNS texts that the geosite test reads.
struct DnsGeositeSources {
  std::vector<std::string_view> response_rule_matches;
  std::vector<std::string_view> nameserver_policy_keys;
  std::vector<std::string_view> proxy_server_policy_keys;
  bool proxy_server_nameserver_set = false;  // present with at least one entry
};

// True when a response-rule match, a nameserver-policy key or (while
// "proxy-server-nameserver" has entries) a proxy-server policy key names a
// geosite category.
bool dns_policy_uses_geosite(const DnsGeositeSources& sources);
// The same over the read "dns" block: the "match" of every response rule, the
// "nameserver-policy" patterns and the "proxy-server-nameserver-policy"
// patterns.
bool dns_policy_uses_geosite(const RawDns& dns);

// The condition of a SUB-RULE line, parsed for the geodata scan; none when
// it does not parse (the error is dropped and nothing is logged).
std::optional<koru_rules::sub_rule_cond::Condition> parse_condition_for_scan(std::string text);

// The next entry name of the listing that is valid UTF-8 and, following
// links, a regular file inside `folder`; none when the listing ends. Entries
// that cannot be read or tested are skipped; a listing that fails to advance
// ends.
std::optional<std::string> next_regular_file_name(std::filesystem::directory_iterator& listing,
                                                  const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Listener table.

// 2^61 - 1: the largest max-connections value the runtime accepts.
inline constexpr std::uint64_t kMaxConnectionsLimit = (std::uint64_t{1} << 61) - 1;

// "max-connections exceeds the runtime maximum (2305843009213693951)" for a
// value above the limit; the caller wraps it as it needs.
std::optional<BuildError> check_max_connections(std::uint64_t value);

// The ports and names taken so far by one listener build.
struct ListenerBook {
  std::map<std::uint16_t, std::string> port_owners;
  std::set<std::string, std::less<>> taken_names;

  // The checks of one registration, in order: max-connections, every port
  // (0 and repeats within the call skipped; owners recorded as they pass),
  // the name.
  koru_common::Result<void, BuildError> claim(std::string_view name, std::uint64_t max_connections,
                                              std::uint16_t first_port,
                                              std::span<const std::uint16_t> more_ports);
};

template <class Kind, class Route>
struct ListenerEntry {
  std::string name;
  std::string listen;
  std::uint16_t port = 0;
  std::uint64_t max_connections = 0;
  Kind kind;
  std::optional<Route> special_route;
  std::optional<std::uint32_t> routing_mark;
};

// The state of one listener build; filled only through register_listener.
template <class Kind, class Route>
struct ListenerTable {
  ListenerBook book;
  std::vector<ListenerEntry<Kind, Route>> entries;
};

// Registers one listener: the max-connections value against the runtime
// maximum ("listener '{}': ..."), the ports against earlier owners, the name
// against earlier names; then appends the entry. On failure the kind and the
// route are dropped.
template <class Kind, class Route>
koru_common::Result<void, BuildError> register_listener(
    ListenerTable<Kind, Route>& table, std::string_view name, std::type_identity_t<Kind> kind,
    std::string_view listen, std::uint16_t port, std::uint64_t max_connections,
    std::optional<std::type_identity_t<Route>> special_route, std::optional<std::uint32_t> routing_mark,
    std::span<const std::uint16_t> more_ports = {}) {
  if (auto claimed = table.book.claim(name, max_connections, port, more_ports); !claimed)
    return koru_common::fail(std::move(claimed.error()));
  table.entries.push_back(ListenerEntry<Kind, Route>{std::string(name), std::string(listen), port,
                                                     max_connections, std::move(kind),
                                                     std::move(special_route), routing_mark});
  return {};
}

// "listeners[{name}].listen: {error}"
BuildError listener_listen_error(std::string_view entry_name, BuildError error);
// "listeners[{name}].padding-scheme: {message}"
BuildError listener_padding_scheme_error(std::string_view entry_name, std::string message);
inline BuildError listener_listen_error(const RawListener& entry, BuildError error) {
  return listener_listen_error(entry.name, std::move(error));
}
inline BuildError listener_padding_scheme_error(const RawListener& entry, std::string message) {
  return listener_padding_scheme_error(entry.name, std::move(message));
}

// ---------------------------------------------------------------------------
// Sniffer.

// The texts sorted in byte order with repeats kept once; empty for none.
std::vector<std::string> collect_sniffer_domains(const std::optional<std::vector<std::string>>& domains);

// ---------------------------------------------------------------------------
// Download client.

// True when a "transfer-encoding" header (name in any letter case) has a
// UTF-8 value with an element, trimmed, equal to "chunked" in any letter case.
bool has_chunked_transfer_encoding(std::span<const std::pair<std::string, std::string>> headers);

}  // namespace koru_config::build_helpers
