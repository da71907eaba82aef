// Snell entries.

#include "proxies/proxy_parser.hpp"

#include <tuple>

#include <fmt/format.h>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

namespace {

// The limit is in bytes, not characters. For example "a b" fails on the space (0x20) and an empty
// host fails at once, while non-ASCII bytes pass.
bool valid_obfs_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    // Without the cast a signed char would make bytes from 0x80 up negative, and the < 0x21 test
    // would refuse them.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Applying it twice gives the same text as once, because an error that already starts with this
// entry's prefix is returned as is. The prefix includes the name, so an error of snell[a] wrapped
// for b gets a second prefix.
std::string snell_wrap_error(std::string_view name, std::string_view error) {
  const std::string prefix = fmt::format("snell[{}]: ", name);
  if (error.starts_with(prefix)) return std::string(error);
  return prefix + std::string(error);
}

koru_common::Result<SnellOptions, ConfigError> parse_snell(std::string_view name, const RawEntry& entry) {
  SnellOptions out;
  const std::string label = fmt::format("snell[{}]", name);
  auto endpoint = read_endpoint(entry, label + ": missing server", label);
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  const auto psk = raw::str_at(entry, "psk");
  if (!psk) return invalid_document(fmt::format("snell[{}]: missing psk", name));
  out.psk = *psk;
  out.udp = raw::bool_at(entry, "udp");
  out.reuse = raw::bool_at(entry, "reuse");

  if (const RawEntry* version = raw::find(entry, "version")) {
    std::string text;
    // Both spellings end as text: 5 becomes "5", and " v5" is trimmed to v5.
    if (const auto n = raw::as_u64(*version)) {
      text = fmt::format("{}", *n);
    } else if (version->is_string()) {
      text = version->get<std::string>();
    } else {
      return invalid_document(
          fmt::format("snell[{}]: version must be an integer or string (3, 4, 5 or 6)", name));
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
      return invalid_document(fmt::format(
          "snell[{}]: version '{}' is not supported; this adapter implements Snell v3 / v4 / v5 / v6 only",
          name, text));
    } else {
      return invalid_document(fmt::format("snell[{}]: unknown version '{}'; valid: 3, 4, 5, 6", name, key));
    }
  }

  if (const RawEntry* obfs = raw::find(entry, "obfs-opts")) {
    std::string mode = "off";
    std::string host;
    if (obfs->is_object()) {
      if (const auto m = raw::str_at(*obfs, "mode")) mode = raw::ascii_lower(*m);
      if (const auto h = raw::str_at(*obfs, "host")) host = std::string(raw::trim(*h));
    }
    // Needs out.server, which read_endpoint has filled by now. A blank host counts as missing.
    if (host.empty()) host = out.server;
    if (mode == "off" || mode == "none") {
      out.obfs = SnellObfs{};
    } else if (mode == "http" || mode == "tls") {
      // Checked just for http and tls; with off the host is not used.
      if (!valid_obfs_host(host)) {
        return invalid_document(fmt::format(
            "snell[{}]: obfs-opts.host is empty, over 253 bytes, or contains whitespace/control bytes",
            name));
      }
      out.obfs = SnellObfs{mode == "http" ? SnellObfsMode::Http : SnellObfsMode::Tls, host};
    } else {
      return invalid_document(
          fmt::format("snell[{}]: obfs-opts.mode '{}' invalid; expected one of off, http, tls", name, mode));
    }
  }

  const RawEntry* mode = raw::find(entry, "mode");
  // The mode key belongs to v6 alone. An entry with version 4 and mode: default is an error too,
  // although default is a valid value.
  if (out.version != SnellVersion::V6) {
    if (mode)
      return invalid_document(fmt::format("snell[{}]: mode is a snell v6 option; set version: 6", name));
  } else {
    if (out.obfs.mode != SnellObfsMode::Off) {
      return invalid_document(fmt::format("snell[{}]: obfs-opts is not supported by snell v6", name));
    }
    if (mode) {
      if (!mode->is_string()) return invalid_document(fmt::format("snell[{}]: mode must be a string", name));
      const std::string& written = mode->get_ref<const std::string&>();
      const std::string key = raw::ascii_lower(raw::trim(written));
      // A blank string selects Default, like the word itself; an absent mode leaves v6_mode as
      // SnellOptions initialises it.
      if (key.empty() || key == "default") {
        out.v6_mode = SnellV6Mode::Default;
      } else if (key == "unshaped") {
        out.v6_mode = SnellV6Mode::Unshaped;
      } else if (key == "unsafe-raw") {
        out.v6_mode = SnellV6Mode::UnsafeRaw;
      } else {
        return invalid_document(fmt::format(
            "snell[{}]: mode '{}' invalid; expected one of default, unshaped, unsafe-raw", name, written));
      }
    }
  }
  return out;
}

}  // namespace koru_config::proxy_parser
