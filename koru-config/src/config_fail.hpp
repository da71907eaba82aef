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

inline ConfigFailure invalid_document(std::string text) { return ConfigFailure(ConfigError::invalid(std::move(text))); }
inline ConfigFailure strict_refusal(std::string text) { return ConfigFailure(ConfigError::strict(std::move(text))); }
inline ConfigFailure not_in_build(std::string text) { return ConfigFailure(ConfigError::not_built(std::move(text))); }
inline ConfigFailure io_failure(std::string text) { return ConfigFailure(ConfigError::io(std::move(text))); }

// The error of a step that still reports plain text, its kind told by the
// words such texts use: "(strict mode)" and "strict mode rejected/could not"
// for a strict refusal, "... this build" for a part the build lacks, else an
// invalid document. Only for the callees not yet made to say their kind.
ConfigError from_plain_text(std::string text);
inline ConfigFailure plain_failure(std::string text) { return ConfigFailure(from_plain_text(std::move(text))); }
inline ConfigFailure plain_failure(ConfigError error) { return ConfigFailure(std::move(error)); }

}  // namespace koru_config
