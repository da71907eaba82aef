/*
 * Turns the app settings into the JSON the page reads, takes the page's changes back in, and gives
 * locked access to the live record. A change set is first tried on a copy, then merged again onto
 * the current record, validated, put in place and saved under one hold of settings_lock. view()
 * and snapshot() copy the record under the lock, so slow work happens on the copy. The public
 * steps lock for themselves, while save_locked() relies on its caller to hold the lock.
 */
#include "pendra_service/settings_view.hpp"

#include <limits>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>

#include "settings_common.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {

namespace ut = koru_common::unicode_text;
namespace log = koru_common::log;
using koru_common::fail;
using json = nlohmann::json;

namespace {

// A JSON number that is a non-negative integer, or nothing.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  // The parser stores numbers without a minus sign as unsigned, but a value built in C++ from an
  // int is signed, so both forms are tested. -1 and 80.0 give nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

koru_common::Result<std::uint16_t, std::string> port_value(const json& v, std::string_view label) {
  const auto n = non_negative_integer(v);
  if (!n) return fail(fmt::format("{} 必须是数字", label));
  // Tested at full width, as the cast below would wrap: 65537 would become port 1.
  if (*n < 1 || *n > 65535) return fail(fmt::format("{} 必须在 1-65535 之间", label));
  return static_cast<std::uint16_t>(*n);
}

// Above the 32-bit range the number saturates (the validation refuses it).
std::uint32_t u32_or(const json& v, std::uint32_t otherwise) {
  const auto n = non_negative_integer(v);
  if (!n) return otherwise;
  // Clamped before the cast: 4294967296 gives 4294967295, where a bare cast would give 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

// Anything but a string, null included, gives the empty text, so a caller that assigns the result
// clears its field.
std::string text_or_empty(const json& v, bool trim) {
  if (!v.is_string()) return {};
  const auto& s = v.get_ref<const std::string&>();
  return trim ? std::string(ut::trim(s)) : s;
}

bool bool_or(const json& v, bool otherwise) { return v.is_boolean() ? v.get<bool>() : otherwise; }

}  // namespace

json settings_view(const AppSettings& settings, const std::optional<std::string>& key_fallback) {
  json view = json::object();
  if (auto text = settings.serialize()) {
    // Parsing without exceptions gives a discarded value on bad text. That is no object, so the
    // view stays empty and still gets the derived keys below.
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_object()) view = std::move(parsed);
  }
  // Trust anchors of a test's update server are not the page's business.
  view.erase("ui_update_ca_file");
  // Without an upload address the statistics never leave this machine.
  view["stats_local_only"] = settings.stats_base_url.empty();
  // The presence of the fallback decides the mode, not its text: an empty reason still means
  // "plaintext_fallback".
  view["profile_encryption"] = json{{"mode", key_fallback ? "plaintext_fallback" : "dpapi"},
                                    {"reason", key_fallback ? *key_fallback : std::string()}};
  return view;
}

// Holds the two locks one after the other, just long enough to copy, and builds the JSON with
// neither. The caller must not hold settings_lock.
json SettingsRoom::view() {
  AppSettings copy;
  {
    std::lock_guard lock(settings_lock);
    copy = settings;
  }
  std::optional<std::string> fallback;
  {
    std::lock_guard lock(fallback_lock);
    fallback = profile_key_fallback;
  }
  return settings_view(copy, fallback);
}

