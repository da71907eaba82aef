// Building the resolver: nameserver clients by scheme, the checks of the
// lists, proxy bindings and the bootstrap of nameserver host names.

#include <koru_dns/dns_resolver.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_dns::resolver {
namespace {

using koru_common::fail;
using upstream::UpstreamKind;
using upstream::UpstreamSpec;

constexpr std::string_view kTarget = "koru_dns::resolver";

const asio::ip::address kPlaceholder = asio::ip::make_address_v4("192.0.2.1");

bool encrypted(const UpstreamSpec& spec) {
  return spec.kind == UpstreamKind::Tls || spec.kind == UpstreamKind::Https;
}

std::string host_part(const UpstreamSpec& spec) {
  if (spec.host.is_ip() && spec.host.ip().is_v6()) return fmt::format("[{}]", spec.host.text());
  return spec.host.text();
}

std::string label_of(const UpstreamSpec& spec) {
  const std::uint16_t default_port = spec.kind == UpstreamKind::Tls ? 853 : 443;
  std::string out = spec.kind == UpstreamKind::Tls ? "tls://" : "https://";
  out += host_part(spec);
  if (spec.port != default_port) out += fmt::format(":{}", spec.port);
  if (spec.kind == UpstreamKind::Https) out += spec.path;
  if (spec.server_name != spec.host.text()) out += "#" + spec.server_name;
  return out;
}

}  // namespace

std::string ResolverBuildError::message() const {
  switch (kind) {
    case Kind::DefaultNameserverNotIpLiteral:
      return fmt::format(
          "default-nameserver entry '{}' must use an IP literal — a bootstrap root cannot carry a hostname "
          "that itself "
          "needs resolving",
          first);
    case Kind::BootstrapFailed:
      return fmt::format("cannot resolve '{}' via bootstrap nameserver: {}", first, second);
    case Kind::ParseNameserver:
      return fmt::format("failed to parse nameserver '{}': {}", first, second);
    case Kind::UnknownProxy:
      return fmt::format("nameserver '{}' references proxy '{}', which is not defined", first, second);
  }
  return {};
}

ClientPtr build_nameserver(const UpstreamSpec& spec, const AddressMap& addresses,
                           koru_common::AdapterPtr proxy) {
  if (spec.kind == UpstreamKind::Rcode) {
    auto c = client::DnsClient::new_rcode(spec.rcode);
    if (proxy) c->set_proxy(std::move(proxy));
    return c;
  }
  koru_common::SocketAddr server{kPlaceholder, spec.port};
  bool keep_host = false;
  if (spec.host.is_ip()) {
    server.ip = spec.host.ip();
  } else if (proxy) {
    keep_host = true;
  } else if (auto it = addresses.find(spec.host.name()); it != addresses.end()) {
    server.ip = it->second;
  }
  ClientPtr c;
  switch (spec.kind) {
    case UpstreamKind::Udp:
      c = client::DnsClient::new_udp(server);
      break;
    case UpstreamKind::Tcp:
      c = client::DnsClient::new_tcp(server);
      break;
    case UpstreamKind::Tls:
      c = client::DnsClient::new_tls(server, spec.server_name);
      break;
    case UpstreamKind::Https:
      c = client::DnsClient::new_https(server, spec.server_name, spec.path);
      break;
    case UpstreamKind::Rcode:
      break;
  }
  if (encrypted(spec)) c->set_label(label_of(spec));
  if (keep_host) c->set_proxy_host(spec.host.name(), spec.port);
  if (proxy) c->set_proxy(std::move(proxy));
  return c;
}

