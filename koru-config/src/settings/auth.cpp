#include <koru_config/auth.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include "load/build_diagnostics.hpp"
#include "settings/ip_net.hpp"
#include "config_fail.hpp"

namespace koru_config::auth {

using koru_common::fail;
using koru_common::inbound_access::Authenticator;
using koru_common::inbound_access::IpNet;
using koru_common::inbound_access::UserTable;

koru_common::Result<InboundAuth, ConfigError> build_inbound_auth(
    const std::optional<std::vector<std::string>>& authentication,
    const std::optional<std::vector<std::string>>& skip_auth_prefixes) {
  UserTable users;
  if (authentication) {
    std::size_t position = 0;
    for (const std::string& entry : *authentication) {
      ++position;
      const auto colon = entry.find(':');
      if (colon == std::string::npos)
        return invalid_document(
            fmt::format("authentication: malformed entry {} — expected 'user:pass' format", position));
      std::string user = entry.substr(0, colon);
      std::string password = entry.substr(colon + 1);
      if (user.empty())
        return invalid_document(
            fmt::format("authentication: malformed entry {} — username must not be empty", position));
      if (password.empty() && koru_common::log::enabled(koru_common::log::Level::Warn))
        koru_common::log::warn(kTarget,
                               fmt::format("authentication: entry {} has an empty password; accepted but "
                                           "this may be a configuration error",
                                           build_diagnostics::quoted(user)));
      users.insert_or_assign(std::move(user), std::move(password));
    }
  }

  std::vector<IpNet> prefixes{*parse_ip_net("127.0.0.1/32"), *parse_ip_net("::1/128")};
  if (skip_auth_prefixes) {
    for (const std::string& entry : *skip_auth_prefixes) {
      auto net = parse_ip_net(entry);
      if (!net)
        return invalid_document(fmt::format("skip-auth-prefixes: invalid CIDR {}: {}",
                                            build_diagnostics::quoted(entry), net.error()));
      prefixes.push_back(*net);
    }
  }

  InboundAuth out;
  out.skip_prefixes = prefixes;
  out.users = std::make_shared<const Authenticator>(std::move(prefixes),
                                                    std::make_shared<const UserTable>(std::move(users)));
  return out;
}

}  // namespace koru_config::auth
