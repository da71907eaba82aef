#include "pendra_service/app_settings.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>
#include <koru_dns/upstream.hpp>
#include <tarvo_profile/json_record.hpp>

#include "record_file.hpp"
#include "settings_common.hpp"

namespace pendra_service {
namespace {

const AppSettings& defaults() {
  static const AppSettings d;
  return d;
}

// A settings key: when missing, the value of the default record.
template <auto M>
constexpr auto setting(std::string_view key) {
  using V = std::remove_cvref_t<decltype(std::declval<AppSettings&>().*M)>;
  return tarvo_profile::json_record::defaulted<AppSettings, V>(
      key, M, +[] { return V(defaults().*M); });
}

}  // namespace
}  // namespace pendra_service

namespace tarvo_profile::json_record {

template <>
struct Record<pendra_service::SProfile> {
  using P = pendra_service::SProfile;
  static constexpr std::string_view expecting = "struct SProfile";
  static constexpr auto fields = std::make_tuple(required("n", &P::n), required("active", &P::active),
                                                 defaulted("snapshot", &P::snapshot));
};

template <>
struct Record<pendra_service::AppSettings> {
  using A = pendra_service::AppSettings;
  static constexpr std::string_view expecting = "struct AppSettings";
  static constexpr auto fields = std::make_tuple(
      pendra_service::setting<&A::sub_ua>("sub_ua"), pendra_service::setting<&A::sprofiles>("sprofiles"),
      pendra_service::setting<&A::mixed_port>("mixed_port"),
      pendra_service::setting<&A::http_port>("http_port"),
      pendra_service::setting<&A::socks_port>("socks_port"),
      pendra_service::setting<&A::api_port>("api_port"),
      pendra_service::setting<&A::dns_nameserver>("dns_nameserver"),
      pendra_service::setting<&A::ipv6>("ipv6"), pendra_service::setting<&A::log_level>("log_level"),
      pendra_service::setting<&A::test_url>("test_url"),
      pendra_service::setting<&A::test_interval_minutes>("test_interval_minutes"),
      pendra_service::setting<&A::test_tolerance_ms>("test_tolerance_ms"),
      pendra_service::setting<&A::url_test_enabled>("url_test_enabled"),
      pendra_service::setting<&A::minimize_on_start>("minimize_on_start"),
      pendra_service::setting<&A::close_action>("close_action"),
      pendra_service::setting<&A::remember_proxy>("remember_proxy"),
      pendra_service::setting<&A::log_to_file>("log_to_file"),
      pendra_service::setting<&A::hotkeys_enabled>("hotkeys_enabled"),
      pendra_service::setting<&A::update_channel>("update_channel"),
      pendra_service::setting<&A::last_node_id>("last_node_id"),
      pendra_service::setting<&A::onboarded>("onboarded"),
      pendra_service::setting<&A::ui_update_base_url>("ui_update_base_url"),
      pendra_service::setting<&A::ui_update_ca_file>("ui_update_ca_file"),
      pendra_service::setting<&A::stats_base_url>("stats_base_url"),
      pendra_service::setting<&A::xray_api_base>("xray_api_base"),
      pendra_service::setting<&A::xray_download_base>("xray_download_base"),
      pendra_service::setting<&A::xray_asset_host>("xray_asset_host"),
      pendra_service::setting<&A::exit_ip_lookup_base>("exit_ip_lookup_base"),
      pendra_service::setting<&A::connectivity_check_host>("connectivity_check_host"),
      pendra_service::setting<&A::net_diag_probe_urls>("net_diag_probe_urls"));
};

}  // namespace tarvo_profile::json_record

