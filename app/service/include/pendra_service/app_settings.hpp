#pragma once
// The application settings record, its saved settings profiles and the file
// "app_settings.json" in the data folder: one compact JSON object with the
// 30 keys in declaration order.
//
//   AppSettings s = load_app_settings(data_dir);       // defaults when missing or damaged
//   if (auto ok = s.validate(); !ok) refuse(ok.error());
//   if (auto saved = save_app_settings(data_dir, s); !saved) report(saved.error());

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

namespace pendra_service {

inline constexpr std::string_view kAppSettingsFileName = "app_settings.json";
inline constexpr std::string_view kDefaultTestUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::size_t kMaxSettingsProfiles = 20;

// One saved settings profile.
struct SProfile {
  std::string n;  // the name; checked trimmed, stored as given
  bool active = false;
  // The settings saved under the name (absent for none); any JSON value.
  std::optional<nlohmann::json> snapshot;

  friend bool operator==(const SProfile&, const SProfile&) = default;
};

// A default-constructed record is the record of defaults, also used when
// there is no usable file.
struct AppSettings {
  std::string sub_ua;
  std::vector<SProfile> sprofiles;
  std::uint16_t mixed_port = 17890;
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> socks_port;
  std::uint16_t api_port = 9090;
  std::string dns_nameserver = "223.5.5.5";
  bool ipv6 = false;
  std::string log_level = "info";
  std::string test_url = std::string(kDefaultTestUrl);
  std::uint32_t test_interval_minutes = 10;
  std::uint32_t test_tolerance_ms = 50;
  bool url_test_enabled = false;
  bool minimize_on_start = false;
  std::string close_action = "hide";
  bool remember_proxy = false;
  bool log_to_file = true;
  bool hotkeys_enabled = false;
  std::string update_channel = "stable";
  std::optional<std::string> last_node_id;
  bool onboarded = false;
  // Where UI packages come from (https; its host is the only one a package
  // may be downloaded from) and trust anchors beside the built-in roots
  // (tests, not in the page's view). Empty: no update server, and the check
  // has nothing to do.
  std::string ui_update_base_url;
  std::optional<std::string> ui_update_ca_file;
  // The remote services the program talks to. The maker's own hosts are not
  // known, so the statistics have none: empty keeps the statistics on this
  // machine (TARVO_STATS_BASE overrides it).
  std::string stats_base_url;
  std::string xray_api_base = "https://api.github.com";   // the Xray release listing
  std::string xray_download_base = "https://github.com";  // its release downloads
  std::string xray_asset_host = "release-assets.githubusercontent.com";  // where they redirect
  // The exit-IP lookup of the unlock tests and the network diagnosis.
  std::string exit_ip_lookup_base = "http://ip-api.com";
  // The host (":port" optional, 80 by default) whose "/generate_204" the
  // latency test and the egress watch fetch through the node.
  std::string connectivity_check_host = "connectivitycheck.gstatic.com";
  // The sites the network diagnosis times, in order.
  std::vector<std::string> net_diag_probe_urls = {"https://www.google.com/generate_204", "https://github.com/",
                                                  "https://www.youtube.com/generate_204", "https://www.baidu.com/"};

  friend bool operator==(const AppSettings&, const AppSettings&) = default;

  // From the file's text or from a JSON value: an object (keys in any order,
  // missing ones at their defaults, unknown ones ignored) or an array of at
  // most 30 values in declaration order. Any key of the wrong type or out of
  // range fails the whole read with the reader's message.
  static koru_common::Result<AppSettings, std::string> deserialize_text(std::string_view text);
  static koru_common::Result<AppSettings, std::string> deserialize(const nlohmann::json& value);

  // The file's text: compact, keys in declaration order, unset values null.
  // Fails only on a text that is not UTF-8.
  koru_common::Result<std::string, std::string> serialize() const;

  // Success, or the message of the first broken rule (ports, log level, DNS
  // resolver, test URL, interval, tolerance, close action, update channel,
  // profiles, then the remote services), in that order.
  koru_common::Result<void, std::string> validate() const;
};

// Copies the keys that imports and settings profiles leave as they are
// (where updates, statistics, releases and checks go) from `from` to `to`.
void keep_service_endpoints(AppSettings& to, const AppSettings& from);

// The record of "app_settings.json" in `data_dir`: the defaults when the file
// is missing, unreadable or damaged (no field of a damaged file survives).
// Logs nothing and leaves the file as it is.
AppSettings load_app_settings(const std::filesystem::path& data_dir);

// Writes the record to "app_settings.json" in `data_dir` through the atomic
// writer; the error text names the file and the system's reason.
koru_common::Result<void, std::string> save_app_settings(const std::filesystem::path& data_dir,
                                                         const AppSettings& settings);

// "app_settings.json" as a loose JSON value for readers of single keys at
// start; an empty object when the file is missing or is not JSON.
nlohmann::json read_app_settings_value(const std::filesystem::path& data_dir);

}  // namespace pendra_service