std::vector<asio::ip::address> system_nameservers(const std::filesystem::path& resolv_conf) {
  std::vector<asio::ip::address> out;
  std::ifstream in(resolv_conf);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    std::string value;
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    if (const auto pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    asio::error_code ec;
    const auto ip = asio::ip::make_address(value, ec);
    if (ec || ip.is_loopback() || ip.is_unspecified()) continue;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
        asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback())
      continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

std::vector<koru_common::SocketAddr> bootstrap_servers(const ResolverSettings& settings) {
  std::vector<koru_common::SocketAddr> out;
  for (const auto& ip : system_nameservers(settings.resolv_conf)) out.push_back({ip, 53});
  if (out.empty()) out = settings.bootstrap_servers;
  return out;
}

asio::awaitable<koru_common::Result<DnsResolverPtr, ResolverBuildError>> bootstrap(
    ResolverSpec spec, ResolverSettings settings) {
  using Kind = ResolverBuildError::Kind;
  for (const auto& d : spec.default_nameservers)
    if (d.proxy)
      co_return fail(ResolverBuildError{Kind::UnknownProxy, d.to_string(),
                                        *d.proxy + " (default-nameserver may not use #PROXY or ?proxy=)"});

  std::vector<koru_common::AdapterPtr> main_bind;
  std::vector<koru_common::AdapterPtr> fallback_bind;
  for (auto* list : {&spec.nameservers, &spec.fallback}) {
    auto& binds = list == &spec.nameservers ? main_bind : fallback_bind;
    for (const auto& ns : *list) {
      koru_common::AdapterPtr bound;
      if (ns.proxy) {
        auto it = spec.proxies.find(*ns.proxy);
        if (it == spec.proxies.end())
          co_return fail(ResolverBuildError{Kind::UnknownProxy, ns.to_string(), *ns.proxy});
        bound = it->second;
      } else if (encrypted(ns.spec) && spec.proxies.contains(ns.spec.server_name)) {
        koru_common::log::warn(
            kTarget,
            fmt::format(
                "nameserver '{}' looks like it tags proxy '{}' with '#': `#X` on encrypted entries is "
                "SNI — did you mean `?proxy=X`?",
                ns.to_string(), ns.spec.server_name));
      }
      binds.push_back(std::move(bound));
    }
  }

  for (const auto& d : spec.default_nameservers)
    if (!d.spec.is_static() && !d.spec.host.is_ip())
      co_return fail(ResolverBuildError{Kind::DefaultNameserverNotIpLiteral, d.to_string(), {}});

  std::set<std::string> hosts;
  std::optional<std::string> first_encrypted;
  for (auto* list : {&spec.nameservers, &spec.fallback}) {
    const auto& binds = list == &spec.nameservers ? main_bind : fallback_bind;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& ns = (*list)[i];
      if (ns.spec.is_static() || ns.spec.host.is_ip() || binds[i]) continue;
      hosts.insert(ns.spec.host.name());
      if (!first_encrypted && encrypted(ns.spec)) first_encrypted = ns.to_string();
    }
  }

  AddressMap addresses;
  if (!hosts.empty() && spec.offline) {
    for (const auto& h : hosts) {
      koru_common::log::debug(kTarget, fmt::format("offline validation: deferred DNS bootstrap for '{}'", h));
      addresses.emplace(h, kPlaceholder);
    }
  } else if (!hosts.empty()) {
    ClientList boot;
    if (!spec.default_nameservers.empty()) {
      for (const auto& d : spec.default_nameservers) {
        auto c = build_nameserver(d.spec, AddressMap{}, nullptr);
        c->set_timeout(client::kBootstrapTimeout);
        c->set_time(settings.clock);
        boot.push_back(std::move(c));
      }
    } else {
      const std::vector<koru_common::SocketAddr> servers = bootstrap_servers(settings);
      koru_common::log::warn(
          kTarget,
          fmt::format("default-nameserver not configured; bootstrapping '{}' via system DNS ({} server(s) "
                      "from /etc/resolv.conf or hardcoded fallback)",
                      first_encrypted.value_or("?"), servers.size()));
      for (const auto& server : servers) {
        auto c = client::DnsClient::new_udp(server);
        c->set_timeout(client::kBootstrapTimeout);
        c->set_time(settings.clock);
        boot.push_back(std::move(c));
      }
    }
    QueryOptions options;
    options.grace = settings.grace;
    options.clock = settings.clock;
    for (const auto& h : hosts) {
      QueryOutcome got = co_await query_nameservers(boot, h, QueryFamilies::both(), true, options);
      std::vector<asio::ip::address> found =
          got.result ? got.result->addresses() : std::vector<asio::ip::address>{};
      if (found.empty())
        co_return fail(
            ResolverBuildError{Kind::BootstrapFailed, h,
                               got.error ? got.error->message() : std::string("no addresses returned")});
      addresses.emplace(h, found.front());
    }
  }

  // The nameservers' query limits run on the resolver's clock.
  const auto on_clock = [&settings](ClientPtr c) {
    c->set_time(settings.clock);
    return c;
  };
  DnsResolver::Parts parts;
  for (std::size_t i = 0; i < spec.nameservers.size(); ++i)
    parts.nameservers.push_back(on_clock(build_nameserver(spec.nameservers[i].spec, addresses, main_bind[i])));
  if (!spec.fallback.empty()) {
    parts.fallback.emplace();
    for (std::size_t i = 0; i < spec.fallback.size(); ++i)
      parts.fallback->push_back(on_clock(build_nameserver(spec.fallback[i].spec, addresses, fallback_bind[i])));
  }
  parts.hosts = std::move(spec.hosts);
  parts.policy = std::move(spec.policy);
  parts.policy_exclusive = spec.policy_exclusive;
  parts.fallback_filter = std::move(spec.fallback_filter);
  parts.use_hosts = spec.use_hosts;
  parts.ipv6 = spec.ipv6;
  parts.offline = spec.offline;
  parts.mode = spec.mode;
  parts.settings = std::move(settings);
  co_return std::make_shared<DnsResolver>(std::move(parts));
}

DnsResolverPtr from_plain(PlainResolverSpec spec, ResolverSettings settings) {
  const auto on_clock = [&settings](ClientPtr c) {
    c->set_time(settings.clock);
    return c;
  };
  DnsResolver::Parts parts;
  for (const auto& ip : spec.nameservers) parts.nameservers.push_back(on_clock(client::DnsClient::new_udp({ip, 53})));
  if (!spec.fallback.empty()) {
    parts.fallback.emplace();
    for (const auto& ip : spec.fallback) parts.fallback->push_back(on_clock(client::DnsClient::new_udp({ip, 53})));
  }
  parts.hosts = std::move(spec.hosts);
  parts.use_hosts = spec.use_hosts;
  parts.ipv6 = spec.ipv6;
  parts.system = spec.system;
  parts.mode = spec.mode;
  parts.settings = std::move(settings);
  return std::make_shared<DnsResolver>(std::move(parts));
}

}  // namespace koru_dns::resolver
