#include "koru_common/log.hpp"

#include <atomic>
#include <set>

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

void set_level(Level level) noexcept { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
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
  const bool on = static_cast<int>(lvl) <= g_level.load(std::memory_order_relaxed);
  if (!on && g_captures.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(s.mu);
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
  lock.unlock();
  if (on) logger->log(to_spd(lvl), "{}", r.line());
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
