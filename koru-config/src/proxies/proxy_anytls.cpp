// AnyTLS entries.

#include "proxies/proxy_parser.hpp"

#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/log.hpp>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

namespace {

// How this core names itself where it refuses keys that only other backends know.
constexpr std::string_view kBackend = "koru core";

koru_common::Result<std::optional<std::string>, ConfigError> optional_text(std::string_view label,
                                                                           const RawEntry& entry,
                                                                           std::string_view key) {
  const RawEntry* v = raw::find_set(entry, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return invalid_document(fmt::format("{}: {} must be a string", label, key));
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace

koru_common::Result<AnyTlsOptions, ConfigError> parse_anytls(std::string_view name, const RawEntry& entry,
                                                             const OptionalText& global_fingerprint) {
  const std::string label = fmt::format("anytls[{}]", name);
  AnyTlsOptions out;
  auto endpoint = read_endpoint(entry, fmt::format("{}: missing server", label), label);
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  const auto password = raw::str_at(entry, "password");
  if (!password) return invalid_document(fmt::format("{}: missing password", label));
  out.password = *password;
  if (const auto sni = raw::str_at(entry, "sni")) out.sni = std::string(*sni);
  out.skip_cert_verify = raw::bool_at(entry, "skip-cert-verify");
  out.udp = raw::bool_at(entry, "udp");

  if (const RawEntry* ech = raw::find(entry, "ech-opts")) {
    const RawEntry* enable = raw::find(*ech, "enable");
    if (!(enable && enable->is_boolean() && !enable->get<bool>())) {
      return invalid_document(fmt::format(
          "{}: 'ech-opts' is not supported by the {} (the SNI would be sent in the clear)", label, kBackend));
    }
  }
  for (const std::string_view key : {"certificate", "private-key"}) {
    if (raw::has(entry, key))
      return invalid_document(fmt::format("{}: '{}' is not supported by the {}", label, key, kBackend));
  }
  std::vector<std::string_view> ignored;
  for (const std::string_view key :
       {"shadow-tls-opts", "restls-opts", "jls-opts", "client-metadata", "idle-session-check-interval",
        "idle-session-timeout", "min-idle-session", "disable-reuse"}) {
    if (raw::find_set(entry, key)) ignored.push_back(key);
  }
  if (!ignored.empty()) {
    koru_common::log::warn(
        kTarget,
        fmt::format("{}: ignoring options not supported by the {}: {}", label, kBackend, fmt::join(ignored, ", ")),
        {{"name", std::string(name)}, {"ignored", fmt::format("{}", fmt::join(ignored, ", "))}});
  }
  if (const RawEntry* alpn = raw::find_set(entry, "alpn")) {
    if (!alpn->is_array()) return invalid_document(fmt::format("{}: alpn must be a string list", label));
    for (const auto& element : *alpn) {
      if (!element.is_string())
        return invalid_document(fmt::format("{}: alpn entries must be strings", label));
      out.alpn.push_back(element.get<std::string>());
    }
  }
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
