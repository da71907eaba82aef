#include "pendra_service/app_settings.hpp"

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
      pendra_service::setting<&A::ui_update_ca_file>("ui_update_ca_file"));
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

  return validate_profiles(sprofiles);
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
