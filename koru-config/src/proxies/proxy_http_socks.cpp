// HTTP and SOCKS5 entries.

#include "proxies/proxy_parser.hpp"

#include <tuple>

#include <fmt/format.h>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

namespace {

constexpr std::size_t kMaxHeaders = 64;

// Credentials, when both `username` and `password` are strings.
koru_common::Result<std::optional<Credentials>, ConfigError> read_credentials(const RawEntry& entry,
                                                                              std::string_view label) {
  const auto user = raw::str_at(entry, "username");
  const auto pass = raw::str_at(entry, "password");
  if (user.has_value() != pass.has_value()) {
    return invalid_document(fmt::format("{}: both 'username' and 'password' must be set, or neither", label));
  }
  if (!user) return std::optional<Credentials>();
  return std::optional<Credentials>(Credentials{std::string(*user), std::string(*pass)});
}

}  // namespace

koru_common::Result<HttpOptions, ConfigError> parse_http(std::string_view name, const RawEntry& entry) {
  HttpOptions out;
  auto endpoint = read_endpoint(entry, "http: missing server", "http");
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  out.tls = raw::bool_at(entry, "tls");
  out.skip_cert_verify = raw::bool_at(entry, "skip-cert-verify");
  auto credentials = read_credentials(entry, "http");
  if (!credentials) return fail(std::move(credentials.error()));
  out.credentials = std::move(*credentials);
  if (const RawEntry* headers = raw::find(entry, "headers"); headers && headers->is_object()) {
    if (headers->size() > kMaxHeaders) {
      return invalid_document(
          fmt::format("http[{}]: headers has {} entries (max {})", name, headers->size(), kMaxHeaders));
    }
    out.headers = header_map(*headers);
  }
  return out;
}

koru_common::Result<Socks5Options, ConfigError> parse_socks5(std::string_view name, const RawEntry& entry) {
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

}  // namespace koru_config::proxy_parser
