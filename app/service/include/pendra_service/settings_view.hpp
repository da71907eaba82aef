#pragma once
// The settings page's view of a settings record and the page's changes
// applied to one. The settings room (rooms/settings.hpp) serves them over its
// record.

#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_profile/rfc3339.hpp>

#include "pendra_service/app_settings.hpp"
#include "pendra_service/user_rules.hpp"

namespace pendra_service {

// The record as the page sees it: its keys but "ui_update_ca_file"
// ("http_port", "socks_port" and "last_node_id" null when unset; "sprofiles"
// as {"n", "active", "snapshot"}; "ui_update_base_url" and "stats_base_url"
// empty when none is set), "stats_local_only" (true: no statistics upload
// address, they stay on this machine) and "profile_encryption" {"mode":
// "dpapi" | "plaintext_fallback", "reason"}. Keys in byte order.
nlohmann::json settings_view(const AppSettings& settings, const std::optional<std::string>& key_fallback);

// The 18 keys a settings profile and a backup keep: everything but
// "sprofiles", "last_node_id" and "onboarded"; texts as stored.
nlohmann::json settings_snapshot(const AppSettings& settings);

// Applies the page's changes (a JSON object) to `settings`; keys it does not
// know, "last_node_id" and "ui_update_ca_file" among them, are ignored. Fails on a port that is not a
// number or out of range, a non-boolean "ipv6" or an unreadable "sprofiles";
// other unusable values become values that the validation refuses.
koru_common::Result<void, std::string> apply_settings_changes(AppSettings& settings,
                                                              const nlohmann::json& changes);

}  // namespace pendra_service
