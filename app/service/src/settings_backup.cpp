/*
 * Saves, deletes and switches named snapshots of the app settings, and moves the configuration out
 * to and in from one JSON document. Changes to the settings are made under settings_lock and
 * written with save_locked(); the profile operations then answer with the settings view once the
 * lock is free. Switching and importing build a new record aside and validate it before it
 * replaces the live one. Values that a snapshot does not carry, such as the last node, are taken
 * from the live record.
 */
#include "pendra_service/settings_backup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <tarvo_engine/compiler.hpp>

#include "pendra_service/user_rule_ops.hpp"
#include "settings_common.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {

namespace log = koru_common::log;
namespace rfc3339 = tarvo_profile::rfc3339;
using koru_common::fail;
using json = nlohmann::json;

namespace {

// A profile without a snapshot gets a null there, so the key is present either way.
json profile_json(const SProfile& p) {
  return json{{"n", p.n}, {"active", p.active}, {"snapshot", p.snapshot ? *p.snapshot : json(nullptr)}};
}

// Sets the flag on each profile, so the one active before is cleared in the same pass; a name that
// no profile has leaves none active.
void mark_active(std::vector<SProfile>& profiles, std::string_view name) {
  for (SProfile& p : profiles) p.active = p.n == name;
}

// The view after a change written under the settings lock, or the write's failure.
koru_common::Result<json, std::string> view_after(SettingsRoom& m, koru_common::Result<void, std::string> saved) {
  if (!saved) {
    log::warn(detail::kLogTarget, "APP_SETTINGS: save failed", {{"error", saved.error()}});
    return fail(std::move(saved.error()));
  }
  // view() takes settings_lock itself, so the callers release it before they come here.
  return m.view();
}

}  // namespace

koru_common::Result<json, std::string> SettingsRoom::save_profile(std::string_view name) {
  const auto trimmed = detail::usable_profile_name(name);
  if (!trimmed) return fail(std::string("Profile 名称不能为空且不超过 32 字"));
  std::unique_lock lock(settings_lock);
  // The snapshot has no profile list in it, so a saved profile does not contain the others.
  json snapshot = settings_snapshot(settings);
  auto& profiles = settings.sprofiles;
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const SProfile& p) { return p.n == *trimmed; });
  if (it != profiles.end()) {
    it->snapshot = std::move(snapshot);
  } else {
    // The limit holds for new names only: with 20 profiles saved, an existing one can still be
    // overwritten, while a 21st is refused.
    if (profiles.size() >= kMaxSettingsProfiles) return fail(std::string("Profile 最多 20 个"));
    profiles.push_back(SProfile{*trimmed, true, std::move(snapshot)});
  }
  mark_active(profiles, *trimmed);
  auto saved = save_locked();
  lock.unlock();
  return view_after(*this, std::move(saved));
}

koru_common::Result<json, std::string> SettingsRoom::delete_profile(std::string_view name) {
  const std::string trimmed(koru_common::unicode_text::trim(name));
  std::unique_lock lock(settings_lock);
  auto& profiles = settings.sprofiles;
  // Removes each profile of that name and leaves the settings themselves as they are, even when
  // the active profile goes.
  const auto removed = std::erase_if(profiles, [&](const SProfile& p) { return p.n == trimmed; });
  if (removed == 0) return fail(std::string("Profile 不存在"));
  auto saved = save_locked();
  lock.unlock();
  return view_after(*this, std::move(saved));
}

koru_common::Result<json, std::string> SettingsRoom::switch_profile(std::string_view name) {
  const std::string trimmed(koru_common::unicode_text::trim(name));
  json snapshot;
  {
    std::lock_guard lock(settings_lock);
    const auto& profiles = settings.sprofiles;
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const SProfile& p) { return p.n == trimmed; });
    if (it == profiles.end() || !it->snapshot)
      return fail(fmt::format("Profile「{}」不存在或没有保存过快照", trimmed));
    // Copied out so that it can be parsed below without holding the lock.
    snapshot = *it->snapshot;
  }
  auto next = AppSettings::deserialize(snapshot);
  if (!next) return fail(fmt::format("Profile 快照无效: {}", next.error()));

  std::unique_lock lock(settings_lock);
  // Read under the second hold of the lock, so a profile saved or a node chosen since the first
  // one is kept; a snapshot holds neither.
  next->sprofiles = settings.sprofiles;
  next->last_node_id = settings.last_node_id;
  keep_service_endpoints(*next, settings);
  mark_active(next->sprofiles, trimmed);
  // A refusal returns before the assignment, so the live settings stay as they were.
  if (auto valid = next->validate(); !valid) return fail(std::move(valid.error()));
  settings = std::move(*next);
  auto saved = save_locked();
  lock.unlock();
  if (saved) log::info(detail::kLogTarget, "APP_SETTINGS: profile switched", {{"profile", trimmed}});
  return view_after(*this, std::move(saved));
}

