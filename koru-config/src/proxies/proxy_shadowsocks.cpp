// Shadowsocks and Trojan entries, and the option text of Shadowsocks plugins.

#include "proxies/proxy_parser.hpp"

#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/unicode_text.hpp>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

namespace {

// A null value is not a scalar, so it takes the caller's warn-and-drop path instead of becoming
// the text "null".
bool is_scalar(const RawEntry& v) { return v.is_boolean() || v.is_number() || v.is_string(); }

// Expects a value that passed is_scalar. Strings are taken as they are, because dump() would put
// JSON quotes around them; a number such as 8080 becomes "8080".
std::string scalar_text(const RawEntry& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Option names whose values are credentials: their values are never logged.
bool is_secret_option(std::string_view key) {
  for (const std::string_view word : {"password", "passwd", "psk", "key", "secret", "token", "uuid"}) {
    // A substring match that ignores ASCII case, so obfs-password and API-Key both count. A name
    // such as monkey matches as well; the cost is a hidden value in a log line, not a change to
    // the option text.
    if (koru_common::unicode_text::icontains_ascii(key, word)) return true;
  }
  return false;
}

// Text for warnings about dropped options. A secret is reduced to its size: a string's own byte
// count, or else the length of the serialized form, so [1,2] counts as 5. The replace handler
// keeps dump() from throwing on invalid UTF-8.
std::string shown_value(std::string_view key, const RawEntry& value) {
  if (is_secret_option(key)) {
    return raw::withheld(value.is_string()
                             ? value.get_ref<const std::string&>().size()
                             : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size());
  }
  return raw::debug_form(value);
}

// Collects what can be joined with commas into one option value. Unusable elements are dropped one
// at a time with a warning, so ["a", "b,c", 3] yields a and 3, and the caller writes a,3.
std::vector<std::string> plugin_opt_sequence_items(std::string_view key, const RawEntry& sequence) {
  std::vector<std::string> out;
  for (const auto& element : sequence) {
    if (!is_scalar(element)) {
      raw::warn_plain(fmt::format("plugin-opts: dropping non-scalar sequence element under '{}': {}", key,
                                  shown_value(key, element)));
      continue;
    }
    std::string text = scalar_text(element);
    // A comma would split this element in two once joined, and a semicolon would end the whole
    // option, since plugin_opts_text separates options with it.
    if (text.find_first_of(",;") != std::string::npos) {
      raw::warn_plain(
          fmt::format("plugin-opts: dropping sequence element under '{}' containing a separator: {}", key,
                      is_secret_option(key) ? raw::withheld(text.size()) : text));
      continue;
    }
    out.push_back(std::move(text));
  }
  return out;
}

void push_plugin_opt(std::vector<std::string>& items, const std::string& key, const RawEntry& value) {
  std::string text;
  if (is_scalar(value)) {
    text = scalar_text(value);
  } else if (value.is_array()) {
    text = fmt::format("{}", fmt::join(plugin_opt_sequence_items(key, value), ","));
  } else {
    raw::warn_plain(
        fmt::format("plugin-opts: dropping non-scalar value for '{}': {}", key, shown_value(key, value)));
    return;
  }
  // An equals sign is refused in the name alone, because the name ends at the first one; path with
  // the value /a?b=c still becomes path=/a?b=c. The warning leaves the value out, as it may be a
  // credential.
  if (key.find_first_of(";=") != std::string::npos || text.find(';') != std::string::npos) {
    raw::warn_plain(fmt::format(
        "plugin-opts: dropping '{}' — ';' and '=' cannot appear in serialized opt names, nor ';' in values",
        key));
    return;
  }
  items.push_back(fmt::format("{}={}", key, text));
}

// Wraps parse_mux_options for parse_ss and parse_trojan: its errors and an empty optional pass
// through, and Muxcool becomes an error. The optional has to be tested before protocol is read.
koru_common::Result<std::optional<MuxOptions>, ConfigError> mux_for_stream_protocol(
    std::string_view name, const RawEntry& entry, std::string_view node_kind) {
  auto mux = parse_mux_options(name, entry, false);
  if (!mux) return fail(std::move(mux.error()));
  if (*mux && (*mux)->protocol == MuxProtocol::Muxcool) {
    return invalid_document(
        fmt::format("{}: mux protocol 'muxcool' is VLESS/VMess-only; use smux/yamux/h2mux for {} nodes", name,
                    node_kind));
  }
  return mux;
}

}  // namespace

// Turns plugin-opts into one semicolon-separated string. A string is returned as written, and any
// other non-object gives nullopt. An object is flattened one level, so {mode: x, mux: {on: true}}
// becomes mode=x;mux.on=true.
OptionalText plugin_opts_text(const RawEntry& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& [key, member] : value.items()) {
    // Each header becomes an item of its own, such as header=X-A:1. A headers member that is not
    // an object falls through to push_plugin_opt, where a list is joined with commas.
    if (raw::iequals_ascii(key, "headers") && member.is_object()) {
      for (const auto& [header, header_value] : member.items()) {
        if (!is_scalar(header_value)) {
          raw::warn_plain(fmt::format("plugin-opts: dropping non-scalar value for header '{}': {}", header,
                                      shown_value(header, header_value)));
          continue;
        }
        const std::string text = scalar_text(header_value);
        // The name may not hold a colon because the first colon ends it in the item; the value
        // may.
        if (header.find_first_of(";=:") != std::string::npos || text.find(';') != std::string::npos) {
          raw::warn_plain(
              fmt::format("plugin-opts: dropping header '{}' — ';', '=' and ':' cannot appear in header "
                          "names, nor ';' in values",
                          header));
          continue;
        }
        items.push_back(fmt::format("header={}:{}", header, text));
      }
    } else if (member.is_object()) {
      // An object nested deeper than this is neither scalar nor array, so push_plugin_opt warns
      // and drops it.
      for (const auto& [inner_key, inner] : member.items()) {
        push_plugin_opt(items, fmt::format("{}.{}", key, inner_key), inner);
      }
    } else {
      push_plugin_opt(items, key, member);
    }
  }
  // If everything was dropped, the result is the same as for a value that holds no options.
  if (items.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(items, ";"));
}