// Takes no lock itself; the profile and export code calls it while holding settings_lock. The keys
// must stay ones that AppSettings::deserialize() reads, since switching a profile and importing a
// backup feed the result back to it. The profiles, the last node, the onboarded flag and the
// remote service addresses are left out.
json settings_snapshot(const AppSettings& s) {
  // An unset port becomes null, the same form that apply_settings_changes() takes for clearing
  // one.
  const auto port = [](const std::optional<std::uint16_t>& p) { return p ? json(*p) : json(nullptr); };
  return json{{"sub_ua", s.sub_ua},
              {"mixed_port", s.mixed_port},
              {"http_port", port(s.http_port)},
              {"socks_port", port(s.socks_port)},
              {"api_port", s.api_port},
              {"dns_nameserver", s.dns_nameserver},
              {"ipv6", s.ipv6},
              {"log_level", s.log_level},
              {"test_url", s.test_url},
              {"test_interval_minutes", s.test_interval_minutes},
              {"test_tolerance_ms", s.test_tolerance_ms},
              {"url_test_enabled", s.url_test_enabled},
              {"minimize_on_start", s.minimize_on_start},
              {"close_action", s.close_action},
              {"remember_proxy", s.remember_proxy},
              {"log_to_file", s.log_to_file},
              {"hotkeys_enabled", s.hotkeys_enabled},
              {"update_channel", s.update_channel}};
}

// Writes the keys present in the changes into the record and leaves the other fields alone;
// unknown keys are ignored. It stops at the first refused value with the earlier ones already
// written, so callers pass a copy and drop it on failure. What is accepted here still has to go
// through validate().
koru_common::Result<void, std::string> apply_settings_changes(AppSettings& s, const json& changes) {
  if (!changes.is_object()) return fail(std::string("设置必须是 JSON 对象"));
  const auto find = [&](const char* key) -> const json* {
    auto it = changes.find(key);
    // A key that holds null gives a pointer to that null, which is not the same as an absent key.
    return it == changes.end() ? nullptr : &*it;
  };
  // A null clears an optional port.
  const auto port = [&](const char* key, std::string_view label,
                        auto& member) -> koru_common::Result<void, std::string> {
    const json* v = find(key);
    if (!v) return {};
    // Decided at compile time, because nullopt cannot be assigned to a plain uint16_t. A null for
    // such a port goes on to port_value() and is refused as not being a number.
    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(member)>, std::uint16_t>) {
      if (v->is_null()) {
        member = std::nullopt;
        return {};
      }
    }
    auto p = port_value(*v, label);
    if (!p) return fail(std::move(p.error()));
    member = *p;
    return {};
  };

  if (const json* v = find("sub_ua")) s.sub_ua = text_or_empty(*v, true);
  if (auto r = port("mixed_port", "混合端口", s.mixed_port); !r) return r;
  if (auto r = port("http_port", "HTTP 端口", s.http_port); !r) return r;
  if (auto r = port("socks_port", "SOCKS5 端口", s.socks_port); !r) return r;
  if (auto r = port("api_port", "API 端口", s.api_port); !r) return r;
  if (const json* v = find("dns_nameserver")) s.dns_nameserver = text_or_empty(*v, true);
  if (const json* v = find("ipv6")) {
    if (!v->is_boolean()) return fail(std::string("ipv6 必须是布尔值"));
    s.ipv6 = v->get<bool>();
  }
  if (const json* v = find("log_level")) s.log_level = text_or_empty(*v, false);
  if (const json* v = find("test_url")) s.test_url = text_or_empty(*v, true);
  // A value that is no non-negative integer becomes 0 here, and the largest 32-bit number for the
  // tolerance, instead of leaving the old value in place; the caller's validate() then judges the
  // result.
  if (const json* v = find("test_interval_minutes")) s.test_interval_minutes = u32_or(*v, 0);
  if (const json* v = find("test_tolerance_ms"))
    s.test_tolerance_ms = u32_or(*v, std::numeric_limits<std::uint32_t>::max());
  if (const json* v = find("url_test_enabled")) s.url_test_enabled = bool_or(*v, false);
  if (const json* v = find("minimize_on_start")) s.minimize_on_start = bool_or(*v, false);
  if (const json* v = find("close_action")) s.close_action = text_or_empty(*v, false);
  if (const json* v = find("remember_proxy")) s.remember_proxy = bool_or(*v, false);
  // The one switch that falls back to true when the value is not a boolean.
  if (const json* v = find("log_to_file")) s.log_to_file = bool_or(*v, true);
  if (const json* v = find("hotkeys_enabled")) s.hotkeys_enabled = bool_or(*v, false);
  if (const json* v = find("update_channel")) s.update_channel = text_or_empty(*v, false);
  if (const json* v = find("onboarded")) s.onboarded = bool_or(*v, false);
  // The remote services: texts trimmed (what does not read as one is
  // refused by the validation).
  for (auto [key, member] : {std::pair{"ui_update_base_url", &s.ui_update_base_url},
                             std::pair{"stats_base_url", &s.stats_base_url},
                             std::pair{"xray_api_base", &s.xray_api_base},
                             std::pair{"xray_download_base", &s.xray_download_base},
                             std::pair{"xray_asset_host", &s.xray_asset_host},
                             std::pair{"exit_ip_lookup_base", &s.exit_ip_lookup_base},
                             std::pair{"connectivity_check_host", &s.connectivity_check_host}})
    if (const json* v = find(key)) *member = text_or_empty(*v, true);
  if (const json* v = find("net_diag_probe_urls")) {
    if (!v->is_array()) return fail(std::string("网络诊断地址必须是列表"));
    // Collected aside, so a bad element leaves the old list untouched. Unlike the single texts
    // above, a non-string is refused here rather than read as empty.
    std::vector<std::string> urls;
    for (const json& url : *v) {
      if (!url.is_string()) return fail(std::string("网络诊断地址必须以 http:// 或 https:// 开头"));
      urls.push_back(text_or_empty(url, true));
    }
    s.net_diag_probe_urls = std::move(urls);
  }
  if (const json* v = find("sprofiles")) {
    auto profiles = detail::read_profiles(*v);
    if (!profiles) return fail(fmt::format("Profile 数据无效: {}", profiles.error()));
    // The list is replaced as a whole: profiles that the change does not name are gone.
    s.sprofiles = std::move(*profiles);
  }
  return {};
}

