#pragma once
// Diagnostics: the local view of the application's health, the newest lines
// of its log file, and the report that goes to the maker's diagnostics
// endpoint. The diagnostics room's `view`, `recent_log_lines`
// and `upload` call these with what they read of the service, each short lock taken and released before the call:
//
//   auto view = diagnostics_view(log_path, current_node_copy, stability->assess());
//   auto lines = recent_log_lines(log_path, n);           // oldest first, or the error text
//   DiagnosticsReport report{level, log_path, stability->assess(), count_history(history_copy)};
//   auto sent = co_await upload_diagnostics(report);      // {"ok", "report_id", "server"}
//
// Nothing here writes a file or changes the service's state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_profile/rfc3339.hpp>
#include <tarvo_runtime/http_client.hpp>
#include <tarvo_stability/stability_monitor.hpp>

#include "pendra_service/conn_history.hpp"

namespace pendra_service {

// The view and the recent lines read at most this much of the log's end.
inline constexpr std::uint64_t kLogTailBytes = 262'144;
// Lines in the view's "log_tail" and in the report.
inline constexpr std::size_t kDiagnosticsLines = 80;
// The view's "log_tail" when the tail cannot be read.
inline constexpr std::string_view kLogTailUnavailable = "(日志文件为空或不存在)";

// The last 256 KiB of the log as text, without the line the cut went
// through. Errors: "log not found: ", "log seek failed: ", "log read failed: "
// followed by the cause.
koru_common::Result<std::string, std::string> read_log_tail(const std::filesystem::path& log_path);

// Lines split at line feeds, a carriage return before one dropped; a final
// line feed makes no empty last line.
std::vector<std::string_view> split_log_lines(std::string_view text);

// {"connected_node", "health", "log_path", "log_tail", "stability_score"}:
// the tail's newest 80 lines, newest first. Never fails.
nlohmann::json diagnostics_view(const std::filesystem::path& log_path, const std::optional<std::string>& connected_node,
                                const tarvo_stability::StabilityAssessment& assessment);

// The last `n` lines of the tail, oldest first, or read_log_tail's error.
koru_common::Result<std::vector<std::string>, std::string> recent_log_lines(const std::filesystem::path& log_path,
                                                                            std::size_t n);

// 16 lower-case hexadecimal digits, distinct for every call of the process.
std::string new_unique_id();

// A log line as the report may carry it: identifiers of the 8-4-4-4-12 form
// become "[UUID_REDACTED]", "bearer <token>" in any case "Bearer [REDACTED]",
// secret-looking keys' values "***" (the engine's redactor), share links
// "[LINK_REDACTED]", and the user part and query of any other URL or path
// "[REDACTED]".
std::string redact_report_line(std::string_view line);

// "full" and "enhanced" (exactly) carry the log's newest lines; anything
// else, and none, is "safe".
enum class ReportLevel : std::uint8_t { Safe, Full };
ReportLevel report_level(const std::optional<std::string>& level);

// Counted over the connection history, under the caller's lock.
struct HistoryCounts {
  std::size_t entries = 0;
  std::size_t not_direct = 0;  // entries whose rule is not "direct" in any case
};
HistoryCounts count_history(const std::vector<ConnStat>& history);

// Where the report goes and the clock of its time stamp and id.
struct DiagnosticsEndpoint {
  std::string builtin_base = "https://diagnostics.pendra.app";
  // Reads TARVO_DIAGNOSTICS_BASE (and the proxy variables); empty: std::getenv.
  tarvo_runtime::http::EnvReader env;
  std::chrono::milliseconds timeout{15'000};
  std::optional<std::string> extra_ca_file;  // trust anchors beside the built-in roots (tests)
  std::shared_ptr<koru_common::time::TimeSource> clock = koru_common::time::steady_time_source();
};

// TARVO_DIAGNOSTICS_BASE when it is not blank (taken as it is), else the
// built-in base; trailing "/" removed.
std::string diagnostics_base_url(const DiagnosticsEndpoint& endpoint = {});

struct DiagnosticsReport {
  std::optional<std::string> level;
  std::filesystem::path log_path;
  tarvo_stability::StabilityAssessment assessment;
  HistoryCounts history;
};

// The report's payload ("bundle" before encoding); with ReportLevel::Full the
// whole log file's newest 80 lines, newest first and redacted, as "log_tail"
// (left out when the file cannot be read as text).
nlohmann::json report_payload(const DiagnosticsReport& report);

// POSTs {"bundle", "metadata", "schema_version"} to the base followed by
// "/v1/diagnostics". {"ok": true, "report_id": "PENDRA-<year>-<id>",
// "server": the answer's JSON, {} when it is none}, or the text for the page:
// the client's, "上传失败: " + cause, or "服务端拒绝：<code> <phrase> <reason>".
asio::awaitable<koru_common::Result<nlohmann::json, std::string>> upload_diagnostics(
    DiagnosticsReport report, DiagnosticsEndpoint endpoint = {});

}  // namespace pendra_service
