#include <koru_config/config_error.hpp>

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

}  // namespace koru_config
