#pragma once
// The application's side of the logging facility: levels per target and the
// plain line form of its log file.
//
//   auto filter = log::parse_filter("debug,pendra_lib=trace");   // none: a directive did not parse
//   log::set_filter(filter.value_or(log::Filter{log::Level::Warn, {}}));
//   if (!log::set_plain_output(logs / "tarvo-runtime.log")) log::set_plain_output({});  // standard output
//
// A plain line: "2027-01-01T12:00:00.123456Z  INFO message key=value" (UTC,
// the level right-aligned in five characters, then the message and the
// fields; no target, no colours).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "koru_common/log.hpp"

namespace koru_common::log {

// The most verbose level written per target: the directive whose target is
// the event's target or a module above it ("pendra_lib" covers
// "pendra_lib::service"), the longest such; else `fallback`.
struct Filter {
  Level fallback = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;
  Level level_for(std::string_view target) const noexcept;
  friend bool operator==(const Filter&, const Filter&) = default;
};

// Comma-separated directives, each "level" or "target=level" (blanks around
// them ignored, empty ones skipped); the last bare level is the fallback,
// "error" when there is none but target directives, "info" when the text
// holds no directive at all. None when any directive does not parse.
std::optional<Filter> parse_filter(std::string_view text);

// Replaces the level of set_level() by per-target levels; set_level() sets
// a filter without target directives again.
void set_filter(Filter filter);

// From now on every line is written in the plain form, appended to `file`
// (created when missing, flushed line by line; readable and writable by its
// owner alone, 0600, an existing file too) or, with an empty path, to
// standard output. False when the file cannot be opened or made private;
// the output is then left as it was.
bool set_plain_output(const std::filesystem::path& file);

// One record as a plain line, without the line break, time-stamped `at`.
std::string plain_line(const Record& record, std::chrono::system_clock::time_point at);

}  // namespace koru_common::log
