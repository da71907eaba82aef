#pragma once
// Errors are values: every fallible operation returns Result<T, E>, where E is
// the module's own error type with a display text (a `to_string`/`message`).

#include <expected>
#include <utility>

namespace koru_common {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace koru_common
