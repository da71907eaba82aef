#include "tarvo_stability/stability_config.hpp"

#include <system_error>

#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/unicode_text.hpp>
#include <tarvo_profile/json_record.hpp>

namespace tarvo_profile::json_record {

template <>
struct Enum<tarvo_stability::TunProtection> {
  static constexpr std::array<std::string_view, 3> names{"keep_tunnel", "temporary_block", "direct_fallback"};
};

// A field whose absent key takes the member's own default.
template <auto M>
auto stability_default() {
  return tarvo_stability::StabilityConfig{}.*M;
}
template <auto M>
constexpr auto stability_field(std::string_view key) {
  return defaulted(key, M, &stability_default<M>);
}

template <>
struct Record<tarvo_stability::StabilityConfig> {
  using C = tarvo_stability::StabilityConfig;
  static constexpr std::string_view expecting = "struct StabilityConfig";
  static constexpr auto fields = std::make_tuple(
      stability_field<&C::schema_version>("schema_version"),
      stability_field<&C::auto_reconnect_enabled>("auto_reconnect_enabled"),
      stability_field<&C::max_retry>("max_retry"), stability_field<&C::cooldown_secs>("cooldown_secs"),
      stability_field<&C::tun_protection>("tun_protection"),
      stability_field<&C::warning_latency_ms>("warning_latency_ms"),
      stability_field<&C::critical_latency_ms>("critical_latency_ms"),
      stability_field<&C::warning_success_rate>("warning_success_rate"),
      stability_field<&C::critical_success_rate>("critical_success_rate"));
};

}  // namespace tarvo_profile::json_record

namespace tarvo_stability {
namespace {

using koru_common::fail;
using Kind = StabilityError::Kind;

StabilityError error(Kind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

koru_common::Result<StabilityConfig, StabilityError> StabilityConfig::load(
    const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return StabilityConfig{};
  auto text = koru_common::fs::read_file(path);
  if (!text) return fail(error(Kind::Unreadable, text.error()));
  if (!koru_common::unicode_text::is_utf8(*text))
    return fail(error(Kind::Unreadable, "stream did not contain valid UTF-8"));
  auto config = tarvo_profile::json_record::read_text<StabilityConfig>(*text);
  if (!config) return fail(error(Kind::InvalidConfig, config.error().message));
  if (auto valid = validate(*config); !valid) return fail(valid.error());
  return *config;
}

koru_common::Result<void, StabilityError> StabilityConfig::validate(const StabilityConfig& c) {
  if (c.schema_version != 1)
    return fail(
        error(Kind::UnsupportedSchema, fmt::format("unsupported schema version {}", c.schema_version)));
  if (c.max_retry == 0) return fail(error(Kind::RuleBroken, "max_retry must be > 0"));
  if (c.cooldown_secs == 0) return fail(error(Kind::RuleBroken, "cooldown_secs must be > 0"));
  if (c.critical_latency_ms <= c.warning_latency_ms)
    return fail(error(Kind::RuleBroken, "critical_latency_ms must be > warning_latency_ms"));
  auto in_unit = [](double r) { return r >= 0.0 && r <= 1.0; };
  if (!in_unit(c.warning_success_rate) || !in_unit(c.critical_success_rate))
    return fail(error(Kind::RuleBroken, "success rates must be in [0,1]"));
  if (c.critical_success_rate >= c.warning_success_rate)
    return fail(error(Kind::RuleBroken, "critical_success_rate must be < warning_success_rate"));
  return {};
}

StabilityThresholds StabilityThresholds::from(const StabilityConfig& c) {
  StabilityThresholds t;
  t.warning_latency_ms = c.warning_latency_ms;
  t.critical_latency_ms = c.critical_latency_ms;
  t.warning_success_rate = c.warning_success_rate;
  t.critical_success_rate = c.critical_success_rate;
  return t;
}

}  // namespace tarvo_stability
