// `type: anytls` entries.

#include "settings/listener_kinds.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/padding_scheme.hpp>
#include "document/value_text.hpp"
#include "settings/listener_table.hpp"
#include "settings/listeners_build.hpp"
#include "config_fail.hpp"

namespace koru_config::listener_kinds {

using koru_common::fail;
using yaml_tree::Json;

namespace {

using Checked = koru_common::Result<void, ConfigError>;

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out.data());
  return out;
}

bool blank(std::string_view s) { return value_text::trim_unicode_space(s).empty(); }

// `certificate` and `private-key`: both or neither, not blank, and in the same
// form (inline PEM or paths).
Checked check_certificate_pair(const RawListener& e) {
  const std::string& n = e.name;
  if (e.certificate.has_value() != e.private_key.has_value())
    return invalid_document(
        fmt::format("listeners[{}]: `certificate` and `private-key` must be provided together", n));
  if (!e.certificate) return {};
  if (blank(*e.certificate) || blank(*e.private_key))
    return invalid_document(fmt::format("listeners[{}]: `certificate`/`private-key` must not be empty", n));
  const bool cert_pem = e.certificate->find("-----BEGIN") != std::string::npos;
  const bool key_pem = e.private_key->find("-----BEGIN") != std::string::npos;
  if (cert_pem != key_pem)
    return invalid_document(
        fmt::format("listeners[{}]: `certificate`/`private-key` must use the same form — both inline PEM "
                    "or both filesystem "
                    "paths, not mixed",
                    n));
  return {};
}

// At most one TLS or front layer, and no front layer at all: this inbound
// terminates plain TLS only.
Checked check_front_layers(const RawListener& e) {
  const std::string& n = e.name;
  const std::pair<std::string_view, const std::optional<Json>*> fronts[] = {
      {"shadow-tls", &e.shadow_tls}, {"res-tls", &e.res_tls}, {"jls-config", &e.jls_config}};
  std::vector<std::string_view> layers;
  if (e.certificate) layers.push_back("certificate/private-key");
  std::optional<std::string_view> front_on;
  for (const auto& [key, value] : fronts) {
    auto on = front_layer_enabled(n, key, *value);
    if (!on) return fail(std::move(on.error()));
    if (*on) {
      layers.push_back(key);
      if (!front_on) front_on = key;
    }
  }
  if (layers.size() >= 2)
    return invalid_document(fmt::format(
        "listeners[{}]: `type: anytls` accepts at most one TLS/front layer — enabled together: {}", n,
        fmt::join(layers, ", ")));
  if (front_on)
    return invalid_document(
        fmt::format("listeners[{}].{}: `{}` front layers are not supported by koru's `type: anytls` inbound "
                    "— remove it or "
                    "terminate it upstream",
                    n, *front_on, *front_on));
  return {};
}

Checked check_client_auth_keys(const RawListener& e) {
  const std::pair<std::string_view, const std::optional<std::string>*> client_side[] = {
      {"client-auth-type", &e.client_auth_type},
      {"client-auth-cert", &e.client_auth_cert},
      {"ech-key", &e.ech_key}};
  for (const auto& [key, value] : client_side)
    if (non_empty(*value))
      return invalid_document(
          fmt::format("listeners[{}].{}: `{}` is not supported by koru's `type: anytls` inbound — remove it",
                      e.name, key, key));
  return {};
}

// TLS with the certificate pair, or plaintext only on the explicit opt-in.
Checked read_transport(const RawListener& e, AnyTlsSettings& s) {
  const std::string& n = e.name;
  if (e.certificate) {
    s.allow_insecure = e.allow_insecure.value_or(false);
    s.certificate = e.certificate;
    s.private_key = e.private_key;
    return {};
  }
  if (e.allow_insecure != true)
    return invalid_document(fmt::format(
        "listeners[{}]: `type: anytls` requires `certificate` + `private-key` (TLS), or the explicit "
        "`allow-insecure: true` plaintext opt-in",
        n));
  warn(
      fmt::format("listeners[{}]: `allow-insecure: true` — the AnyTLS listener accepts PLAINTEXT "
                  "connections; credentials are "
                  "visible to any on-path observer. Use only on a trusted network or behind a tunnel",
                  n));
  s.allow_insecure = true;
  return {};
}

// `enable` and `udp` can only restate what an AnyTLS entry always is.
Checked check_fixed_switches(const RawListener& e) {
  const std::string& n = e.name;
  if (e.enable == false)
    return invalid_document(
        fmt::format("listeners[{}].enable: `false` is invalid — an AnyTLS listener entry is enabled by "
                    "existing; remove the entry "
                    "to disable it",
                    n));
  if (e.enable == true)
    warn(fmt::format(
        "listeners[{}].enable: `true` is redundant — the entry's presence already enables the listener", n));
  if (e.udp == false)
    return invalid_document(
        fmt::format("listeners[{}].udp: `false` is invalid — AnyTLS inbound always supports UoT v2; remove "
                    "the key or set `true`",
                    n));
  if (e.udp == true)
    warn(fmt::format("listeners[{}].udp: `true` is redundant — AnyTLS inbound always supports UoT v2", n));
  return {};
}

