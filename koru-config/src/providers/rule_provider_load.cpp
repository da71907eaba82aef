// Rule providers: payload forms, cache files, the prefetch with its download
// board, and the construction of the records.

#include "providers/rule_provider_load.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/user_agent.hpp>
#include "config_fail.hpp"
#include "providers/download_limits.hpp"
#include "providers/proxy_provider_load.hpp"
#include "providers/rule_provider_payload.hpp"
#include "providers/unix_time.hpp"
#include "settings/private_file.hpp"
#include "settings/safe_path.hpp"

namespace koru_config::rule_provider {

using providers::unix_mtime;
using providers::unix_now;

using koru_common::AdapterPtr;
using koru_common::fail;
using koru_common::Result;
using koru_rules::RuleSetBehavior;
using koru_rules::RuleSetFormat;
using koru_rules::RuleSetPtr;
using providers::PayloadOutcome;
namespace log = koru_common::log;
namespace fs = std::filesystem;
using rule_provider_payload::kTarget;

namespace {

void warn(const std::string& message) { log::warn(kTarget, message, {{"message", message}}); }
void debug(const std::string& message) { log::debug(kTarget, message, {{"message", message}}); }

// Touches only A to Z and leaves other bytes alone, so the result depends on no locale: "IP-CIDR"
// becomes "ip-cidr".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

// missing is set only when the path certainly does not exist and is never cleared, so the caller
// starts it at false. If the existence test itself fails, the code goes on and reports the error
// of the open.
Result<std::string, std::string> read_whole(const fs::path& path, bool* missing = nullptr) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) {
    if (missing) *missing = true;
    return fail(std::string("No such file or directory (os error 2)"));
  }
  // Opening a directory for reading can succeed and fail only at the first read, so it is caught
  // before the stream is made.
  if (fs::is_directory(path, ec)) return fail(std::string("Is a directory (os error 21)"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::string("read error"));
  return bytes;
}

// One setting for the process. Each download works with the limits it fetched when it was started.
providers::DownloadLimitsSetting& limits_setting() {
  static providers::DownloadLimitsSetting setting;
  return setting;
}

// A thread with a name and a stack of its own size; the error text when it
// cannot be started. The thread is detached.
Result<void, std::string> start_thread(const char* name, std::size_t stack, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The body moves to the heap because this function may return before the thread runs. From a
  // successful start on the thread owns it and frees it through the unique_ptr.
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  // No thread took the body, so it is freed here. pthread_create returns the error number itself
  // and does not use errno.
  if (rc != 0) {
    delete owned;
    return fail(std::string(std::strerror(rc)));
  }
  if (name) pthread_setname_np(thread, name);
  return {};
}

constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

std::string body_text(const std::vector<std::uint8_t>& body) { return std::string(body.begin(), body.end()); }

// A download on a runtime of its own, on a 2 MiB thread that is waited for.
Result<std::string, std::string> download_now(const std::string& url, internal_http::Headers headers,
                                              AdapterPtr route) {
  // The detached thread reaches these locals by reference. That holds only because the function
  // does not return before finished is set.
  std::optional<Result<std::string, std::string>> out;
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  auto started = start_thread(nullptr, kThreadStack, [&]() {
    // Stays as the answer if the run ends without the completion handler having stored one.
    Result<std::string, std::string> result = fail(std::string("unknown failure"));
    try {
      asio::io_context io;
      asio::co_spawn(io,
                     internal_http::fetch_body(url, std::move(headers), std::move(route), download_limits()),
                     [&](std::exception_ptr e, internal_http::FetchResult<std::vector<std::uint8_t>> got) {
                       // Three endings: an exception out of the fetch, a body, or an error the
                       // fetch reported. The first is turned into text here, so callers see
                       // failures in one form.
                       if (e) {
                         result = fail(fmt::format(
                             "rule-provider HTTP fetch thread failed unexpectedly while fetching {}: {}", url,
                             koru_common::panic_message(e)));
                       } else if (got) {
                         result = body_text(*got);
                       } else {
                         result = fail(got.error().text);
                       }
                     });
      io.run();
    } catch (...) {
      result = fail(fmt::format("rule-provider HTTP fetch thread failed unexpectedly while fetching {}: {}",
                                url, koru_common::panic_message(std::current_exception())));
    }
    // The notification is sent with the lock held. The waiter can return only after taking the
    // same mutex, so `done` is still there while it is being notified.
    std::lock_guard lock(mu);
    out.emplace(std::move(result));
    finished = true;
    done.notify_all();
  });
  // Without a thread nobody would set finished and the wait below would not end.
  if (!started) return fail(started.error());
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return finished; });
  return std::move(*out);
}

