#pragma once
// The "dns" block of the configuration into the DNS machinery of the core:
// nameserver lists, nameserver policies, the fallback filter, response rules,
// hosts tables and fake-IP pools, handed to the resolver subsystem through
// koru_dns::DnsFactory. Warnings go to koru_config::dns_parser.
//
//   auto section = co_await dns_parser::build_dns(inputs);
//   if (!section) return error(*section.error());

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/metadata.hpp>
#include <koru_dns/upstream.hpp>
#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include "document/blocks/dns_block.hpp"
#include <koru_config/dns_section.hpp>
#include "document/raw_config.hpp"
#include <koru_dns/dns_factory.hpp>
#include <koru_rules/policy_key.hpp>
#include <koru_rules/rule_context.hpp>
#include <koru_config/config_error.hpp>

namespace koru_config::dns_parser {

using Error = ConfigError;
using koru_dns::NameserverHandle;
using koru_dns::resolver::ProxyMap;
using koru_dns::upstream::ParsedNameserver;

struct DnsBuildInputs {
  const RawConfig* config = nullptr;
  ProxyMap proxies;
  const koru_rules::RuleProviderTable* rule_providers = nullptr;
  std::shared_ptr<const koru_rules::GeoSiteSets> geosite;
  std::optional<std::filesystem::path> geoip_path;
  std::filesystem::path fake_ip_store_path;
  std::filesystem::path system_hosts_path = "/etc/hosts";
  // Defaults to koru_dns::dns_factory().
  std::shared_ptr<koru_dns::DnsFactory> factory;
  // The running configuration's main resolver, whose fake-IP pools a reload
  // with the same ranges keeps.
  std::shared_ptr<koru_dns::resolver::Resolver> previous_resolver;
};

asio::awaitable<koru_common::Result<DnsSection, ConfigError>> build_dns(DnsBuildInputs inputs);

// ---- nameserver lists -------------------------------------------------------
std::string apply_prefer_h3(std::string_view text);
std::vector<std::string> apply_prefer_h3_list(const std::vector<std::string>& texts);
NameserverPolicyMap apply_prefer_h3_policy(const NameserverPolicyMap& policy);
bool policy_requests_h3(const NameserverPolicyMap& policy);
// "failed to parse nameserver '<text>': <reason>" for the first bad text.
koru_common::Result<std::vector<ParsedNameserver>, ConfigError> parse_nameserver_list(
    const std::vector<std::string>& texts);
koru_common::Result<void, ConfigError> check_quic_proxy_host(const ParsedNameserver& ns);

// ---- proxy address checks ---------------------------------------------------
bool server_is_ip_literal(std::string_view server);
// (nameserver text form, proxy name) for every entry whose proxy is reached by
// a host name.
std::vector<std::pair<std::string, std::string>> hostname_proxy_nameservers(
    const std::vector<ParsedNameserver>& entries, const ProxyMap& proxies);
// The server text of an adapter: its configured address without the port
// handling (server_is_ip_literal strips a port itself).
std::string adapter_server(const koru_common::OutboundAdapter& adapter);

// ---- nameserver policy ------------------------------------------------------
struct BootstrapClient {
  NameserverHandle nameserver;
  std::string text;  // the upstream's text form
};
using BootstrapClients = std::vector<BootstrapClient>;

koru_common::Result<BootstrapClients, ConfigError> bootstrap_clients(koru_dns::DnsFactory& factory,
                                                                     const std::vector<ParsedNameserver>& a,
                                                                     const std::vector<ParsedNameserver>& b);

struct PolicyInputs {
  koru_dns::DnsFactory* factory = nullptr;
  const BootstrapClients* bootstrap = nullptr;
  std::shared_ptr<const koru_rules::GeoSiteSets> geosite;
  const ProxyMap* proxies = nullptr;
  const koru_rules::RuleProviderTable* rule_providers = nullptr;
  bool strict = false;
  // The bound of one bootstrap attempt, and the clock it runs on (null: the
  // steady clock).
  std::chrono::milliseconds bootstrap_timeout{3000};
  std::shared_ptr<koru_common::time::TimeSource> time;
};

asio::awaitable<koru_common::Result<koru_dns::NameserverPolicy, ConfigError>> build_nameserver_policy(
    const NameserverPolicyMap& policy, PolicyInputs inputs);

asio::awaitable<std::optional<asio::ip::address>> bootstrap_policy_host(std::string key, std::string text,
                                                                        std::string host,
                                                                        const BootstrapClients& clients,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

// ---- proxy-server nameserver policy -----------------------------------------
// The policy map when the block counts: dns enabled, proxy-server-nameserver
// with entries and the policy present.
const NameserverPolicyMap* proxy_server_nameserver_policy(const RawConfig& config);
koru_common::Result<void, ConfigError> parse_proxy_server_policy(const RawConfig& config);
koru_common::Result<void, ConfigError> check_proxy_server_policy_proxies(const NameserverPolicyMap& policy,
                                                                         const ProxyMap& proxies);

// ---- response rules ---------------------------------------------------------
koru_common::Result<std::uint16_t, ConfigError> parse_query_type(std::string_view text);
koru_common::Result<koru_dns::resolver::ResponseRule, ConfigError> compile_response_rule(
    const RawResponseRule& entry, std::size_t index,
    const std::shared_ptr<const koru_rules::GeoSiteSets>& geosite,
    const koru_rules::RuleProviderTable* rule_providers);
koru_common::Result<std::vector<koru_dns::resolver::ResponseRule>, ConfigError> build_response_rules(
    const std::vector<RawResponseRule>& rules, const std::shared_ptr<const koru_rules::GeoSiteSets>& geosite,
    const koru_rules::RuleProviderTable* rule_providers);

// ---- fallback filter --------------------------------------------------------
koru_common::Result<koru_dns::resolver::FallbackFilter, ConfigError> build_fallback_filter(
    const RawFallbackFilter* block, const std::optional<std::filesystem::path>& db_path, bool strict);

}  // namespace koru_config::dns_parser