// Returns at the first error. The plugin must be read before plugin-mode and the dialer check,
// since both look at out.plugin.
koru_common::Result<ShadowsocksOptions, ConfigError> parse_ss(std::string_view name, const RawEntry& entry,
                                                              const koru_common::TcpDialer& dialer,
                                                              const OptionalText& global_fingerprint) {
  ShadowsocksOptions out;
  auto endpoint = read_endpoint(entry, "missing server", "ss");
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  const auto password = raw::str_at(entry, "password");
  if (!password) return invalid_document(std::string("missing password"));
  out.password = *password;
  const auto cipher = raw::str_at(entry, "cipher");
  if (!cipher) return invalid_document(std::string("missing cipher"));
  out.cipher = *cipher;
  out.udp = raw::bool_at(entry, "udp");
  if (const RawEntry* plugin = raw::find_set(entry, "plugin")) {
    if (!plugin->is_string()) return invalid_document(std::string("ss: `plugin` must be a string"));
    out.plugin = plugin->get<std::string>();
  }
  if (const RawEntry* opts = raw::find(entry, "plugin-opts")) out.plugin_opts = plugin_opts_text(*opts);
  // The mode name is validated first, so a misspelled mode is an error even where a valid one
  // would just be ignored with a warning. An empty plugin name counts as no plugin.
  if (const RawEntry* mode = raw::find_set(entry, "plugin-mode")) {
    const std::optional<koru_proxy::sip003::Mode> known =
        mode->is_string() ? koru_proxy::sip003::mode_from_name(mode->get<std::string>()) : std::nullopt;
    if (!known) {
      return invalid_document(
          fmt::format("ss[{}]: `plugin-mode` must be tcp_only, udp_only or tcp_and_udp", name));
    }
    if (out.plugin && !out.plugin->empty() && !is_builtin_plugin(*out.plugin)) {
      out.plugin_mode = *known;
    } else {
      raw::warn_plain(fmt::format(
          "ss[{}]: `plugin-mode` applies to an external SIP003 plugin only; ignored", name));
    }
  }
  auto fingerprint = read_client_fingerprint(entry, "ss", global_fingerprint, false);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  out.client_fingerprint = std::move(*fingerprint);
  // A chained dialer is refused only together with an external plugin; built-in ones and entries
  // without a plugin go on.
  if (dialer.is_chained() && out.plugin && !out.plugin->empty() && !is_builtin_plugin(*out.plugin)) {
    return invalid_document(
        fmt::format("ss[{}]: `dialer-proxy` is not supported with the external SIP003 plugin '{}' — the "
                    "plugin runs as a local "
                    "subprocess and is always reached over loopback",
                    name, *out.plugin));
  }
  auto mux = mux_for_stream_protocol(name, entry, "shadowsocks");
  if (!mux) return fail(std::move(mux.error()));
  out.mux = *mux;
  return out;
}

// Takes the same path as parse_ss, without cipher and plugin. The entry's name is used for the mux
// messages alone.
koru_common::Result<TrojanOptions, ConfigError> parse_trojan(std::string_view name, const RawEntry& entry) {
  TrojanOptions out;
  auto endpoint = read_endpoint(entry, "missing server", "trojan");
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  const auto password = raw::str_at(entry, "password");
  if (!password) return invalid_document(std::string("missing password"));
  out.password = *password;
  out.sni = std::string(raw::str_at(entry, "sni").value_or(""));
  out.skip_cert_verify = raw::bool_at(entry, "skip-cert-verify");
  out.udp = raw::bool_at(entry, "udp");
  auto mux = mux_for_stream_protocol(name, entry, "trojan");
  if (!mux) return fail(std::move(mux.error()));
  out.mux = *mux;
  return out;
}

}  // namespace koru_config::proxy_parser
