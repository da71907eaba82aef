#include "graph/proxy_graph.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include "load/build_diagnostics.hpp"
#include "document/value_text.hpp"
#include "graph/builtin_targets.hpp"
#include "proxies/dial_options_adapter.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_graph {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::Result;
namespace log = koru_common::log;

namespace {

using Unexpected = std::unexpected<ConfigError>;

const yaml_tree::Json* value_of(const RawProxy& entry, const std::string& key) {
  auto it = entry.find(key);
  return it == entry.end() ? nullptr : &it->second;
}

std::optional<std::string> text_of(const RawProxy& entry, const std::string& key) {
  const auto* value = value_of(entry, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool is_control_leaf(const AdapterPtr& adapter) {
  auto kind = adapter->adapter_type();
  return kind == AdapterType::Dns || kind == AdapterType::Rematch || adapter->rematch_target().has_value();
}

void warn(const std::string& message) { log::warn(kTarget, message, {{"message", message}}); }

bool contains(const std::set<std::string>& set, const std::string& name) { return set.count(name) != 0; }

// "host:port" (an IPv6 host in brackets) split into host and port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = koru_common::unicode_text::parse_ascii_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of(" /[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(*port)};
}

// The same as a chain-health key: an IP address as a socket target, else a host.
std::optional<koru_common::chain_health::ChainTargetKey> parse_endpoint(std::string_view text) {
  auto split = split_host_port(text);
  if (!split) return std::nullopt;
  asio::error_code error;
  auto address = asio::ip::make_address(split->first, error);
  if (!error) return koru_common::chain_health::SocketTarget{address, split->second, 0};
  return koru_common::chain_health::HostTarget{split->first, split->second};
}

std::mutex health_mu;
ChainHealthQuery& health_query() {
  static ChainHealthQuery query;
  return query;
}

struct Builder {
  const GraphInputs& in;
  const RawConfig& config;
  bool strict;
  AdapterRegistry map;
  std::set<std::string> placeholders;
  std::vector<std::string> seen;  // names of the proxies section, first-seen order
  std::set<std::string> seen_set;
  DialerLinks links;

  // Binds one outcome of the proxies loop; an error only in strict mode.
  Result<void, ConfigError> bind(const std::optional<std::string>& entry_name, AdapterPtr adapter,
                                 bool placeholder) {
    std::string name = entry_name ? *entry_name : std::string(adapter->name());
    if (builtin_targets::is_builtin_name(name)) {
      if (strict)
        return strict_refusal(fmt::format("proxies: '{}' shadows a built-in adapter (strict mode)", name));
      warn(fmt::format(
          "Proxy named '{}' shadows a built-in adapter; the entry is dropped and the built-in stays", name));
      return {};
    }
    bool duplicate = !seen_set.insert(name).second;
    if (!duplicate) seen.push_back(name);
    if (placeholder) {
      if (map.find(name) == map.end()) {
        map.emplace(name, std::move(adapter));
        placeholders.insert(name);
      } else if (duplicate) {
        warn(fmt::format(
            "duplicate proxy name '{}': the unparseable later entry leaves the earlier binding untouched",
            name));
      }
      return {};
    }
    if (duplicate)
      warn(fmt::format("duplicate proxy name '{}': the later entry replaces the earlier one", name));
    placeholders.erase(name);
    map[name] = std::move(adapter);
    return {};
  }

  std::optional<std::string> fingerprint;

  AdapterPtr relay_wrapper(const std::string& dialer_name, const AdapterPtr& node) {
    std::string server;
    std::uint16_t port = 0;
    if (auto endpoint = split_host_port(node->detail_text())) std::tie(server, port) = *endpoint;
    return std::make_shared<RelayWrapper>(dialer_name, ProxyRegistryWeak(in.registry), node,
                                          std::move(server), port);
  }

  Result<void, ConfigError> proxies_loop() {
    if (!config.proxies) return {};
    const bool ipv6 = config.ipv6.value_or(false);
    const auto& proxies = *config.proxies;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      const RawProxy& raw = proxies[i];
      auto entry = proxy_parser::raw_entry_from(raw);
      auto entry_name = text_of(raw, "name");
      std::string shown = entry_name.value_or("<unnamed>");

      auto link = links.by_index.find(i);
      if (link != links.by_index.end()) {
        const std::string& dialer_name = link->second;
        auto dialer = std::make_shared<ChainedDialer>(dialer_name, ProxyRegistryWeak(in.registry), shown);
        auto injected = proxy_parser::parse_proxy(entry, dialer, ipv6, fingerprint, in.dns_slot);
        if (injected) {
          if (auto ok = bind(entry_name, std::make_shared<MemberHandle>(*injected), false); !ok) return ok;
          continue;
        }
        if (strict) {
          return strict_refusal(fmt::format("proxy '{}': cannot inject dialer-proxy '{}' (strict mode): {}",
                                            shown, dialer_name, injected.error().message));
        }
        auto plain = proxy_parser::parse_entry(entry, ipv6, in.resolver, fingerprint, in.dns_slot);
        if (plain) {
          warn(fmt::format(
              "proxy '{}': cannot inject dialer-proxy '{}' ({}); falling back to the relay-based wrapper",
              shown, dialer_name, injected.error().message));
          AdapterPtr node = std::make_shared<MemberHandle>(*plain);
          auto wrapper = relay_wrapper(dialer_name, node);
          if (auto ok = bind(entry_name, std::move(wrapper), false); !ok) return ok;
          continue;
        }
        const std::string& second = plain.error().message;
        auto bound = map.find(shown);
        if (bound != map.end() && contains(placeholders, shown)) {
          log::debug(
              kTarget,
              fmt::format("proxy '{}': dialer-proxy '{}' not applied; the node is an unavailable placeholder "
                          "({}); the block itself also failed to parse ({})",
                          shown, dialer_name, injected.error().message, second));
          continue;
        }
        if (bound != map.end()) {
          warn(fmt::format(
              "proxy '{}': cannot inject dialer-proxy '{}' ({}); the block itself also failed to parse "
              "({}); falling back to the relay-based wrapper over the earlier same-name binding",
              shown, dialer_name, injected.error().message, second));
          auto wrapper = relay_wrapper(dialer_name, bound->second);
          if (auto ok = bind(entry_name, std::move(wrapper), false); !ok) return ok;
          continue;
        }
        auto kind = proxy_parser::probe_entry_kind(entry);
        if (!kind) {
          warn(fmt::format(
              "proxy '{}': dialer-proxy '{}' not applied ({}); the outbound itself failed to parse", shown,
              dialer_name, second));
          continue;
        }
        warn(fmt::format(
            "proxies: '{}' failed to parse ({}); keeping the name bound to an unavailable node so no "
            "dial can fall back past it",
            shown, second));
        if (auto ok = bind(shown, make_unavailable_proxy(shown, second, *kind), true); !ok) return ok;
        continue;
      }

      auto plain = proxy_parser::parse_entry(entry, ipv6, in.resolver, fingerprint, in.dns_slot);
      if (plain) {
        if (auto ok = bind(entry_name, std::make_shared<MemberHandle>(*plain), false); !ok) return ok;
        continue;
      }
      if (strict)
        return strict_refusal(
            fmt::format("proxies: failed to parse '{}' (strict mode): {}", shown, plain.error().message));
      auto kind = proxy_parser::probe_entry_kind(entry);
      if (!kind) {
        warn(fmt::format("Failed to parse proxy '{}': {}; the entry is dropped", shown,
                         plain.error().message));
        continue;
      }
      warn(fmt::format(
          "proxies: '{}' failed to parse ({}); keeping the name bound to an unavailable node so no dial "
          "can fall back past it",
          shown, plain.error().message));
      if (auto ok = bind(shown, make_unavailable_proxy(shown, plain.error().message, *kind), true); !ok) {
        return ok;
      }
    }
    return {};
  }

  // ---- Groups ------------------------------------------------------------------

  std::span<const RawProxyGroup> groups() const {
    if (!config.proxy_groups) return {};
    return *config.proxy_groups;
  }

  Result<void, ConfigError> name_checks(const std::set<std::string>& group_names) {
    std::set<std::string> declared;
    for (const auto& group : groups()) {
      if (map.count(group.name)) {
        return invalid_document(fmt::format(
            "proxy group '{}': the duplicate name \u2014 already used by a proxy or reserved built-in",
            group.name));
      }
      if (group.interval && *group.interval > kDurationCeiling) {
        return invalid_document(
            fmt::format("proxy group '{}': interval exceeds the {}s ceiling", group.name, kDurationCeiling));
      }
      if (!declared.insert(group.name).second) {
        return invalid_document(
            fmt::format("proxy group '{}': the duplicate name \u2014 declared more than once", group.name));
      }
    }
    (void)group_names;
    return {};
  }

  Result<void, ConfigError> cycle_check(const std::set<std::string>& group_names) {
    std::unordered_map<std::string, const RawProxyGroup*> by_name;
    for (const auto& group : groups()) by_name.emplace(group.name, &group);
    auto edges_of = [&](const std::string& name) -> std::vector<std::string> {
      std::vector<std::string> edges;
      auto it = by_name.find(name);
      if (it == by_name.end() || !it->second->proxies) return edges;
      for (const auto& member : *it->second->proxies) {
        if (group_names.count(member)) edges.push_back(member);
      }
      return edges;
    };
    std::set<std::string> finished;
    for (const auto& group : groups()) {
      if (finished.count(group.name)) continue;
      struct Frame {
        std::string name;
        std::vector<std::string> edges;
        std::size_t next = 0;
      };
      std::vector<Frame> stack;
      std::set<std::string> on_stack;
      stack.push_back({group.name, edges_of(group.name)});
      on_stack.insert(group.name);
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.edges.size()) {
          finished.insert(top.name);
          on_stack.erase(top.name);
          stack.pop_back();
          continue;
        }
        std::string edge = top.edges[top.next++];
        if (on_stack.count(edge)) {
          std::vector<std::string> path;
          bool in_cycle = false;
          for (const auto& frame : stack) {
            if (frame.name == edge) in_cycle = true;
            if (in_cycle) path.push_back(frame.name);
          }
          path.push_back(edge);
          return invalid_document(fmt::format("proxy-group cycle detected: {}", fmt::join(path, " -> ")));
        }
        if (finished.count(edge)) continue;
        auto edges = edges_of(edge);
        on_stack.insert(edge);
        stack.push_back({std::move(edge), std::move(edges)});
      }
    }
    return {};
  }

  Result<void, ConfigError> dialer_target_checks(const std::set<std::string>& group_names) {
    for (const auto& link : links.links) {
      const auto& target = link.dialer_proxy;
      bool known = map.count(target) || group_names.count(target) || target == "GLOBAL";
      if (!known && !target.starts_with(kMalformedMarker)) {
        return invalid_document(fmt::format("proxy '{}': dialer-proxy '{}' not found", link.node, target));
      }
      auto it = map.find(target);
      if (it != map.end() && is_control_leaf(it->second)) {
        return invalid_document(fmt::format(
            "proxy '{}': dialer-proxy '{}' is a control/resolver leaf \u2014 it cannot carry a dialer front",
            link.node, target));
      }
    }
    return {};
  }

  Result<void, ConfigError> relay_checks(const std::vector<AdapterPtr>& all_proxies,
                                         const std::vector<std::string>& all_names) {
    for (const auto& group : groups()) {
      if (group.type != "relay") continue;
      if (group.proxies) {
        for (const auto& member : *group.proxies) {
          auto it = map.find(member);
          if (it != map.end() && is_control_leaf(it->second)) {
            return invalid_document(
                fmt::format("relay group '{}': member '{}' is a control/resolver leaf \u2014 it cannot be a "
                            "relay transport hop",
                            group.name, member));
          }
        }
      }
      if (group.include_all_proxies.value_or(false)) {
        for (std::size_t i = 0; i < all_proxies.size(); ++i) {
          if (is_control_leaf(all_proxies[i])) {
            return invalid_document(
                fmt::format("relay group '{}': include-all-proxies supplies control/resolver leaf '{}' "
                            "\u2014 it cannot be a relay transport hop",
                            group.name, all_names[i]));
          }
        }
      }
    }
    return {};
  }

  Result<void, ConfigError> strict_provider_check() {
    if (!strict) return {};
    for (const auto& group : groups()) {
      if (group.include_all.value_or(false) || group.include_all_providers.value_or(false)) continue;
      if (group.type == "relay" || !group.use) continue;
      for (const auto& provider : *group.use) {
        if (!in.providers.count(provider)) {
          return strict_refusal(
              fmt::format("proxy-groups: group '{}' references unknown proxy-provider '{}' (strict mode)",
                          group.name, provider));
        }
      }
    }
    return {};
  }

  Result<AdapterPtr, ConfigError> parse_group(const RawProxyGroup& spec, std::span<const AdapterPtr> all,
                                              bool required) {
    return proxy_group_parser::parse_proxy_group(spec, map, all, required, in.providers, in.context);
  }

  Result<void, ConfigError> build_passes(const std::set<std::string>& group_names,
                                         const std::vector<AdapterPtr>& all_proxies) {
    std::set<std::string> built;
    std::vector<const RawProxyGroup*> pending;
    for (const auto& group : groups()) pending.push_back(&group);
    std::size_t budget = pending.size();
    auto waits = [&](const RawProxyGroup& group) {
      if (!group.proxies) return false;
      return std::any_of(group.proxies->begin(), group.proxies->end(), [&](const std::string& member) {
        return group_names.count(member) && !built.count(member);
      });
    };
    // One pass over `pending`; returns the groups left and how many built.
    auto pass = [&](bool required) {
      std::vector<const RawProxyGroup*> next;
      std::size_t count = 0;
      for (const auto* group : pending) {
        if (waits(*group)) {
          next.push_back(group);
          continue;
        }
        auto parsed = parse_group(*group, all_proxies, required);
        if (parsed) {
          built.insert(group->name);
          map[group->name] = std::move(*parsed);
          ++count;
        } else {
          next.push_back(group);
        }
      }
      return std::pair{std::move(next), count};
    };
    bool budget_spent = false;
    while (!pending.empty()) {
      auto [next, count] = pass(true);
      if (next.empty()) {
        pending.clear();
        break;
      }
      if (count > 0) {
        pending = std::move(next);
        if (budget == 0) {
          budget_spent = true;
          break;
        }
        --budget;
        continue;
      }
      if (strict) {
        std::vector<std::string> failures;
        for (const auto* group : next) {
          auto parsed = parse_group(*group, all_proxies, true);
          if (!parsed) failures.push_back(fmt::format("'{}': {}", group->name, parsed.error().message));
        }
        return strict_refusal(fmt::format("proxy-groups: strict mode rejected {} group(s): {}",
                                          failures.size(), fmt::join(failures, "; ")));
      }
      pending = std::move(next);
      auto [relaxed_next, relaxed_count] = pass(false);
      if (relaxed_count > 0) {
        pending = std::move(relaxed_next);
        if (pending.empty()) break;
        if (budget == 0) {
          budget_spent = true;
          break;
        }
        --budget;
        continue;
      }
      for (const auto* group : relaxed_next) {
        auto parsed = parse_group(*group, all_proxies, false);
        if (parsed) {
          built.insert(group->name);
          map[group->name] = std::move(*parsed);
        } else {
          build_diagnostics::warn_group_parse_failed(group->name, parsed.error().message);
        }
      }
      pending.clear();
      break;
    }
    if (budget_spent && strict && !pending.empty()) {
      std::vector<std::string> names;
      for (const auto* group : pending) names.push_back(group->name);
      return strict_refusal(
          fmt::format("proxy-groups: strict mode could not resolve {} group(s) after {} passes: {}",
                      names.size(), groups().size() + 1, fmt::join(names, ", ")));
    }
    return {};
  }

  void global_selector() {
    if (map.count("GLOBAL")) return;
    std::vector<std::string> members;
    for (const auto& name : sorted_names(map)) {
      auto kind = map.at(name)->adapter_type();
      if (kind == AdapterType::RejectDrop || kind == AdapterType::Pass || kind == AdapterType::PassRule ||
          kind == AdapterType::Compatible) {
        continue;
      }
      members.push_back(name);
    }
    auto primary = builtin_targets::global_default_member(config, map);
    std::optional<std::string> first = primary;
    if (!first) {
      for (const auto& name : members) {
        auto kind = map.at(name)->adapter_type();
        if (kind != AdapterType::Rematch && kind != AdapterType::Dns) {
          first = name;
          break;
        }
      }
    }
    if (first) {
      auto it = std::find(members.begin(), members.end(), *first);
      if (it != members.end()) std::rotate(members.begin(), it, it + 1);
    }
    RawProxyGroup spec;
    spec.name = "GLOBAL";
    spec.type = "select";
    spec.proxies = std::move(members);
    auto parsed = parse_group(spec, {}, true);
    if (!parsed) {
      build_diagnostics::warn_global_selector_failed(parsed.error().message);
      return;
    }
    map["GLOBAL"] = std::move(*parsed);
    build_diagnostics::info_global_selector_created(primary.value_or("DIRECT"));
  }

  Result<void, ConfigError> final_link_checks() {
    for (const auto& link : links.links) {
      if (!map.count(link.dialer_proxy) && !link.dialer_proxy.starts_with(kMalformedMarker)) {
        return invalid_document(
            fmt::format("proxy '{}': dialer-proxy '{}' is declared but did not build into a registry entry",
                        link.node, link.dialer_proxy));
      }
    }
    if (auto ok = check_dialer_route_back(links.links, groups(), map, seen); !ok) return ok;
    ChainHealthQuery health_of;
    {
      std::lock_guard lock(health_mu);
      health_of = health_query();
    }
    if (!health_of) return {};
    for (const auto& link : links.links) {
      auto node = map.find(link.node);
      auto target = map.find(link.dialer_proxy);
      if (node == map.end() || target == map.end()) continue;
      if (dynamic_cast<const RelayWrapper*>(node->second.get()) != nullptr) continue;
      auto* health = health_of(target->second);
      if (health == nullptr) continue;
      if (auto endpoint = parse_endpoint(node->second->detail_text()))
        health->register_group(*endpoint, link.node);
    }
    return {};
  }

  Result<ProxyGraph, ConfigError> run() {
    if (config.tcp_connect_timeout && *config.tcp_connect_timeout > kDurationCeiling) {
      return invalid_document(fmt::format("tcp-connect-timeout: {}s exceeds the {}s ceiling",
                                          *config.tcp_connect_timeout, kDurationCeiling));
    }
    builtin_targets::insert_builtins(map, config.tcp_connect_timeout, in.resolver);
    if (config.proxies) {
      for (const auto& raw : *config.proxies) {
        auto type = text_of(raw, "type");
        if (!type || (*type != "dns" && *type != "rematch")) continue;
        auto entry = proxy_parser::raw_entry_from(raw);
        auto checked = *type == "dns" ? proxy_parser::require_dns_name(entry)
                                      : proxy_parser::require_rematch_name(entry);
        if (!checked) return Unexpected(std::move(checked.error()).with_context("proxies: "));
      }
      auto collected = collect_dialer_links(*config.proxies, strict);
      if (!collected) return Unexpected(collected.error());
      links = std::move(*collected);
    }
    fingerprint = proxy_parser::normalize_fingerprint(config.global_client_fingerprint);
    if (auto ok = proxies_loop(); !ok) return Unexpected(ok.error());

    std::set<std::string> group_names;
    for (const auto& group : groups()) group_names.insert(group.name);
    if (auto ok = name_checks(group_names); !ok) return Unexpected(ok.error());
    if (auto ok = cycle_check(group_names); !ok) return Unexpected(ok.error());
    if (!links.links.empty()) {
      if (auto ok = dialer_target_checks(group_names); !ok) return Unexpected(ok.error());
    }
    std::vector<std::string> all_names;
    for (const auto& name : seen) {
      if (map.count(name)) all_names.push_back(name);
    }
    std::sort(all_names.begin(), all_names.end());
    std::vector<AdapterPtr> all_proxies;
    for (const auto& name : all_names) all_proxies.push_back(map.at(name));
    if (auto ok = relay_checks(all_proxies, all_names); !ok) return Unexpected(ok.error());
    if (!groups().empty()) {
      if (auto ok = strict_provider_check(); !ok) return Unexpected(ok.error());
    }
    if (auto ok = build_passes(group_names, all_proxies); !ok) return Unexpected(ok.error());
    global_selector();
    if (auto ok = final_link_checks(); !ok) return Unexpected(ok.error());
    return ProxyGraph{std::move(map), std::move(placeholders)};
  }
};

}  // namespace

