#pragma once
// The log target of the application service and its components.

#include <string_view>

namespace pendra_service {

inline constexpr std::string_view kServiceTarget = "pendra_lib::service";

}  // namespace pendra_service
