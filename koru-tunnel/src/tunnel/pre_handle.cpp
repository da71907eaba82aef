// Metadata pre-handling: address-literal hosts, invalid hosts and fake-IP
// destinations are settled or dropped before routing.
#include <koru_common/log.hpp>
#include <koru_common/net.hpp>

#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel::tunnel {

using koru_common::ConnNotes;
using koru_common::IpAddr;
using koru_common::kNoteConnection;
using koru_common::kNoteResolve;
namespace net = koru_common::net;

namespace {
constexpr std::string_view kTarget = "koru_tunnel::tunnel";

std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Another resolver's fake-IP range, 198.18.0.0/15.
bool in_benchmark_range(const IpAddr& ip) {
  if (!ip.is_v4()) return false;
  const auto b = ip.to_v4().to_bytes();
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

bool usable_name(std::string_view s) {
  return !s.empty() && !net::parse_ip_literal(s) && net::is_valid_host(s);
}
}  // namespace

bool Tunnel::pre_handle_metadata(Metadata& m, const std::shared_ptr<ConnNotes>& notes) const {
  if (auto literal = net::parse_ip_literal(m.host.view())) {
    if (!m.destination_ip) m.destination_ip = *literal;
    m.host = {};
  } else if (!m.host.empty() && !net::is_valid_host(m.host.view())) {
    KORU_LOG(Debug, kTarget, fmt::format("pre_handle_metadata: drop non-hostname host {}", m.host.view()));
    ConnNotes::push(notes, kNoteConnection, "Destination {} is not a hostname; dropped", m.host.view());
    return true;
  }
  if (!m.destination_ip) return false;
  if (m.destination_ip->is_v6() && m.destination_ip->to_v6().is_v4_mapped())
    m.destination_ip = asio::ip::make_address_v4(asio::ip::v4_mapped, m.destination_ip->to_v6());
  const IpAddr ip = *m.destination_ip;

  std::shared_ptr<const FakeIpView> view;
  {
    std::shared_lock lock(resolver_mu_);
    view = fake_ip_;
  }
  const bool fake = view && view->is_fake_ip(ip);
  if (!fake) {
    if (m.host.empty() && view) {
      if (auto name = view->reverse_lookup(ip); name && net::is_valid_host(*name)) {
        ConnNotes::push(notes, kNoteResolve, "{} was resolved earlier for {}; using that name",
                        ip.to_string(), *name);
        m.host = koru_common::CompactText(*name);
        m.dns_mode = koru_common::DnsMode::Mapping;
        return false;
      }
    }
    if (in_benchmark_range(ip) && usable_name(m.sniff_host.view()) &&
        (m.host.empty() || m.host.view() == m.sniff_host.view())) {
      ConnNotes::push(
          notes, kNoteResolve,
          "{} is a fake IP from another resolver (198.18.0.0/15); dialing the sniffed name {} instead",
          ip.to_string(), m.sniff_host.view());
      m.host = m.sniff_host;
      m.destination_ip.reset();
    }
    return false;
  }

  const std::optional<std::string> name = view->reverse_lookup(ip);
  if (name && net::is_valid_host(*name)) {
    KORU_LOG(Debug, kTarget, fmt::format("pre_handle_metadata: fake-ip {} \u2192 {}", ip.to_string(), *name));
    ConnNotes::push(notes, kNoteResolve, "Fake IP {} maps to {}", ip.to_string(), *name);
    if (!m.sniff_host.empty() && without_trailing_dots(m.sniff_host.view()) != *name) m.sniff_host = {};
    m.host = koru_common::CompactText(*name);
    m.dns_mode = koru_common::DnsMode::FakeIp;
    m.destination_ip.reset();
    return false;
  }
  if (name) {
    KORU_LOG(
        Debug, kTarget,
        fmt::format("pre_handle_metadata: drop fake-ip {} \u2192 non-hostname {}", ip.to_string(), *name));
    ConnNotes::push(notes, kNoteResolve, "Fake IP {} maps to {}, which is not a hostname; dropped",
                    ip.to_string(), *name);
    return true;
  }
  if (m.host.empty() && usable_name(m.sniff_host.view())) {
    m.host = m.sniff_host;
  } else if (!m.sniff_host.empty() && without_trailing_dots(m.sniff_host.view()) != m.host.view()) {
    m.sniff_host = {};
  }
  if (!m.host.empty()) {
    ConnNotes::push(notes, kNoteResolve, "Fake IP {} has no live mapping; using the name {}", ip.to_string(),
                    m.host.view());
    m.destination_ip.reset();
    return false;
  }
  KORU_LOG(Debug, kTarget, fmt::format("pre_handle_metadata: drop unmapped fake-ip {}", ip.to_string()));
  ConnNotes::push(notes, kNoteResolve, "Fake IP {} has no live mapping and the flow carries no name; dropped",
                  ip.to_string());
  return true;
}

bool Tunnel::needs_fake_ip_sniff(const Metadata& m) const {
  if (usable_name(m.sniff_host.view()) || usable_name(m.host.view())) return false;
  std::optional<IpAddr> ip = m.destination_ip;
  if (!ip) ip = net::parse_ip_literal(m.host.view());
  if (!ip) return false;
  if (ip->is_v6() && ip->to_v6().is_v4_mapped())
    *ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
  const std::shared_ptr<const FakeIpView> view = fake_ip_view();
  if (!(view && view->is_fake_ip(*ip)) && !in_benchmark_range(*ip)) return false;
  return !(view && view->reverse_lookup(*ip));
}

}  // namespace koru_tunnel::tunnel
