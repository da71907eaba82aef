#pragma once
// What the intelligence stores share: the UTC time they work with, the clock
// that gives it, the sibling names of a state file, reading a state file and
// the save by a temporary file and a rename.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/time/clock.hpp>
#include <tarvo_profile/json_record.hpp>
#include <tarvo_profile/profile.hpp>
#include <tarvo_profile/rfc3339.hpp>

namespace tarvo_engine::intelligence {

// A UTC date-time of nanosecond resolution.
using Time = tarvo_profile::rfc3339::Timestamp;

// Where the intelligence takes "now" from: the time source's date and time
// (the system's in the program, a driven one in tests).
using TimeSource = koru_common::time::TimeSource;
// The time source of the program: the system's clocks.
inline std::shared_ptr<const TimeSource> system_time() { return koru_common::time::steady_time_source(); }

// A wall-clock reading as a UTC date-time (a time before 1970 included).
Time to_time(std::chrono::system_clock::time_point t) noexcept;
// The source's date and time now, as a UTC date-time.
inline Time utc_now(const TimeSource& time) { return to_time(time.wall_now()); }

// Whole seconds from `since` to `now`, rounded toward zero (negative when
// `since` lies after `now`).
std::int64_t elapsed_secs_wide(const Time& since, const Time& now) noexcept;
inline std::int64_t elapsed_secs(const Time& since, const Time& now) noexcept {
  // The rules count this for every stored event, so the usual case stays in
  // 64 bits: the seconds apart plus the whole seconds of the nanosecond
  // difference (a leap second's fraction goes up to 2 s), less one where the
  // rest of a positive span is negative (more one for a negative span).
  // Spans beyond 64-bit seconds are counted in 128-bit nanoseconds.
  constexpr std::int64_t kNs = 1'000'000'000;
  const std::int64_t dn = static_cast<std::int64_t>(now.nanos) - since.nanos;
  std::int64_t q = 0;
  if (__builtin_sub_overflow(now.seconds, since.seconds, &q) || __builtin_add_overflow(q, dn / kNs, &q))
    return elapsed_secs_wide(since, now);
  const std::int64_t r = dn % kNs;
  if (q > 0 && r < 0) return q - 1;
  if (q < 0 && r > 0) return q + 1;
  return q;
}
// `t` moved by whole seconds.
Time plus_secs(Time t, std::int64_t secs) noexcept;
// The UTC calendar day of `t`.
std::chrono::sys_days utc_day(const Time& t) noexcept;

}  // namespace tarvo_engine::intelligence

namespace tarvo_engine::intelligence::state_file {

// The state file's path with its extension replaced by `extension` ("json.tmp",
// "json.corrupt", ..): state.json gives state.json.tmp, memory gives
// memory.json.tmp, and a name whose only dot leads it keeps that dot.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view extension);

// The state file's text: none when it does not exist or cannot be queried.
enum class ReadOutcome : std::uint8_t { Missing, Unreadable, Text };
struct StateText {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string text;  // UTF-8, when the outcome is Text
};
StateText read(const std::filesystem::path& path);

// Writes `text` to the sibling "json.tmp" and renames it over the state file.
// A failure leaves the state file as it was and is not reported: the stores'
// saves are silent by design.
void save(const std::filesystem::path& path, std::string_view text);

// Whether the JSON text nests its containers more than `limit` levels deep
// (the root counts as one); brackets inside strings do not count.
bool nests_deeper_than(std::string_view text, std::size_t limit) noexcept;
inline constexpr std::size_t kMaxNesting = 128;

// A state document read from its text. The text is JSON alone: a leading
// byte-order mark is refused like any other character before the value, and
// containers nest at most 128 levels deep.
template <class T>
koru_common::Result<T, tarvo_profile::json_record::ReadError> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return koru_common::fail(tarvo_profile::json_record::ReadError{"expected value at line 1 column 1"});
  if (nests_deeper_than(text, kMaxNesting))
    return koru_common::fail(tarvo_profile::json_record::ReadError{"recursion limit exceeded"});
  return tarvo_profile::json_record::read_text<T>(text);
}

}  // namespace tarvo_engine::intelligence::state_file
