#include "settings/sniffer_build.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include "load/build_diagnostics.hpp"
#include <koru_config/sniffer_config.hpp>
#include <koru_rules/policy_key.hpp>
#include "config_fail.hpp"

namespace koru_config {

using koru_common::fail;

namespace {

void warn(std::string message) {
  if (koru_common::log::enabled(koru_common::log::Level::Warn))
    koru_common::log::warn(build_diagnostics::kTarget, message);
}

// Upper-casing of a protocol name, so that "quic" written with a dotless i or
// "tls" with a long s still names its protocol: ASCII letters, and the letters
// whose capitals are ASCII (dotless i, long s, sharp s, the Latin ligatures).
// Other characters are kept as written (no protocol name contains them), so
// the result does not depend on a platform locale. Bytes that are not UTF-8
// are kept.
std::string upper(std::string_view s) {
  namespace text = koru_common::unicode_text;
  static constexpr std::string_view kLigatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = text::decode_utf8(s, i, cp);
    if (len == 0) {
      out.push_back(s[i++]);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 'a' + 'A') : static_cast<char>(cp));
    } else if (cp == 0x131) {  // dotless i
      out.push_back('I');
    } else if (cp == 0x17F) {  // long s
      out.push_back('S');
    } else if (cp == 0xDF) {  // sharp s
      out += "SS";
    } else if (cp >= 0xFB00 && cp <= 0xFB06) {  // Latin ligatures
      out += kLigatures[cp - 0xFB00];
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

void sort_unique(std::vector<std::uint16_t>& ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
}

}  // namespace

std::vector<std::string> collect_sniffer_domains(const std::optional<std::vector<std::string>>& domains) {
  if (!domains || domains->empty()) return {};
  std::vector<std::string> out = *domains;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

koru_common::Result<SnifferConfig, ConfigError> build_sniffer(const RawConfig& config, bool strict) {
  const bool tproxy_sni = config.tproxy_sni == true;
  if (!config.sniffer) {
    if (!tproxy_sni) return SnifferConfig::defaults();
    warn(
        "`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. Accepting as "
        "`sniffer.enable: true, "
        "sniff.TLS.ports: [443]` for this release. Will be removed in a future version.");
    SnifferConfig out;
    out.enable = true;
    out.tls_ports = {443};
    out.http_ports.clear();
    out.quic_ports.clear();
    return out;
  }
  if (tproxy_sni)
    warn(
        "`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. `sniffer:` wins; "
        "`tproxy_sni` is "
        "ignored.");

  const RawSniffer& raw = *config.sniffer;
  if (raw.force_dns_mapping == true)
    warn(
        "sniffer.force-dns-mapping is accepted and ignored: koru always maps fake-ip / snooped destinations "
        "back to "
        "their domain via the DNS reverse table, so the flag has no effect");

  const std::uint64_t timeout = raw.timeout.value_or(100);
  if (timeout == 0 || timeout > 60000)
    return invalid_document(fmt::format("sniffer.timeout must be between 1 and 60000 ms, got {}", timeout));

  SnifferConfig out;
  out.tls_ports.clear();
  out.http_ports.clear();
  out.quic_ports.clear();
  const bool enable = raw.enable.value_or(false);
  if (!raw.sniff) {
    if (enable) return invalid_document("sniffer.enable is true but sniffer.sniff map is absent or empty");
  } else {
    for (const auto& [name, entry] : *raw.sniff) {
      const std::string protocol = upper(name);
      if (protocol == "TLS") {
        out.tls_ports = entry.ports.value_or(std::vector<std::uint16_t>{});
      } else if (protocol == "HTTP") {
        out.http_ports = entry.ports.value_or(std::vector<std::uint16_t>{});
      } else if (protocol == "QUIC") {
        out.quic_ports = entry.ports.value_or(std::vector<std::uint16_t>{443});
      } else if (strict) {
        return strict_refusal(fmt::format(
            "sniffer.sniff.{}: unknown protocol (strict mode); supported: TLS, HTTP, QUIC", protocol));
      } else {
        warn(fmt::format("sniffer.sniff.{}: unknown protocol, ignoring", protocol));
      }
    }
    if (enable && out.tls_ports.empty() && out.http_ports.empty() && out.quic_ports.empty())
      return invalid_document(std::string(
          "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol "
          "(TLS/HTTP/QUIC)"));
  }

  const std::pair<std::string_view, const std::optional<std::vector<std::string>>*> lists[] = {
      {"sniffer.skip-domain", &raw.skip_domain}, {"sniffer.force-domain", &raw.force_domain}};
  for (const auto& [list_name, list] : lists) {
    if (!*list) continue;
    for (const std::string& pattern : **list)
      if (auto checked = koru_rules::policy_key::check_domain_pattern(list_name, pattern, strict); !checked)
        return strict_refusal(std::move(checked.error()));
  }

  sort_unique(out.tls_ports);
  sort_unique(out.http_ports);
  sort_unique(out.quic_ports);
  for (std::string& d : collect_sniffer_domains(raw.skip_domain)) out.skip_domain.insert(std::move(d));
  for (std::string& d : collect_sniffer_domains(raw.force_domain)) out.force_domain.insert(std::move(d));
  out.timeout = std::chrono::milliseconds(timeout);
  out.enable = enable;
  out.parse_pure_ip = raw.parse_pure_ip.value_or(true);
  out.override_destination = raw.override_destination.value_or(false);
  return out;
}

}  // namespace koru_config
