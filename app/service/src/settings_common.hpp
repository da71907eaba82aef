#pragma once
// What the settings operations share inside the library.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

#include "pendra_service/app_settings.hpp"

namespace pendra_service::detail {

inline constexpr std::string_view kLogTarget = "pendra_service::settings";
inline constexpr std::size_t kMaxProfileNameChars = 32;

// A list of settings profiles, and one profile, read from a JSON value with
// the record's reader; its message on failure.
koru_common::Result<std::vector<SProfile>, std::string> read_profiles(const nlohmann::json& value);
koru_common::Result<SProfile, std::string> read_profile(const nlohmann::json& value);

// A profile's name trimmed, when it has 1 to 32 characters.
std::optional<std::string> usable_profile_name(std::string_view name);

}  // namespace pendra_service::detail
