/*
 * Downloads the geodata files that a configuration needs and that are missing on disk.
 * auto_update_task asks which files are missing, picks one egress for all of them and fetches them
 * one after another. Each body streams into a temporary sibling, which is checked and then renamed
 * over the target, so a failed fetch or a wrong body leaves an existing target as it was.
 * Creating, checking and renaming run on the blocking pool, while the body is written by the sink
 * as its pieces arrive. The descriptor and the guard of the temporary file pass from the coroutine
 * to the publishing step, which closes the one and settles the other.
 */
#include "geodata/geodata_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include <koru_common/enums.hpp>
#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_rules/geosite.hpp>
#include "geodata/egress_walk.hpp"
#include "geodata/geodata_egress.hpp"
#include "geodata/mmdb.hpp"
#include "geodata/rule_line_scan.hpp"
#include "graph/builtin_targets.hpp"
#include "providers/provider_services.hpp"
#include "settings/private_file.hpp"

namespace koru_config::geodata_download {
namespace {

using koru_common::fail;
namespace log = koru_common::log;

constexpr std::string_view kTarget = "koru_config";
constexpr std::string_view kFileTarget = "koru_config::geodata";
// One hour. Younger temporary files are kept, since another download may still be writing them.
constexpr std::chrono::seconds kStaleAge{3600};

// The casts matter because std::isspace is undefined for negative char values, which bytes above
// 127 can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::set<std::string> provider_names(const RawConfig& config) {
  std::set<std::string> out;
  if (config.proxy_providers)
    for (const auto& [name, entry] : *config.proxy_providers) out.insert(name);
  return out;
}

// The route through an adapter reached by the default egress: the direct
// retry is allowed when no way from it leads to a dialer chain or a provider.
GeodataEgress through(const RawConfig& config, std::string_view name, koru_common::AdapterPtr adapter) {
  // The adapter only travels through the walk as its handle; `free` becomes the permission to
  // retry directly.
  auto choice =
      egress_walk::egress_free_of_dialer_chains(config, provider_names(config), name, std::move(adapter));
  return ThroughAdapter{std::move(choice.handle), choice.free};
}

// None means the name is unknown, and the caller then tries its next choice. With `walk` off the
// route gets no direct retry; with it on, the groups behind the name decide.
std::optional<GeodataEgress> by_target(const RawConfig& config, std::string_view name,
                                       const AdapterRegistry& adapters, bool walk) {
  auto target = resolve_egress_target(name, adapters);
  if (!target) return std::nullopt;
  // Tested before the builtin case so that a rejecting target blocks the download instead of
  // turning into a direct connection.
  if (target->rejects()) return Blocked{std::string(target->builtin)};
  if (target->is_builtin()) return Direct{};
  if (!walk) return ThroughAdapter{target->adapter, false};
  return through(config, name, target->adapter);
}

// Why a downloaded file may not replace the target, or none.
std::optional<std::string> file_problem(geodata_settings::MissingGeodataFile::Kind kind,
                                        const std::filesystem::path& path, std::uint64_t size) {
  // The size comes first, so an empty body gets its own message instead of a parser error.
  if (size == 0) return "the server sent an empty body";
  if (kind == geodata_settings::MissingGeodataFile::Kind::Geosite) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file into memory, as the geosite reader takes the complete body.
    std::vector<std::uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto sets = koru_rules::geosite::read_sets(body, koru_rules::WantedCodes{});
    if (!sets) return fmt::format("the body is not a geosite database: {}", sets.error().message());
    return std::nullopt;
  }
  // Opening the file is the check itself; the mapping is dropped on return, before the caller
  // renames the file.
  auto db = mmdb::Mapped::open(path);
  if (!db) return fmt::format("the body is not a MaxMind DB database: {}", db.error());
  return std::nullopt;
}

}  // namespace

