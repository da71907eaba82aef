#include "proxies/proxy_raw.hpp"

#include <fmt/format.h>

#include <koru_common/decimal.hpp>
#include <koru_common/log.hpp>
#include "load/build_diagnostics.hpp"
#include "document/value_text.hpp"
#include "proxies/proxy_parser.hpp"

namespace koru_config::proxy_parser::raw {

const Json* find(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  const auto& object = entry.get_ref<const Json::object_t&>();
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

const Json* find_set(const Json& entry, std::string_view key) {
  const Json* v = find(entry, key);
  return (v && !v->is_null()) ? v : nullptr;
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

bool is_integer(const Json& value) { return value.is_number_integer(); }

bool is_negative_integer(const Json& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
}

std::optional<std::string_view> as_str(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

bool bool_at(const Json& entry, std::string_view key, bool fallback) {
  const Json* v = find(entry, key);
  return (v && v->is_boolean()) ? v->get<bool>() : fallback;
}

std::optional<std::string_view> nonempty_str_at(const Json& entry, std::string_view key) {
  auto s = str_at(entry, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

std::string quoted(std::string_view text) { return build_diagnostics::quoted(text); }

std::string debug_form(const Json& value) { return value_text::json_debug_form(value); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

koru_common::Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  const auto value = koru_common::decimal::parse_unsigned(text, max);
  if (!value) return koru_common::fail(std::string(koru_common::decimal::to_string(value.error())));
  return *value;
}

std::string_view trim(std::string_view text) noexcept { return value_text::trim_unicode_space(text); }

std::string ascii_lower(std::string_view text) { return koru_common::unicode_text::ascii_lowercase(text); }

std::string withheld(std::size_t bytes) { return fmt::format("<{} bytes withheld>", bytes); }

void warn(std::string_view message, std::string_view proxy) {
  koru_common::log::warn(kTarget, message, {{"proxy", std::string(proxy)}});
}

void warn_plain(std::string_view message) { koru_common::log::warn(kTarget, message); }

}  // namespace koru_config::proxy_parser::raw