json SettingsRoom::export_config() {
  std::lock_guard lock(settings_lock);
  json doc = json::object();
  doc["kind"] = kConfigBackupKind;
  doc["version"] = kConfigBackupVersion;
  doc["exported_at"] = rfc3339::format(rfc3339::Timestamp::at(clock->wall_now()), rfc3339::Zone::PlusZero);
  json rules = json::array();
  {
    // Taken while settings_lock is held. Code that needs both locks at once must nest them in this
    // order, or two tasks can block each other.
    std::lock_guard rules_lock(user_rules_lock);
    for (const UserRule& r : user_rules) rules.push_back(json::array({r.type, r.value, r.target}));
  }
  doc["user_rules"] = std::move(rules);
  doc["sub_ua"] = settings.sub_ua;
  json profiles = json::array();
  for (const SProfile& p : settings.sprofiles) profiles.push_back(profile_json(p));
  doc["sprofiles"] = std::move(profiles);
  // Only the keys that settings_snapshot() lists go out; the last node and the remote service
  // addresses do not.
  doc["settings"] = settings_snapshot(settings);
  return doc;
}

koru_common::Result<json, std::string> SettingsRoom::import_config(const json& doc) {
  const auto kind = doc.is_object() ? doc.find("kind") : doc.end();
  // The order of the tests matters: the iterator is read only for an object that has the key, and
  // get_ref would throw on a kind that is not a string.
  if (!doc.is_object() || kind == doc.end() || !kind->is_string() ||
      kind->get_ref<const std::string&>() != kConfigBackupKind)
    return fail(std::string("不是有效的 Pendra 配置备份文件"));

  std::vector<UserRule> rules;
  if (auto it = doc.find("user_rules"); it != doc.end() && it->is_array()) {
    for (const json& row : *it) {
      // Rows of the wrong shape are skipped and elements past the third ignored, but a well-formed
      // row that the rule check refuses ends the import. Nothing has been changed by then.
      if (!row.is_array() || row.size() < 3 || !row[0].is_string() || !row[1].is_string() ||
          !row[2].is_string())
        continue;
      UserRule rule{row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>()};
      if (auto checked = tarvo_engine::compiler::validate_user_rule(rule.type, rule.value, rule.target); !checked)
        return fail(std::move(checked.error()));
      rules.push_back(std::move(rule));
    }
  }

  std::vector<SProfile> profiles;
  if (auto it = doc.find("sprofiles"); it != doc.end() && it->is_array()) {
    for (const json& element : *it) {
      auto profile = detail::read_profile(element);
      if (!profile) continue;
      auto name = detail::usable_profile_name(profile->n);
      if (!name) continue;
      profile->n = std::move(*name);
      profiles.push_back(std::move(*profile));
    }
  }

  std::string sub_ua;
  if (auto it = doc.find("sub_ua"); it != doc.end() && it->is_string()) sub_ua = it->get<std::string>();
  // Counted after the unusable entries were dropped: 23 entries, 4 of them without a usable name,
  // leave 19 and pass.
  if (profiles.size() > kMaxSettingsProfiles) return fail(std::string("备份的 Profile 数量超过 20 个"));

  std::optional<AppSettings> imported;
  // Settings that are absent or do not read leave this empty, and the live settings then serve as
  // the base.
  if (auto it = doc.find("settings"); it != doc.end())
    if (auto read = AppSettings::deserialize(*it)) imported = std::move(*read);

  // Checked and put in place in one hold of the lock, before the rules
  // change; a "last_node_id" written meanwhile stays.
  {
    std::lock_guard lock(settings_lock);
    AppSettings next = imported ? std::move(*imported) : settings;
    next.last_node_id = settings.last_node_id;
    keep_service_endpoints(next, settings);
    // The top-level "sub_ua" wins over the one inside "settings"; a document without that key
    // makes it empty.
    next.sub_ua = std::move(sub_ua);
    next.sprofiles = std::move(profiles);
    if (auto valid = next.validate(); !valid) return fail(std::move(valid.error()));
    settings = std::move(next);
  }
  // Counted before the list is moved away.
  const std::size_t rules_imported = rules.size();
  {
    std::lock_guard lock(user_rules_lock);
    user_rules = std::move(rules);
  }
  if (auto saved = save_user_rules(); !saved) return fail(std::move(saved.error()));

  std::unique_lock lock(settings_lock);
  auto saved = save_locked();
  // The imported list was moved into the record, so the count is read there, while the lock is
  // still held.
  const std::size_t profiles_imported = settings.sprofiles.size();
  lock.unlock();
  if (!saved) {
    log::warn(detail::kLogTarget, "APP_SETTINGS: save failed", {{"error", saved.error()}});
    return fail(std::move(saved.error()));
  }
  log::info(detail::kLogTarget, fmt::format("CONFIG_IMPORT: rules={} ", rules_imported));
  return json{{"profiles_imported", profiles_imported}, {"rules_imported", rules_imported}};
}

}  // namespace pendra_service
