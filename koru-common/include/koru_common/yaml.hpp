#pragma once
// Guards for parsing configuration text: a nesting pre-check on the raw text
// and a dedicated parse thread ("yaml-parse") with a large fixed stack that
// the caller waits for. The YAML readers themselves live in koru-config.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

namespace koru_common::yaml {

// At most this many open flow brackets ("[" and "{") at once.
inline constexpr std::size_t kMaxNesting = 128;
// At most this many leading spaces on one line.
inline constexpr std::size_t kMaxIndent = 256;
// Stack reservation of the parse thread (8 MiB).
inline constexpr std::size_t kParseStackSize = 8 * 1024 * 1024;

// True when the text is within both limits. Counts brackets everywhere
// (quoted strings and comments included); allocates nothing.
bool fits_default_stack(std::string_view text) noexcept;

// "YAML document exceeds 128 levels of nesting"
std::string nesting_message();

// Runs `body` on a new thread named "yaml-parse" with a kParseStackSize stack
// and waits for it. Fails with "cannot spawn YAML parse thread: {os error}"
// when the thread cannot be created. An exception escaping `body` is raised
// again on the calling thread after the wait.
Result<void, std::string> run_on_parse_thread(const std::function<void()>& body);

}  // namespace koru_common::yaml