namespace pendra_service {

namespace jr = tarvo_profile::json_record;
namespace ut = koru_common::unicode_text;
using koru_common::fail;

namespace {

constexpr std::size_t kMaxSnapshotBytes = 65536;

// C0 controls, DEL and the C1 controls.
bool has_control_chars(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = ut::decode_utf8(s, i, cp);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    i += n ? n : 1;
  }
  return false;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

koru_common::Result<void, std::string> validate_profiles(const std::vector<SProfile>& profiles) {
  if (profiles.size() > kMaxSettingsProfiles) return fail(std::string("Profile 最多 20 个"));
  std::set<std::string_view> names;
  std::size_t active = 0;
  for (const SProfile& p : profiles) {
    if (!detail::usable_profile_name(p.n)) return fail(std::string("Profile 名称不能为空且不超过 32 字"));
    const std::string_view name = ut::trim(p.n);
    if (!names.insert(name).second) return fail(fmt::format("Profile 名称「{}」重复", name));
    if (p.snapshot) {
      auto text = jr::write(*p.snapshot, jr::Layout::Compact);
      if (!text || text->size() > kMaxSnapshotBytes)
        return fail(fmt::format("Profile「{}」的快照过大", name));
    }
    active += p.active ? 1 : 0;
  }
  if (active > 1) return fail(std::string("只能有一个激活的 Profile"));
  return {};
}

// An address of a remote service: the scheme and a host, nothing that
// could end the text early or add to it.
bool service_url(std::string_view url, bool https_only) {
  if (has_control_chars(url) || url.find_first_of(" \\") != std::string_view::npos) return false;
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (!https_only && url.starts_with("http://"))
    rest = url.substr(7);
  else
    return false;
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.find('@') == std::string_view::npos;
}

// A host name or address, with a port when one is given.
bool service_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']' || c == '_';
  });
}

constexpr std::size_t kMaxNetDiagProbes = 8;

koru_common::Result<void, std::string> validate_endpoints(const AppSettings& s) {
  if (!s.ui_update_base_url.empty() && !service_url(s.ui_update_base_url, true))
    return fail(std::string("界面更新地址必须是 https 地址"));
  if (!s.stats_base_url.empty() && !service_url(s.stats_base_url, false))
    return fail(std::string("统计上传地址必须以 http:// 或 https:// 开头"));
  if (!service_url(s.xray_api_base, true)) return fail(std::string("Xray 发布列表地址必须是 https 地址"));
  if (!service_url(s.xray_download_base, true)) return fail(std::string("Xray 下载地址必须是 https 地址"));
  if (!service_host(s.xray_asset_host)) return fail(std::string("Xray 下载跳转域名无效"));
  if (!service_url(s.exit_ip_lookup_base, false))
    return fail(std::string("出口 IP 查询地址必须以 http:// 或 https:// 开头"));
  if (!service_host(s.connectivity_check_host)) return fail(std::string("连通性检测主机无效"));
  if (s.net_diag_probe_urls.size() > kMaxNetDiagProbes) return fail(std::string("网络诊断地址最多 8 个"));
  for (const auto& url : s.net_diag_probe_urls)
    if (!service_url(url, false)) return fail(std::string("网络诊断地址必须以 http:// 或 https:// 开头"));
  return {};
}

}  // namespace

