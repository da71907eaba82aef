#pragma once
// The configuration backup's kind and version. The settings profiles and the
// backup themselves are the settings room's (rooms/settings.hpp).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

#include "pendra_service/settings_view.hpp"

namespace pendra_service {

inline constexpr std::string_view kConfigBackupKind = "pendra-config";
inline constexpr int kConfigBackupVersion = 2;

}  // namespace pendra_service
