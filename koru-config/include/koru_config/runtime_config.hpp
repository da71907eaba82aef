#pragma once
// What a successful configuration load hands to the engine: the parsed
// document with every section built from it, the adapters and rules, and the
// shared handles the running core keeps using; plus the small settings the
// load derives itself.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <koru_common/enums.hpp>
#include <koru_common/inbound_access.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/resolver_slot.hpp>
#include <koru_common/result.hpp>
#include <koru_config/adapter_registry.hpp>
#include <koru_config/auth.hpp>
#include <koru_config/dns_parser.hpp>
#include <koru_config/geodata_needs.hpp>
#include <koru_config/network_settings.hpp>
#include <koru_config/raw_config.hpp>
#include <koru_config/listeners.hpp>
#include <koru_config/profile_flags.hpp>
#include <koru_config/provider_services.hpp>
#include <koru_config/section_sniffer.hpp>
#include <koru_config/selector_store.hpp>
#include <koru_config/tun_settings.hpp>
#include <koru_config/validation.hpp>

namespace koru_config {

inline constexpr std::uint64_t kTimeoutCeilingSeconds = 315360000;

struct GeneralSettings {
  koru_common::TunnelMode mode = koru_common::TunnelMode::Rule;
  std::string log_level = "info";
  std::string bind_address = "127.0.0.1";
  bool ipv6 = false;
  bool allow_lan = false;
  bool connection_notes = false;
  bool logbook = true;
  bool tcp_concurrent = true;
  koru_common::FindProcessMode find_process_mode = koru_common::FindProcessMode::Strict;
  std::optional<std::chrono::seconds> tcp_idle_timeout;
};

struct ControllerCors {
  std::vector<std::string> allow_origins;
  bool allow_private_network = false;
};

struct ControllerSettings {
  std::optional<koru_common::SocketAddr> external_controller;
  std::optional<std::string> external_controller_tls;
  std::optional<std::string> external_controller_unix;
  std::optional<std::string> external_controller_pipe;
  std::optional<std::filesystem::path> external_ui;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;
  ControllerCors cors;
  std::optional<std::string> tls_certificate;
  std::optional<std::string> tls_private_key;
};

struct RuntimeConfig {
  RawConfig config;
  GeneralSettings general;
  NtpConfig ntp;
  TcpKeepaliveConfig tcp_keepalive;
  KeepAliveConfig keep_alive;
  std::shared_ptr<const koru_common::inbound_access::LanAcl> lan_acl;
  std::vector<ListenerConfig> listeners;
  TunSettings tun;
  SnifferConfig sniffer;
  std::shared_ptr<const auth::InboundAuth> inbound_auth;
  ProfileStoreFlags profile_flags;
  SelectorStorePtr selector_store;  // saved group selections, shared with the running groups
  koru_common::ResolverSlotPtr dns_slot;
  ProxyRegistryPtr published;  // the adapter map, for dialer chains and the API
  providers::GeodataSettings geodata;
  GeodataNeeds geodata_needs;
  dns_parser::DnsSection dns;  // its resolver is also in dns_slot
  ProxyProviderMap proxy_providers;
  providers::RuleProviderMap rule_providers;  // built once, before the final pass
  providers::ProviderFailureReport provider_failures;
  validation::ValidatedSections sections;
  ControllerSettings controller;
};

// The listen host of the port shorthands and the "tproxy-sni" default.
std::pair<std::string, bool> effective_bind_address(const RawConfig& config);
// "log-level" as given, "info" when absent.
std::string default_log_level(const std::optional<std::string>& level);
// "bind-address": absent "127.0.0.1"; empty or "*" "0.0.0.0"; else as given.
std::string bind_address_text(const RawConfig& config);
// None for an absent or empty text; ":port" means "0.0.0.0:port"; otherwise an
// IP socket address, else "invalid {key} socket address '{text}': {reason}".
koru_common::Result<std::optional<koru_common::SocketAddr>, std::string> normalize_listen_addr(
    std::string_view key, const std::optional<std::string>& text);

// "tcp-idle-timeout": none when absent or 0; above the ceiling
// "tcp-idle-timeout: {}s exceeds the {}s ceiling".
koru_common::Result<std::optional<std::chrono::seconds>, std::string> check_tcp_idle_timeout(
    const RawConfig& config);

// Mode, idle timeout and the flags. Unknown modes: error in strict mode
// ("mode: ... (strict mode)"), otherwise a warning and rule mode.
koru_common::Result<GeneralSettings, std::string> build_general_settings(const RawConfig& config);
koru_common::Result<ControllerSettings, std::string> build_controller_settings(const RawConfig& config);

}  // namespace koru_config