// The matcher handed to rules: answers from the record's current set.
class CurrentSet final : public koru_rules::RuleSetMatcher {
 public:
  // Holds the record weakly, so a matcher does not keep a removed provider alive. The behavior is
  // copied, so it can still be told once the record is gone.
  explicit CurrentSet(std::weak_ptr<const RuleProviderRecord> record, RuleSetBehavior behavior)
      : record_(std::move(record)), behavior_(behavior) {}
  RuleSetBehavior behavior() const noexcept override { return behavior_; }
  bool matches(const koru_rules::Metadata& m) const override {
    // Each call takes its own shared pointer to the set. An install in the middle of a match
    // replaces the record's set, while this one lives until the match ends.
    auto set = current();
    return set && set->matches(m);
  }
  std::uint64_t size() const noexcept override {
    auto set = current();
    return set ? set->size() : 0;
  }
  bool should_resolve_ip() const noexcept override {
    auto set = current();
    return set && set->should_resolve_ip();
  }
  bool should_find_process() const noexcept override {
    auto set = current();
    return set && set->should_find_process();
  }
  bool contains_domain(std::string_view domain) const override {
    auto set = current();
    return set && set->contains_domain(domain);
  }

 private:
  // Null once the record is gone; the callers then answer "no match" or size 0.
  RuleSetPtr current() const noexcept {
    auto record = record_.lock();
    return record ? record->current() : nullptr;
  }
  std::weak_ptr<const RuleProviderRecord> record_;
  RuleSetBehavior behavior_;
};

// Counts the background refreshes that have not ended: refresh_due raises it, the end of each
// thread lowers it, and wait_refreshes sleeps on cv until it is 0.
struct RefreshCounter {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
RefreshCounter& refreshes() {
  static RefreshCounter r;
  return r;
}

}  // namespace

void set_download_limits(internal_http::Limits limits) { limits_setting().set(std::move(limits)); }

internal_http::Limits download_limits() { return limits_setting().get(); }

// Case does not matter, and the error quotes the text as it was written. Surrounding blanks are
// not removed, so " domain" is unknown.
Result<RuleSetBehavior, std::string> parse_behavior(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "domain") return RuleSetBehavior::Domain;
  if (lower == "ipcidr" || lower == "ip-cidr") return RuleSetBehavior::IpCidr;
  if (lower == "classical") return RuleSetBehavior::Classical;
  return fail(fmt::format("unknown rule-set behavior: {}", text));
}

bool looks_like_mrs(std::string_view bytes) noexcept {
  if (bytes.size() < 4) return false;
  // Compared as unsigned bytes: where char is signed, a byte such as 0xB5 would read as a negative
  // number and match nothing.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (b(1) == 0xB5 && b(2) == 0x2F && b(3) == 0xFD && b(0) >= 0x22 && b(0) <= 0x28) return true;
  if (b(0) == 0xFD && b(1) == 0x2F && b(2) == 0xB5 && b(3) == 0x1E) return true;
  return bytes.starts_with("MRS!");
}

Result<BuiltSet, std::string> payload_to_rule_set(std::string_view bytes, RuleSetBehavior behavior,
                                                  std::optional<RuleSetFormat> format,
                                                  const koru_rules::RuleContext& context, bool strict,
                                                  bool drop_bad_rematch) {
  // The content outranks the declared format: bytes that carry an MRS signature are read as MRS
  // even when the entry says text or yaml. This comes before the UTF-8 test, which binary data
  // would fail.
  if (format == RuleSetFormat::Mrs || looks_like_mrs(bytes)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto set = koru_rules::rule_set::read_mrs(std::span(data, bytes.size()), behavior, context, strict);
    if (!set) return fail(fmt::format("mrs parse error: {}", set.error().message()));
    return BuiltSet{std::move(*set), RuleSetFormat::Mrs};
  }
  if (!koru_common::unicode_text::is_utf8(bytes)) return fail(std::string("payload is not valid UTF-8"));
  std::vector<std::string> entries;
  // MRS has returned above, so what remains is text when declared and YAML otherwise, an absent
  // format included.
  const RuleSetFormat used = format == RuleSetFormat::Text ? RuleSetFormat::Text : RuleSetFormat::Yaml;
  if (used == RuleSetFormat::Text) {
    // Example: "a\n\n#x\nb" has 7 bytes. The pieces start at 0, 2, 3 and 6; the empty one and "#x"
    // are skipped, leaving "a" and "b". The last line needs no newline, as a missing one counts as
    // the end of the text.
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find('\n', start);
      if (end == std::string_view::npos) end = bytes.size();
      const std::string_view line = koru_common::unicode_text::trim(bytes.substr(start, end - start));
      if (!line.empty() && !line.starts_with('#')) entries.emplace_back(line);
      start = end + 1;
    }
  } else {
    auto parsed = rule_provider_payload::parse_payload(bytes, strict);
    if (!parsed) return fail(std::move(parsed.error()));
    entries = std::move(*parsed);
  }
  // Strict mode fails on the first error the builder reports and returns here, so drop_bad_rematch
  // has no effect on it.
  if (strict) {
    auto set = koru_rules::rule_set::build_from_payload_strict(behavior, entries, context);
    if (!set) return fail(fmt::format("rule-set entry error: {}", set.error()));
    return BuiltSet{std::move(*set), used};
  }
  if (drop_bad_rematch)
    entries = rule_provider_payload::drop_bad_rematch_entries(std::move(entries), behavior, context);
  return BuiltSet{koru_rules::rule_set::build_from_payload(behavior, entries, context), used};
}

