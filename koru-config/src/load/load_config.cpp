#include <koru_config/load_config.hpp>
#include "load/build_runtime.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/heap.hpp>
#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/user_agent.hpp>
#include "dns/dns_parser.hpp"
#include "dns/dns_proxy.hpp"
#include "dns/ech_dns.hpp"
#include <koru_config/geodata_needs.hpp>
#include "load/ignored_keys.hpp"
#include <koru_config/network_settings.hpp>
#include "providers/provider_services.hpp"
#include "graph/proxy_graph.hpp"
#include "settings/lan_acl.hpp"
#include <koru_config/selector_store.hpp>
#include "settings/sniffer_build.hpp"
#include "document/yaml_parse.hpp"
#include "settings/network_settings_build.hpp"
#include "settings/profile_flags_build.hpp"
#include "geodata/rule_line_scan.hpp"
#include "settings/listeners_build.hpp"
#include "settings/tun_build.hpp"
#include "load/runtime_settings.hpp"
#include "load/validated_sections.hpp"
#include "load/validation.hpp"

namespace koru_config {

using koru_common::Result;
namespace log = koru_common::log;

namespace {

using Unexpected = std::unexpected<ConfigError>;

// A step that ended abnormally (a task that threw or did not finish). It has
// no kind of its own and counts, like every failure outside the other three
// kinds, as an invalid document.
Unexpected load_failed(std::string message) { return Unexpected(ConfigError::invalid(std::move(message))); }

// Puts the process-wide user agent back to its value before the load unless
// the load succeeded.
class UserAgentRestore {
 public:
  UserAgentRestore() {
    auto current = koru_common::user_agent::default_user_agent();
    if (current && *current != koru_common::user_agent::kBuiltinUserAgent) snapshot_ = *current;
  }
  UserAgentRestore(const UserAgentRestore&) = delete;
  UserAgentRestore& operator=(const UserAgentRestore&) = delete;
  ~UserAgentRestore() {
    if (!kept_) koru_common::user_agent::set_user_agent_override(snapshot_);
  }
  void keep() noexcept { kept_ = true; }

