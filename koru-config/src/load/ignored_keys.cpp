#include "load/ignored_keys.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/log.hpp>
#include "proxies/proxy_parser.hpp"

namespace koru_config::ignored_keys {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Keys the format knows that this build does not act on where they stand:
// among them a DNS block's ipv6 and respect-rules, and a TLS fingerprint on
// a proxy type whose ClientHello this build does not shape.
constexpr std::array<Row, 14> kUnsupported{{
    {"brutal-delay", "experimental, no spec"},
    {"brutal-opts", "experimental, no spec"},
    {"geox-update-interval", "superseded by geodata.auto-update-interval"},
    {"external-controller-routing-mark", "controller listener SO_MARK not implemented"},
    {"tunnels", "inbound tunnels not implemented"},
    {"udp-over-tcp", "UDP-over-TCP not implemented"},
    {"udp-over-tcp-version", "UDP-over-TCP not implemented"},
    {"timeout", "per-group/per-node timeout not modeled (sniffer, nftset, provider health-check honor it)"},
    {"max-failed-times", "group probe tuning not modeled"},
    {"disable-udp", "per-group UDP disable not modeled"},
    {"ipv6", "not supported here; the top-level ipv6 decides"},
    {"respect-rules", "not supported; nameservers are not dialled through the rules"},
    {"client-fingerprint",
     "not supported for this proxy type; its TLS ClientHello keeps the default profile"},
    {"h2-opts", "not supported for this proxy type; only a vless node carries the HTTP/2 transport"},
}};

constexpr std::array<Row, 18> kMisplaced{{
    {"firewall", "a listeners: entry (type: tproxy)"},
    {"udp", "a listeners: (tproxy/shadowsocks/wireguard) entry, or a UDP-capable proxies: node"},
    {"udp-timeout", "a listeners: (tproxy/wireguard) or tun: entry"},
    {"tfo", "a proxies: entry (per-node dialer option)"},
    {"mptcp", "a proxies: entry (per-node dialer option)"},
    {"ip-version", "a proxies: entry (per-node dialer option)"},
    {"routing-mark", "the top level or a proxies: entry (per-node dialer option)"},
    {"interface-name", "the top level or a proxies: entry (per-node dialer option)"},
    {"dialer-proxy", "a proxies: entry or a proxy-providers: entry"},
    {"global-client-fingerprint", "the top-level config (use 'client-fingerprint' on a proxies: entry)"},
    {"global-ua", "the top-level config"},
    {"keep-alive-idle", "the top-level config (outbound-dial keepalive)"},
    {"keep-alive-interval", "the top-level config (outbound-dial keepalive)"},
    {"disable-keep-alive", "the top-level config (outbound-dial keepalive)"},
    {"statistic",
     "a proxies: entry's smux: block (and is ignored there: carrier-level traffic accounting is not "
     "modeled)"},
    {"max-connections",
     "the top-level config or a trusttunnel: node (a smux: block accepts it on trojan/vless/ss/vmess nodes)"},
    {"min-streams", "a trusttunnel: node or a proxies: entry's smux: block"},
    {"max-streams", "a trusttunnel: node or a proxies: entry's smux: block"},
}};

constexpr std::array<Row, 2> kHints{{
    {"test-timeout", "the key is spelled 'timeout' (not modeled here)"},
    {"skip-cert-verfiy", "the key is spelled 'skip-cert-verify'"},
}};

template <std::size_t N>
const std::string_view* find(const std::array<Row, N>& table, std::string_view key) {
  for (const auto& row : table) {
    if (row.first == key) return &row.second;
  }
  return nullptr;
}

void warn(const std::string& message) { koru_common::log::warn(kTarget, message, {{"message", message}}); }

void proxy_key_report(std::string_view section, std::span<const std::string> keys) {
  report_ignored_keys(section, keys);
}

}  // namespace

void report_ignored_keys(std::string_view section, std::span<const std::string> keys) {
  if (keys.empty()) return;
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::stable_sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::vector<std::string_view> unknown;
  for (const auto& key : sorted) {
    if (const auto* reason = find(kUnsupported, key)) {
      warn(fmt::format("unsupported key in {}: {} \u2014 {}", section, key, *reason));
    } else if (key.starts_with("brutal-")) {
      warn(fmt::format("unsupported key in {}: {} \u2014 experimental, no spec", section, key));
    } else if (const auto* place = find(kMisplaced, key)) {
      warn(fmt::format("misplaced key in {}: {} (belongs on {})", section, key, *place));
    } else if (const auto* hint = find(kHints, key)) {
      warn(fmt::format("unknown keys in {}: {} (not recognized; {})", section, key, *hint));
    } else {
      unknown.push_back(key);
    }
  }
  if (!unknown.empty()) {
    warn(fmt::format("unknown keys in {}: {} (not recognized; check spelling)", section,
                     fmt::join(unknown, ", ")));
  }
}

void report_section_extras(std::string_view section, const yaml_tree::Extra* extras) {
  if (extras == nullptr || extras->empty()) return;
  std::vector<std::string> keys;
  keys.reserve(extras->size());
  for (const auto& [key, value] : *extras) keys.push_back(key);
  report_ignored_keys(section, keys);
}

void install_proxy_key_reporter() noexcept { proxy_parser::set_ignored_key_reporter(&proxy_key_report); }

}  // namespace koru_config::ignored_keys