// Three answers: a checked path, nothing when the provider works without a file, or an error. With
// warn_now off the same decision is made silently; only check_paths turns it on, so the later load
// steps do not repeat its warnings.
Result<std::optional<fs::path>, std::string> cache_path(const RawRuleProvider& entry,
                                                        const std::optional<fs::path>& provider_dir,
                                                        std::string_view name, bool warn_now) {
  const bool has_file = entry.type == "file" || entry.type == "http";
  if (!has_file) {
    if (entry.path && warn_now)
      warn(fmt::format("rule-provider '{}': ignoring 'path' \u2014 {} providers never read it", name,
                       entry.type));
    return std::optional<fs::path>{};
  }
  std::string written;
  if (entry.path) {
    if (!provider_dir) {
      // A file provider has no other source, so this is an error for it. An http provider can
      // still download and merely loses its cache.
      if (entry.type == "file")
        return fail(fmt::format(
            "rule-provider '{}': 'path' cannot be used without a provider cache directory", name));
      if (warn_now)
        warn(
            fmt::format("rule-provider '{}': ignoring 'path' (no provider cache directory in this context); "
                        "fetching to memory without an on-disk cache",
                        name));
      return std::optional<fs::path>{};
    }
    written = *entry.path;
  } else {
    if (!provider_dir) return std::optional<fs::path>{};
    // An entry named "ads" without a path gets rule-providers/ads.yaml, relative to the provider
    // directory.
    written = (fs::path("rule-providers") / fmt::format("{}.yaml", name)).string();
  }
  // The default path is checked like a written one, because it contains the provider's name, which
  // could hold separators or "..".
  auto checked = safe_path::check_path(*provider_dir, written);
  if (!checked) return fail(fmt::format("rule-provider '{}': {}", name, checked.error().message));
  return std::optional<fs::path>(std::move(*checked));
}

Result<void, std::string> check_paths(const RawRuleProviders& entries,
                                      const std::optional<fs::path>& provider_dir) {
  // Stops at the first entry that is refused. The paths themselves are thrown away; load_all and
  // fetch_all work them out again.
  for (const auto& [name, entry] : entries) {
    auto path = cache_path(entry, provider_dir, name, true);
    if (!path) return fail(std::move(path.error()));
  }
  return {};
}

// Nothing means "download instead". An absent file is the normal first start and stays silent,
// while one that exists but cannot be read gets a warning.
std::optional<CachedFile> read_cache(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  bool missing = false;
  auto bytes = read_whole(*path, &missing);
  if (!bytes) {
    if (!missing)
      warn(fmt::format("rule-provider cache {} is unreadable, downloading instead: {}", path->string(),
                       bytes.error()));
    return std::nullopt;
  }
  debug(fmt::format("rule-provider cache hit: {}", path->string()));
  return CachedFile{std::move(*bytes), unix_mtime(*path)};
}

// A failed write is logged and reported as false, not as an error: the payload is already in
// memory, so the provider works without its cache.
bool write_cache(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // The default location is a subdirectory that may not exist at the first start. Directories
    // already present are no error.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      warn(fmt::format("rule-provider cache: failed to create {}: {}", path.parent_path().string(),
                       ec.message()));
      return false;
    }
  }
  auto written = private_file::write_blocking(path, bytes);
  if (!written) {
    warn(
        fmt::format("rule-provider cache: failed to write {}: {}", path.string(), written.error().message()));
    return false;
  }
  debug(fmt::format("rule-provider cache updated: {}", path.string()));
  return true;
}

Result<AdapterPtr, std::string> resolve_download_route(const RawRuleProvider& entry,
                                                       const AdapterPtr& default_route,
                                                       const AdapterLookup& lookup) {
  // An absent or empty name means the default route, but one made of blanks is an error. "" gives
  // default_route, while "  " is refused.
  if (entry.proxy && !entry.proxy->empty()) {
    const std::string_view trimmed = koru_common::unicode_text::trim(*entry.proxy);
    if (trimmed.empty())
      return fail(std::string("download proxy name is blank \u2014 expected a proxy/group name or DIRECT"));
    // Answered before the lookup, so this word in any case gives the null route, even when a
    // default route is set or a proxy bears that name.
    if (ascii_lower(trimmed) == "direct") return AdapterPtr{};
    AdapterPtr found = lookup ? lookup(trimmed) : nullptr;
    if (!found) return fail(fmt::format("download proxy '{}' is not a known proxy or group", trimmed));
    return found;
  }
  return default_route;
}

internal_http::Headers with_default_user_agent(internal_http::Headers headers,
                                               const std::optional<std::string>& user_agent) {
  if (!user_agent) return headers;
  for (const auto& [name, value] : headers) {
    // Header names have no case, so a provider's own "user-agent" also counts and is kept.
    if (ascii_lower(name) == "user-agent") return headers;
  }
  headers.emplace_back("User-Agent", *user_agent);
  return headers;
}

// ---- Records ----------------------------------------------------------------

