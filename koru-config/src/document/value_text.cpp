#include "document/value_text.hpp"

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>
#include "load/build_diagnostics.hpp"

namespace koru_config::value_text {

std::string_view trim_unicode_space(std::string_view text) noexcept {
  return koru_common::unicode_text::trim(text);
}

bool is_set_text(const nlohmann::json& value) noexcept {
  return value.is_string() && !trim_unicode_space(value.get_ref<const std::string&>()).empty();
}

std::string json_debug_form(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("Bool({})", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return fmt::format("Number({})", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("String({})", build_diagnostics::quoted(value.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const nlohmann::json& item : value) {
        if (!first) out += ", ";
        first = false;
        out += json_debug_form(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: {}", build_diagnostics::quoted(k), json_debug_form(v));
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

}  // namespace koru_config::value_text
