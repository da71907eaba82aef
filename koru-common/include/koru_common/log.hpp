#pragma once
// The one logging facility of the core and the application. Every event has a
// level, a target (the module path, "koru_common::socket_protect"), a message
// and named fields. Output goes through spdlog; tests install a Capture to
// read the records back.
//
//   log::warn("koru_common::tcp_opts", "routing mark is not supported here",
//             {{"mark", mark}});
//
// Field values are formatted eagerly; on hot paths guard with log::enabled()
// or use KORU_LOG, which evaluates its arguments only when the level is on.

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace koru_common::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

std::string_view to_string(Level level) noexcept;  // "error", "warn", ...
// Parses "error", "warn"/"warning", "info", "debug", "trace" (ASCII case-insensitive).
bool parse_level(std::string_view text, Level& out) noexcept;

struct Field {
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  std::string_view name;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  // "WARN koru_common::tcp_opts: message key=value key2=value2"
  std::string line() const;
  // The value of a named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

// The most verbose level that is written (default Info).
void set_level(Level level) noexcept;
Level level() noexcept;
// True when an event at `l` goes anywhere: the set level writes it, or a
// Capture is alive and records it. Guards (and KORU_LOG) use this, so that a
// Capture sees what is behind them whatever the set level. Two relaxed
// atomic loads.
bool enabled(Level l) noexcept;

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Error, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Warn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Info, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Debug, t, m, f);
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Trace, t, m, f);
}

// True the first time it is called with `key` in this process, false after:
// for warnings that are logged once per process.
bool first_time(std::string_view key);

// Sends log output to a file as well as standard error (the application's
// rotating file); an empty path turns file output off.
bool set_file(const std::string& path, std::size_t max_bytes, std::size_t files);

// While it lives, an event whose target starts with `target_prefix` and that
// repeats one already written under it (same level, target, message and
// fields) is dropped: a configuration load runs some of its checks more than
// once and reports each finding once. Filters apply to every thread.
class RepeatFilter {
 public:
  explicit RepeatFilter(std::string target_prefix);
  ~RepeatFilter();
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

 private:
  friend void write(Level, std::string_view, std::string_view, std::initializer_list<Field>);
  std::string prefix_;
  std::set<std::string, std::less<>> seen_;
};

// Records every event written while it lives (all levels, whatever the set
// level), in order; for tests. Captures nest; each sees every event.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Lines of records at `level` whose message contains `needle`.
  std::size_t count(Level level, std::string_view needle) const;
  bool contains(Level level, std::string_view needle) const { return count(level, needle) > 0; }
  void clear();

 private:
  friend void write(Level, std::string_view, std::string_view, std::initializer_list<Field>);
  void add(Record r);
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace koru_common::log

// Lazy form: the fields are evaluated only when the level is enabled.
#define KORU_LOG(LEVEL, TARGET, MESSAGE, ...)                                                      \
  do {                                                                                             \
    if (::koru_common::log::enabled(::koru_common::log::Level::LEVEL))                             \
      ::koru_common::log::write(::koru_common::log::Level::LEVEL, TARGET, MESSAGE, ##__VA_ARGS__); \
  } while (0)
