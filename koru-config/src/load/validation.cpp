/*
 * Builds the sections of a load and checks them against each other, stopping at the first error
 * and returning it in place of a partly filled result. The stages run in a fixed order: startup
 * values, key warnings, proxy providers, the proxy graph, rule providers, sub-rule blocks, main
 * rules and finally the listener targets, because later stages look up names that earlier ones
 * produced. Problems that still leave a usable configuration are only logged. The stages fill one
 * ValidatedSections between them, while the adapters stay in the graph until the last step moves
 * them over.
 */
#include "load/validation.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include "dns/dns_parser.hpp"
#include "graph/builtin_names.hpp"
#include "load/ignored_keys.hpp"
#include <koru_config/network_settings.hpp>
#include "document/blocks/ntp_block.hpp"
#include "providers/provider_creation.hpp"
#include "rules/sub_rules_parser.hpp"
#include "settings/network_settings_build.hpp"
#include <koru_rules/sub_rule.hpp>
#include <koru_rules/sub_rule_cond.hpp>
#include "config_fail.hpp"

namespace koru_config::validation {

using koru_common::fail;
using koru_common::Result;
namespace log = koru_common::log;
using ignored_keys::report_section_extras;

namespace {

using Unexpected = std::unexpected<ConfigError>;

// The text goes out twice, as the log line and as its "message" field, so both stay identical.
void warn(std::string_view target, const std::string& message) {
  log::warn(target, message, {{"message", message}});
}

// The comparison is exact, so the caller has to pass a normalized name.
bool is_fingerprint_profile(std::string_view name) {
  // The client-fingerprint profiles of the TLS front.
  static constexpr std::string_view kProfiles[] = {"ios",     "edge",     "chrome",    "safari",    "firefox",
                                                   "android", "safari16", "chrome120", "firefox120"};
  for (auto profile : kProfiles) {
    if (profile == name) return true;
  }
  return false;
}

// An unknown profile is only reported and does not end the load. Six-letter values are compared
// here directly, which also admits "random", a word the profile table does not hold; other lengths
// go to the table, as "chrome120" does. A new six-letter profile therefore has to be added to this
// test too, or it would be reported as unsupported.
void check_fingerprint(const RawConfig& config) {
  auto normalized = proxy_parser::normalize_fingerprint(config.global_client_fingerprint);
  if (!normalized) return;
  const std::string& value = *normalized;
  bool accepted = value.size() == 6 ? (value == "random" || value == "chrome" || value == "safari")
                                    : is_fingerprint_profile(value);
  if (accepted) return;
  warn(kTarget,
       fmt::format("global-client-fingerprint=\"{}\" is not a supported ClientHello profile (expected "
                   "chrome, firefox, safari, ios, android, edge, or random); nodes inheriting it will fall "
                   "back to default TLS parameters",
                   value));
}

}  // namespace

// Reports keys that are present but have no effect, and returns no error, so a finding here does
// not end the load. Optional blocks are looked into only when present, and nested ones are
// reported under their dotted path, such as "dns.fallback-filter".
void report_section_warnings(const RawConfig& config) {
  // Top level: the two TLS keys first, then everything else no field models.
  std::vector<std::string> top;
  for (const auto& [key, value] : config.extra) {
    // These two get a warning of their own below that names the nested spelling; leaving them in
    // the general list would report them twice.
    if (key == "certificate" || key == "private-key") continue;
    top.push_back(key);
  }
  for (std::string_view key : {"certificate", "private-key"}) {
    if (config.extra.count(std::string(key))) {
      warn(kTarget,
           fmt::format("misplaced key in top-level config: {} (read nested as tls.{} here; the top-level "
                       "spelling is ignored)",
                       key, key));
    }
  }
  ignored_keys::report_ignored_keys("top-level config", top);

  if (config.external_controller_cors)
    report_section_extras("external-controller-cors", config.external_controller_cors->extra);
  if (config.tls) {
    const auto& tls = *config.tls;
    report_section_extras("tls", tls.extra);
    // The pairs carry only whether a key is present, so the warning names the key and its value
    // stays out of the log.
    const std::pair<std::string_view, bool> unsupported[] = {
        {"client-auth-type", tls.client_auth_type.has_value()},
        {"client-auth-certificates", tls.client_auth_certificates.has_value()},
        {"ech-key", tls.ech_key.has_value()},
        {"custom-certifactes", tls.custom_certifactes.has_value()},
    };
    for (const auto& [key, present] : unsupported) {
      if (present)
        warn(kTarget,
             fmt::format("unsupported key in tls: {} \u2014 parsed but not implemented; ignored", key));
    }
  }
  if (config.external_controller_unix && !config.external_controller_unix->empty()) {
    warn(kTarget,
         "external-controller-unix is set but Unix-domain sockets are only supported on Unix \u2014 ignored");
  }
  check_fingerprint(config);
  if (config.ntp) {
    report_section_extras("ntp", config.ntp->extra);
    if (config.ntp->write_to_system.value_or(false)) {
      warn(kTarget, std::string(kNtpWriteToSystemIgnored));
    }
  }
  if (config.profile) report_section_extras("profile", config.profile->extra);
  if (config.dns) {
    report_section_extras("dns", config.dns->extra);
    if (config.dns->fallback_filter)
      report_section_extras("dns.fallback-filter", config.dns->fallback_filter->extra);
    if (config.dns->nftset) report_section_extras("dns.nftset", config.dns->nftset->extra);
  }
  if (config.tun) report_section_extras("tun", config.tun->extra);
  if (config.sniffer) {
    report_section_extras("sniffer", config.sniffer->extra);
    if (config.sniffer->sniff) {
      // The protocol name becomes part of the reported path: an entry called "TLS" is reported
      // under "sniffer.sniff.TLS".
      for (const auto& [name, protocol] : *config.sniffer->sniff) {
        report_section_extras(fmt::format("sniffer.sniff.{}", name), protocol.extra);
      }
    }
  }
  // parse_modes runs once on either path, here with a null block and below with the geodata block.
  // The two conditions must stay exclusive, or it would run twice or not at all.
  if (!config.geodata) providers::provider_services()->parse_modes(config, nullptr);
  if (config.geodata) {
    report_section_extras("geodata", config.geodata->extra);
    if (config.geodata->url) report_section_extras("geodata.url", config.geodata->url->extra);
    providers::provider_services()->parse_modes(config, &*config.geodata);
    // A key written with a null value counts as not set and draws no warning.
    if (config.geodata->geoip_matcher && !config.geodata->geoip_matcher->is_null()) {
      warn("koru_config::geodata",
           "geodata.geoip-matcher: field is not supported in koru and will be ignored; remove it to suppress "
           "this "
           "warning");
    }
  }
  if (config.geox_url) report_section_extras("geox-url", config.geox_url->extra);
  if (config.logbook) report_section_extras("logbook", config.logbook->extra);
  if (config.traffic_ledger) report_section_extras("traffic-ledger", config.traffic_ledger->extra);

  // Works on the raw entries before the graph is built, so the keys of an entry are checked
  // whether or not it ends up as an adapter.
  if (config.proxies) {
    for (const auto& entry : *config.proxies)
      proxy_parser::check_known_keys(proxy_parser::raw_entry_from(entry));
  }
  if (config.proxy_groups) {
    for (const auto& group : *config.proxy_groups) {
      report_section_extras(fmt::format("proxy-group '{}'", group.name), group.extra);
    }
  }
  if (config.proxy_providers) {
    for (const auto& [name, provider] : *config.proxy_providers) {
      report_section_extras(fmt::format("proxy-provider '{}'", name), provider.extra);
      if (provider.health_check) {
        report_section_extras(fmt::format("proxy-provider '{}' health-check", name),
                              provider.health_check->extra);
      }
    }
  }
  if (config.rule_providers) {
    for (const auto& [name, provider] : *config.rule_providers) {
      report_section_extras(fmt::format("rule-provider '{}'", name), provider.extra);
    }
  }
  if (config.subscriptions) {
    for (const auto& subscription : *config.subscriptions) {
      report_section_extras(fmt::format("subscription '{}'", subscription.name), subscription.extra);
    }
  }
}

// Only a name in the built adapter registry is accepted. The provider lookup gives that particular
// mix-up its own message in place of the general one.
Result<void, ConfigError> check_listener_proxy_target(std::string_view target,
                                                      const AdapterRegistry& adapters,
                                                      const ProxyProviderMap& providers) {
  if (providers.find(target) != providers.end()) {
    return invalid_document(fmt::format(
        "'{}' is a proxy-provider \u2014 providers feed groups and are not forced-route targets", target));
  }
  if (adapters.find(target) != adapters.end()) return {};
  return invalid_document(fmt::format("'{}' does not name a built proxy or proxy group", target));
}

Result<void, ConfigError> check_listener_proxies(const RawConfig& config, const AdapterRegistry& adapters,
                                                 const ProxyProviderMap& providers) {
  if (!config.listeners) return {};
  for (const auto& listener : *config.listeners) {
    // An absent or empty proxy means the listener forces no target, so there is nothing to look
    // up.
    if (!listener.proxy || listener.proxy->empty()) continue;
    if (auto ok = check_listener_proxy_target(*listener.proxy, adapters, providers); !ok) {
      // The helper knows only the target name, so the listener is added here: for one called "web"
      // the error gains the context "listeners[web].proxy: ". The first bad listener ends the
      // check.
      return Unexpected(
          std::move(ok.error()).with_context(fmt::format("listeners[{}].proxy: ", listener.name)));
    }
  }
  return {};
}

namespace {

// The values that must be right before anything starts: the user agent, the
// NTP block and the proxy-server nameserver policy.
Result<NtpConfig, ConfigError> check_startup_values(const RawConfig& config) {
  if (auto ua = check_global_ua(config.global_ua); !ua) return fail(std::move(ua.error()));
  auto ntp = build_ntp(config);
  if (!ntp) return fail(std::move(ntp.error()));
  // Parsed only to learn whether it is valid; the parsed policy is dropped and the NTP settings
  // alone are returned.
  if (auto policy = dns_parser::parse_proxy_server_policy(config); !policy)
    return fail(std::move(policy.error()));
  return std::move(*ntp);
}

Result<void, ConfigError> check_subscription_names(const RawConfig& config) {
  if (!config.subscriptions) return {};
  std::set<std::string> names;
  for (const auto& subscription : *config.subscriptions) {
    // insert reports false in its second member when the name is already in the set. The
    // comparison is exact, so "Home" and "home" count as two names.
    if (!names.insert(subscription.name).second) {
      return invalid_document(fmt::format(
          "subscription '{}': the duplicate name \u2014 declared more than once", subscription.name));
    }
  }
  return {};
}

// The NTP exchange's dialer must be able to carry it.
Result<void, ConfigError> check_ntp_dialer(const NtpConfig& ntp, const proxy_graph::ProxyGraph& graph) {
  // With the exchange disabled the name is not checked, so a wrong dialer shows up only once NTP
  // is enabled.
  if (!ntp.enabled || !ntp.dialer_proxy) return {};
  const std::string& name = *ntp.dialer_proxy;
  // The order of the tests matters. A built-in of the Direct kind passes without a registry
  // lookup, and a built-in that cannot carry transport is refused with its own reason. What
  // remains, ordinary names as well as built-ins that do carry transport, has to pass the registry
  // test below.
  const auto* builtin = builtin_names::find_exact(name);
  if (builtin != nullptr && builtin->kind == koru_common::AdapterType::Direct) return {};
  if (builtin != nullptr && !builtin->carries_transport) {
    return invalid_document(
        fmt::format("ntp.dialer-proxy '{}': non-transport built-ins cannot carry the exchange "
                    "\u2014 name a built proxy/group, DIRECT, COMPATIBLE, or GLOBAL",
                    name));
  }
  // Being in the registry is not enough, since a name can be there and also be listed as a
  // placeholder; both cases get the same refusal.
  if (!graph.adapters.count(name) || graph.placeholders.count(name)) {
    return invalid_document(
        fmt::format("ntp.dialer-proxy '{}': no such top-level proxy or group \u2014 name a built "
                    "proxy/group or DIRECT (provider-member and built-in non-dialer names are not "
                    "valid targets)",
                    name));
  }
  return {};
}

// The rule providers and their payloads, downloaded through the first proxy
// unless the load prefetched them. Refuses provider entries whose files would
// leave the provider folder.
Result<koru_rules::RuleProviderTable, ConfigError> build_rule_providers(const ValidationInputs& in,
                                                                        const AdapterRegistry& adapters,
                                                                        ValidatedSections& out) {
  const RawConfig& config = in.config;
  const bool strict = config.strict.value_or(false);
  providers::ProviderServices& services = *providers::provider_services();
  // The same egress adapter is handed to the payload load and to the provider fetch below. It is
  // picked from the adapters just built, which is why the graph has to exist before this function
  // runs.
  auto egress = providers::first_proxy_adapter(config, adapters);
  const bool has_rule_providers = config.rule_providers && !config.rule_providers->empty();
  // Both entry checks come before payloads are loaded, so a refusal ends the load before this
  // function fetches anything. They signal in opposite ways: find_entry returns a result that
  // tests false on refusal, while provider_cache_path returns a value only on refusal.
  if (config.rule_providers) {
    if (auto refused = services.find_entry(*config.rule_providers, in.provider_dir); !refused) {
      return fail(std::move(refused.error()));
    }
  }
  if (config.proxy_providers) {
    if (auto refused = provider_creation::provider_cache_path(*config.proxy_providers, in.provider_dir)) {
      return Unexpected(std::move(*refused));
    }
  }
  // Three cases: payloads handed in are shared as they are; with prefetched providers, or none
  // declared, an empty set is stored so that the pointer is not left null; otherwise the payloads
  // are loaded now.
  if (in.payloads) {
    out.rule_provider_payloads = in.payloads;
  } else if (in.prefetched_rule_providers || !has_rule_providers) {
    out.rule_provider_payloads = std::make_shared<const providers::RulePayloadSet>();
  } else {
    // The struct takes plain pointers into the configuration and the adapters, so it must not be
    // kept longer than they live.
    providers::RulePayloadLoad load{&*config.rule_providers,
                                    in.provider_dir,
                                    egress,
                                    &adapters,
                                    download_user_agent(config.global_ua),
                                    std::nullopt};
    out.rule_provider_payloads = std::make_shared<const providers::RulePayloadSet>(services.load_all(load));
  }
  // Decided separately from the payloads: a load that was given payloads but no prefetched
  // providers still goes through fetch_all, which then receives those payloads.
  if (in.prefetched_rule_providers) {
    out.rule_providers = *in.prefetched_rule_providers;
  } else if (has_rule_providers) {
    // Relies on out.rule_provider_payloads having been set above. It is also given the address of
    // out.provider_failures, so out has to stay in place during the call.
    providers::RuleProviderFetch fetch{&*config.rule_providers,
                                       in.provider_dir,
                                       &in.geodata,
                                       egress,
                                       &adapters,
                                       out.rule_provider_payloads,
                                       in.adapter_registry,
                                       strict,
                                       &out.provider_failures,
                                       download_user_agent(config.global_ua)};
    auto fetched = services.fetch_all(fetch);
    if (!fetched) return fail(std::move(fetched.error()));
    out.rule_providers = std::move(*fetched);
  }
  // Built on each successful path; without rule providers it is simply empty, and the rule parsers
  // still get a valid table.
  koru_rules::RuleProviderTable rule_sets;
  for (const auto& [name, provider] : out.rule_providers) rule_sets.insert(provider);
  return rule_sets;
}

// The sub-rules blocks, then the main rules, which may name them.
Result<void, ConfigError> build_rules(const ValidationInputs& in,
                                      const koru_rules::RuleProviderTable& rule_sets,
                                      ValidatedSections& out) {
  const RawConfig& config = in.config;
  const bool strict = config.strict.value_or(false);
  // An absent or empty section leaves out.sub_rules empty, and then no SUB-RULE line can pass the
  // lookup at the end of this function.
  if (config.sub_rules && !config.sub_rules->empty()) {
    auto blocks = sub_rules_parser::parse_sub_rules(*config.sub_rules, rule_sets, strict, in.geodata);
    if (!blocks) return fail(std::move(blocks.error()));
    out.sub_rules = std::move(*blocks);
  }
  // Static and const so that lines can refer to either list without copying; an absent rules key
  // is treated as a list of no rules.
  static const std::vector<std::string> kNoRules;
  const auto& lines = config.rules ? *config.rules : kNoRules;
  auto rules = rule_parser::check_rules(lines, rule_sets, out.sub_rules, strict, in.geodata);
  if (!rules) return fail(std::move(rules.error()));
  out.rules = std::move(*rules);
  // Goes over the text of the main rules again once check_rules has accepted the list. A SUB-RULE
  // line naming "lan" passes if out.sub_rules holds "lan" and ends the load otherwise, in strict
  // mode or not. Lines of another kind, or that do not parse as a sub-rule, are passed over. The
  // lines inside the blocks are not visited here.
  for (const auto& line : lines) {
    auto parsed = koru_rules::sub_rule_cond::parse_sub_rule(line);
    if (!parsed) continue;
    const auto* sub = std::get_if<koru_rules::sub_rule_cond::SubRuleLine>(&*parsed);
    if (sub == nullptr) continue;
    if (out.sub_rules.find(sub->block) == out.sub_rules.end()) {
      return invalid_document(
          fmt::format("rules: SUB-RULE,{} references undefined sub-rule block", sub->block));
    }
  }
  return {};
}

// A rematch entry whose target-sub-rule names no block only warns.
void warn_rematch_targets(const RawConfig& config, const ValidatedSections& out) {
  if (!config.proxies) return;
  // Reads the raw entries, whose values can have different types, so a missing or non-string field
  // is tested for before it is used.
  for (const auto& entry : *config.proxies) {
    auto type = entry.find("type");
    if (type == entry.end() || type->second != "rematch") continue;
    auto target = entry.find("target-sub-rule");
    if (target == entry.end() || !target->second.is_string()) continue;
    const auto& block = target->second.get_ref<const std::string&>();
    // An empty target counts as none given, so it draws no warning.
    if (block.empty() || out.sub_rules.find(block) != out.sub_rules.end()) continue;
    auto name = entry.find("name");
    // The name serves only the message; an entry without a usable one is still reported, as
    // "<unnamed>".
    std::string shown = (name != entry.end() && name->second.is_string()) ? name->second.get<std::string>()
                                                                          : std::string("<unnamed>");
    warn("koru_config",
         fmt::format("rematch '{}': target-sub-rule '{}' is not a declared sub-rules block \u2014 "
                     "flows selecting it fall back to the main rules",
                     shown, block));
  }
}

// A rule whose target is neither a built-in nor in the registry rejects its
// connections: one warning per rule and target, saying why the name is
// missing when the document declared it.
class AbsentTargets {
 public:
  // Collects the names of the document's proxies and groups whether or not they were built.
  // Comparing that set with the registry later tells a dropped name from one that was never
  // declared. The adapters and providers are held by reference, so the object must not outlive
  // them.
  AbsentTargets(const RawConfig& config, const AdapterRegistry& adapters, const ProxyProviderMap& providers)
      : adapters_(adapters), providers_(providers) {
    if (config.proxies) {
      for (const auto& entry : *config.proxies) {
        auto name = entry.find("name");
        if (name != entry.end() && name->second.is_string())
          declared_.insert(name->second.get<std::string>());
      }
    }
    if (config.proxy_groups) {
      for (const auto& group : *config.proxy_groups) declared_.insert(group.name);
    }
  }