koru_common::Result<AppSettings, std::string> AppSettings::deserialize_text(std::string_view text) {
  auto r = jr::read_text<AppSettings>(text);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

koru_common::Result<AppSettings, std::string> AppSettings::deserialize(const nlohmann::json& value) {
  auto r = jr::read_json<AppSettings>(value);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

koru_common::Result<std::string, std::string> AppSettings::serialize() const {
  auto text = jr::write(*this, jr::Layout::Compact);
  if (!text) return fail(std::move(text.error().message));
  return std::move(*text);
}

koru_common::Result<void, std::string> AppSettings::validate() const {
  std::vector<std::uint16_t> ports{mixed_port, api_port};
  if (http_port) ports.push_back(*http_port);
  if (socks_port) ports.push_back(*socks_port);
  if (std::find(ports.begin(), ports.end(), 0) != ports.end())
    return fail(std::string("端口必须在 1-65535 之间"));
  for (std::size_t i = 1; i < ports.size(); ++i)
    if (std::find(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(i), ports[i]) !=
        ports.begin() + static_cast<std::ptrdiff_t>(i))
      return fail(fmt::format("端口 {} 重复，请为每个入站分配不同端口", ports[i]));

  static constexpr std::array<std::string_view, 5> levels{"trace", "debug", "info", "warn", "error"};
  if (!one_of(log_level, levels)) return fail(std::string("日志级别必须是 trace/debug/info/warn/error"));

  // The resolver goes into the core's configuration as it stands: it must be
  // one nameserver, nothing around it.
  const std::string_view dns = ut::trim(dns_nameserver);
  if (dns.empty()) return fail(std::string("DNS 解析器不能为空"));
  if (has_control_chars(dns_nameserver)) return fail(std::string("DNS 解析器不能包含控制字符"));
  if (auto parsed = koru_dns::upstream::parse_nameserver(dns); !parsed)
    return fail(fmt::format("DNS 解析器地址无效: {}", parsed.error().message()));

  if (!test_url.starts_with("http://") && !test_url.starts_with("https://"))
    return fail(std::string("测速 URL 必须以 http:// 或 https:// 开头"));
  if (has_control_chars(test_url)) return fail(std::string("测速 URL 不能包含控制字符"));

  if (test_interval_minutes < 1 || test_interval_minutes > 1440)
    return fail(std::string("检测间隔必须在 1-1440 分钟之间"));
  if (test_tolerance_ms > 2000) return fail(std::string("容差必须在 0-2000 毫秒之间"));

  static constexpr std::array<std::string_view, 2> close_actions{"hide", "quit"};
  if (!one_of(close_action, close_actions)) return fail(std::string("关闭按钮行为必须是 hide 或 quit"));
  static constexpr std::array<std::string_view, 3> channels{"stable", "beta", "preview"};
  if (!one_of(update_channel, channels)) return fail(std::string("更新通道必须是 stable/beta/preview"));

  if (auto profiles = validate_profiles(sprofiles); !profiles) return profiles;
  return validate_endpoints(*this);
}

void keep_service_endpoints(AppSettings& to, const AppSettings& from) {
  to.ui_update_base_url = from.ui_update_base_url;
  to.ui_update_ca_file = from.ui_update_ca_file;
  to.stats_base_url = from.stats_base_url;
  to.xray_api_base = from.xray_api_base;
  to.xray_download_base = from.xray_download_base;
  to.xray_asset_host = from.xray_asset_host;
  to.exit_ip_lookup_base = from.exit_ip_lookup_base;
  to.connectivity_check_host = from.connectivity_check_host;
  to.net_diag_probe_urls = from.net_diag_probe_urls;
}

namespace detail {

koru_common::Result<std::vector<SProfile>, std::string> read_profiles(const nlohmann::json& value) {
  auto r = jr::read_json<std::vector<SProfile>>(value);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

koru_common::Result<SProfile, std::string> read_profile(const nlohmann::json& value) {
  auto r = jr::read_json<SProfile>(value);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

std::optional<std::string> usable_profile_name(std::string_view name) {
  const std::string_view trimmed = ut::trim(name);
  if (trimmed.empty() || ut::count_chars(trimmed) > kMaxProfileNameChars) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace detail

AppSettings load_app_settings(const std::filesystem::path& data_dir) {
  auto settings = detail::read_record_file<AppSettings>(data_dir / kAppSettingsFileName);
  return settings ? std::move(*settings) : AppSettings{};
}

koru_common::Result<void, std::string> save_app_settings(const std::filesystem::path& data_dir,
                                                         const AppSettings& settings) {
  auto text = settings.serialize();
  if (!text) return fail(std::move(text.error()));
  return detail::save_state_file(data_dir / kAppSettingsFileName, *text);
}

nlohmann::json read_app_settings_value(const std::filesystem::path& data_dir) {
  auto value = detail::read_record_file<nlohmann::json>(data_dir / kAppSettingsFileName);
  return value ? std::move(*value) : nlohmann::json::object();
}

}  // namespace pendra_service