koru_common::Result<json, std::string> SettingsRoom::set_app_settings(const json& changes) {
  if (!changes.is_object()) return fail(std::string("设置必须是 JSON 对象"));
  AppSettings merged;
  {
    std::lock_guard lock(settings_lock);
    merged = settings;
  }
  // A trial on a copy, so that a change set that fails is refused before the hook below runs.
  if (auto r = apply_settings_changes(merged, changes); !r) return fail(std::move(r.error()));
  if (auto r = merged.validate(); !r) return fail(std::move(r.error()));
  // Called with settings_lock free, so the hook may use the methods that take it.
  if (before_replace) before_replace();
  {
    // Merged again onto the record as it is now: what another task wrote
    // since the copy (a connect's "last_node_id", a profile saved) stays
    // unless the page changed that key itself.
    std::lock_guard lock(settings_lock);
    // Merged on a copy again, as a failure halfway must not leave the live record partly changed.
    AppSettings current = settings;
    if (auto r = apply_settings_changes(current, changes); !r) return fail(std::move(r.error()));
    if (auto r = current.validate(); !r) return fail(std::move(r.error()));
    settings = std::move(current);
    if (auto saved = save_locked(); !saved) {
      log::warn(detail::kLogTarget, "APP_SETTINGS: save failed", {{"error", saved.error()}});
      return fail(std::move(saved.error()));
    }
  }
  log::info(detail::kLogTarget, "APP_SETTINGS: saved");
  // The lock was released at the end of the block above, as view() takes it again.
  return view();
}

// The caller must hold settings_lock until this returns, so that the record cannot change while it
// is being written.
koru_common::Result<void, std::string> SettingsRoom::save_locked() {
  return save_app_settings(data_dir, settings);
}

// Returns a copy, which does not follow later changes.
AppSettings SettingsRoom::snapshot() const {
  std::lock_guard hold(settings_lock);
  return settings;
}

// The function runs under settings_lock, so it must not call view(), snapshot(), save() or
// update(), which take that lock again. The change is neither validated nor written to disk here;
// save() does the writing.
void SettingsRoom::update(const std::function<void(AppSettings&)>& f) {
  std::lock_guard hold(settings_lock);
  f(settings);
}

koru_common::Result<void, std::string> SettingsRoom::save() {
  std::lock_guard lock(settings_lock);
  return save_locked();
}

}  // namespace pendra_service
