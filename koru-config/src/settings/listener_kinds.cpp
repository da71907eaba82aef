// What the listener kinds share: the warning helpers and the bare IP test.

#include "settings/listener_kinds.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include "load/build_diagnostics.hpp"

namespace koru_config::listener_kinds {

void warn(const std::string& message) {
  if (koru_common::log::enabled(koru_common::log::Level::Warn))
    koru_common::log::warn(build_diagnostics::kTarget, message);
}

void warn_keys_set(std::string_view name, std::initializer_list<std::pair<std::string_view, bool>> keys,
                   std::string_view why) {
  for (const auto& [key, present] : keys)
    if (present) warn(fmt::format("listeners[{}].{}: {}, ignored{}", name, key, why, kSuppress));
}

std::optional<asio::ip::address> bare_ip(std::string_view text) {
  if (text.empty() || text.front() == '[') return std::nullopt;
  return koru_common::net::parse_ip_literal(text);
}

}  // namespace koru_config::listener_kinds