Result<DialerLinks, ConfigError> collect_dialer_links(std::span<const RawProxy> proxies, bool strict) {
  DialerLinks out;
  std::set<std::string> met;
  for (std::size_t k = proxies.size(); k-- > 0;) {
    const RawProxy& entry = proxies[k];
    auto name = text_of(entry, "name");
    if (!name) continue;
    if (!met.insert(*name).second) continue;
    if (builtin_targets::is_builtin_name(*name)) continue;
    if (auto type = text_of(entry, "type"); type && (*type == "dns" || *type == "rematch")) continue;
    const auto* value = value_of(entry, "dialer-proxy");
    if (value == nullptr || value->is_null()) continue;
    std::string dialer;
    if (value->is_string() && value->get_ref<const std::string&>().empty()) continue;
    if (value->is_string() && !value_text::trim_unicode_space(value->get_ref<const std::string&>()).empty()) {
      dialer = std::string(value_text::trim_unicode_space(value->get_ref<const std::string&>()));
    } else {
      if (strict)
        return strict_refusal(fmt::format("proxy '{}': malformed dialer-proxy value (strict mode)", *name));
      warn(fmt::format("proxy '{}': malformed dialer-proxy value; the node will fail its dials", *name));
      dialer = std::string(kMalformedMarker) + *name;
    }
    if (dialer == *name)
      return invalid_document(fmt::format("proxy '{}': dialer-proxy points to itself", *name));
    out.links.push_back({*name, dialer});
    out.by_index.emplace(k, std::move(dialer));
  }
  if (out.links.empty()) return out;
  std::set<std::string> remaining;
  for (const auto& link : out.links) remaining.insert(link.node);
  for (bool removed = true; removed && !remaining.empty();) {
    removed = false;
    for (const auto& link : out.links) {
      if (remaining.count(link.node) && !remaining.count(link.dialer_proxy)) {
        remaining.erase(link.node);
        removed = true;
      }
    }
  }
  if (!remaining.empty()) {
    std::vector<std::string> names;
    for (const auto& link : out.links) {
      if (remaining.count(link.node)) names.push_back(link.node);
    }
    return invalid_document(fmt::format("dialer-proxy cycle detected: {}", fmt::join(names, ", ")));
  }
  return out;
}

