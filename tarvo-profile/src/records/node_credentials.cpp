// The stored form of a node's credentials: one kind tagged by "type".
#include <tarvo_profile/node_credentials.hpp>

namespace tarvo_profile::json_record {

namespace {

using tarvo_node::CredentialKind;
using tarvo_node::ProxyCredentials;
using C = ProxyCredentials;

// The kinds in the order of their tags.
constexpr std::array<CredentialKind, 10> kinds{
    CredentialKind::None,      CredentialKind::Vless,  CredentialKind::Vmess, CredentialKind::Trojan,
    CredentialKind::Shadowsocks, CredentialKind::Hysteria2, CredentialKind::Socks5, CredentialKind::Http,
    CredentialKind::Anytls,    CredentialKind::Snell};

// SOCKS5 and HTTP passwords may be absent.
std::optional<std::string> login_password(const C& c) {
  if (c.password_absent) return std::nullopt;
  return c.password;
}
void set_login_password(C& c, std::optional<std::string>&& password) {
  c.password_absent = !password;
  c.password = password ? std::move(*password) : std::string();
}

constexpr auto login_fields(std::string_view tag, std::string_view expecting) {
  return variant<C>(tag, expecting, optional("username", &C::username),
                    access<C, std::optional<std::string>>("password", Presence::Optional, &login_password,
                                                          &set_login_password));
}

}  // namespace

template <>
struct Union<ProxyCredentials> {
  static constexpr std::string_view expecting = "ProxyCredentials";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants = std::make_tuple(
      variant<C>("none", "the None credentials"),
      variant<C>("vless", "the Vless credentials", required("uuid", &C::uuid), optional("flow", &C::flow)),
      variant<C>("vmess", "the Vmess credentials", required("uuid", &C::uuid), optional("alter_id", &C::alter_id)),
      variant<C>("trojan", "the Trojan credentials", required("password", &C::password)),
      variant<C>("shadowsocks", "the Shadowsocks credentials", required("method", &C::method),
                 required("password", &C::password)),
      variant<C>("hysteria2", "the Hysteria2 credentials", required("password", &C::password),
                 optional("up_mbps", &C::up_mbps), optional("down_mbps", &C::down_mbps),
                 defaulted("fingerprint", &C::fingerprint), defaulted("hop_ports", &C::hop_ports),
                 defaulted("obfs", &C::obfs), defaulted("obfs_password", &C::obfs_password)),
      login_fields("socks5", "the Socks5 credentials"), login_fields("http", "the Http credentials"),
      variant<C>("anytls", "the Anytls credentials", required("password", &C::password)),
      variant<C>("snell", "the Snell credentials", required("psk", &C::psk), optional("version", &C::version),
                 optional("obfs_mode", &C::obfs_mode), optional("obfs_host", &C::obfs_host)));

  static std::size_t index(const C& c) {
    for (std::size_t i = 0; i < kinds.size(); ++i)
      if (kinds[i] == c.kind) return i;
    return 0;
  }
  static void set_index(C& c, std::size_t i) { c.kind = kinds[i]; }
};

Read<ProxyCredentials> Codec<ProxyCredentials>::read(Value v) { return read_union<ProxyCredentials>(v); }
void Codec<ProxyCredentials>::write(Writer& w, const ProxyCredentials& credentials) {
  write_union(w, credentials);
}

}  // namespace tarvo_profile::json_record