// The choices in order: the configured download proxy, the tunnel mode, the target of the final
// MATCH rule, the first listed proxy, and at last a direct connection. A blank or unknown download
// proxy is logged and passed over.
GeodataEgress choose_egress(const RawConfig& config, const providers::GeodataSettings& settings,
                            const AdapterRegistry& adapters) {
  if (settings.download_proxy) {
    const std::string_view name = trim(*settings.download_proxy);
    if (name.empty()) {
      // No walk here: a proxy the user named for downloads is used without a direct retry, even
      // when no chain or provider lies behind it.
      log::warn(kTarget, "geodata.proxy: blank value ignored; using the default egress");
    } else if (auto route = by_target(config, name, adapters, false)) {
      return *route;
    } else {
      log::warn(kTarget, fmt::format("geodata.proxy '{}' is not a known proxy or group; falling back to the "
                                     "default egress",
                                     name));
    }
  }
  // A mode that is absent or cannot be parsed counts as Rule.
  auto mode = koru_common::TunnelMode::Rule;
  if (config.mode)
    if (auto parsed = koru_common::tunnel_mode_from_str(*config.mode)) mode = *parsed;
  if (mode == koru_common::TunnelMode::Direct) return Direct{};
  if (mode == koru_common::TunnelMode::Global) {
    const auto global = adapters.find("GLOBAL");
    if (global == adapters.end()) return Direct{};
    return through(config, "GLOBAL", global->second);
  }
  if (auto match = builtin_targets::final_match_target(config)) {
    // Here the walk is on, so a direct retry depends on what the target leads to.
    if (auto route = by_target(config, *match, adapters, true)) return *route;
    log::warn(kTarget,
              fmt::format("geodata download: MATCH target '{}' is not a known proxy or group; falling "
                          "back to the first named proxy",
                          *match));
  }
  // Only the first entry is considered; if it has no adapter, the route is direct.
  if (config.proxies && !config.proxies->empty()) {
    if (auto adapter = providers::config_lookup_named(&config.proxies->front(), adapters)) {
      // The name is read without a check, which relies on the lookup above succeeding only for an
      // entry with a string "name".
      const auto& name = config.proxies->front().find("name")->second.get_ref<const std::string&>();
      return through(config, name, std::move(adapter));
    }
  }
  return Direct{};
}

namespace {

// The file steps before a download, on the blocking pool: stale temporary
// files of the target swept, its folder made, the owner-only temporary
// sibling created. The open descriptor, or why not.
koru_common::Result<int, std::string> prepare_temp_file(const std::filesystem::path& target,
                                                        const std::filesystem::path& temp) noexcept {
  namespace fs = std::filesystem;
  // The function is noexcept, so an exception that got out would end the process; it is turned
  // into an error result instead.
  try {
    koru_common::fs::sweep_stale_temp_files(target, kStaleAge);
    // Also clears a sibling whose extension is replaced: for "Country.mmdb" that is "Country.tmp".
    // The comparison below keeps a target that itself ends in ".tmp" from being removed, and a
    // missing sibling sets `ec`.
    fs::path legacy = target;
    legacy.replace_extension("tmp");
    std::error_code ec;
    const auto when = fs::last_write_time(legacy, ec);
    if (legacy != target && !ec && fs::file_time_type::clock::now() - when >= kStaleAge)
      fs::remove(legacy, ec);
    if (target.has_parent_path()) {
      // A folder that already exists is no error.
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail(ec.message());
    }
    // O_EXCL makes the call fail if the path exists, even as a symbolic link, so nothing already
    // there is written to. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
    return fd;
  } catch (...) {
    return fail(fmt::format("cannot write {}", temp.string()));
  }
}

// The file steps after a download, on the blocking pool: the temporary file
// closed, checked for its kind and renamed over the target, or removed.
koru_common::Result<void, std::string> publish_temp_file(int fd, private_file::TempFileGuard guard,
                                                         geodata_settings::MissingGeodataFile::Kind kind,
                                                         std::uint64_t written,
                                                         std::optional<std::string> fetch_error) noexcept {
  private_file::TempFileGuard temp = std::move(guard);  // removed here unless renamed
  try {
    // Closed before anything else, so the descriptor is released on failure too. A close can
    // report a late write error, which is why its result counts, but a fetch error is reported
    // first.
    const bool closed = ::close(fd) == 0;
    if (fetch_error) return fail(std::move(*fetch_error));
    if (!closed) return fail(fmt::format("cannot write {}", temp.temp_path.string()));
    // Must come before the rename; afterwards the old file would already be gone.
    if (auto problem = file_problem(kind, temp.temp_path, written)) return fail(std::move(*problem));
    std::error_code ec;
    // Both paths are in the same folder, so the rename replaces the target in one step and readers
    // see either the old file or the new one.
    std::filesystem::rename(temp.temp_path, temp.target, ec);
    if (ec) {
      return fail(fmt::format("atomic rename {} \u2192 {}: {}", temp.temp_path.string(), temp.target.string(),
                              ec.message()));
    }
    // Tells the guard that there is no temporary file left to remove.
    temp.persisted = true;
    return {};
  } catch (...) {
    return fail(fmt::format("cannot check {}", temp.temp_path.string()));
  }
}

}  // namespace

