#pragma once
// What a successful configuration load hands to the engine: the settings the
// listeners, the tunnel and the engine read, and shared handles to what the
// load built. The rules, adapters and providers are behind `sections`
// (koru_config/validated_sections.hpp has their type), so a caller that only
// loads or reads settings does not compile the rule and provider machinery.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <koru_common/enums.hpp>
#include <koru_common/inbound_access.hpp>
#include <koru_common/metadata.hpp>
#include <koru_config/auth.hpp>
#include <koru_config/dns_section.hpp>
#include <koru_config/geodata_needs.hpp>
#include <koru_config/listeners.hpp>
#include <koru_config/network_settings.hpp>
#include <koru_config/profile_flags.hpp>
#include <koru_config/providers.hpp>
#include <koru_config/selector_store.hpp>
#include <koru_config/sniffer_config.hpp>
#include <koru_config/tun_settings.hpp>

namespace koru_common {
class ProxyRegistry;
class ResolverSlot;
}  // namespace koru_common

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
  // "max-connections": the limit of every listener that sets none of its own.
  std::uint64_t max_connections = 256;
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

struct ValidatedSections;

struct RuntimeConfig {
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
  std::shared_ptr<koru_common::ResolverSlot> dns_slot;
  std::shared_ptr<koru_common::ProxyRegistry> published;  // the adapter map, for dialer chains and the API
  providers::GeodataSettings geodata;
  GeodataNeeds geodata_needs;
  DnsSection dns;  // its resolver is also in dns_slot
  ProxyProviderMap proxy_providers;
  providers::RuleProviderMap rule_providers;  // built once, before the final pass
  providers::ProviderFailureReport provider_failures;
  std::shared_ptr<const ValidatedSections> sections;
  ControllerSettings controller;
  // The input the load read: the document's text and the rule providers'
  // payloads. The steps after a large load give the heap back its free
  // pages (koru_common::heap::release_free_memory_after).
  std::size_t loaded_bytes = 0;
};

}  // namespace koru_config
