#include "assembly.hpp"

#include <koru_config/auth.hpp>
#include <koru_config/routing_inputs.hpp>
#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/fakeip.hpp>
#include <koru_listener/sniffer.hpp>

namespace koru_core::assembly {

namespace mixed = koru_listener::mixed;
namespace sniffer = koru_listener::sniffer;
namespace tun = koru_listener::tun;

namespace {

// Pre-handling asks the resolver which addresses are its fake IPs and what
// they (or the addresses of earlier answers) stand for.
class ResolverFakeIpView final : public koru_tunnel::tunnel::FakeIpView {
 public:
  ResolverFakeIpView(std::shared_ptr<const koru_dns::resolver::DnsResolver> resolver,
                     koru_dns::fakeip::FakeIpRanges ranges)
      : resolver_(std::move(resolver)), ranges_(std::move(ranges)) {}

  bool is_fake_ip(const koru_common::IpAddr& ip) const override {
    const koru_common::IpAddr a = koru_common::inbound_access::unmap_v4(ip);
    return (ranges_.range4 && ranges_.range4->contains(a)) || (ranges_.range6 && ranges_.range6->contains(a));
  }
  std::optional<std::string> reverse_lookup(const koru_common::IpAddr& ip) const override {
    return resolver_->host_for_address(ip);
  }

 private:
  std::shared_ptr<const koru_dns::resolver::DnsResolver> resolver_;
  koru_dns::fakeip::FakeIpRanges ranges_;
};

}  // namespace

std::shared_ptr<const koru_tunnel::tunnel::FakeIpView> fake_ip_view(
    const koru_dns::resolver::ResolverPtr& resolver) {
  auto dns = std::dynamic_pointer_cast<const koru_dns::resolver::DnsResolver>(resolver);
  if (!dns) return nullptr;
  return std::make_shared<ResolverFakeIpView>(std::move(dns), koru_dns::fakeip::fake_ip_ranges(*resolver));
}

std::shared_ptr<koru_tunnel::tunnel::Tunnel> build_tunnel(const koru_config::RuntimeConfig& config) {
  koru_config::RoutingInputs inputs = koru_config::routing_inputs(config);
  auto builtin = [&](std::string_view name) -> koru_common::AdapterPtr {
    auto it = inputs.outbounds.find(name);
    return it == inputs.outbounds.end() ? nullptr : it->second;
  };
  koru_tunnel::tunnel::TunnelSettings settings;
  settings.find_process_mode = config.general.find_process_mode;
  auto tunnel = std::make_shared<koru_tunnel::tunnel::Tunnel>(builtin("DIRECT"), builtin("REJECT"), settings);
  tunnel->set_mode(config.general.mode);
  if (config.dns.resolver) {
    tunnel->set_resolver(config.dns.resolver);
    tunnel->set_fake_ip_view(fake_ip_view(config.dns.resolver));
  }
  tunnel->set_tcp_idle_timeout(config.general.tcp_idle_timeout.value_or(std::chrono::seconds(0)));
  tunnel->set_conn_notes(config.general.connection_notes);
  koru_tunnel::ProxyTable proxies(inputs.outbounds.begin(), inputs.outbounds.end());
  tunnel->update_proxies(std::move(proxies));
  std::map<std::string, koru_tunnel::rule_ir::SharedRuleList, std::less<>> blocks(inputs.sub_rules.begin(),
                                                                                inputs.sub_rules.end());
  tunnel->update_rules(std::move(inputs.rules), std::move(blocks));
  return tunnel;
}

bool is_mixed_kind(const koru_config::ListenerConfig& entry) {
  return std::holds_alternative<koru_config::MixedListener>(entry.kind) ||
         std::holds_alternative<koru_config::HttpListener>(entry.kind) ||
         std::holds_alternative<koru_config::SocksListener>(entry.kind);
}

std::shared_ptr<mixed::MixedListenerConfig> mixed_listener_config(
    const koru_config::ListenerConfig& entry, const koru_config::RuntimeConfig& config,
    std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel) {
  auto out = std::make_shared<mixed::MixedListenerConfig>();
  out->name = entry.name;
  out->max_connections = std::size_t(entry.max_connections);
  out->keepalive.enabled = config.tcp_keepalive.enabled;
  out->keepalive.idle = config.tcp_keepalive.idle;
  out->keepalive.interval = config.tcp_keepalive.interval;
  out->keepalive.probes = config.tcp_keepalive.probes;
  out->lan_allowed_ips = config.lan_acl;
  if (config.inbound_auth) out->auth = config.inbound_auth->users;
  if (config.sniffer.enable) out->sniffer = sniffer::Sniffer::from_config(config.sniffer, tunnel->time_source());
  out->special_route = entry.special_route;
  out->tunnel = std::move(tunnel);
  return out;
}

std::shared_ptr<tun::TunListenerConfig> tun_listener_config(
    const koru_config::RuntimeConfig& config, std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel) {
  auto out = std::make_shared<tun::TunListenerConfig>();
  out->name = "koru-tun";
  out->options = tun::options_from_settings(config.tun);
  if (config.sniffer.enable) out->sniffer = sniffer::Sniffer::from_config(config.sniffer, tunnel->time_source());
  out->tcp_dns = config.tun.dns_hijack;
  out->tunnel = std::move(tunnel);
  return out;
}

}  // namespace koru_core::assembly