Result<void, ConfigError> check_dialer_route_back(std::span<const DialerLink> links,
                                                  std::span<const RawProxyGroup> groups,
                                                  const AdapterRegistry& registry,
                                                  const std::vector<std::string>& proxy_names) {
  std::unordered_map<std::string, std::vector<std::string>> members;
  for (const auto& group : groups) {
    if (!registry.count(group.name)) continue;
    auto& list = members[group.name];
    if (group.proxies) {
      for (const auto& name : *group.proxies) {
        if (registry.count(name)) list.push_back(name);
      }
    }
    if (group.include_all_proxies.value_or(false)) {
      for (const auto& name : proxy_names) {
        if (registry.count(name)) list.push_back(name);
      }
    }
  }
  if (registry.count("GLOBAL")) {
    auto& list = members["GLOBAL"];
    for (const auto& name : sorted_names(registry)) list.push_back(name);
  }
  // A link routes back when its node can be reached again from its target:
  // the node and the target then share a strongly connected component of the
  // graph of links and memberships. One pass over the graph answers every
  // link (a walk per link is quadratic on long chains).
  std::unordered_map<std::string, std::size_t> index_of;
  std::vector<std::vector<std::size_t>> edges;
  auto id = [&](const std::string& name) {
    auto [it, inserted] = index_of.emplace(name, edges.size());
    if (inserted) edges.emplace_back();
    return it->second;
  };
  // The first link of a node is the one its dials follow.
  std::unordered_map<std::string, std::string> dialer_of;
  for (const auto& link : links) {
    if (!registry.count(link.node) || !dialer_of.emplace(link.node, link.dialer_proxy).second) continue;
    const std::size_t from = id(link.node);
    const std::size_t to = id(link.dialer_proxy);
    edges[from].push_back(to);
  }
  for (const auto& [group, list] : members) {
    const std::size_t from = id(group);
    for (const auto& member : list) {
      const std::size_t to = id(member);
      edges[from].push_back(to);
    }
  }
  // Tarjan's components with an explicit stack.
  constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
  const std::size_t count = edges.size();
  std::vector<std::size_t> order(count, kUnseen), low(count, 0), component(count, kUnseen);
  std::vector<bool> on_stack(count, false);
  std::vector<std::size_t> open;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // node, next edge
  std::size_t counter = 0, components = 0;
  auto discover = [&](std::size_t v) {
    order[v] = low[v] = counter++;
    open.push_back(v);
    on_stack[v] = true;
    calls.emplace_back(v, 0);
  };
  for (std::size_t start = 0; start < count; ++start) {
    if (order[start] != kUnseen) continue;
    discover(start);
    while (!calls.empty()) {
      const std::size_t v = calls.back().first;
      const std::size_t next = calls.back().second;
      if (next < edges[v].size()) {
        ++calls.back().second;
        const std::size_t w = edges[v][next];
        if (order[w] == kUnseen) {
          discover(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      if (low[v] == order[v]) {
        while (true) {
          const std::size_t w = open.back();
          open.pop_back();
          on_stack[w] = false;
          component[w] = components;
          if (w == v) break;
        }
        ++components;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
    }
  }
  // Whether `node` can be reached from `target`; for a node's later links,
  // whose edge is not in the graph.
  auto reaches = [&](const std::string& target, const std::string& node) {
    const auto from = index_of.find(target);
    const auto goal = index_of.find(node);
    if (target == node) return true;
    if (from == index_of.end() || goal == index_of.end()) return false;
    std::vector<bool> seen(count, false);
    std::vector<std::size_t> walk{from->second};
    while (!walk.empty()) {
      const std::size_t v = walk.back();
      walk.pop_back();
      if (v == goal->second) return true;
      if (seen[v]) continue;
      seen[v] = true;
      for (const std::size_t w : edges[v]) walk.push_back(w);
    }
    return false;
  };
  for (const auto& link : links) {
    if (!registry.count(link.node)) continue;
    const bool routes_back =
        link.dialer_proxy == link.node ||
        (dialer_of.at(link.node) == link.dialer_proxy
             ? component[index_of.at(link.node)] == component[index_of.at(link.dialer_proxy)]
             : reaches(link.dialer_proxy, link.node));
    if (routes_back) {
      return invalid_document(
          fmt::format("proxy '{}': dialer-proxy '{}' can route back to '{}' through group membership, "
                      "which would recurse forever on the first dial",
                      link.node, link.dialer_proxy, link.node));
    }
  }
  return {};
}

void set_chain_health_query(ChainHealthQuery query) {
  std::lock_guard lock(health_mu);
  health_query() = std::move(query);
}

Result<ProxyGraph, ConfigError> build_proxy_graph(const GraphInputs& inputs) {
  (void)GroupBuilderRegistry::global();  // the group kinds and their chain-health query
  Builder builder{inputs, inputs.config, inputs.strict, {}, {}, {}, {}, {}, {}};
  return builder.run();
}

Result<std::optional<GraphLayer>, ConfigError> build_proxy_graph_task(
    const RawConfig& config, const ProxyProviderMap& providers, const std::optional<GroupContext>& context,
    const ProxyRegistryPtr& published, const koru_common::ResolverSlotPtr& dns_slot) {
  bool no_proxies = !config.proxies || config.proxies->empty();
  bool no_groups = !config.proxy_groups || config.proxy_groups->empty();
  if (no_proxies && no_groups) return std::optional<GraphLayer>{};
  auto registry = std::make_shared<ProxyRegistry>();
  GraphInputs inputs{config, nullptr, providers, context, registry, dns_slot, config.strict.value_or(false)};
  auto graph = build_proxy_graph(inputs);
  if (!graph) return Unexpected(graph.error());
  publish(*registry, graph->adapters);
  if (published) publish(*published, graph->adapters);
  return std::optional<GraphLayer>{GraphLayer{std::move(graph->adapters), std::move(registry)}};
}

}  // namespace koru_config::proxy_graph