std::shared_ptr<RuleProviderRecord> RuleProviderRecord::create(std::string name, int source_kind,
                                                               RuleSetBehavior behavior, std::string source,
                                                               std::uint64_t interval, bool strict,
                                                               std::optional<RuleSetFormat> format,
                                                               std::optional<fs::path> cache,
                                                               const koru_rules::RuleContext& context) {
  std::shared_ptr<RuleProviderRecord> r(new RuleProviderRecord());
  r->name_ = std::move(name);
  r->source_kind_ = source_kind;
  r->behavior_ = behavior;
  r->source_ = std::move(source);
  r->interval_ = interval;
  r->strict_ = strict;
  // Only the assumed format until install stores the one the payload really had.
  r->format_ = format.value_or(RuleSetFormat::Yaml);
  r->cache_ = std::move(cache);
  // Starts with an empty set and not a null one, so matchers and loaded_debug can use current()
  // before a payload is installed, or when none ever is.
  r->set_ = koru_rules::rule_set::build_from_payload(behavior, {}, context);
  r->context = context;
  r->updated_at_.store(unix_now());
  return r;
}

std::shared_ptr<const koru_rules::RuleSetMatcher> RuleProviderRecord::matcher() const {
  // Needs a record owned by a shared_ptr, as create makes it; otherwise the weak pointer would be
  // empty and the matcher would match nothing.
  return std::make_shared<CurrentSet>(weak_from_this(), behavior_);
}

RuleSetPtr RuleProviderRecord::current() const {
  // The lock covers only the copy of the pointer. Matching then runs without it, so a slow match
  // does not hold up install.
  std::shared_lock lock(set_mu_);
  return set_;
}

void RuleProviderRecord::install(RuleSetPtr set, RuleSetFormat format) {
  {
    // The set and the format have separate locks, so for a moment a reader can see the new set
    // with the old format. No code here may rely on the two changing together.
    std::unique_lock lock(set_mu_);
    set_ = std::move(set);
  }
  {
    std::lock_guard lock(small_mu_);
    format_ = format;
  }
  loaded_.store(true);
  // Stamps the present time. A caller that knows an older time, as for a cached payload, has to
  // set it after install.
  updated_at_.store(unix_now());
}

RuleSetFormat RuleProviderRecord::format() const {
  std::lock_guard lock(small_mu_);
  return format_;
}

std::optional<FetchStatus> RuleProviderRecord::status() const {
  std::lock_guard lock(small_mu_);
  return status_;
}

void RuleProviderRecord::set_status(FetchStatus status) {
  std::lock_guard lock(small_mu_);
  status_ = status;
}

std::optional<std::string> RuleProviderRecord::last_error() const {
  std::lock_guard lock(small_mu_);
  return last_error_;
}

void RuleProviderRecord::set_last_error(std::string text) {
  std::lock_guard lock(small_mu_);
  last_error_ = std::move(text);
}

// ---- The download board --------------------------------------------------------

void DownloadBoard::post(std::size_t index, DownloadOutcome outcome) {
  std::lock_guard lock(mu_);
  if (index >= slots_.size()) return;
  Slot& slot = slots_[index];
  // The first outcome for a slot wins and later ones are ignored. That lets the exit guard post to
  // every slot without knowing which downloads ended.
  if (slot.state != State::Pending) return;
  slot.state = State::Done;
  slot.outcome = std::move(outcome);
  changed_.notify_all();
}

std::vector<DownloadOutcome> DownloadBoard::take_all() {
  std::unique_lock lock(mu_);
  // Blocks until no slot is pending, so it relies on each job being answered, by its download or
  // by the exit guard. A board without slots returns at once.
  changed_.wait(lock, [&] {
    return std::none_of(slots_.begin(), slots_.end(),
                        [](const Slot& s) { return s.state == State::Pending; });
  });
  std::vector<DownloadOutcome> out;
  out.reserve(slots_.size());
  for (Slot& slot : slots_) {
    // Closes the slot to later posts. The outcomes are moved out, so a board is good for one
    // collection.
    slot.state = State::Taken;
    out.push_back(std::move(slot.outcome));
  }
  return out;
}

WorkerExitGuard::~WorkerExitGuard() {
  // Runs however the worker ends, also by an exception. Slots that are done keep their outcome;
  // the pending ones get this failure, which releases the thread waiting in take_all.
  if (!board_) return;
  for (std::size_t i = 0; i < board_->size(); ++i)
    board_->post(i, DownloadOutcome{std::nullopt, "the download worker exited"});
}

namespace {

// Runs the jobs at most kMaxConcurrentDownloads at a time on one runtime.
class DownloadLoop {
 public:
  DownloadLoop(asio::io_context& io, std::vector<DownloadJob>& jobs, DownloadBoard& board,
               internal_http::Limits limits)
      : io_(io), jobs_(jobs), board_(board), limits_(std::move(limits)) {}

  // Fills the free places in job order. It is called once to begin and again after each download,
  // so a finished one makes room for the next.
  void start() {
    while (running_ < kMaxConcurrentDownloads && next_ < jobs_.size()) launch(next_++);
  }

