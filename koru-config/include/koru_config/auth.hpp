#pragma once
// The user table of the core's own inbounds ("authentication": "user:pass"
// entries) and the client prefixes exempt from it ("skip-auth-prefixes",
// always led by the two loopback prefixes).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <koru_common/inbound_access.hpp>
#include <koru_common/result.hpp>
#include <koru_config/config_error.hpp>

namespace koru_config::auth {

inline constexpr std::string_view kTarget = "koru_config::auth";

struct InboundAuth {
  // 127.0.0.1/32, ::1/128, then the configured prefixes in order (addresses as
  // written, repeats kept).
  std::vector<koru_common::inbound_access::IpNet> skip_prefixes;
  // The user table, shared read-only with every inbound.
  std::shared_ptr<const koru_common::inbound_access::Authenticator> users;
};

// Every "authentication" entry first (split at the first ':'; later entries
// of a user replace earlier ones), then every prefix. Errors:
//   "authentication: malformed entry <n> — expected 'user:pass' format"
//   "authentication: malformed entry <n> — username must not be empty"
//   "skip-auth-prefixes: invalid CIDR \"<entry>\": <reason>"
// An empty password is accepted with a warning.
koru_common::Result<InboundAuth, ConfigError> build_inbound_auth(
    const std::optional<std::vector<std::string>>& authentication,
    const std::optional<std::vector<std::string>>& skip_auth_prefixes);

}  // namespace koru_config::auth