  // The where text is put in front of the message to say which list the rule is in; it is empty
  // for the main rules.
  void check(std::string_view where, const std::vector<koru_rules::RulePtr>& rules) {
    for (const auto& rule : rules) {
      if (rule->rule_type() == koru_common::RuleType::SubRules) {
        // A SUB-RULE names a block (checked when it is built); its fallback
        // is a target.
        const auto* sub = dynamic_cast<const koru_rules::SubRule*>(rule->as_any());
        // Two tests are needed because fallback() may give nothing and what it gives may itself be
        // unset. In both cases the rule has no target to check.
        if (sub != nullptr && sub->fallback() && *sub->fallback()) check_one(where, *rule, **sub->fallback());
        continue;
      }
      check_one(where, *rule, rule->adapter());
    }
  }

 private:
  void check_one(std::string_view where, const koru_rules::RuleMatcher& rule, std::string_view target) {
    // Built-in words are accepted first, since they need no entry in the registry.
    if (builtin_names::is_rule_word(target) || adapters_.find(target) != adapters_.end()) return;
    const std::string_view keyword = koru_common::to_string(rule.rule_type());
    // A rule without a payload is shown by its keyword alone, which avoids a trailing comma.
    const std::string shown =
        rule.payload().empty() ? std::string(keyword) : fmt::format("{},{}", keyword, rule.payload());
    std::string_view cause = "which is not a proxy or group";
    // The declared names are tested before the providers, so a name found in both is reported as
    // dropped. For a rule shown as "MATCH" whose target "Fast" was declared but not built, the
    // message reads "rule MATCH targets 'Fast', which was dropped above; it will reject its
    // connections".
    if (declared_.count(target)) {
      cause = "which was dropped above";
    } else if (providers_.find(target) != providers_.end()) {
      cause = "which is a proxy-provider (providers feed groups), not a proxy or group";
    }
    std::string message = fmt::format("{}rule {} targets '{}', {}; it will reject its connections", where,
                                      shown, target, cause);
    // The whole message is the key, so an identical rule repeated in one list warns once. The same
    // rule in another sub-rules block warns again, because the prefix differs.
    if (warned_.insert(message).second) warn("koru_config", message);
  }

