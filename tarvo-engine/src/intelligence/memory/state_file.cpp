/*
 * Turns clock readings into seconds plus a nanosecond part, does arithmetic on them, and reads,
 * checks and writes state files. Conversion to seconds and to days rounds down for times before
 * the epoch, while the elapsed count drops its fraction towards zero.
 */
#include "tarvo_engine/intelligence/memory/state_file.hpp"

#include "intelligence/state_file.hpp"

#include <system_error>

#include <koru_common/fs.hpp>
#include <koru_common/unicode_text.hpp>

namespace tarvo_engine::intelligence {

Time to_time(std::chrono::system_clock::time_point t) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates towards zero, so 1.5 s before the epoch gives -1 and -500000000; the borrow
  // makes it -2 and 500000000, which fits the unsigned field.
  if (rest < 0) {
    --secs;
    rest += 1'000'000'000;
  }
  return Time{secs, static_cast<std::uint32_t>(rest)};
}

std::int64_t elapsed_secs_wide(const Time& since, const Time& now) noexcept {
  // 128 bits hold the difference even when the two second counts lie at opposite ends of the
  // 64-bit range.
  const __int128 ns = (static_cast<__int128>(now.seconds) - since.seconds) * 1'000'000'000 +
                      (static_cast<__int128>(now.nanos) - since.nanos);
  return static_cast<std::int64_t>(ns / 1'000'000'000);
}

Time plus_secs(Time t, std::int64_t secs) noexcept {
  t.seconds += secs;
  return t;
}

std::chrono::sys_days utc_day(const Time& t) noexcept {
  std::int64_t days = t.seconds / 86400;
  // One second before the epoch divides to day 0 with remainder -1 and needs this step to land on
  // day -1, 1969-12-31.
  if (t.seconds % 86400 < 0) --days;
  return std::chrono::sys_days{std::chrono::days{days}};
}

}  // namespace tarvo_engine::intelligence

namespace tarvo_engine::intelligence::state_file {

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

StateText read(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec) || ec) return {};
  auto text = koru_common::fs::read_regular_file(path);
  if (!text || !koru_common::unicode_text::is_utf8(*text)) return {ReadOutcome::Unreadable, {}};
  return {ReadOutcome::Text, std::move(*text)};
}

bool nests_deeper_than(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, the third bracket of "[[[" returns true at once, before the rest is
      // read.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

void save(const std::filesystem::path& path, std::string_view text) { (void)write_state_file(path, text); }

}  // namespace tarvo_engine::intelligence::state_file
