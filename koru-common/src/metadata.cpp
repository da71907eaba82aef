#include "koru_common/metadata.hpp"

#include <nlohmann/json.hpp>

#include "koru_common/net.hpp"
#include "koru_common/sync/lock.hpp"
#include "koru_common/unicode_text.hpp"

namespace koru_common {

std::string_view to_string(DnsMode mode) noexcept {
  switch (mode) {
    case DnsMode::Normal:
      return "normal";
    case DnsMode::Mapping:
      return "mapping";
    case DnsMode::FakeIp:
      return "fake-ip";
  }
  return "normal";
}

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

std::uint16_t Address::port() const noexcept {
  if (const auto* s = socket_addr()) return s->port;
  return std::get<Domain>(value_).port;
}

std::string Address::to_string() const {
  if (const auto* s = socket_addr()) return s->to_string();
  const Domain& d = std::get<Domain>(value_);
  return fmt::format("{}:{}", d.name.view(), d.port);
}

Destination Destination::of(const Metadata& m) noexcept {
  return Destination{m.host.view(), m.destination_port, m.destination_ip};
}

std::string Destination::to_string() const {
  if (!host.empty()) return fmt::format("{}:{}", host, port);
  if (!ip) return fmt::format(":{}", port);
  return SocketAddr{*ip, port}.to_string();
}

ProcessCache::~ProcessCache() { delete settled_.load(std::memory_order_acquire); }

bool ProcessCache::settle(std::optional<ProcessInfo> value) {
  auto* offered = new const std::optional<ProcessInfo>(std::move(value));
  const std::optional<ProcessInfo>* none = nullptr;
  if (settled_.compare_exchange_strong(none, offered, std::memory_order_acq_rel)) return true;
  delete offered;
  return false;
}

std::shared_ptr<sync::AsyncLock> ProcessCache::lookup_lock() {
  std::shared_ptr<sync::AsyncLock> made = lookup_lock_.load(std::memory_order_acquire);
  if (made) return made;
  auto fresh = std::make_shared<sync::AsyncLock>();
  if (lookup_lock_.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) return fresh;
  return made;  // another caller's, which the failed exchange loaded
}

std::string_view Metadata::effective_host() const noexcept {
  std::string_view h = sniff_host.empty() ? host.view() : sniff_host.view();
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return h;
}

std::optional<Address> Metadata::remote_address() const {
  if (!host.empty()) {
    if (auto ip = net::parse_ip_literal(host.view())) return Address::socket(*ip, destination_port);
    return Address::domain(host, destination_port);
  }
  if (!destination_ip) return std::nullopt;
  return Address::socket(*destination_ip, destination_port);
}

SocketAddr Metadata::destination_socket_addr(std::optional<SocketAddr> override_addr) const {
  if (override_addr) return *override_addr;
  if (destination_ip) return SocketAddr{*destination_ip, destination_port};
  return SocketAddr{asio::ip::address_v4::any(), destination_port};
}

void Metadata::set_listener_route(std::optional<CompactText> first, std::optional<CompactText> second) {
  if (!first && !second) return;
  if (!listener_route_) {
    listener_route_ = std::make_shared<ListenerRoute>(ListenerRoute{std::move(first), std::move(second)});
    return;
  }
  ListenerRoute merged = *listener_route_;
  if (first) merged.first = std::move(first);
  if (second) merged.second = std::move(second);
  if (listener_route_.use_count() == 1) {
    // Sole holder: change it in place. Every pair is created as a non-const
    // object (make_shared<ListenerRoute> below and above), so writing is sound.
    *const_cast<ListenerRoute*>(listener_route_.get()) = std::move(merged);
  } else {
    listener_route_ = std::make_shared<ListenerRoute>(std::move(merged));
  }
}

std::string_view Metadata::listener_route_second() const noexcept {
  if (!listener_route_ || !listener_route_->second) return {};
  return listener_route_->second->view();
}

void Metadata::set_rematch_name(std::string_view name) {
  if (name.empty()) {
    rematch_name_.reset();
  } else {
    rematch_name_ = std::make_shared<const CompactText>(name);
  }
}

Metadata Metadata::tracking_copy() const {
  Metadata m;
  m.network = network;
  m.inbound_type = inbound_type;
  m.source_ip = source_ip;
  m.destination_ip = destination_ip;
  m.source_port = source_port;
  m.destination_port = destination_port;
  m.host = host;
  m.dns_mode = dns_mode;
  m.process = process;
  m.process_path = process_path;
  m.uid = uid;
  m.dscp = dscp;
  m.skip_process_lookup = skip_process_lookup;
  m.rematch_name_ = rematch_name_;
  m.process_cache = process_cache;
  return m;
}

std::string Metadata::to_string() const {
  const std::string source = Destination{{}, source_port, source_ip}.to_string();
  const std::string_view net = koru_common::to_string(network);
  if (!host.empty()) return fmt::format("{}: --> {}:{} ({})", source, host.view(), destination_port, net);
  if (destination_ip)
    return fmt::format("{} --> {}:{} ({})", source, destination_ip->to_string(), destination_port, net);
  return fmt::format("{} --> :{} ({})", source, destination_port, net);
}

namespace {
nlohmann::ordered_json ip_json(const std::optional<IpAddr>& ip) {
  if (!ip) return nullptr;
  return ip->to_string();
}

// Names come from peers and the system (a SOCKS domain, a process path) and need not be UTF-8, but a
// JSON string must be: serialising one that is not throws. Invalid bytes become U+FFFD.
nlohmann::ordered_json text_json(std::string_view s) {
  if (unicode_text::is_utf8(s)) return s;
  return unicode_text::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

nlohmann::ordered_json texts_json(const std::vector<CompactText>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const CompactText& t : list) arr.push_back(text_json(t.view()));
  return arr;
}
}  // namespace

nlohmann::ordered_json Metadata::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["network"] = koru_common::to_string(network);
  j["type"] = serialized_text(inbound_type);
  j["sourceIP"] = ip_json(source_ip);
  j["destinationIP"] = ip_json(destination_ip);
  j["sourcePort"] = source_port;
  j["destinationPort"] = destination_port;
  j["host"] = text_json(host.view());
  j["dnsMode"] = koru_common::to_string(dns_mode);
  j["process"] = text_json(process.view());
  j["processPath"] = text_json(process_path.view());
  j["uid"] = uid ? nlohmann::ordered_json(*uid) : nlohmann::ordered_json(nullptr);
  j["dscp"] = dscp.value_or(0);
  j["sourceGeoIP"] = texts_json(source_geoip);
  j["destinationGeoIP"] = texts_json(destination_geoip);
  j["sniffHost"] = text_json(sniff_host.view());
  j["inboundName"] = text_json(inbound_name.view());
  j["inboundPort"] = inbound_port;
  if (inbound_user) j["inboundUser"] = text_json(inbound_user->view());
  j["specialProxy"] = text_json((listener_route_ && listener_route_->first) ? listener_route_->first->view()
                                                                            : std::string_view());
  j["rematchName"] = text_json(rematch_name());
  return j;
}

void to_json(nlohmann::ordered_json& j, const Metadata& m) { j = m.to_json(); }

}  // namespace koru_common
