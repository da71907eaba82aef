// Proxy provider loading: payload application, one fetch with the cache as
// fallback, and the loads at start.

#include "providers/proxy_provider_load.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/crypto/siphash.hpp>
#include <koru_common/core_event.hpp>
#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/task.hpp>
#include <koru_common/unicode_text.hpp>
#include "config_fail.hpp"
#include "load/build_diagnostics.hpp"
#include "providers/download_limits.hpp"
#include "providers/provider_creation.hpp"
#include "providers/unix_time.hpp"
#include "settings/private_file.hpp"

namespace koru_config::proxy_provider {

using providers::unix_mtime;
using providers::unix_now;

using koru_common::AdapterPtr;
using koru_common::fail;
using koru_common::Result;
namespace log = koru_common::log;
namespace fs = std::filesystem;

namespace {

providers::DownloadLimitsSetting& limits_setting() {
  static providers::DownloadLimitsSetting setting;
  return setting;
}

// Background downloads started by create_all, counted so tests can wait.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
Background& background() {
  static Background b;
  return b;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A whole file as UTF-8 text; errors are the read's or "stream did not
// contain valid UTF-8". `missing` is set when the file does not exist.
Result<std::string, std::string> read_text(const fs::path& path, bool* missing = nullptr) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (!exists && !ec) {
    if (missing) *missing = true;
    return fail(std::string("No such file or directory (os error 2)"));
  }
  if (fs::is_directory(path, ec)) return fail(std::string("Is a directory (os error 21)"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::string("read error"));
  if (!koru_common::unicode_text::is_utf8(text))
    return fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

// A blocking read on the runtime's blocking pool.
asio::awaitable<Result<std::string, std::string>> read_text_async(fs::path path, bool* missing = nullptr) {
  bool was_missing = false;
  auto job = [path = std::move(path), &was_missing]() noexcept -> Result<std::string, std::string> {
    try {
      return read_text(path, &was_missing);
    } catch (...) {
      return fail(std::string("background task failed"));
    }
  };
  auto got = co_await koru_common::runtime::run_blocking(std::move(job));
  if (missing) *missing = was_missing;
  co_return got;
}

// The provider's fetch lock: taken by waiting in turn (no time limit), from
// any runtime, and released on every way out.
class FetchLock {
 public:
  static asio::awaitable<FetchLock> take(const ProxyProviderPtr& provider) {
    koru_common::sync::AsyncLock& lock = provider->load_state().fetch_lock;
    co_await lock.lock_uncancelled();
    co_return FetchLock(&lock);
  }
  FetchLock(FetchLock&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  FetchLock& operator=(FetchLock&&) = delete;
  ~FetchLock() {
    if (lock_) lock_->unlock();
  }

 private:
  explicit FetchLock(koru_common::sync::AsyncLock* lock) : lock_(lock) {}
  koru_common::sync::AsyncLock* lock_;
};

std::string cut_event_text(std::string text) { return koru_common::limit_event_message(std::move(text)); }

void publish_update_failure(const std::string& name, const std::string& error) {
  const std::string prefix = fmt::format("proxy-provider '{}': ", name);
  std::string message = std::string_view(error).starts_with(prefix) ? error.substr(prefix.size()) : error;
  koru_common::CoreEvent event;
  event.kind = "proxy-provider.update";
  event.message = cut_event_text(fmt::format("Updating proxy provider '{}' failed: {}", name, message));
  event.subject = name;
  event.fields.emplace("error", cut_event_text(std::move(message)));
  koru_common::publish_core_event(std::move(event));
}

void publish_update(const ProxyProvider& provider, std::optional<std::size_t> previous) {
  if (!previous) return;
  const std::size_t count = provider.proxies()->size();
  koru_common::CoreEvent event;
  event.kind = "proxy-provider.update";
  event.message = cut_event_text(
      fmt::format("Updated proxy provider '{}': {} proxies (was {})", provider.name(), count, *previous));
  event.subject = provider.name();
  event.fields.emplace("proxies", std::to_string(count));
  koru_common::publish_core_event(std::move(event));
}

// One warning per failed load, naming the provider and why.
void log_initial_load_failure(const ProxyProvider& provider, const std::string& error) {
  std::string_view failed = "initial provider load failed", next;
  if (provider.load_state().proxy_unresolvable.load()) {
    failed = "initial provider load failed (proxy not resolvable yet)";
    next = "starting empty \u2014 will retry once the route map is published";
  } else if (provider.source() == ProviderSource::File) {
    next = "starting empty until a refresh succeeds";
  } else {
    next = "starting empty until a background fetch succeeds";
  }
  const std::string message = fmt::format("proxy-provider '{}': {}: {}; {}", provider.name(), failed,
                                          build_diagnostics::provider_cause(provider.name(), error), next);
  log::warn(kTarget, message, {{"message", message}, {"provider", provider.name()}, {"error", error}});
}

// Stores the figures; true when they differ from the ones replaced.
bool store_subscription_info(ProxyProvider& provider, const std::optional<SubscriptionInfo>& info) {
  auto& state = provider.load_state();
  std::lock_guard lock(state.mu);
  const bool changed = state.subscription != info;
  state.subscription = info;
  return changed;
}

asio::awaitable<void> persist_subscription_info(const ProxyProvider& provider,
                                                const std::optional<SubscriptionInfo>& info) {
  const auto path = provider.subscription_info_path();
  if (!path) co_return;
  if (info) {
    co_await private_file::write(*path, subscription_info_text(*info));
  } else {
    auto job = [p = *path]() noexcept {
      std::error_code ec;
      fs::remove(p, ec);
      return true;
    };
    co_await koru_common::runtime::run_blocking(std::move(job));
  }
}

// The time a cache must be younger than to skip the background download.
bool cache_is_stale(const ProxyProvider& provider) {
  const auto interval = provider.settings().interval.value_or(0);
  if (interval == 0) return true;
  const auto mtime = provider.file_path() ? unix_mtime(*provider.file_path()) : std::nullopt;
  if (!mtime) return true;
  const std::int64_t now = unix_now();
  if (now < *mtime) return false;
  return static_cast<std::uint64_t>(now - *mtime) >= interval;
}

// One download on a runtime of its own thread, not waited for by anyone but
// wait_background_refreshes().
void start_background_refresh(ProxyProviderPtr provider, bool strict) {
  {
    std::lock_guard lock(background().mu);
    ++background().running;
  }
  std::thread([provider = std::move(provider), strict]() mutable noexcept {
    try {
      asio::io_context io;
      asio::co_spawn(io, fetch_with_cache_fallback(provider, strict, true, false), asio::detached);
      io.run();
    } catch (...) {
      const std::string error = koru_common::panic_message(std::current_exception());
      log::warn(kTarget,
                fmt::format("proxy-provider '{}': background refresh failed: {}", provider->name(), error),
                {{"provider", provider->name()}, {"error", error}});
    }
    provider.reset();
    std::lock_guard lock(background().mu);
    --background().running;
    background().cv.notify_all();
  }).detach();
}

}  // namespace

void set_download_limits(internal_http::Limits limits) { limits_setting().set(std::move(limits)); }

internal_http::Limits download_limits() { return limits_setting().get(); }

void wait_background_refreshes() {
  std::unique_lock lock(background().mu);
  background().cv.wait(lock, [] { return background().running == 0; });
}

std::uint64_t payload_hash(std::string_view text) {
  koru_common::crypto::SipHash13 h;
  h.update(text);
  h.update_byte(0xFF);
  return h.finish();
}

std::optional<SubscriptionInfo> parse_subscription_info(std::string_view text) {
  SubscriptionInfo info;
  bool found = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = koru_common::unicode_text::trim(piece.substr(0, eq));
    const std::string_view value = koru_common::unicode_text::trim(piece.substr(eq + 1));
    std::uint64_t* figure = nullptr;
    if (ascii_iequals(key, "upload"))
      figure = &info.upload;
    else if (ascii_iequals(key, "download"))
      figure = &info.download;
    else if (ascii_iequals(key, "total"))
      figure = &info.total;
    else if (ascii_iequals(key, "expire"))
      figure = &info.expire;
    if (figure == nullptr) continue;
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t whole = 0;
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        *figure = whole;
        found = true;
        continue;
      }
    }
    const std::string owned(value);
    if (owned.empty()) continue;
    char* parse_end = nullptr;
    const double number = std::strtod(owned.c_str(), &parse_end);
    if (parse_end != owned.c_str() + owned.size()) continue;
    if (!std::isfinite(number) || number < 0) continue;
    *figure = number >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                               : static_cast<std::uint64_t>(number);
    found = true;
  }
  if (!found) return std::nullopt;
  return info;
}

std::string subscription_info_text(const SubscriptionInfo& info) {
  return fmt::format("upload={}; download={}; total={}; expire={}", info.upload, info.download, info.total,
                     info.expire);
}

internal_http::Headers provider_header_pairs(const std::optional<yaml_tree::HeaderMap>& header) {
  internal_http::Headers pairs;
  if (!header) return pairs;
  for (const auto& [name, values] : *header) {
    if (values.is_one()) {
      pairs.emplace_back(name, values.one());
    } else {
      for (const auto& value : values.many()) pairs.emplace_back(name, value);
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return pairs;
}

asio::awaitable<Result<bool, ConfigError>> apply_payload(ProxyProviderPtr provider, std::string text,
                                                         FetchedInfo fetched, bool check_only, bool publish) {
  auto& state = provider->load_state();
  const std::uint64_t hash = payload_hash(text);
  const bool strict = provider->strict();
  bool unchanged = false;
  bool had_payload = false;
  {
    std::lock_guard lock(state.mu);
    had_payload = state.fingerprint.has_value();
    unchanged = state.fingerprint == std::pair{hash, strict} && !state.ech_lookups_pending.load();
  }
  if (unchanged) {
    if (fetched.fetched && store_subscription_info(*provider, fetched.info)) {
      co_await persist_subscription_info(*provider, fetched.info);
    }
    co_return false;
  }

  auto parsed = co_await parse_proxies(provider, text, check_only);
  if (!parsed) co_return fail(std::move(parsed.error()));

  if (fetched.fetched) {
    if (provider->source() == ProviderSource::Http && provider->file_path()) {
      co_await private_file::write(*provider->file_path(), text);
    }
    store_subscription_info(*provider, fetched.info);
    co_await persist_subscription_info(*provider, fetched.info);
  } else if (const auto side = provider->subscription_info_path()) {
    auto read = co_await read_text_async(*side);
    store_subscription_info(*provider, read ? parse_subscription_info(*read) : std::nullopt);
  }

  std::optional<std::size_t> previous;
  if (had_payload) previous = provider->proxies()->size();
  const std::size_t count = parsed->members.size();
  log::info(kTarget, "proxy-provider refreshed",
            {{"provider", provider->name()}, {"count", std::to_string(count)}});
  provider->set_proxies(std::make_shared<const std::vector<AdapterPtr>>(std::move(parsed->members)));
  state.updated_at.store(unix_now());
  {
    std::lock_guard lock(state.mu);
    state.fingerprint = std::pair{hash, strict};
  }
  provider->set_last_payload(std::move(text));
  state.ech_lookups_pending.store(!parsed->ech_lookups_done);
  if (fetched.fetched && publish) publish_update(*provider, previous);
  co_return true;
}

Result<AdapterPtr, std::string> resolve_download_proxy(const ProxyRegistryPtr& registry,
                                                       const std::optional<std::string>& name) {
  if (!name || name->empty()) return AdapterPtr{};
  const std::string_view trimmed = koru_common::unicode_text::trim(*name);
  if (trimmed.empty())
    return fail(std::string("download proxy name is blank \u2014 expected a proxy/group name or DIRECT"));
  if (ascii_iequals(trimmed, "direct")) return AdapterPtr{};
  AdapterPtr found = registry ? registry->find(trimmed) : nullptr;
  if (!found) return fail(fmt::format("download proxy '{}' is not a known proxy or group", trimmed));
  return found;
}

asio::awaitable<Result<bool, ConfigError>> fetch_with_cache_fallback(ProxyProviderPtr provider, bool strict,
                                                                     bool publish, bool check_only) {
  FetchLock lock = co_await FetchLock::take(provider);
  auto& state = provider->load_state();
  const std::string& name = provider->name();

  std::optional<std::string> document;
  FetchedInfo info;
  std::string failure;
  bool read_failed = false;  // a "file" document that could not be read

  if (provider->source() == ProviderSource::File) {
    if (!provider->file_path()) {
      failure = fmt::format("proxy-provider '{}': failed to read {}: {}", name, "", "no path");
      read_failed = true;
    } else {
      auto read = co_await read_text_async(*provider->file_path());
      if (read) {
        document = std::move(*read);
        info.fetched = true;
      } else {
        failure = fmt::format("proxy-provider '{}': failed to read {}: {}", name,
                              provider->file_path()->string(), read.error());
        read_failed = true;
      }
    }
  } else {
    auto route = resolve_download_proxy(provider->registry(), provider->settings().proxy);
    if (!route) {
      state.proxy_unresolvable.store(true);
      failure = fmt::format("proxy-provider '{}': {}", name, route.error());
    } else {
      state.proxy_unresolvable.store(false);
      auto got = co_await internal_http::fetch(provider->settings().url.value_or(""),
                                               provider_header_pairs(provider->settings().header), *route,
                                               internal_http::kDefaultMaxBody, false, download_limits());
      if (!got) {
        failure = got.error().text;
      } else {
        std::optional<SubscriptionInfo> figures;
        for (const auto& [header, value] : got->headers) {
          if (ascii_iequals(header, "subscription-userinfo")) {
            figures = parse_subscription_info(value);
            break;
          }
        }
        std::string body(got->body.begin(), got->body.end());
        if (!koru_common::unicode_text::is_utf8(body)) {
          failure = "response body is not UTF-8: invalid utf-8 sequence";
        } else {
          document = std::move(body);
          info.fetched = true;
          info.info = figures;
        }
      }
    }
  }

  if (!document) {
    if (publish && !state.proxy_unresolvable.load()) publish_update_failure(name, failure);
    std::string outcome;
    if (provider->source() == ProviderSource::File) {
      if (strict && read_failed) co_return io_failure(std::move(failure));
      outcome = std::move(failure);
    } else {
      // One warning for the failed download: here when the cache stands in
      // for it, else the load's failure below, which carries the same text.
      if (!provider->file_path()) {
        outcome = fmt::format("{}; no on-disk cache is configured", failure);
      } else {
        auto cached = co_await read_text_async(*provider->file_path());
        if (cached) {
          build_diagnostics::warn_provider_fetch_failed_using_cache(name, failure,
                                                                    provider->file_path()->string());
          document = std::move(*cached);
          info = FetchedInfo{};
        } else {
          outcome =
              fmt::format("{}; no cache at {}: {}", failure, provider->file_path()->string(), cached.error());
        }
      }
    }
    if (!document) {
      log_initial_load_failure(*provider, outcome);
      co_return false;
    }
  }

  auto applied = co_await apply_payload(provider, std::move(*document), std::move(info), check_only, publish);
  if (applied) co_return true;
  const std::string error = applied.error().message;
  if (publish) publish_update_failure(name, error);
  if (strict && provider->source() == ProviderSource::File) {
    co_return fail(
        ConfigError(applied.error()).reworded(fmt::format("proxy-provider '{}': {}", name, error)));
  }
  log_initial_load_failure(*provider, error);
  co_return false;
}

asio::awaitable<bool> load_from_cache(ProxyProviderPtr provider) {
  FetchLock lock = co_await FetchLock::take(provider);
  const fs::path path = *provider->file_path();
  bool missing = false;
  auto read = co_await read_text_async(path, &missing);
  if (!read) {
    if (!missing) {
      log::warn(kTarget,
                fmt::format("proxy-provider '{}': ignoring unreadable cache {}: {}", provider->name(),
                            path.string(), read.error()),
                {{"provider", provider->name()}, {"path", path.string()}, {"error", read.error()}});
    }
    co_return false;
  }
  auto applied = co_await apply_payload(provider, std::move(*read), FetchedInfo{}, false, true);
  if (!applied) {
    log::warn(
        kTarget,
        fmt::format("proxy-provider '{}': ignoring unparseable cache {}: {}", provider->name(), path.string(),
                    build_diagnostics::provider_cause(provider->name(), applied.error().message)),
        {{"provider", provider->name()}, {"path", path.string()}, {"error", applied.error().message}});
    co_return false;
  }
  if (const auto mtime = unix_mtime(path)) provider->load_state().updated_at.store(*mtime);
  log::info(kTarget, "proxy-provider loaded from cache; refetching in the background",
            {{"provider", provider->name()}});
  co_return true;
}

namespace {

asio::awaitable<Result<bool, ConfigError>> initial_fetch_task(ProxyProviderPtr provider, bool strict) {
  auto result = co_await fetch_with_cache_fallback(std::move(provider), strict, true, false);
  co_return result;
}

struct Pending {
  std::string name;
  koru_common::task::TaskPtr task;
  std::shared_ptr<std::optional<Result<bool, ConfigError>>> result;
  std::shared_ptr<std::string> failure;
};

asio::awaitable<void> run_pending(ProxyProviderPtr provider, bool strict,
                                  std::shared_ptr<std::optional<Result<bool, ConfigError>>> out,
                                  std::shared_ptr<std::string> failure) {
  try {
    out->emplace(co_await initial_fetch_task(std::move(provider), strict));
  } catch (...) {
    *failure = koru_common::panic_message(std::current_exception());
    out->emplace(false);
  }
}

}  // namespace

asio::awaitable<Result<ProxyProviderMap, ConfigError>> create_all(providers::ProxyProviderStart start) {
  ProxyProviderMap out;
  if (start.entries == nullptr) co_return out;
  std::vector<Pending> pending;
  const ProviderEnvironment env{start.strict,    start.ipv6,     start.global_client_fingerprint,
                                start.published, start.dns_slot, start.home_dir};
  auto executor = co_await asio::this_coro::executor;
  for (const auto& [name, entry] : *start.entries) {
    auto built = provider_creation::build(name, entry, env);
    if (!built) {
      if (start.strict) {
        co_return strict_refusal(
            fmt::format("proxy-provider '{}' failed to load (strict mode): {}", name, built.error().message));
      }
      provider_creation::warn_create_failed(name, built.error().message);
      if (start.failures) start.failures->proxy_providers.emplace_back(name, built.error().message);
      continue;
    }
    ProxyProviderPtr provider = std::move(*built);
    if (provider->source() == ProviderSource::File) {
      auto loaded = co_await fetch_with_cache_fallback(provider, start.strict, true, false);
      if (!loaded) co_return fail(std::move(loaded.error()));
    } else if (provider->file_path() && co_await load_from_cache(provider)) {
      if (cache_is_stale(*provider)) start_background_refresh(provider, start.strict);
    } else {
      Pending p{name, nullptr, std::make_shared<std::optional<Result<bool, ConfigError>>>(),
                std::make_shared<std::string>()};
      p.task = koru_common::task::spawn(executor, run_pending(provider, start.strict, p.result, p.failure));
      pending.push_back(std::move(p));
    }
    out.emplace(name, std::move(provider));
  }
  // Each first download is waited for as it ends.
  for (auto& p : pending) {
    const koru_common::task::JoinResult joined = co_await p.task->join();
    if (!joined.completed() && p.failure->empty())
      *p.failure = joined.error.empty() ? "aborted" : joined.error;
    if (!p.failure->empty() || !p.result->has_value()) {
      log::warn(kTarget,
                fmt::format("proxy-provider '{}': initial fetch task failed: {}", p.name, *p.failure),
                {{"provider", p.name}, {"error", *p.failure}});
    } else if (!**p.result) {
      co_return fail(std::move((*p.result)->error()));
    }
  }
  co_return out;
}

asio::awaitable<void> reload_unresolved(const ProxyProviderMap& providers) {
  for (const auto& [name, provider] : providers) {
    if (!provider || !provider->load_state().proxy_unresolvable.load()) continue;
    co_await fetch_with_cache_fallback(provider, provider->strict(), true, false);
  }
}

namespace {

template <class T>
Result<T, ConfigError> run_on_temporary_runtime(asio::awaitable<Result<T, ConfigError>> op) {
  try {
    asio::io_context io;
    std::optional<Result<T, ConfigError>> out;
    std::string failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, Result<T, ConfigError> r) {
      if (e) {
        failure = koru_common::panic_message(e);
      } else {
        out.emplace(std::move(r));
      }
    });
    io.run();
    if (!out) return invalid_document(fmt::format("proxy-provider load failed: {}", failure));
    return std::move(*out);
  } catch (...) {
    return invalid_document(
        fmt::format("building the temporary async runtime for the proxy-provider load failed: {}",
                    koru_common::panic_message(std::current_exception())));
  }
}

asio::awaitable<Result<void, ConfigError>> locked_apply(ProxyProviderPtr provider, std::string payload) {
  FetchLock lock = co_await FetchLock::take(provider);
  auto applied = co_await apply_payload(provider, std::move(payload), FetchedInfo{}, true, false);
  if (!applied) co_return fail(std::move(applied.error()));
  co_return Result<void, ConfigError>{};
}

}  // namespace

Result<bool, ConfigError> fetch_blocking(const ProxyProviderPtr& provider, bool strict) {
  return run_on_temporary_runtime(fetch_with_cache_fallback(provider, strict, false, true));
}

Result<void, ConfigError> apply_payload_blocking(const ProxyProviderPtr& provider, std::string payload) {
  return run_on_temporary_runtime(locked_apply(provider, std::move(payload)));
}

}  // namespace koru_config::proxy_provider
