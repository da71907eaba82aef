#pragma once
// The text redactor: every engine failure text passes through it before it is
// logged, stored or returned.

#include <string>
#include <string_view>

namespace tarvo_engine::adapter {

// A copy of `text` in which the value after each secret-looking key
// ("password", "secret", "token", "api_key", "uuid", "psk", ...; any case,
// '-' or '_' between words, followed by ':' or '=' and optional quotes or
// blanks) is replaced by "***". Cannot fail.
std::string redact_secrets(std::string_view text);

}  // namespace tarvo_engine::adapter