 private:
  void launch(std::size_t index) {
    ++running_;
    // The loop keeps a reference to the job list, so the list has to outlive the run.
    // run_download_worker holds it as a parameter for that reason.
    const DownloadJob& job = jobs_[index];
    asio::co_spawn(
        io_, internal_http::fetch_body(job.url, job.headers, job.route, limits_),
        [this, index](std::exception_ptr e, internal_http::FetchResult<std::vector<std::uint8_t>> got) {
          DownloadOutcome outcome;
          if (e) {
            outcome.failure = fmt::format("download task failed: {}", koru_common::panic_message(e));
          } else if (got) {
            outcome.bytes = body_text(*got);
          } else {
            outcome.failure = got.error().text;
          }
          board_.post(index, std::move(outcome));
          // The place is freed before start looks for work. The other way round, a loop at its
          // limit would launch nothing and the remaining jobs could be left waiting.
          --running_;
          start();
        });
  }

  asio::io_context& io_;
  std::vector<DownloadJob>& jobs_;
  DownloadBoard& board_;
  internal_http::Limits limits_;
  std::size_t running_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

void run_download_worker(WorkerExitGuard guard, std::vector<DownloadJob> jobs,
                         std::shared_ptr<DownloadBoard> board, internal_http::Limits limits) {
  try {
    // One thread runs this context, so the loop's counters need no lock; only the board is shared
    // with another thread.
    asio::io_context io(1);
    DownloadLoop loop(io, jobs, *board, std::move(limits));
    loop.start();
    io.run();
  } catch (...) {
    warn(fmt::format("rule-provider downloads: cannot build a runtime: {}",
                     koru_common::panic_message(std::current_exception())));
  }
  // The guard fills whatever is still pending.
}

providers::RulePayloadSet load_all(const RawRuleProviders& entries,
                                   const std::optional<fs::path>& provider_dir,
                                   const AdapterPtr& default_route, const AdapterLookup& lookup,
                                   const std::optional<std::string>& user_agent) {
  // Leaving an entry out and storing it as Failed mean different things to fetch_all: it loads a
  // missing one itself, but accepts a stored failure and starts that provider empty.
  providers::RulePayloadSet out;
  std::vector<DownloadJob> jobs;
  for (const auto& [name, entry] : entries) {
    const auto prefetch_failed = [&](const std::string& e) {
      warn(fmt::format("rule-provider '{}': payload prefetch failed: {}", name, e));
    };
    if (entry.type == "file") {
      auto path = cache_path(entry, provider_dir, name, false);
      if (!path) {
        prefetch_failed(path.error());
        continue;
      }
      if (!*path) {
        prefetch_failed(fmt::format("file provider '{}' requires a 'path'", name));
        // No outcome is stored, so fetch_all meets the problem again and decides there, by strict
        // mode, whether it is fatal.
        continue;
      }
      auto bytes = read_whole(**path);
      if (!bytes) {
        prefetch_failed(fmt::format("reading provider file {}: {}", (*path)->string(), bytes.error()));
        continue;
      }
      PayloadOutcome outcome;
      outcome.bytes = std::move(*bytes);
      outcome.kind = PayloadOutcome::Kind::File;
      out.emplace(name, std::move(outcome));
    } else if (entry.type == "http") {
      // Comes before the cache is read, so an entry whose proxy is not known yet is left out even
      // when a cache file exists.
      auto route = resolve_download_route(entry, default_route, lookup);
      if (!route) {
        debug(fmt::format("rule-provider '{}': prefetch skipped ({}); retried once proxies are built", name,
                          route.error()));
        continue;
      }
      if (!entry.url) {
        prefetch_failed(fmt::format("http provider '{}' requires a 'url'", name));
        continue;
      }
      auto path = cache_path(entry, provider_dir, name, false);
      if (!path) {
        prefetch_failed(path.error());
        continue;
      }
      // Any readable cache file is taken, however old, to save the download. Its time goes along
      // so that use_payload can mark a stale one for refresh.
      if (auto cached = read_cache(*path)) {
        PayloadOutcome outcome;
        outcome.bytes = std::move(cached->bytes);
        outcome.kind = PayloadOutcome::Kind::Cached;
        outcome.modified = cached->modified;
        out.emplace(name, std::move(outcome));
        continue;
      }
      jobs.push_back(DownloadJob{
          name, *entry.url,
          with_default_user_agent(proxy_provider::provider_header_pairs(entry.header), user_agent), *route});
    }
  }
  if (jobs.empty()) return out;

  // The names are copied first because the jobs move into the thread, and they are needed
  // afterwards in both the failure and the success path.
  std::vector<std::string> names;
  for (const auto& job : jobs) names.push_back(job.name);
  auto board = std::make_shared<DownloadBoard>(jobs.size());
  // std::function needs a copyable closure, so the guard sits in a shared_ptr. The closure is
  // mutable because its captures are moved on into the worker.
  auto started =
      start_thread("rule-provider-fetch", kThreadStack,
                   [guard = std::make_shared<WorkerExitGuard>(board), jobs = std::move(jobs), board,
                    limits = download_limits()]() mutable {
                     run_download_worker(std::move(*guard), std::move(jobs), board, std::move(limits));
                     guard.reset();
                   });
  // Each waiting provider is stored as Failed, so fetch_all starts it empty and does not try the
  // download a second time.
  if (!started) {
    for (const auto& name : names) {
      PayloadOutcome failed;
      failed.kind = PayloadOutcome::Kind::Failed;
      failed.failure = fmt::format("cannot spawn the download thread: {}", started.error());
      out.emplace(name, std::move(failed));
    }
    return out;
  }
  auto outcomes = board->take_all();
  // Slot i belongs to job i, and the names were taken in job order, so the index joins the two
  // lists.
  for (std::size_t i = 0; i < names.size(); ++i) {
    PayloadOutcome outcome;
    if (outcomes[i].bytes) {
      outcome.kind = PayloadOutcome::Kind::Downloaded;
      outcome.bytes = std::move(outcomes[i].bytes);
    } else {
      debug(fmt::format("rule-provider '{}': download failed: {}", names[i], outcomes[i].failure));
      outcome.kind = PayloadOutcome::Kind::Failed;
      outcome.failure = std::move(outcomes[i].failure);
    }
    out.insert_or_assign(names[i], std::move(outcome));
  }
  return out;
}

// ---- Construction ----------------------------------------------------------------

namespace {

// The numbers are the source_kind values handed to create: 0 http, 1 file, 2 inline.
std::string_view kind_shown(int kind) { return kind == 0 ? "http" : kind == 1 ? "file" : "inline"; }

struct Failure {
  std::string text;
};

void loaded_debug(const std::string& name, int kind, const RuleProviderRecord& record) {
  debug(fmt::format("Loaded rule-provider '{}' ({}/{}): {} entries", name, kind_shown(kind),
                    koru_rules::behavior_name(record.behavior()), record.current()->size()));
}

// With an interval of 3600 and a file from second 1000, second 4599 is fresh (3599 < 3600) and
// second 4600 is not. An interval of 0 or an unknown time counts as stale.
bool cache_fresh(std::uint64_t interval, std::optional<std::int64_t> modified) {
  if (interval == 0 || !modified) return false;
  const std::int64_t now = unix_now();
  // A file time ahead of the clock counts as fresh. It also keeps the difference below from being
  // negative, which the unsigned cast would turn into a huge age.
  if (now < *modified) return true;
  return static_cast<std::uint64_t>(now - *modified) < interval;
}

// An "http" record from a payload; the note when it starts empty.
std::optional<std::string> use_payload(RuleProviderRecord& record, const PayloadOutcome& payload,
                                       std::optional<RuleSetFormat> format,
                                       const koru_rules::RuleContext& context, bool strict) {
  // The bytes have to be present; fetch_all tests that before it calls. Rematch entries are not
  // dropped here, unlike for file and inline providers.
  auto built = payload_to_rule_set(*payload.bytes, record.behavior(), format, context, strict, false);
  if (payload.kind == PayloadOutcome::Kind::Cached) {
    if (!built) {
      // The record keeps the empty set it was created with; the text returned becomes its last
      // error.
      record.set_status(FetchStatus::Failed);
      return fmt::format("ignoring the on-disk cache, which no longer parses: {}", built.error());
    }
    record.install(std::move(built->set), built->format);
    // Has to follow install, which stamps the present time. The record then shows the age of the
    // cache file and not the moment it was read.
    if (payload.modified) record.set_updated_at(std::max<std::int64_t>(0, *payload.modified));
    // The stale set is used right away, and the mark makes refresh_due fetch a new one in the
    // background.
    if (!cache_fresh(record.interval(), payload.modified)) record.set_status(FetchStatus::RefreshDue);
    return std::nullopt;
  }
  if (!built) {
    record.set_status(FetchStatus::Failed);
    return fmt::format("ignoring the payload, which does not parse: {}", built.error());
  }
  record.install(std::move(built->set), built->format);
  // Only a payload that parsed is written, so a broken download cannot replace a good cache.
  // Testing the cache first means a record without one does not claim the flag that is shared by
  // copies of the outcome.
  if (record.cache() && !payload.cache_written->exchange(true)) write_cache(*record.cache(), *payload.bytes);
  return std::nullopt;
}

}  // namespace

Result<providers::RuleProviderMap, ConfigError> fetch_all(const FetchAllInputs& in) {
  providers::RuleProviderMap out;
  if (in.entries == nullptr) return out;
  // Static, so the reference taken below stays valid for the whole call when the caller gives no
  // context.
  static const koru_rules::RuleContext kNoContext;
  const koru_rules::RuleContext& context = in.context ? *in.context : kNoContext;
  for (const auto& [name, entry] : *in.entries) {
    // Decides what one bad provider does. In strict mode it returns the error that ends the whole
    // load; otherwise it warns, notes the pair in warnings and returns nothing, and the caller
    // goes on to the next entry.
    const auto provider_failure = [&](const std::string& e) -> std::optional<ConfigError> {
      if (in.strict)
        return ConfigError::strict(
            fmt::format("rule-provider '{}' failed to load (strict mode): {}", name, e));
      warn(fmt::format("Failed to load rule-provider '{}': {}", name, e));
      if (in.warnings) in.warnings->emplace_back(name, e);
      return std::nullopt;
    };
    AdapterPtr route;
    if (entry.type == "http") {
      // Resolved even when the payload is already prefetched, because the record keeps the route
      // for its later refreshes.
      auto resolved = resolve_download_route(entry, in.default_route, in.lookup);
      if (!resolved) {
        if (in.strict)
          return strict_refusal(
              fmt::format("rule-provider '{}': download-proxy resolution failed (strict mode): {}", name,
                          resolved.error()));
        warn(fmt::format("Failed to load rule-provider '{}': {}", name, resolved.error()));
        if (in.warnings) in.warnings->emplace_back(name, resolved.error());
        continue;
      }
      route = std::move(*resolved);
    }
    const PayloadOutcome* prefetched = nullptr;
    if (in.payloads) {
      // Points into the caller's set, so nothing is copied. Null means that the prefetch left this
      // entry out.
      if (auto it = in.payloads->find(name); it != in.payloads->end()) prefetched = &it->second;
    }
    auto behavior = parse_behavior(entry.behavior);
    if (!behavior) {
      if (auto e = provider_failure(behavior.error())) return fail(std::move(*e));
      continue;
    }
    std::optional<RuleSetFormat> format;
    // An absent format is fine and leaves `format` empty. The lambda only says yes or no; on a no,
    // the callers parse the text again to get its error.
    const auto parse_format = [&]() -> bool {
      if (!entry.format) return true;
      auto parsed = koru_rules::rule_set::parse_format(*entry.format);
      if (!parsed) return false;
      format = *parsed;
      return true;
    };

    if (entry.type == "file") {
      if (entry.interval.value_or(0) != 0) {
        log::warn(
            kTarget, "rule-provider 'interval' is ignored for file providers",
            {{"message", "rule-provider 'interval' is ignored for file providers"}, {"provider", name}});
      }
      std::optional<std::string> failure;
      std::optional<fs::path> path;
      if (!entry.path) {
        failure = fmt::format("file provider '{}' requires a 'path'", name);
      } else if (auto resolved = cache_path(entry, in.provider_dir, name, false); !resolved) {
        failure = resolved.error();
      } else if (!*resolved) {
        failure = fmt::format("file provider '{}' requires a 'path'", name);
      } else {
        path = **resolved;
      }
      if (!failure && !parse_format()) failure = koru_rules::rule_set::parse_format(*entry.format).error();
      std::string bytes;
      if (!failure) {
        // A payload the prefetch could not read is read again here, so the failure reported is the
        // current one.
        if (prefetched && prefetched->bytes) {
          bytes = *prefetched->bytes;
        } else if (auto read = read_whole(*path); read) {
          bytes = std::move(*read);
        } else {
          failure = fmt::format("reading provider file {}: {}", path->string(), read.error());
        }
      }
      if (failure) {
        if (auto e = provider_failure(*failure)) return fail(std::move(*e));
        continue;
      }
      auto record = RuleProviderRecord::create(name, 1, *behavior, path->string(), 0, in.strict, format,
                                               std::nullopt, context);
      // Outside strict mode bad rematch entries are dropped, so one of them does not cost the
      // provider its other rules.
      auto built = payload_to_rule_set(bytes, *behavior, format, context, in.strict, true);
      if (!built) {
        if (auto e = provider_failure(built.error())) return fail(std::move(*e));
        continue;
      }
      // Only now does the record get its set. A payload that failed above leaves no record in the
      // map at all, unlike an http provider, which stays with an empty set.
      record->install(std::move(built->set), built->format);
      loaded_debug(name, 1, *record);
      out.emplace(name, std::move(record));
    } else if (entry.type == "http") {
      std::optional<std::string> failure;
      std::optional<fs::path> cache;
      if (!entry.url) {
        failure = fmt::format("http provider '{}' requires a 'url'", name);
      } else if (in.strict && !boost::urls::parse_absolute_uri(*entry.url)) {
        failure = fmt::format("rule-provider '{}': invalid url '{}' (strict mode)", name, *entry.url);
      } else if (auto resolved = cache_path(entry, in.provider_dir, name, false); !resolved) {
        failure = resolved.error();
      } else {
        cache = *resolved;
      }
      if (!failure && !parse_format()) failure = koru_rules::rule_set::parse_format(*entry.format).error();
      if (failure) {
        if (auto e = provider_failure(*failure)) return fail(std::move(*e));
        continue;
      }
      auto record = RuleProviderRecord::create(name, 0, *behavior, *entry.url, entry.interval.value_or(0),
                                               in.strict, format, cache, context);
      // Kept without the default User-Agent, which is added for each download, so a later refresh
      // sends the one in force then.
      record->headers = proxy_provider::provider_header_pairs(entry.header);
      record->route = route;
      std::optional<std::string> note;
      PayloadOutcome local;
      const PayloadOutcome* payload = prefetched;
      // Without a prefetched outcome the same order applies as in load_all: the cache file first,
      // then a download that blocks this loop.
      if (!payload) {
        if (auto cached = read_cache(cache)) {
          local.kind = PayloadOutcome::Kind::Cached;
          local.bytes = std::move(cached->bytes);
          local.modified = cached->modified;
        } else {
          auto got = download_now(*entry.url, with_default_user_agent(record->headers, in.user_agent), route);
          if (got) {
            local.kind = PayloadOutcome::Kind::Downloaded;
            local.bytes = std::move(*got);
          } else {
            local.kind = PayloadOutcome::Kind::Failed;
            local.failure = std::move(got.error());
          }
        }
        payload = &local;
      }
      // Reached in strict mode too: a payload that cannot be had, or does not parse, is no reason
      // to refuse the document. The provider starts empty and keeps the reason.
      if (payload->kind == PayloadOutcome::Kind::Failed || !payload->bytes) {
        record->set_status(FetchStatus::Failed);
        note = payload->failure;
      } else {
        note = use_payload(*record, *payload, format, context, in.strict);
      }
      if (note) {
        warn(fmt::format("rule-provider '{}': payload unavailable, starting empty: {}", name, *note));
        record->set_last_error(*note);
      } else {
        loaded_debug(name, 0, *record);
      }
      // Added in both cases, so rules that name the provider find it, and a later install reaches
      // them through its matcher.
      out.emplace(name, std::move(record));
    } else if (entry.type == "inline") {
      std::optional<std::string> failure;
      if (entry.interval.value_or(0) != 0) {
        // Refused and not ignored, unlike the interval of a file provider, which only gets a
        // warning.
        failure = fmt::format(
            "rule-provider '{}': inline providers cannot refresh; remove the `interval:` field", name);
      } else if (!entry.payload) {
        failure = fmt::format("rule-provider '{}': inline type requires `payload:`", name);
      }
      RuleSetPtr set;
      if (!failure) {
        if (in.strict) {
          auto built = koru_rules::rule_set::build_from_payload_strict(*behavior, *entry.payload, context);
          if (built)
            set = std::move(*built);
          else
            failure = built.error();
        } else {
          // The payload is already a list of entries, so it skips payload_to_rule_set and goes
          // straight to the builder.
          auto kept = rule_provider_payload::drop_bad_rematch_entries(*entry.payload, *behavior, context);
          set = koru_rules::rule_set::build_from_payload(*behavior, kept, context);
        }
      }
      if (failure) {
        if (auto e = provider_failure(*failure)) return fail(std::move(*e));
        continue;
      }
      // The format is only recorded here, as the entries need no parsing. A name that is not
      // understood leaves it empty, and Yaml is noted instead.
      parse_format();
      auto record = RuleProviderRecord::create(name, 2, *behavior, "", 0, in.strict, std::nullopt,
                                               std::nullopt, context);
      record->install(std::move(set), format.value_or(RuleSetFormat::Yaml));
      loaded_debug(name, 2, *record);
      out.emplace(name, std::move(record));
    } else {
      if (auto e = provider_failure(fmt::format("unknown rule-provider type: {}", entry.type)))
        return fail(std::move(*e));
    }
  }
  return out;
}

void refresh_due(const providers::RuleProviderMap& providers) {
  for (const auto& [name, provider] : providers) {
    auto record = std::dynamic_pointer_cast<RuleProviderRecord>(provider);
    // Takes only records that use_payload marked for holding a stale cache. A record without a
    // status compares unequal and is skipped, as is a provider of another type.
    if (!record || record->status() != FetchStatus::RefreshDue) continue;
    {
      // Raised before the thread starts, so a wait_refreshes that follows at once cannot see 0
      // while a refresh is about to begin.
      std::lock_guard lock(refreshes().mu);
      ++refreshes().running;
    }
    const auto finished = [] {
      std::lock_guard lock(refreshes().mu);
      --refreshes().running;
      refreshes().cv.notify_all();
    };
    // The closure owns a reference to the record, so the detached thread can finish even if the
    // provider map is dropped meanwhile.
    auto started = start_thread("rule-provider-refresh", kThreadStack, [record, finished]() {
      // The User-Agent of the core's downloads as it stands now (the document's
      // "global-ua", else the built-in one) unless the provider names its own.
      auto got = download_now(
          record->source(),
          with_default_user_agent(record->headers, *koru_common::user_agent::default_user_agent()),
          record->route);
      if (got) {
        // Uses the format noted at the last install. If the download or the parse fails, the old
        // set stays in use and only a warning is logged.
        auto built = payload_to_rule_set(*got, record->behavior(), record->format(), record->context,
                                         record->strict(), false);
        if (built) {
          record->install(std::move(built->set), built->format);
          // Written after the parse has succeeded, so the cache keeps its last good payload when a
          // refresh brings a bad one.
          if (record->cache()) write_cache(*record->cache(), *got);
          debug(fmt::format("rule-provider '{}': refreshed in the background", record->name()));
        } else {
          warn(fmt::format("rule-provider '{}': refreshed payload does not parse: {}", record->name(),
                           built.error()));
        }
      } else {
        warn(fmt::format("rule-provider '{}': background refresh failed: {}", record->name(), got.error()));
      }
      finished();
    });
    // The thread's own call to finished will not come, so the count is taken back here; otherwise
    // wait_refreshes would block for good.
    if (!started) finished();
  }
}

void wait_refreshes() {
  // Returns at once when nothing runs. It waits for the count to be 0, not for particular threads,
  // so refreshes begun during the wait are waited for as well.
  std::unique_lock lock(refreshes().mu);
  refreshes().cv.wait(lock, [] { return refreshes().running == 0; });
}

}  // namespace koru_config::rule_provider