  const AdapterRegistry& adapters_;
  const ProxyProviderMap& providers_;
  // The transparent comparison lets a string_view target be looked up without building a string.
  std::set<std::string, std::less<>> declared_;
  std::set<std::string> warned_;
};

void warn_absent_rule_targets(const RawConfig& config, const ValidatedSections& out,
                              const AdapterRegistry& adapters) {
  // One instance serves the main rules and the blocks, so the declared names are gathered only
  // once.
  AbsentTargets absent(config, adapters, out.proxy_providers);
  absent.check("", out.rules);
  for (const auto& [name, block] : out.sub_rules) {
    // Blocks are held by pointer, and a null one has no rules to look at.
    if (block) absent.check(fmt::format("sub-rules '{}': ", name), *block);
  }
}

}  // namespace

Result<ValidatedSections, ConfigError> validate_sections(const ValidationInputs& in) {
  const RawConfig& config = in.config;
  const bool strict = config.strict.value_or(false);

  // Comes ahead of the key warnings and the building stages, so a bad startup value ends the load
  // before any provider is created or fetched.
  auto ntp = check_startup_values(config);
  if (!ntp) return fail(std::move(ntp.error()));
  report_section_warnings(config);
  if (auto names = check_subscription_names(config); !names) return fail(std::move(names.error()));

  // Unchanged proxy providers carry over from the previous configuration; a
  // new one that needs the provider runtime is refused.
  ValidatedSections out;
  provider_creation::CreationInputs creation{config, in.provider_dir, in.previous_providers,
                                             in.adapter_registry, in.dns_slot};
  auto providers = provider_creation::create_providers(creation, out.provider_failures.proxy_providers);
  if (!providers) return fail(std::move(providers.error()));
  // Has to be in place before the graph inputs are formed, because the graph is built against
  // these providers.
  out.proxy_providers = std::move(*providers);

  proxy_graph::GraphInputs graph_inputs{
      config, in.resolver, out.proxy_providers, in.group_context, in.adapter_registry, in.dns_slot, strict};
  auto graph = proxy_graph::build_proxy_graph(graph_inputs);
  if (!graph) return fail(std::move(graph.error()));
  // The NTP settings were read at the start, but their dialer can be checked only now that the
  // adapters exist. The dialer names of the proxy providers are checked next for the same reason.
  if (auto dialer = check_ntp_dialer(*ntp, *graph); !dialer) return fail(std::move(dialer.error()));
  if (auto names = provider_creation::check_dialer_names(out.proxy_providers, graph->adapters); !names) {
    return fail(std::move(names.error()));
  }
  // Published before the rule providers are built, since their fetch is handed this same registry.
  // Without a registry in the inputs the step is skipped.
  if (in.adapter_registry) publish(*in.adapter_registry, graph->adapters);

  auto rule_sets = build_rule_providers(in, graph->adapters, out);
  if (!rule_sets) return fail(std::move(rule_sets.error()));
  if (auto rules = build_rules(in, *rule_sets, out); !rules) return fail(std::move(rules.error()));
  // Both warning passes need the finished rules and blocks in out; run any earlier, the first
  // would report declared blocks as missing and the second would have no rules to look at.
  warn_rematch_targets(config, out);
  warn_absent_rule_targets(config, out, graph->adapters);
  if (auto ok = check_listener_proxies(config, graph->adapters, out.proxy_providers); !ok) {
    return fail(std::move(ok.error()));
  }

  // The move comes last because the checks above still read graph->adapters, which must not be
  // relied on afterwards.
  out.adapters = std::move(graph->adapters);
  out.adapter_registry = in.adapter_registry;
  return out;
}

}  // namespace koru_config::validation
