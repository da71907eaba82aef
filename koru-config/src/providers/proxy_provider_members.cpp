// One proxy of a provider payload under the provider's dialer-proxy settings:
// chained through another adapter of the load's registry when its protocol
// takes a pluggable dialer, reached through the relay-based wrapper when it
// does not.

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/conn_notes.hpp>
#include <koru_common/log.hpp>
#include <koru_common/traffic_sink.hpp>
#include <koru_proxy/dialer_proxy.hpp>
#include "proxies/dial_options_adapter.hpp"
#include "proxies/proxy_parser.hpp"
#include "providers/proxy_provider.hpp"
#include <koru_trie/text.hpp>

namespace koru_config {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

Result<AdapterPtr, std::string> proxy_registry_lookup(const ProxyRegistryWeak& registry,
                                                      std::string_view name) {
  const auto live = registry.lock();
  if (!live)
    return fail(
        fmt::format("dialer-proxy '{}': registry generation dropped (config reloaded mid-dial)", name));
  auto adapter = live->find(name);
  if (!adapter) return fail(fmt::format("dialer-proxy '{}' is not in the proxy registry", name));
  return adapter;
}

RelayWrapper::RelayWrapper(std::string proxy_name, ProxyRegistryWeak registry, AdapterPtr inner,
                           std::string server, std::uint16_t port)
    : ForwardingAdapter(std::move(inner)),
      proxy_name_(std::move(proxy_name)),
      registry_(std::move(registry)),
      server_(std::move(server)),
      port_(port) {
  const AdapterType kind = inner_->adapter_type();
  direct_ = kind == AdapterType::Direct || kind == AdapterType::Compatible;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> RelayWrapper::dial_tcp(const Metadata& metadata) {
  namespace dp = koru_proxy::dialer_proxy;
  const int* hops = co_await dp::kDialHopCount.get();
  const int count = hops ? *hops : 0;
  if (count >= dp::kHopLimit) {
    co_return fail(ProxyError::proxy(fmt::format(
        "dialer-proxy '{}': chain exceeds {} hops; a provider member or group is routing the dial back into itself",
        proxy_name_, dp::kHopLimit)));
  }
  auto rest = [this](const Metadata& m) -> asio::awaitable<Result<ProxyStreamPtr, ProxyError>> {
    auto via = koru_config::proxy_registry_lookup(registry_, proxy_name_);
    if (!via) co_return fail(ProxyError::proxy(std::move(via.error())));
    const AdapterPtr proxy = std::move(*via);
    if (direct_) {
      auto stream = co_await proxy->dial_tcp(m);
      co_return stream;
    }
    if (server_.empty() || port_ == 0) {
      co_return fail(ProxyError::config(fmt::format(
          "{}: no server address to reach through dialer-proxy '{}'", inner_->name(), proxy_name_)));
    }
    co_await koru_common::conn_notes::push(
        koru_common::kNoteDial, "Dialing {}{} via dialer-proxy {}", inner_->detail_text(),
        m.network == koru_common::NetworkType::Udp ? " over UDP" : "", dp::outbound_path(proxy, m));
    koru_common::TrafficCountersPtr counters;
    if (const auto live = registry_.lock()) {
      if (auto sink = live->traffic_sink()) {
        if (AdapterPtr leaf = dp::unwrap_to_leaf(proxy, m)) counters = sink->counters_for(leaf->name());
      }
    }
    Metadata hop;
    hop.network = koru_common::NetworkType::Tcp;
    hop.inbound_type = m.inbound_type;
    hop.host = server_;
    hop.destination_port = port_;
    // A two-hop relay chain: a failure names its hop as the relay group's do.
    auto opened = co_await proxy->dial_tcp(hop);
    if (!opened) co_return fail(ProxyError::relay_hop(0, std::move(opened.error())));
    ProxyStreamPtr stream = std::move(*opened);
    if (counters) stream = std::make_unique<koru_common::CountingStream>(std::move(stream), std::move(counters));
    auto done = co_await inner_->connect_over(std::move(stream), m);
    if (!done) co_return fail(ProxyError::relay_hop(1, std::move(done.error())));
    co_return done;
  };
  co_return co_await dp::kDialHopCount.scope(count + 1, rest(metadata));
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> RelayWrapper::dial_udp(const Metadata& metadata) {
  if (!direct_) co_return fail(ProxyError::udp_not_supported_by_relay());
  auto via = koru_config::proxy_registry_lookup(registry_, proxy_name_);
  if (!via) co_return fail(ProxyError::proxy(std::move(via.error())));
  const AdapterPtr proxy = std::move(*via);
  auto conn = co_await proxy->dial_udp(metadata);
  co_return conn;
}

namespace proxy_provider {

namespace {

std::string_view text_at(const RawEntry& entry, const char* key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::uint16_t port_at(const RawEntry& entry) {
  if (!entry.is_object()) return 0;
  const auto it = entry.find("port");
  if (it == entry.end() || !it->is_number_unsigned()) return 0;
  const auto v = it->get<std::uint64_t>();
  return v < 65536 ? static_cast<std::uint16_t>(v) : 0;
}

struct EntryDialerProxy {
  bool malformed = false;
  std::optional<std::string> name;
};

// The entry's own "dialer-proxy": absent, null and "" count as absent; a
// blank text is absent for the leaf kinds and malformed otherwise, as is any
// value that is not a text.
EntryDialerProxy entry_dialer_proxy(const RawEntry& entry, std::string_view type) {
  const auto it = entry.find("dialer-proxy");
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) return {true, std::nullopt};
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return {};
  const std::string_view t = koru_trie::text::trim(text);
  if (t.empty()) {
    if (type == "dns" || type == "rematch") return {};
    return {true, std::nullopt};
  }
  return {false, std::string(t)};
}

void remember(std::vector<std::string>& referenced, const std::string& name) {
  if (std::find(referenced.begin(), referenced.end(), name) == referenced.end()) referenced.push_back(name);
}

}  // namespace

Result<AdapterPtr, std::string> build_provider_proxy(const ProxyProvider& provider, const RawEntry& entry,
                                                     std::string_view name,
                                                     std::vector<std::string>& referenced) {
  proxy_parser::check_known_keys(entry, provider.name());
  const std::string_view type = text_at(entry, "type");

  auto parse_with = [&](const koru_common::TcpDialerPtr& dialer) {
    return proxy_parser::parse_provider_entry(entry, provider.ipv6(), provider.allow_external_plugin(),
                                              dialer, provider.client_fingerprint(), provider.dns_slot());
  };
  auto plain = [&]() -> Result<AdapterPtr, std::string> {
    auto built = parse_with(koru_common::make_plain_tcp_dialer());
    if (!built) return fail(std::move(built.error().message));
    return AdapterPtr(std::make_shared<MemberHandle>(std::move(*built)));
  };

  const std::optional<std::string>& provider_choice =
      provider.override_dialer_proxy() ? provider.override_dialer_proxy() : provider.dialer_proxy();

  if (type == "dns") {
    if (provider_choice) {
      koru_common::log::warn(
          kTarget,
          fmt::format("dns node ignores `dialer-proxy` '{}' — the leaf owns no transport to chain",
                      *provider_choice),
          {{"provider", provider.name()}, {"proxy", std::string(name)}});
    }
    return plain();
  }

  const EntryDialerProxy own = entry_dialer_proxy(entry, type);
  if (own.malformed) return fail(std::string("malformed `dialer-proxy` value — expected a proxy/group name"));

  const std::optional<std::string>& effective = provider_choice ? provider_choice : own.name;
  if (!effective) return plain();

  if (type == "rematch") {
    koru_common::log::warn(
        kTarget,
        fmt::format("{} node ignores `dialer-proxy` '{}' — the leaf owns no transport to chain", type,
                    *effective),
        {{"provider", provider.name()}, {"proxy", std::string(name)}});
    return plain();
  }

  if (*effective == name) return fail(std::string("`dialer-proxy` points to the node itself"));

  const ProxyRegistryWeak registry = provider.registry();
  auto chained = parse_with(std::make_shared<ChainedDialer>(*effective, registry, std::string(name)));
  if (chained) {
    remember(referenced, *effective);
    return AdapterPtr(std::make_shared<MemberHandle>(std::move(*chained)));
  }

  auto fallback = parse_with(koru_common::make_plain_tcp_dialer());
  if (!fallback) return fail(std::move(fallback.error().message));
  koru_common::log::warn(
      kTarget,
      fmt::format("cannot inject dialer-proxy '{}'; falling back to the relay-based wrapper", *effective),
      {{"provider", provider.name()}, {"proxy", std::string(name)}, {"error", chained.error().message}});
  remember(referenced, *effective);
  return AdapterPtr(std::make_shared<RelayWrapper>(*effective, registry, std::move(*fallback),
                                                   std::string(text_at(entry, "server")), port_at(entry)));
}

}  // namespace proxy_provider
}  // namespace koru_config
