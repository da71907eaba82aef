#include "koru_common/log.hpp"
#include "koru_common/log_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <atomic>
#include <set>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace koru_common::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<int> g_captures{0};

struct Sinks {
  std::mutex mu;
  std::vector<Capture*> captures;
  std::shared_ptr<spdlog::logger> logger;
  std::set<std::string, std::less<>> once;
  std::vector<RepeatFilter*> filters;
  // Per-target levels (set_filter); none: g_level alone decides.
  std::shared_ptr<const Filter> targets;
  // Lines in the plain form (set_plain_output).
  bool plain = false;

  Sinks() {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    logger = std::make_shared<spdlog::logger>("koru", err);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %v");
    logger->set_level(spdlog::level::trace);
  }
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // never destroyed: logging works during exit
  return *s;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

// A value with spaces, quotes or '=' is shown quoted so that a line stays parseable.
void append_value(std::string& out, const std::string& v) {
  bool plain = !v.empty() && v.find_first_of(" \t\"=\n") == std::string::npos;
  if (plain) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}

}  // namespace

std::string_view to_string(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "info";
}

bool parse_level(std::string_view text, Level& out) noexcept {
  std::string t;
  for (char c : text) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (t == "error")
    out = Level::Error;
  else if (t == "warn" || t == "warning")
    out = Level::Warn;
  else if (t == "info")
    out = Level::Info;
  else if (t == "debug")
    out = Level::Debug;
  else if (t == "trace")
    out = Level::Trace;
  else
    return false;
  return true;
}

std::string Record::line() const {
  std::string out = upper(to_string(level));
  out += ' ';
  out += target;
  out += ": ";
  out += message;
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    append_value(out, v);
  }
  return out;
}

const std::string* Record::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

void set_level(Level level) noexcept {
  auto& s = sinks();
  {
    std::lock_guard lock(s.mu);
    s.targets.reset();
  }
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
Level level() noexcept { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool enabled(Level l) noexcept {
  return static_cast<int>(l) <= g_level.load(std::memory_order_relaxed) ||
         g_captures.load(std::memory_order_relaxed) > 0;
}

void write(Level lvl, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = sinks();
  // `on`: written to the sink. Below the set level an event still reaches
  // the captures.
  bool on = static_cast<int>(lvl) <= g_level.load(std::memory_order_relaxed);
  if (!on && g_captures.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(s.mu);
  if (on && s.targets) on = static_cast<int>(lvl) <= static_cast<int>(s.targets->level_for(target));
  Record r{lvl, std::string(target), std::string(message), {}};
  r.fields.reserve(fields.size());
  for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), f.value);
  if (!s.filters.empty()) {
    std::string line;
    for (auto* filter : s.filters) {
      if (!target.starts_with(filter->prefix_)) continue;
      if (line.empty()) line = r.line();  // level, target, message and fields
      if (!filter->seen_.insert(line).second) return;
    }
  }
  for (auto* c : s.captures) c->add(r);
  auto logger = s.logger;
  const bool plain = s.plain;
  lock.unlock();
  if (on) logger->log(to_spd(lvl), "{}", plain ? plain_line(r, std::chrono::system_clock::now()) : r.line());
}

Level Filter::level_for(std::string_view target) const noexcept {
  Level out = fallback;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [name, lvl] : targets) {
    const bool covers = target.starts_with(name) &&
                        (target.size() == name.size() || target.substr(name.size()).starts_with("::"));
    if (covers && (!found || name.size() >= best)) {
      out = lvl;
      best = name.size();
      found = true;
    }
  }
  return out;
}

std::optional<Filter> parse_filter(std::string_view text) {
  const auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  Filter f;
  bool bare = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      Level lvl{};
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (!parse_level(item, lvl)) return std::nullopt;
        f.fallback = lvl;
        bare = true;
      } else {
        const std::string_view name = trim(item.substr(0, eq));
        if (name.empty() || name.find_first_of(" \t=") != std::string_view::npos ||
            !parse_level(trim(item.substr(eq + 1)), lvl))
          return std::nullopt;
        f.targets.emplace_back(std::string(name), lvl);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!bare && !f.targets.empty()) f.fallback = Level::Error;
  return f;
}

void set_filter(Filter filter) {
  int most = static_cast<int>(filter.fallback);
  for (const auto& t : filter.targets) most = std::max(most, static_cast<int>(t.second));
  auto& s = sinks();
  {
    std::lock_guard lock(s.mu);
    s.targets = filter.targets.empty() ? nullptr : std::make_shared<const Filter>(std::move(filter));
  }
  g_level.store(most, std::memory_order_relaxed);
}

bool set_plain_output(const std::filesystem::path& file) {
  spdlog::sink_ptr sink;
  if (file.empty()) {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else {
    // The log names every destination: it is the owner's alone, a file
    // made earlier with wider rights included.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool private_file = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!private_file) return false;
    try {
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    } catch (const spdlog::spdlog_ex&) {
      return false;
    }
  }
  auto logger = std::make_shared<spdlog::logger>("koru", sink);
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.logger = std::move(logger);
  s.plain = true;
  return true;
}

std::string plain_line(const Record& r, std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, upper(to_string(r.level)));
  out += r.message;
  for (const auto& [k, v] : r.fields) {
    out += ' ';
    out += k;
    out += '=';
    append_value(out, v);
  }
  return out;
}

bool first_time(std::string_view key) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  return s.once.emplace(key).second;
}

bool set_file(const std::string& path, std::size_t max_bytes, std::size_t files) {
  auto& s = sinks();
  std::vector<spdlog::sink_ptr> list{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  if (!path.empty()) {
    try {
      list.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, max_bytes, files));
    } catch (const spdlog::spdlog_ex&) {
      return false;
    }
  }
  auto logger = std::make_shared<spdlog::logger>("koru", list.begin(), list.end());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  std::lock_guard lock(s.mu);
  s.logger = std::move(logger);
  return true;
}

RepeatFilter::RepeatFilter(std::string target_prefix) : prefix_(std::move(target_prefix)) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.filters.push_back(this);
}

RepeatFilter::~RepeatFilter() {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  std::erase(s.filters, this);
}

Capture::Capture() {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.captures.push_back(this);
  g_captures.fetch_add(1);
}

Capture::~Capture() {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  std::erase(s.captures, this);
  g_captures.fetch_sub(1);
}

void Capture::add(Record r) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::size_t Capture::count(Level level, std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : records_)
    if (r.level == level && r.message.find(needle) != std::string::npos) ++n;
  return n;
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace koru_common::log
