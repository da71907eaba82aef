#pragma once
// The User-Agent of the core's own HTTP downloads (providers, geodata), which
// the configuration may replace ("global-ua").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace koru_common::user_agent {

inline constexpr std::string_view kBuiltinUserAgent = "koru/0.30.0";

// The override when one is set, else the built-in text.
std::shared_ptr<const std::string> default_user_agent();

// Replaces the override. The value is trimmed; an empty value, or one holding a
// control byte other than tab (or 0x7F), clears the override instead.
void set_user_agent_override(std::optional<std::string_view> value);

}  // namespace koru_common::user_agent
