#include "tarvo_runtime/traffic_config.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/fs.hpp>
#include <tarvo_profile/json_record.hpp>

#include "tarvo_runtime/paths.hpp"

namespace tarvo_runtime {
namespace {

namespace stdfs = std::filesystem;
using koru_common::fail;

constexpr std::array<std::string_view, 2> kModeNames = {"system_proxy", "tun"};
constexpr std::array<std::string_view, 3> kStrategyNames = {"rule", "global", "direct"};

TrafficError invalid(std::string message) { return {TrafficError::Kind::InvalidConfig, std::move(message)}; }

}  // namespace
}  // namespace tarvo_runtime

namespace tarvo_profile::json_record {

// The mode and the strategy are read as texts, then by their parsers, whose
// messages are the reader's.
template <class E, koru_common::Result<E, tarvo_runtime::TrafficError> (*Parse)(std::string_view)>
struct ParsedText {
  static Read<E> read(Value v) {
    auto text = Codec<std::string>::read(v);
    if (!text) return koru_common::fail(std::move(text.error()));
    auto value = Parse(*text);
    if (!value) return koru_common::fail(v.custom(std::move(value.error().message)));
    return *value;
  }
  static void write(Writer& w, E value) { w.string(tarvo_runtime::to_string(value)); }
};

template <>
struct Codec<tarvo_runtime::TrafficMode>
    : ParsedText<tarvo_runtime::TrafficMode, &tarvo_runtime::parse_traffic_mode> {};
template <>
struct Codec<tarvo_runtime::ProxyStrategy>
    : ParsedText<tarvo_runtime::ProxyStrategy, &tarvo_runtime::parse_proxy_strategy> {};

template <>
struct Record<tarvo_runtime::TrafficConfig> {
  static constexpr std::string_view expecting = "struct TrafficConfig";
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &tarvo_runtime::TrafficConfig::schema_version),
                      required("traffic_mode", &tarvo_runtime::TrafficConfig::traffic_mode),
                      required("proxy_strategy", &tarvo_runtime::TrafficConfig::proxy_strategy));
};

}  // namespace tarvo_profile::json_record

namespace tarvo_runtime {

std::string_view to_string(TrafficMode mode) noexcept { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view to_string(ProxyStrategy strategy) noexcept {
  return kStrategyNames[static_cast<std::size_t>(strategy)];
}

koru_common::Result<TrafficMode, TrafficError> parse_traffic_mode(std::string_view text) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i)
    if (text == kModeNames[i]) return static_cast<TrafficMode>(i);
  return fail(invalid(fmt::format("unknown traffic mode: {}", text)));
}

koru_common::Result<ProxyStrategy, TrafficError> parse_proxy_strategy(std::string_view text) {
  for (std::size_t i = 0; i < kStrategyNames.size(); ++i)
    if (text == kStrategyNames[i]) return static_cast<ProxyStrategy>(i);
  return fail(invalid(fmt::format("unknown proxy strategy: {}", text)));
}

stdfs::path TrafficConfig::default_path() { return paths::app_data_dir() / kTrafficConfigFile; }

koru_common::Result<TrafficConfig, TrafficError> TrafficConfig::load() { return load_from(default_path()); }

koru_common::Result<TrafficConfig, TrafficError> TrafficConfig::load_from(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::status(path, ec).type() == stdfs::file_type::not_found) return TrafficConfig{};
  auto bytes = koru_common::fs::read_file(path);
  if (!bytes) return fail(invalid(fmt::format("unable to read {}: {}", path.string(), bytes.error())));

  // The text is parsed whole first: its syntax fault is reported as such,
  // whatever the record would have made of the part before it.
  namespace json_record = tarvo_profile::json_record;
  const auto document = json_record::Document::parse_text(*bytes);
  if (const auto& fault = document.syntax_fault())
    return fail(invalid("corrupted json: " + document.error(*fault).message));
  const nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return fail(invalid("corrupted json: the text is not JSON"));

  if (value.is_object()) {
    if (auto version = value.find("schema_version");
        version != value.end() && version->is_number_unsigned() && version->get<std::uint64_t>() > kSchemaVersion)
      return fail(invalid(fmt::format("unsupported schema version {}", version->get<std::uint64_t>())));
  }
  auto config = json_record::read_json<TrafficConfig>(value);
  if (!config) return fail(invalid("unknown field or enum value: " + config.error().message));
  // The parsed value keeps the last of two equal keys; only the text shows
  // that a member was given twice, which is refused too.
  if (auto as_written = json_record::read<TrafficConfig>(document); !as_written)
    return fail(invalid("unknown field or enum value: " + as_written.error().message));
  return *config;
}

koru_common::Result<void, TrafficError> TrafficConfig::save() const { return save_to(default_path()); }

koru_common::Result<void, TrafficError> TrafficConfig::save_to(const stdfs::path& path) const {
  if (path.has_parent_path()) {
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(invalid(fmt::format("unable to create dir {}: {}", path.parent_path().string(), ec.message())));
  }
  auto text = tarvo_profile::json_record::write(*this);
  if (!text) return fail(invalid("serialization failed: " + text.error().message));
  // Through a temporary file and a rename: a save cut short leaves the old file.
  if (auto written = koru_common::fs::write_atomic(path, *text); !written)
    return fail(invalid("write failed: " + written.error().cause.message()));
  return {};
}

}  // namespace tarvo_runtime