// Users with distinct names and distinct passwords, kept as SHA-256 digests.
Checked read_users(const RawListener& e, AnyTlsSettings& s) {
  const std::string& n = e.name;
  if (e.users) {
    for (const auto& [user, password] : *e.users) {
      if (user.empty())
        return invalid_document(fmt::format("listeners[{}].users: empty username is not allowed", n));
      if (password.empty())
        return invalid_document(
            fmt::format("listeners[{}].users: empty password for user '{}' is not allowed", n, user));
      for (const AnyTlsUser& earlier : s.users)
        if (earlier.name == user)
          return invalid_document(fmt::format("listeners[{}].users: duplicate username '{}'", n, user));
      const auto digest = sha256(password);
      for (const AnyTlsUser& earlier : s.users)
        if (earlier.password_digest == digest)
          return invalid_document(
              fmt::format("listeners[{}].users: '{}' shares a password (SHA-256 digest) with earlier user "
                          "'{}' — users must have "
                          "distinct passwords",
                          n, user, earlier.name));
      s.users.push_back(AnyTlsUser{user, digest});
    }
  }
  if (s.users.empty())
    warn(
        fmt::format("listeners[{}].users: empty/absent — the AnyTLS listener will REJECT every "
                    "authentication (reject-all); add "
                    "at least one user to admit clients",
                    n));
  return {};
}

Checked read_padding_scheme(const RawListener& e, AnyTlsSettings& s) {
  if (!non_empty(e.padding_scheme)) return {};
  if (auto parsed = koru_common::padding_scheme::PaddingScheme::parse(*e.padding_scheme); !parsed)
    return invalid_document(listener_table::listener_padding_scheme_error(e.name, parsed.error()).text);
  s.padding_scheme = e.padding_scheme;
  return {};
}

void warn_unsupported_keys(const RawListener& e) {
  const std::pair<std::string_view, bool> unsupported[] = {{"kcp-tun", e.kcp_tun.has_value()},
                                                           {"mux-option", e.mux_option.has_value()},
                                                           {"cipher", e.cipher.has_value()},
                                                           {"password", e.password.has_value()},
                                                           {"simple-obfs", e.simple_obfs.has_value()}};
  for (const auto& [key, present] : unsupported)
    if (present)
      warn(fmt::format("listeners[{0}].{1}: `{1}` is not supported on `type: anytls`, ignored{2}", e.name,
                       key, kSuppress));
}

// The comma-separated listen list: IP literals, no address twice. Every part
// is parsed before any address is compared with another, so a part that is no
// address is reported ahead of a repeat earlier in the list.
Checked read_listen_addresses(const RawListener& e, std::string_view bind_address, AnyTlsBuild& out) {
  const std::string& n = e.name;
  AnyTlsSettings& s = out.settings;
  const std::string listen = e.listen ? *e.listen : std::string(bind_address);
  std::string_view rest = listen;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view part = value_text::trim_unicode_space(rest.substr(0, comma));
    if (part.empty())
      return invalid_document(
          fmt::format("listeners[{}].listen: empty address in comma-separated list '{}'", n, listen));
    auto parsed = parse_listen_address(part, e.port);
    if (!parsed) {
      return invalid_document(
          listener_table::listener_listen_error(n, listener_table::BuildError{parsed.error().message}).text);
    }
    s.listen_addresses.push_back(std::move(*parsed));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<std::pair<asio::ip::address, std::uint16_t>> seen;
  for (const auto& [host, port] : s.listen_addresses) {
    const auto ip = bare_ip(host);
    if (!ip) return invalid_document(fmt::format("listeners[{}].listen: '{}' is not an IP literal", n, host));
    for (const auto& [earlier_ip, earlier_port] : seen)
      if (earlier_ip == *ip && earlier_port == port)
        return invalid_document(
            fmt::format("listeners[{}].listen: duplicate bind address '{}':{}", n, host, port));
    seen.emplace_back(*ip, port);
    if (seen.size() > 1) out.more_ports.push_back(port);
  }
  return {};
}

}  // namespace

koru_common::Result<AnyTlsBuild, ConfigError> anytls_settings(const RawListener& e,
                                                              std::string_view bind_address) {
  AnyTlsBuild out;
  AnyTlsSettings& s = out.settings;
  if (auto r = check_certificate_pair(e); !r) return fail(std::move(r.error()));
  if (auto r = check_front_layers(e); !r) return fail(std::move(r.error()));
  if (auto r = check_client_auth_keys(e); !r) return fail(std::move(r.error()));
  if (auto r = read_transport(e, s); !r) return fail(std::move(r.error()));
  if (auto r = check_fixed_switches(e); !r) return fail(std::move(r.error()));
  if (auto r = read_users(e, s); !r) return fail(std::move(r.error()));
  if (auto r = read_padding_scheme(e, s); !r) return fail(std::move(r.error()));
  warn_unsupported_keys(e);
  if (auto r = read_listen_addresses(e, bind_address, out); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace koru_config::listener_kinds