asio::awaitable<koru_common::Result<void, std::string>> download_file(
    const geodata_settings::MissingGeodataFile& file, const GeodataEgress& egress,
    const internal_http::Limits& limits) {
  // A blocked route ends here, before any file is touched.
  if (const auto* blocked = std::get_if<Blocked>(&egress))
    co_return fail(
        fmt::format("not fetching {}: the config routes geodata downloads to {}", file.url, blocked->target));
  // Stays null for a direct route, which also leaves the retry off.
  koru_common::AdapterPtr proxy;
  bool retry = false;
  if (const auto* via = std::get_if<ThroughAdapter>(&egress)) {
    proxy = via->adapter;
    retry = via->direct_fallback;
    log::info(kFileTarget, fmt::format("auto-update: downloading {} from {} via proxy '{}'",
                                       file.target.string(), file.url, proxy->name()));
  } else {
    log::info(kFileTarget,
              fmt::format("auto-update: downloading {} from {}", file.target.string(), file.url));
  }
  // The body goes to an owner-only temporary sibling as it arrives.
  private_file::TempFileGuard guard(private_file::temp_path_for(file.target), file.target);
  // Takes copies of the paths, because it runs on a pool thread.
  auto prepare = [target = file.target, temp = guard.temp_path]() noexcept {
    return prepare_temp_file(target, temp);
  };
  auto opened = co_await koru_common::runtime::run_blocking(std::move(prepare));
  if (!opened) {
    guard.persisted = true;  // nothing was created
    co_return fail(std::move(opened.error()));
  }
  // From here the descriptor is open and has no owner object; publish_temp_file closes it, which
  // is why a failed fetch still has to go through that step.
  const int fd = *opened;
  std::uint64_t written = 0;
  const std::string temp_text = guard.temp_path.string();
  // The sink refers to locals of this coroutine, which stay alive while the fetch below is
  // awaited.
  internal_http::BodySink sink =
      [&](std::span<const std::uint8_t> piece) -> koru_common::Result<void, std::string> {
    // A write may take only part of a piece: if 4 of 10 bytes are written, the loop goes on with
    // the other 6. A call interrupted by a signal is repeated, and a result of zero counts as
    // failure so the loop cannot spin.
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fmt::format("cannot write {}: {}", temp_text, std::strerror(errno)));
      piece = piece.subspan(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return {};
  };
  auto got = co_await internal_http::fetch_to(file.url, {}, proxy, internal_http::kDefaultMaxBody, retry,
                                              std::move(sink), limits);
  std::optional<std::string> fetch_error;
  if (!got) fetch_error = fmt::format("fetching {}: {}", file.url, got.error().text);
  // Built after the fetch because it copies the final `written`; the lambda is mutable so that it
  // can move the guard and the error on.
  auto publish = [fd, guard = std::move(guard), kind = file.kind, written,
                  fetch_error = std::move(fetch_error)]() mutable noexcept {
    return publish_temp_file(fd, std::move(guard), kind, written, std::move(fetch_error));
  };
  auto published = co_await koru_common::runtime::run_blocking(std::move(publish));
  if (!published) co_return fail(std::move(published.error()));
  log::info(kFileTarget, fmt::format("auto-update: {} updated ({} bytes)", file.target.string(), written));
  co_return koru_common::Result<void, std::string>{};
}

// `update` is a reference, so the caller must keep it and what it points to alive until the task
// ends.
asio::awaitable<void> auto_update_task(const providers::GeodataUpdate& update, internal_http::Limits limits) {
  if (update.config == nullptr || update.settings == nullptr) co_return;
  const auto needs = geodata_needs(*update.config, update.rule_lines);
  // Which files exist is asked of the file system on the blocking pool.
  auto find_missing = [settings = *update.settings, needs]() noexcept {
    // A failed check counts as nothing missing: it is logged and no download starts.
    try {
      return geodata_settings::missing_files(settings, needs);
    } catch (...) {
      log::warn(kTarget, "geodata: cannot tell which files are missing; nothing is downloaded");
      return std::vector<geodata_settings::MissingGeodataFile>{};
    }
  };
  const auto missing = co_await koru_common::runtime::run_blocking(std::move(find_missing));
  if (missing.empty()) co_return;
  // Stands in when there are no adapters; being static, it outlives the reference taken to it.
  static const AdapterRegistry kNone;
  const GeodataEgress egress =
      choose_egress(*update.config, *update.settings, update.adapters ? *update.adapters : kNone);
  // One file at a time. A failure is only logged, so the remaining files still get their turn.
  for (const auto& file : missing) {
    log::info(kTarget, fmt::format("geodata: downloading {} to {}", file.url, file.target.string()));
    auto done = co_await download_file(file, egress, limits);
    if (!done) log::warn(kTarget, fmt::format("geodata: failed to download {} — {}", file.url, done.error()));
  }
}

}  // namespace koru_config::geodata_download
