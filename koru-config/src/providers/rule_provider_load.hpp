#pragma once
// Rule providers: the payload forms (MRS, YAML, text) and their rule sets,
// the cache file of each provider, the prefetch of every payload with its
// download board (at most four downloads at once on the "rule-provider-fetch"
// worker), and the construction of the provider records.
//
//   auto payloads = rule_provider::load_all(entries, provider_dir, egress, lookup, user_agent);
//   auto built = rule_provider::fetch_all({...payloads...});
//
// Events go to the target rule_provider_payload::kTarget with the field "message".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/result.hpp>
#include <koru_config/config_error.hpp>
#include <koru_config/providers.hpp>
#include <koru_rules/rule_context.hpp>
#include <koru_rules/rule_set.hpp>
#include <koru_rules/rule_set_format.hpp>
#include "document/blocks/section_providers.hpp"
#include "internal_http/internal_http.hpp"
#include "providers/rule_payloads.hpp"

namespace koru_config::rule_provider {

inline constexpr std::size_t kMaxConcurrentDownloads = 4;

// "domain", "ipcidr" (also "ip-cidr") or "classical" in any ASCII case; else
// "unknown rule-set behavior: {}".
koru_common::Result<koru_rules::RuleSetBehavior, std::string> parse_behavior(std::string_view text);

// True when the bytes begin like an MRS file: a zstd frame magic (28 B5 2F FD,
// the legacy FD 2F B5 1E or 22..27 B5 2F FD) or "MRS!".
bool looks_like_mrs(std::string_view bytes) noexcept;

struct BuiltSet {
  koru_rules::RuleSetPtr set;
  koru_rules::RuleSetFormat format;
};

// A payload as a rule set: MRS when the format says so or the bytes look like
// it ("mrs parse error: {}"), else UTF-8 ("payload is not valid UTF-8") text
// lines or YAML. Strict mode refuses the first bad entry ("rule-set entry
// error: {}").
koru_common::Result<BuiltSet, std::string> payload_to_rule_set(
    std::string_view bytes, koru_rules::RuleSetBehavior behavior,
    std::optional<koru_rules::RuleSetFormat> format, const koru_rules::RuleContext& context, bool strict,
    bool drop_bad_rematch);

// The provider's file: see the loader's table (a "file" provider's document,
// an "http" provider's cache). None when it has none; an error text when the
// path is refused.
koru_common::Result<std::optional<std::filesystem::path>, std::string> cache_path(
    const RawRuleProvider& entry, const std::optional<std::filesystem::path>& provider_dir,
    std::string_view name, bool warn);

// The first refused path of the mapping (warnings logged).
koru_common::Result<void, std::string> check_paths(const RawRuleProviders& entries,
                                                   const std::optional<std::filesystem::path>& provider_dir);

struct CachedFile {
  std::string bytes;
  std::optional<std::int64_t> modified;  // Unix seconds
};
std::optional<CachedFile> read_cache(const std::optional<std::filesystem::path>& path);
// Atomic write (temporary sibling, rename); true when the file holds the bytes.
bool write_cache(const std::filesystem::path& path, std::string_view bytes);

// The route of a provider's download: none for direct.
using AdapterLookup = std::function<koru_common::AdapterPtr(std::string_view)>;
koru_common::Result<koru_common::AdapterPtr, std::string> resolve_download_route(
    const RawRuleProvider& entry, const koru_common::AdapterPtr& default_route, const AdapterLookup& lookup);

internal_http::Headers with_default_user_agent(internal_http::Headers headers,
                                               const std::optional<std::string>& user_agent);

enum class FetchStatus { RefreshDue, Failed };

// One loaded rule provider. Its matcher is one stable object answering from
// the current set.
class RuleProviderRecord final : public koru_rules::RuleProvider,
                                 public std::enable_shared_from_this<RuleProviderRecord> {
 public:
  static std::shared_ptr<RuleProviderRecord> create(std::string name, int source_kind,
                                                    koru_rules::RuleSetBehavior behavior, std::string source,
                                                    std::uint64_t interval, bool strict,
                                                    std::optional<koru_rules::RuleSetFormat> format,
                                                    std::optional<std::filesystem::path> cache,
                                                    const koru_rules::RuleContext& context);

  std::string_view name() const noexcept override { return name_; }
  koru_rules::RuleSetBehavior behavior() const noexcept override { return behavior_; }
  std::shared_ptr<const koru_rules::RuleSetMatcher> matcher() const override;

  koru_rules::RuleSetPtr current() const;
  void install(koru_rules::RuleSetPtr set, koru_rules::RuleSetFormat format);
  bool loaded() const noexcept { return loaded_.load(); }
  koru_rules::RuleSetFormat format() const;
  std::optional<FetchStatus> status() const;
  void set_status(FetchStatus status);
  std::optional<std::string> last_error() const;
  void set_last_error(std::string text);
  std::int64_t updated_at() const noexcept { return updated_at_.load(); }
  void set_updated_at(std::int64_t t) noexcept { updated_at_.store(t); }
  std::uint64_t interval() const noexcept { return interval_; }
  const std::string& source() const noexcept { return source_; }
  const std::optional<std::filesystem::path>& cache() const noexcept { return cache_; }
  bool strict() const noexcept { return strict_; }

  // The download of an "http" provider, kept for its refresh.
  internal_http::Headers headers;
  koru_common::AdapterPtr route;
  koru_rules::RuleContext context;  // the parse context of its payloads

 private:
  RuleProviderRecord() = default;
  std::string name_;
  int source_kind_ = 0;
  koru_rules::RuleSetBehavior behavior_{};
  std::string source_;
  std::uint64_t interval_ = 0;
  bool strict_ = false;
  std::optional<std::filesystem::path> cache_;
  mutable std::shared_mutex set_mu_;
  koru_rules::RuleSetPtr set_;
  mutable std::mutex small_mu_;
  koru_rules::RuleSetFormat format_ = koru_rules::RuleSetFormat::Yaml;
  std::optional<FetchStatus> status_;
  std::optional<std::string> last_error_;
  std::atomic<bool> loaded_{false};
  std::atomic<std::int64_t> updated_at_{0};
};

// The download worker's outcome for one slot.
struct DownloadOutcome {
  std::optional<std::string> bytes;
  std::string failure;
};

// The board the prefetch waits on: one slot per download, filled once.
class DownloadBoard {
 public:
  explicit DownloadBoard(std::size_t slots) : slots_(slots) {}
  // Fills a pending slot; a slot already filled keeps its first outcome.
  void post(std::size_t index, DownloadOutcome outcome);
  // Waits until no slot is pending and takes every outcome, in slot order.
  std::vector<DownloadOutcome> take_all();
  std::size_t size() const noexcept { return slots_.size(); }

