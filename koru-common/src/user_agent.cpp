#include "koru_common/user_agent.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "koru_common/unicode_text.hpp"

namespace koru_common::user_agent {

namespace {

std::shared_mutex& override_mutex() {
  static std::shared_mutex mu;
  return mu;
}

std::shared_ptr<const std::string>& override_value() {
  static std::shared_ptr<const std::string> value;
  return value;
}

bool is_header_safe(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7E) || b >= 0x80;
  });
}

}  // namespace

std::shared_ptr<const std::string> default_user_agent() {
  {
    std::shared_lock lock(override_mutex());
    if (override_value()) return override_value();
  }
  return std::make_shared<const std::string>(kBuiltinUserAgent);
}

void set_user_agent_override(std::optional<std::string_view> value) {
  std::shared_ptr<const std::string> next;
  if (value) {
    // Bytes that are not UTF-8 are kept as they are; only the ends are trimmed.
    const std::string_view trimmed =
        unicode_text::is_utf8(*value) ? unicode_text::trim(*value) : unicode_text::trim_ascii(*value);
    if (!trimmed.empty() && is_header_safe(trimmed)) next = std::make_shared<const std::string>(trimmed);
  }
  std::unique_lock lock(override_mutex());
  override_value().swap(next);
}

}  // namespace koru_common::user_agent
