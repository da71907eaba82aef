#include <koru_config/config_error.hpp>
#include "config_fail.hpp"

#include <ostream>

namespace koru_config {

std::string_view to_string(ConfigErrorKind kind) noexcept {
  switch (kind) {
    case ConfigErrorKind::InvalidDocument:
      return "invalid document";
    case ConfigErrorKind::StrictRefusal:
      return "strict refusal";
    case ConfigErrorKind::NotInThisBuild:
      return "not in this build";
    case ConfigErrorKind::Io:
      return "I/O";
  }
  return "invalid document";
}

std::ostream& operator<<(std::ostream& out, const ConfigError& error) { return out << error.message; }

ConfigError from_plain_text(std::string text) {
  auto has = [&text](std::string_view words) { return text.find(words) != std::string::npos; };
  if (has("(strict mode)") || has("strict mode rejected") || has("strict mode could not"))
    return ConfigError::strict(std::move(text));
  if (has("not compiled into this build") || has("not available in this build") || has("not part of this build") ||
      has("unavailable in this build") || has("this build does not support"))
    return ConfigError::not_built(std::move(text));
  return ConfigError::invalid(std::move(text));
}

}  // namespace koru_config
