// HTTP, SOCKS5, Snell and AnyTLS entries.

#include "proxies/proxy_parser.hpp"

#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/log.hpp>

#include "proxies/proxy_raw.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

namespace {

// Counts the entries as written, before header_map drops those whose value is not a string. 64
// entries pass, 65 are refused.
constexpr std::size_t kMaxHeaders = 64;
// How this core names itself where it refuses keys that only other backends know.
constexpr std::string_view kBackend = "koru core";

// Credentials, when both `username` and `password` are strings.
koru_common::Result<std::optional<Credentials>, std::string> read_credentials(const RawEntry& entry,
                                                                              std::string_view label) {
  // A value that is not a string counts as missing, so username: a with password: 1234 is half a
  // pair and is refused, while two numbers count as no credentials at all.
  const auto user = raw::str_at(entry, "username");
  const auto pass = raw::str_at(entry, "password");
  if (user.has_value() != pass.has_value()) {
    return fail(fmt::format("{}: both 'username' and 'password' must be set, or neither", label));
  }
  // Past the check above both are present or both absent, so testing one is enough before *pass is
  // read.
  if (!user) return std::optional<Credentials>();
  return std::optional<Credentials>(Credentials{std::string(*user), std::string(*pass)});
}

// Keeps three outcomes apart: unset gives an empty optional, a string gives its text, and any
// other type is an error, so a number is not silently taken for a missing key.
koru_common::Result<std::optional<std::string>, std::string> optional_text(std::string_view label,
                                                                           const RawEntry& entry,
                                                                           std::string_view key) {
  const RawEntry* v = raw::find_set(entry, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail(fmt::format("{}: {} must be a string", label, key));
  return std::optional<std::string>(v->get<std::string>());
}

// Accepts 1 to 253 bytes without control characters, spaces or DEL. Bytes from 0x80 up pass.
bool valid_obfs_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x21; the cast
    // keeps it at 195.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Fills the options from the entry and stops at the first error. The entry's name appears in the
// header-limit message alone; the other messages carry just the http label.
koru_common::Result<HttpOptions, std::string> parse_http(std::string_view name, const RawEntry& entry) {
  HttpOptions out;
  auto endpoint = read_endpoint(entry, "http: missing server", "http");
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  out.tls = raw::bool_at(entry, "tls");
  out.skip_cert_verify = raw::bool_at(entry, "skip-cert-verify");
  auto credentials = read_credentials(entry, "http");
  if (!credentials) return fail(std::move(credentials.error()));
  out.credentials = std::move(*credentials);
  // A headers value that is not an object is skipped without an error, and out.headers keeps its
  // initial state.
  if (const RawEntry* headers = raw::find(entry, "headers"); headers && headers->is_object()) {
    if (headers->size() > kMaxHeaders) {
      return fail(fmt::format("http[{}]: headers has {} entries (max {})", name, headers->size(), kMaxHeaders));
    }
    out.headers = header_map(*headers);
  }
  return out;
}

// Follows the path of parse_http, without headers and with a udp flag. Its messages use the fixed
// label socks5, so name goes unread.
koru_common::Result<Socks5Options, std::string> parse_socks5(std::string_view name, const RawEntry& entry) {
  (void)name;
  Socks5Options out;
  auto endpoint = read_endpoint(entry, "socks5: missing server", "socks5");
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  out.tls = raw::bool_at(entry, "tls");
  out.skip_cert_verify = raw::bool_at(entry, "skip-cert-verify");
  auto credentials = read_credentials(entry, "socks5");
  if (!credentials) return fail(std::move(credentials.error()));
  out.credentials = std::move(*credentials);
  out.udp = raw::bool_at(entry, "udp");
  return out;
}

// Adds the entry's prefix once. For the name a, timeout becomes snell[a]: timeout, while snell[a]:
// missing psk comes back unchanged, so an error may pass through here repeatedly.
std::string snell_wrap_error(std::string_view name, std::string_view error) {
  const std::string prefix = fmt::format("snell[{}]: ", name);
  if (error.starts_with(prefix)) return std::string(error);
  return prefix + std::string(error);
}

// The order matters: version and obfs-opts are settled before mode, because the last block decides
// by out.version and out.obfs. An entry without version keeps the default of SnellOptions.
koru_common::Result<SnellOptions, std::string> parse_snell(std::string_view name, const RawEntry& entry) {
  SnellOptions out;
  const std::string label = fmt::format("snell[{}]", name);
  auto endpoint = read_endpoint(entry, label + ": missing server", label);
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  const auto psk = raw::str_at(entry, "psk");
  if (!psk) return fail(fmt::format("snell[{}]: missing psk", name));
  out.psk = *psk;
  out.udp = raw::bool_at(entry, "udp");
  out.reuse = raw::bool_at(entry, "reuse");

  if (const RawEntry* version = raw::find(entry, "version")) {
    std::string text;
    // Numbers and strings are brought to one text form, so 4, "4" and " V4 " all reach the same
    // branch.
    if (const auto n = raw::as_u64(*version)) {
      text = fmt::format("{}", *n);
    } else if (version->is_string()) {
      text = version->get<std::string>();
    } else {
      return fail(fmt::format("snell[{}]: version must be an integer or string (3, 4, 5 or 6)", name));
    }
    const std::string key = raw::ascii_lower(raw::trim(text));
    if (key == "3" || key == "v3") {
      out.version = SnellVersion::V3;
    } else if (key == "4" || key == "v4") {
      out.version = SnellVersion::V4;
    } else if (key == "5" || key == "v5") {
      out.version = SnellVersion::V5;
    } else if (key == "6" || key == "v6") {
      out.version = SnellVersion::V6;
    } else if (key == "1" || key == "2" || key == "v1" || key == "v2") {
      // Versions 1 and 2 are recognised, so the message can say unsupported instead of unknown.
      return fail(fmt::format(
          "snell[{}]: version '{}' is not supported; this adapter implements Snell v3 / v4 / v5 / v6 only", name, text));
    } else {
      return fail(fmt::format("snell[{}]: unknown version '{}'; valid: 3, 4, 5, 6", name, key));
    }
  }

  // An obfs-opts value that is not an object leaves mode at off and so ends in the same state as
  // off written out.
  if (const RawEntry* obfs = raw::find(entry, "obfs-opts")) {
    std::string mode = "off";
    std::string host;
    if (obfs->is_object()) {
      if (const auto m = raw::str_at(*obfs, "mode")) mode = raw::ascii_lower(*m);
      if (const auto h = raw::str_at(*obfs, "host")) host = std::string(raw::trim(*h));
    }
    // Runs after trimming, so a host of blanks also falls back to the server address. That
    // fallback goes through valid_obfs_host as well when http or tls is chosen.
    if (host.empty()) host = out.server;
    // With off the host is discarded, so a malformed one is no error.
    if (mode == "off" || mode == "none") {
      out.obfs = SnellObfs{};
    } else if (mode == "http" || mode == "tls") {
      if (!valid_obfs_host(host)) {
        return fail(fmt::format(
            "snell[{}]: obfs-opts.host is empty, over 253 bytes, or contains whitespace/control bytes", name));
      }
      out.obfs = SnellObfs{mode == "http" ? SnellObfsMode::Http : SnellObfsMode::Tls, host};
    } else {
      return fail(fmt::format("snell[{}]: obfs-opts.mode '{}' invalid; expected one of off, http, tls", name, mode));
    }
  }

  const RawEntry* mode = raw::find(entry, "mode");
  if (out.version != SnellVersion::V6) {
    // This is the top-level mode, not obfs-opts.mode. Below v6 it is refused rather than ignored.
    if (mode) return fail(fmt::format("snell[{}]: mode is a snell v6 option; set version: 6", name));
  } else {
    // Tests the parsed result, not the key, so v6 together with an obfs-opts mode of off is
    // accepted.
    if (out.obfs.mode != SnellObfsMode::Off) {
      return fail(fmt::format("snell[{}]: obfs-opts is not supported by snell v6", name));
    }
    if (mode) {
      if (!mode->is_string()) return fail(fmt::format("snell[{}]: mode must be a string", name));
      const std::string& written = mode->get_ref<const std::string&>();
      const std::string key = raw::ascii_lower(raw::trim(written));
      if (key.empty() || key == "default") {
        out.v6_mode = SnellV6Mode::Default;
      } else if (key == "unshaped") {
        out.v6_mode = SnellV6Mode::Unshaped;
      } else if (key == "unsafe-raw") {
        out.v6_mode = SnellV6Mode::UnsafeRaw;
      } else {
        return fail(fmt::format("snell[{}]: mode '{}' invalid; expected one of default, unshaped, unsafe-raw", name,
                                written));
      }
    }
  }
  return out;
}

// Unsupported keys are treated in two ways: ech-opts, certificate and private-key stop the entry,
// while the keys in the longer list below are logged and otherwise ignored.
koru_common::Result<AnyTlsOptions, std::string> parse_anytls(std::string_view name, const RawEntry& entry,
                                                             const OptionalText& global_fingerprint) {
  const std::string label = fmt::format("anytls[{}]", name);
  AnyTlsOptions out;
  auto endpoint = read_endpoint(entry, fmt::format("{}: missing server", label), label);
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  const auto password = raw::str_at(entry, "password");
  if (!password) return fail(fmt::format("{}: missing password", label));
  out.password = *password;
  if (const auto sni = raw::str_at(entry, "sni")) out.sni = std::string(*sni);
  out.skip_cert_verify = raw::bool_at(entry, "skip-cert-verify");
  out.udp = raw::bool_at(entry, "udp");

  if (const RawEntry* ech = raw::find(entry, "ech-opts")) {
    const RawEntry* enable = raw::find(*ech, "enable");
    // Only an explicit enable: false passes. A missing enable, a non-boolean one or true is
    // refused, so ech-opts with just a config is an error.
    if (!(enable && enable->is_boolean() && !enable->get<bool>())) {
      return fail(fmt::format("{}: 'ech-opts' is not supported by the {} (the SNI would be sent in the clear)", label,
                              kBackend));
    }
  }
  for (const std::string_view key : {"certificate", "private-key"}) {
    if (raw::has(entry, key)) return fail(fmt::format("{}: '{}' is not supported by the {}", label, key, kBackend));
  }
  // Names are gathered first so that one warning lists them all. The views point at string
  // literals, so they stay valid.
  std::vector<std::string_view> ignored;
  for (const std::string_view key : {"shadow-tls-opts", "restls-opts", "jls-opts", "client-metadata",
                                     "idle-session-check-interval", "idle-session-timeout", "min-idle-session",
                                     "disable-reuse"}) {
    if (raw::find_set(entry, key)) ignored.push_back(key);
  }
  if (!ignored.empty()) {
    koru_common::log::warn(kTarget, fmt::format("anytls: ignoring options not supported by the {}", kBackend),
                           {{"name", std::string(name)}, {"ignored", fmt::format("{}", fmt::join(ignored, ", "))}});
  }
  if (const RawEntry* alpn = raw::find_set(entry, "alpn")) {
    // Stricter than string_list: one element that is not a string rejects the entry instead of
    // being left out.
    if (!alpn->is_array()) return fail(fmt::format("{}: alpn must be a string list", label));
    for (const auto& element : *alpn) {
      if (!element.is_string()) return fail(fmt::format("{}: alpn entries must be strings", label));
      out.alpn.push_back(element.get<std::string>());
    }
  }
  // The outer result holds a type error and the inner optional says whether the key was set, so
  // the error check has to come before the optional is moved out.
  auto fingerprint = optional_text(label, entry, "fingerprint");
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  out.fingerprint = std::move(*fingerprint);
  auto name_cert = optional_text(label, entry, "name-cert-verify");
  if (!name_cert) return fail(std::move(name_cert.error()));
  out.name_cert_verify = std::move(*name_cert);
  auto client_fp = read_client_fingerprint(entry, label, global_fingerprint, false);
  if (!client_fp) return fail(std::move(client_fp.error()));
  out.client_fingerprint = std::move(*client_fp);
  return out;
}

}  // namespace koru_config::proxy_parser