 private:
  std::optional<std::string> snapshot_;
  bool kept_ = false;
};

// Runs the assembly to completion on a single-threaded runtime of its own;
// the load itself runs on the engine's loader thread. Nothing the assembly
// throws leaves the load: it becomes the load's error.
Result<RuntimeConfig, ConfigError> drive(asio::awaitable<Result<RuntimeConfig, ConfigError>> op) {
  asio::io_context io;
  std::optional<Result<RuntimeConfig, ConfigError>> out;
  asio::co_spawn(
      io,
      [&op, &out]() -> asio::awaitable<void> {
        try {
          auto result = co_await std::move(op);
          out.emplace(std::move(result));
        } catch (...) {
          out.emplace(load_failed(fmt::format("configuration load failed: {}",
                                              koru_common::panic_message(std::current_exception()))));
        }
      },
      asio::detached);
  io.run();
  if (!out) return load_failed("configuration load failed: the assembly did not finish");
  return std::move(*out);
}

// Runs `f` (returning Result<T, ConfigError>) on the blocking pool and waits
// for it. A task that ends abnormally gives "<label>: <what it threw>".
template <class T, class F>
asio::awaitable<Result<T, ConfigError>> blocking_task(std::string label, F f) {
  auto job = [f = std::move(f), label = std::move(label)]() mutable noexcept -> Result<T, ConfigError> {
    try {
      return f();
    } catch (...) {
      return load_failed(fmt::format("{}: {}", label, koru_common::panic_message(std::current_exception())));
    }
  };
  auto result = co_await koru_common::runtime::run_blocking(std::move(job));
  co_return result;
}

Result<RawConfig, ConfigError> parse_document(std::string_view text) {
  auto parsed = yaml::parse_with_big_stack<RawConfig>(
      text, [](const yaml_tree::YamlMap& pairs, const yaml_tree::SourceMap& source) {
        yaml_tree::YamlMapAccess map(pairs, source);
        return RawConfig::deserialize(map);
      });
  if (!parsed) return Unexpected(ConfigError::invalid(parsed.error().to_string()));
  yaml::warn_fake_ip_store_disagreement(parsed->profile ? parsed->profile->store_fake_ip : std::nullopt,
                                        parsed->dns ? parsed->dns->store_fake_ip : std::nullopt);
  return std::move(*parsed);
}

// Whether the proxy graph must exist before the rule-provider payloads and
// geodata are fetched, because those downloads may go out through a proxy.
bool needs_early_proxy_layer(const RawConfig& config, const providers::GeodataSettings& settings,
                             providers::ProviderServices& services) {
  const bool no_proxies = !config.proxies || config.proxies->empty();
  const bool no_groups = !config.proxy_groups || config.proxy_groups->empty();
  if (no_proxies && no_groups) return false;
  if (config.rule_providers) {
    for (const auto& [name, provider] : *config.rule_providers) {
      if (provider.type != "inline") return true;
    }
  }
  const RuleLines lines = preload_rule_provider_payloads(config, providers::RulePayloadSet{});
  return !services.default_files(settings, geodata_needs(config, lines.lines)).empty();
}

// One DnsProxyAdapter per adapter name, each finding its target in the
// load's registry when it is used.
koru_dns::resolver::ProxyMap dns_proxies(const AdapterRegistry& adapters, const ProxyRegistryPtr& registry) {
  koru_dns::resolver::ProxyMap out;
  for (const auto& [name, adapter] : adapters) {
    out.emplace(name, std::make_shared<DnsProxyAdapter>(name, adapter->adapter_type(), registry));
  }
  return out;
}

// The sections that need nothing from the network or the proxy graph, each
// checked in document order of importance; the first error ends the load.
Result<void, ConfigError> read_local_sections(const RawConfig& config, providers::ProviderServices& services,
                                              RuntimeConfig& out) {
  const bool strict = config.strict.value_or(false);
  auto ntp = build_ntp(config);
  if (!ntp) return Unexpected(std::move(ntp.error()));
  if (auto idle = check_tcp_idle_timeout(config); !idle) return Unexpected(std::move(idle.error()));
  auto tcp_keepalive = check_tcp_keepalive(config);
  if (!tcp_keepalive) return Unexpected(std::move(tcp_keepalive.error()));
  auto keep_alive = check_keep_alive(config);
  if (!keep_alive) return Unexpected(std::move(keep_alive.error()));
  auto lan = build_lan_ips(config);
  if (!lan) return Unexpected(std::move(lan.error()));
  auto [listen_host, sni_default] = effective_bind_address(config);
  auto listeners = build_listeners(config, listen_host, sni_default);
  if (!listeners) return Unexpected(std::move(listeners.error()));
  if (auto served = refuse_unserved_listeners(config); !served) return Unexpected(std::move(served.error()));
  std::optional<std::string> fake_ip_range = config.dns ? config.dns->fake_ip_range : std::nullopt;
  auto tun = build_tun(config.tun ? &*config.tun : nullptr, config.max_connections, fake_ip_range);
  if (!tun) return Unexpected(std::move(tun.error()));
  auto sniffer = build_sniffer(config, strict);
  if (!sniffer) return Unexpected(std::move(sniffer.error()));
  auto inbound_auth = auth::build_inbound_auth(config.authentication, config.skip_auth_prefixes);
  if (!inbound_auth) return Unexpected(std::move(inbound_auth.error()));
  auto geodata = services.resolve_settings(config);
  if (!geodata) return Unexpected(std::move(geodata.error()));
  auto general = build_general_settings(config);  // the mode, with its warning
  if (!general) return Unexpected(std::move(general.error()));

  out.general = std::move(*general);
  out.ntp = std::move(*ntp);
  out.tcp_keepalive = *tcp_keepalive;
  out.keep_alive = *keep_alive;
  out.lan_acl = std::make_shared<const koru_common::inbound_access::LanAcl>(std::move(*lan));
  out.listeners = std::move(*listeners);
  out.tun = std::move(*tun);
  out.sniffer = std::move(*sniffer);
  out.inbound_auth = std::make_shared<const auth::InboundAuth>(std::move(*inbound_auth));
  out.geodata = std::move(*geodata);
  return {};
}

// The mux blocks of the proxy entries are checked, and ECH configurations
// that entries ask to be looked up are written into the entries before
// anything is built from them.
asio::awaitable<Result<void, ConfigError>> prepare_proxy_entries(RawConfig& config, bool strict) {
  if (!config.proxies) co_return Result<void, ConfigError>{};
  std::vector<proxy_parser::RawEntry> entries;
  entries.reserve(config.proxies->size());
  for (const auto& proxy : *config.proxies) entries.push_back(proxy_parser::raw_entry_from(proxy));
  if (auto mux = proxy_parser::scan_mux_entries(entries, strict); !mux)
    co_return Unexpected(std::move(mux.error()));
  if (std::none_of(entries.begin(), entries.end(), [](const proxy_parser::RawEntry& entry) {
        return ech_dns::lookup_status(entry) != ech_dns::EchLookupStatus::NotWanted;
      }))
    co_return Result<void, ConfigError>{};
  auto ech = co_await ech_dns::fill_ech_configs(entries, strict);
  if (!ech) co_return Unexpected(ech.error().reworded(fmt::format("{} (strict mode)", ech.error().message)));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    RawProxy updated;
    for (auto& [key, value] : entries[i].items()) updated.emplace(key, value);
    (*config.proxies)[i] = std::move(updated);
  }
  co_return Result<void, ConfigError>{};
}

// Proxy providers: cache first, refetch in the background.
asio::awaitable<Result<void, ConfigError>> start_proxy_providers(
    const RawConfig& config, const std::optional<std::filesystem::path>& data_folder,
    providers::ProviderServices& services, RuntimeConfig& out) {
  if (!config.proxy_providers || config.proxy_providers->empty()) co_return Result<void, ConfigError>{};
  const bool strict = config.strict.value_or(false);
  providers::ProxyProviderStart start{&*config.proxy_providers,
                                      data_folder,
                                      config.ipv6.value_or(false),
                                      strict,
                                      config.global_client_fingerprint,
                                      out.published,
                                      out.dns_slot,
                                      &out.provider_failures};
  auto created = co_await services.create_all(std::move(start));
  if (!created) co_return Unexpected(std::move(created.error()));
  out.proxy_providers = std::move(*created);
  co_return Result<void, ConfigError>{};
}

// Saved group selections: the file in the data folder is read only when
// selections are to be kept; a failed read leaves the store empty.
asio::awaitable<std::shared_ptr<SelectorStore>> open_selector_store(
    const std::optional<std::filesystem::path>& data_folder, bool store_selected) {
  std::optional<std::filesystem::path> selector_path;
  if (data_folder) selector_path = *data_folder / kSelectorCacheFile;
  auto selector_store = std::make_shared<SelectorStore>(std::move(selector_path));
  if (store_selected && selector_store->path()) {
    auto read = [selector_store]() noexcept {
      try {
        selector_store->load();
      } catch (...) {
        log::warn("koru_config::selector_store", "selector store: load failed, starting empty",
                  {{"path", selector_store->path()->string()},
                   {"error", koru_common::panic_message(std::current_exception())}});
      }
      return true;
    };
    co_await koru_common::runtime::run_blocking(std::move(read));
  }
  co_return selector_store;
}

// The proxy layer that downloads may need before the final one exists; none
// when no download goes out through a proxy.
asio::awaitable<Result<std::optional<proxy_graph::GraphLayer>, ConfigError>> build_early_layer(
    const RawConfig& config, providers::ProviderServices& services, const GroupContext& group_context,
    const RuntimeConfig& out) {
  // Which geodata files are missing is asked of the file system, on the blocking pool.
  auto needed = co_await blocking_task<bool>(
      "geodata file check task failed",
      [&]() -> Result<bool, ConfigError> { return needs_early_proxy_layer(config, out.geodata, services); });
  if (!needed) co_return Unexpected(std::move(needed.error()));
  if (!*needed) co_return std::optional<proxy_graph::GraphLayer>{};
  auto layer = co_await blocking_task<std::optional<proxy_graph::GraphLayer>>(
      "prefetch proxy-layer build task failed", [&] {
        return proxy_graph::build_proxy_graph_task(config, out.proxy_providers, group_context, out.published,
                                                   out.dns_slot);
      });
  if (!layer) co_return Unexpected(std::move(layer.error()));
  co_return std::move(*layer);
}

// Rule-provider payloads at hand, fetched through the first proxy of the
// early layer. A failed prefetch only warns: the payloads stay empty.
asio::awaitable<providers::RulePayloadSetPtr> prefetch_rule_payloads(
    const RawConfig& config, const std::optional<std::filesystem::path>& data_folder,
    const std::optional<proxy_graph::GraphLayer>& early, providers::ProviderServices& services) {
  auto payload_set = std::make_shared<providers::RulePayloadSet>();
  if (config.rule_providers && !config.rule_providers->empty()) {
    auto prefetched = co_await blocking_task<providers::RulePayloadSet>(
        "rule-provider payload prefetch task failed",
        [&]() -> Result<providers::RulePayloadSet, ConfigError> {
          koru_common::AdapterPtr egress;
          if (early) egress = providers::first_proxy_adapter(config, early->adapters);
          providers::RulePayloadLoad load{&*config.rule_providers,
                                          data_folder,
                                          egress,
                                          early ? &early->adapters : nullptr,
                                          download_user_agent(config.global_ua),
                                          std::nullopt};
          return services.load_all(load);
        });
    if (prefetched) {
      *payload_set = std::move(*prefetched);
    } else {
      log::warn("koru_config", prefetched.error().message, {{"message", prefetched.error().message}});
    }
  }
  co_return payload_set;
}

// What geodata the rules need, and its update through the early layer.
asio::awaitable<void> start_geodata_updates(const RawConfig& config,
                                            const providers::RulePayloadSet& payloads,
                                            const std::optional<proxy_graph::GraphLayer>& early,
                                            providers::ProviderServices& services, RuntimeConfig& out) {
  RuleLines rule_lines = preload_rule_provider_payloads(config, payloads);
  out.geodata_needs = geodata_needs(config, rule_lines.lines);
  std::vector<std::string> provider_dialer_names;
  for (const auto& [name, provider] : out.proxy_providers) {
    for (auto& dialer : provider->referenced_names()) provider_dialer_names.push_back(std::move(dialer));
  }
  std::sort(provider_dialer_names.begin(), provider_dialer_names.end());
  provider_dialer_names.erase(std::unique(provider_dialer_names.begin(), provider_dialer_names.end()),
                              provider_dialer_names.end());
  providers::GeodataUpdate update{std::move(rule_lines.lines), early ? &early->adapters : nullptr, &config,
                                  &out.geodata, std::move(provider_dialer_names)};
  co_await services.auto_update_task(std::move(update));
}

// The rule providers, built once before the final pass and downloaded
// through the first proxy of the first pass.
asio::awaitable<Result<void, ConfigError>> fetch_rule_providers(
    const RawConfig& config, const std::optional<std::filesystem::path>& data_folder,
    const koru_rules::RuleContext& matchers, const AdapterRegistry& first_adapters,
    const providers::RulePayloadSetPtr& payloads, providers::ProviderServices& services, RuntimeConfig& out) {
  if (!config.rule_providers || config.rule_providers->empty()) co_return Result<void, ConfigError>{};
  const bool strict = config.strict.value_or(false);
  auto egress = providers::first_proxy_adapter(config, first_adapters);
  auto fetched = co_await blocking_task<providers::RuleProviderMap>("rule-provider load task failed", [&] {
    providers::RuleProviderFetch fetch{&*config.rule_providers,
                                       data_folder,
                                       &matchers,
                                       egress,
                                       &first_adapters,
                                       payloads,
                                       out.published,
                                       strict,
                                       &out.provider_failures,
                                       download_user_agent(config.global_ua)};
    return services.fetch_all(fetch);
  });
  if (!fetched) co_return Unexpected(std::move(fetched.error()));
  out.rule_providers = std::move(*fetched);
  services.start_refreshes(out.rule_providers);
  co_return Result<void, ConfigError>{};
}

// The DNS section, its proxies taken from the first pass's adapters.
asio::awaitable<Result<DnsSection, ConfigError>> build_dns_section(
    const RawConfig& config, const std::optional<std::filesystem::path>& data_folder,
    const koru_rules::RuleContext& matchers, const AdapterRegistry& first_adapters,
    const RuntimeConfig& out, std::shared_ptr<koru_dns::resolver::Resolver> previous_resolver) {
  koru_rules::RuleProviderTable rule_sets;
  for (const auto& [name, provider] : out.rule_providers) rule_sets.insert(provider);
  dns_parser::DnsBuildInputs dns_inputs;
  dns_inputs.config = &config;
  dns_inputs.proxies = dns_proxies(first_adapters, out.published);
  dns_inputs.rule_providers = &rule_sets;
  dns_inputs.geosite = matchers.geosite;
  dns_inputs.geoip_path = out.geodata.geoip_path;
  if (data_folder) dns_inputs.fake_ip_store_path = *data_folder;
  dns_inputs.previous_resolver = std::move(previous_resolver);
  auto dns = co_await dns_parser::build_dns(std::move(dns_inputs));
  if (!dns) co_return Unexpected(std::move(dns.error()));
  co_return std::move(*dns);
}

// The whole load: local sections, proxy entries and providers, the early
// proxy layer and the downloads it carries, a first section pass for the
// adapters, rule providers and DNS, then the final section pass.
asio::awaitable<Result<RuntimeConfig, ConfigError>> assemble(
    RawConfig config, std::optional<std::filesystem::path> data_folder,
    std::shared_ptr<koru_dns::resolver::Resolver> previous_resolver, std::size_t document_bytes) {
  const bool strict = config.strict.value_or(false);
  providers::ProviderServices& services = *providers::provider_services();
  RuntimeConfig out;
  out.loaded_bytes = document_bytes;

  if (auto local = read_local_sections(config, services, out); !local)
    co_return Unexpected(std::move(local.error()));
  out.geodata.data_folder = data_folder;
  auto entries = co_await prepare_proxy_entries(config, strict);
  if (!entries) co_return Unexpected(std::move(entries.error()));

  out.dns_slot = std::make_shared<koru_common::ResolverSlot>();
  out.published = std::make_shared<ProxyRegistry>();
  auto started = co_await start_proxy_providers(config, data_folder, services, out);
  if (!started) co_return Unexpected(std::move(started.error()));

  out.profile_flags = resolve_profile_store_flags(config);
  const bool store_selected = out.profile_flags.store_selected;
  auto selector_store = co_await open_selector_store(data_folder, store_selected);
  GroupContext group_context{SelectorStore::handle(selector_store, store_selected), nullptr};

  auto early_layer = co_await build_early_layer(config, services, group_context, out);
  if (!early_layer) co_return Unexpected(std::move(early_layer.error()));
  std::optional<proxy_graph::GraphLayer>& early = *early_layer;
  const providers::RulePayloadSetPtr payloads =
      co_await prefetch_rule_payloads(config, data_folder, early, services);
  for (const auto& [name, outcome] : *payloads)
    if (outcome.bytes) out.loaded_bytes += outcome.bytes->size();
  co_await start_geodata_updates(config, *payloads, early, services, out);
  early.reset();

  auto matchers = co_await blocking_task<koru_rules::RuleContext>("parser context build task failed", [&] {
    return services.load_matchers(config, out.geodata, *payloads);
  });
  if (!matchers) co_return Unexpected(std::move(matchers.error()));

  validation::ValidationInputs inputs{config,        data_folder, nullptr,       out.proxy_providers,
                                      group_context, *matchers,   out.published, out.dns_slot,
                                      payloads,      std::nullopt};
  const auto validate = [&]() { return validation::validate_sections(inputs); };

  // Of the first pass only the adapters are kept: downloads and the DNS
  // section's proxies need them.
  AdapterRegistry first_adapters;
  {
    auto first_pass = co_await blocking_task<ValidatedSections>("config rebuild task failed", validate);
    if (!first_pass) co_return Unexpected(std::move(first_pass.error()));
    first_adapters = std::move(first_pass->adapters);
  }
  // The first pass's rules are gone; the final pass builds them again,
  // likely on another thread of the pool, whose heap would not reuse them.
  koru_common::heap::release_free_memory_after(out.loaded_bytes);
  // The route registry is published now: providers whose download proxy
  // was not in it yet load once more.
  co_await services.reload_unresolved(out.proxy_providers);

  auto fetched =
      co_await fetch_rule_providers(config, data_folder, *matchers, first_adapters, payloads, services, out);
  if (!fetched) co_return Unexpected(std::move(fetched.error()));
  auto dns = co_await build_dns_section(config, data_folder, *matchers, first_adapters, out,
                                       std::move(previous_resolver));
  if (!dns) co_return Unexpected(std::move(dns.error()));
  out.dns_slot->set(dns->resolver);

  inputs.resolver = dns->resolver;
  inputs.prefetched_rule_providers = out.rule_providers;
  auto sections = co_await blocking_task<ValidatedSections>("config rebuild task failed", validate);
  if (!sections) co_return Unexpected(std::move(sections.error()));

  auto controller = build_controller_settings(config);
  if (!controller) co_return Unexpected(std::move(controller.error()));

  std::string loaded =
      fmt::format("Config loaded: mode={}, proxies={}, rules={}", koru_common::to_string(out.general.mode),
                  sections->adapters.size(), sections->rules.size());
  log::info("koru_config", loaded, {{"message", loaded}});
  selector_store->set_persist(store_selected);

  out.dns = std::move(*dns);
  out.sections = std::make_shared<const ValidatedSections>(std::move(*sections));
  out.controller = std::move(*controller);
  out.selector_store = std::move(selector_store);
  co_return out;
}

}  // namespace

