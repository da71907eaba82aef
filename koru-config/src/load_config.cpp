#include <koru_config/load_config.hpp>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/user_agent.hpp>
#include <koru_config/dns_parser.hpp>
#include <koru_config/ech_dns.hpp>
#include <koru_config/geodata_needs.hpp>
#include <koru_config/ignored_keys.hpp>
#include <koru_config/keepalive.hpp>
#include <koru_config/lan_acl.hpp>
#include <koru_config/selector_store.hpp>
#include <koru_config/sniffer_build.hpp>
#include <koru_config/yaml_parse.hpp>

namespace koru_config {

using koru_common::Result;
namespace log = koru_common::log;

namespace {

using Unexpected = std::unexpected<ConfigError>;

Unexpected fail_with(std::string message) { return Unexpected(ConfigError{std::move(message)}); }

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

// Runs one asynchronous step of the assembly to completion on a runtime of
// its own; the load itself runs on the engine's loader thread.
template <class T>
T drive(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&op, &out]() -> asio::awaitable<void> {
        auto result = co_await std::move(op);
        out.emplace(std::move(result));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

Result<RawConfig, ConfigError> parse_document(std::string_view text) {
  auto parsed = yaml::parse_with_big_stack<RawConfig>(
      text, [](const yaml_tree::YamlMap& pairs, const yaml_tree::SourceMap& source) {
        yaml_tree::YamlMapAccess map(pairs, source);
        return RawConfig::deserialize(map);
      });
  if (!parsed) return fail_with(parsed.error().to_string());
  yaml::warn_fake_ip_store_disagreement(parsed->profile ? parsed->profile->store_fake_ip : std::nullopt,
                                        parsed->dns ? parsed->dns->store_fake_ip : std::nullopt);
  return std::move(*parsed);
}

}  // namespace

Result<RuntimeConfig, ConfigError> build_runtime_config(RawConfig config,
                                                        std::optional<std::filesystem::path> data_folder) {
  const bool strict = config.strict.value_or(false);
  RuntimeConfig out;

  auto ntp = build_ntp(config);
  if (!ntp) return fail_with(ntp.error());
  auto general = build_general_settings(config);  // idle timeout first, then the mode
  if (!general) return fail_with(general.error());
  auto tcp_keepalive = check_tcp_keepalive(config);
  if (!tcp_keepalive) return fail_with(tcp_keepalive.error());
  auto keep_alive = check_keep_alive(config);
  if (!keep_alive) return fail_with(keep_alive.error());
  auto lan = build_lan_ips(config);
  if (!lan) return fail_with(lan.error());
  auto [listen_host, sni_default] = effective_bind_address(config);
  auto listeners = build_listeners(config, listen_host, sni_default);
  if (!listeners) return fail_with(listeners.error());
  std::optional<std::string> fake_ip_range = config.dns ? config.dns->fake_ip_range : std::nullopt;
  auto tun = build_tun(config.tun ? &*config.tun : nullptr, config.max_connections, fake_ip_range);
  if (!tun) return fail_with(tun.error());
  auto sniffer = build_sniffer(config, strict);
  if (!sniffer) return fail_with(sniffer.error());
  auto inbound_auth = auth::build_inbound_auth(config.authentication, config.skip_auth_prefixes);
  if (!inbound_auth) return fail_with(inbound_auth.error());
  if (config.proxies) {
    std::vector<proxy_parser::RawEntry> entries;
    entries.reserve(config.proxies->size());
    for (const auto& proxy : *config.proxies) entries.push_back(proxy_parser::raw_entry_from(proxy));
    if (auto mux = proxy_parser::scan_mux_entries(entries, strict); !mux) return fail_with(mux.error());
    // ECH configurations that entries ask to be looked up are written into
    // the entries before anything is built from them.
    if (std::any_of(entries.begin(), entries.end(), [](const proxy_parser::RawEntry& entry) {
          return ech_dns::lookup_status(entry) != ech_dns::EchLookupStatus::NotWanted;
        })) {
      auto ech = drive(ech_dns::fill_ech_configs(entries, strict));
      if (!ech) return fail_with(fmt::format("{} (strict mode)", ech.error()));
      for (std::size_t i = 0; i < entries.size(); ++i) {
        RawProxy updated;
        for (auto& [key, value] : entries[i].items()) updated.emplace(key, value);
        (*config.proxies)[i] = std::move(updated);
      }
    }
  }

  // Geodata: the files and their matchers are not part of this build, so a
  // document whose rules or DNS settings reference them is refused rather
  // than run with those rules matching nothing.
  auto lines = preload_rule_lines(config);
  auto needs = geodata_needs(config, lines);
  if (needs.geoip || needs.asn || needs.geosite) {
    std::vector<std::string_view> missing;
    if (needs.geoip) missing.push_back("the GeoIP database");
    if (needs.asn) missing.push_back("the ASN database");
    if (needs.geosite) missing.push_back("the geosite file");
    return fail_with(fmt::format("geodata: the configuration needs {}, but geodata is not part of this build",
                                 fmt::join(missing, " and ")));
  }

  out.dns_slot = std::make_shared<koru_common::ResolverSlot>();
  out.published = std::make_shared<ProxyRegistry>();

  // Saved group selections: the file in the data folder is read only when
  // selections are to be kept; a failed read leaves the store empty.
  out.profile_flags = resolve_profile_store_flags(config);
  const bool store_selected = out.profile_flags.store_selected;
  std::optional<std::filesystem::path> selector_path;
  if (data_folder) selector_path = *data_folder / kSelectorCacheFile;
  auto selector_store = std::make_shared<SelectorStore>(std::move(selector_path));
  if (store_selected && selector_store->path()) {
    auto read = [selector_store]() noexcept {
      try {
        selector_store->load();
      } catch (...) {
      }
      return true;
    };
    drive(koru_common::runtime::run_blocking(std::move(read)));
  }
  GroupContext group_context{SelectorStore::handle(selector_store, store_selected), nullptr};

  validation::ValidationInputs inputs{config,        data_folder, nullptr,       {},
                                      group_context, {},          out.published, out.dns_slot};
  auto sections = validation::validate_sections(inputs);
  if (!sections) return fail_with(sections.error());

  auto controller = build_controller_settings(config);
  if (!controller) return fail_with(controller.error());

  std::string loaded =
      fmt::format("Config loaded: mode={}, proxies={}, rules={}", koru_common::to_string(general->mode),
                  sections->adapters.size(), sections->rules.size());
  log::info("koru_config", loaded, {{"message", loaded}});
  selector_store->set_persist(store_selected);

  out.general = std::move(*general);
  out.ntp = std::move(*ntp);
  out.tcp_keepalive = *tcp_keepalive;
  out.keep_alive = *keep_alive;
  out.lan_acl = std::make_shared<const koru_common::inbound_access::LanAcl>(std::move(*lan));
  out.listeners = std::move(*listeners);
  out.tun = std::move(*tun);
  out.sniffer = std::move(*sniffer);
  out.inbound_auth = std::make_shared<const auth::InboundAuth>(std::move(*inbound_auth));
  out.sections = std::move(*sections);
  out.controller = std::move(*controller);
  out.selector_store = std::move(selector_store);
  out.config = std::move(config);
  return out;
}

Result<RuntimeConfig, ConfigError> load_config(std::string_view text,
                                               std::optional<std::filesystem::path> data_folder) {
  ignored_keys::install_proxy_key_reporter();
  auto config = parse_document(text);
  if (!config) return Unexpected(std::move(config.error()));
  if (auto policy = dns_parser::parse_proxy_server_policy(*config); !policy) return fail_with(policy.error());

  UserAgentRestore restore;
  auto ua = check_global_ua(config->global_ua);
  if (!ua) return fail_with(ua.error());
  koru_common::user_agent::set_user_agent_override(*ua);

  auto built = build_runtime_config(std::move(*config), std::move(data_folder));
  if (built) restore.keep();
  return built;
}

}  // namespace koru_config