 private:
  enum class State { Pending, Done, Taken };
  struct Slot {
    State state = State::Pending;
    DownloadOutcome outcome;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
};

// Posts "the download worker exited" to every slot when the worker ends.
class WorkerExitGuard {
 public:
  explicit WorkerExitGuard(std::shared_ptr<DownloadBoard> board) : board_(std::move(board)) {}
  WorkerExitGuard(WorkerExitGuard&&) = default;
  WorkerExitGuard& operator=(WorkerExitGuard&&) = delete;
  ~WorkerExitGuard();

 private:
  std::shared_ptr<DownloadBoard> board_;
};

struct DownloadJob {
  std::string name;
  std::string url;
  internal_http::Headers headers;
  koru_common::AdapterPtr route;
};

// The worker's body: its own runtime, at most four downloads at once, each
// outcome posted to the job's slot.
void run_download_worker(WorkerExitGuard guard, std::vector<DownloadJob> jobs,
                         std::shared_ptr<DownloadBoard> board, internal_http::Limits limits);

// The prefetch: files and caches read, downloads made. Never fails.
providers::RulePayloadSet load_all(const RawRuleProviders& entries,
                                   const std::optional<std::filesystem::path>& provider_dir,
                                   const koru_common::AdapterPtr& default_route, const AdapterLookup& lookup,
                                   const std::optional<std::string>& user_agent);

struct FetchAllInputs {
  const RawRuleProviders* entries = nullptr;
  std::optional<std::filesystem::path> provider_dir;
  const koru_rules::RuleContext* context = nullptr;
  koru_common::AdapterPtr default_route;
  AdapterLookup lookup;
  providers::RulePayloadSetPtr payloads;
  std::optional<std::string> user_agent;
  bool strict = false;
  std::vector<std::pair<std::string, std::string>>* warnings = nullptr;
};

// The records, built from the prefetched payloads, the caches, or a download
// made on the spot. Strict mode fails on a provider failure.
koru_common::Result<providers::RuleProviderMap, ConfigError> fetch_all(const FetchAllInputs& in);

// Downloads again, on a thread of its own, every record marked RefreshDue and
// installs the new set on success (the running core only). Not waited for.
void refresh_due(const providers::RuleProviderMap& providers);
// Waits for the refreshes started by refresh_due.
void wait_refreshes();

// The download client's limits for rule-provider downloads (tests set short ones).
void set_download_limits(internal_http::Limits limits);
internal_http::Limits download_limits();

}  // namespace koru_config::rule_provider
