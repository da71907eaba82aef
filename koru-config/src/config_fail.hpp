#pragma once
// Shorthands for the failing arm of a Result<T, ConfigError>, one per kind:
//
//   if (!port) return invalid_document(fmt::format("port: {}", port.error()));
//   if (strict) return strict_refusal(fmt::format("hosts: '{}' ... (strict mode)", key));

#include <expected>
#include <string>
#include <utility>

#include <koru_config/config_error.hpp>

namespace koru_config {

using ConfigFailure = std::unexpected<ConfigError>;

inline ConfigFailure invalid_document(std::string text) {
  return ConfigFailure(ConfigError::invalid(std::move(text)));
}
inline ConfigFailure strict_refusal(std::string text) {
  return ConfigFailure(ConfigError::strict(std::move(text)));
}
inline ConfigFailure not_in_build(std::string text) {
  return ConfigFailure(ConfigError::not_built(std::move(text)));
}
inline ConfigFailure io_failure(std::string text) { return ConfigFailure(ConfigError::io(std::move(text))); }

}  // namespace koru_config