Result<RuntimeConfig, ConfigError> build_runtime_config(
    RawConfig config, std::optional<std::filesystem::path> data_folder,
    std::shared_ptr<koru_dns::resolver::Resolver> previous_resolver, std::size_t document_bytes) {
  try {
    // Provider payloads, read during the load and refreshed after it, look
    // up their ECH configurations through the installed pass.
    ech_dns::install_default_ech_pass();
    // The graph and the section checks run in more than one pass, and each
    // pass builds every node again (the outbounds' and their TLS layers' own
    // warnings with it); each finding is reported once per load.
    log::RepeatFilter repeats("koru_config");
    log::RepeatFilter node_repeats("koru_proxy");
    log::RepeatFilter layer_repeats("koru_transport");
    return drive(
        assemble(std::move(config), std::move(data_folder), std::move(previous_resolver), document_bytes));
  } catch (...) {
    return load_failed(
        fmt::format("configuration load failed: {}", koru_common::panic_message(std::current_exception())));
  }
}

namespace {

Result<RuntimeConfig, ConfigError> load(std::string_view text, std::optional<std::filesystem::path> data_folder,
                                        std::shared_ptr<koru_dns::resolver::Resolver> previous_resolver) {
  ignored_keys::install_proxy_key_reporter();
  auto config = parse_document(text);
  // The document's tree is gone (it was built and read on a thread of its
  // own); what the C library kept of it goes back before the assembly.
  koru_common::heap::release_free_memory_after(text.size());
  if (!config) return Unexpected(std::move(config.error()));
  if (auto policy = dns_parser::parse_proxy_server_policy(*config); !policy)
    return Unexpected(std::move(policy.error()));

  UserAgentRestore restore;
  auto ua = check_global_ua(config->global_ua);
  if (!ua) return Unexpected(std::move(ua.error()));
  koru_common::user_agent::set_user_agent_override(*ua);

  auto built = build_runtime_config(std::move(*config), std::move(data_folder), std::move(previous_resolver),
                                    text.size());
  if (built) restore.keep();
  return built;
}

}  // namespace

// The parse and the assembly catch what they throw themselves; this is the
// last line for the steps between them.
Result<RuntimeConfig, ConfigError> load_config(std::string_view text,
                                               std::optional<std::filesystem::path> data_folder) {
  return load_config(text, std::move(data_folder), nullptr);
}

Result<RuntimeConfig, ConfigError> load_config(std::string_view text,
                                               std::optional<std::filesystem::path> data_folder,
                                               std::shared_ptr<koru_dns::resolver::Resolver> previous) {
  try {
    return load(text, std::move(data_folder), std::move(previous));
  } catch (...) {
    return load_failed(
        fmt::format("configuration load failed: {}", koru_common::panic_message(std::current_exception())));
  }
}

}  // namespace koru_config
