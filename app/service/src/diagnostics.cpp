#include "pendra_service/diagnostics.hpp"
#include "pendra_service/http_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include <koru_common/base64.hpp>
#include <koru_common/fs.hpp>
#include <koru_common/io_error.hpp>
#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/unique_fd.hpp>
#include <tarvo_engine/adapter.hpp>
#include <tarvo_subscription/update.hpp>
#include "pendra_service/log_target.hpp"

namespace pendra_service {
namespace {

namespace http = tarvo_runtime::http;
namespace rfc3339 = tarvo_profile::rfc3339;
namespace text = koru_common::unicode_text;
using koru_common::fail;

constexpr std::string_view kTarget = kServiceTarget;
constexpr std::string_view kUploadPath = "/v1/diagnostics";
constexpr std::uint64_t kAnswerCap = 1 << 20;

std::string os_error() { return koru_common::IoError::last_os_error().message(); }

std::string_view level_text(tarvo_stability::HealthLevel level) { return tarvo_stability::to_string(level); }

std::string_view stage_of(tarvo_stability::HealthLevel level) {
  switch (level) {
    case tarvo_stability::HealthLevel::Healthy:
      return "connected";
    case tarvo_stability::HealthLevel::Warning:
      return "degraded";
    case tarvo_stability::HealthLevel::Critical:
      return "failed";
  }
  return "failed";
}

// The newest `count` lines, newest first.
std::vector<std::string_view> newest_first(std::string_view log_text, std::size_t count) {
  std::vector<std::string_view> lines = split_log_lines(log_text);
  const std::size_t keep = std::min(count, lines.size());
  return {lines.rbegin(), lines.rbegin() + static_cast<std::ptrdiff_t>(keep)};
}

// ---- Redaction --------------------------------------------------------------

// Schemes of the proxy share links a log line may quote whole.
constexpr std::array<std::string_view, 16> kLinkSchemes = {
    "vless",  "vmess", "trojan",    "ss",   "ssr",    "socks",  "socks5", "socks5h",
    "hy2",    "hysteria", "hysteria2", "tuic", "anytls", "snell", "wireguard", "wg"};

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Where a URL quoted in a log line ends.
bool url_end(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         c == 0x7F;
}

bool link_scheme(std::string_view scheme) {
  for (std::string_view s : kLinkSchemes)
    if (text::iequals_ascii(scheme, s)) return true;
  return false;
}

// `url` without its user part and query ("scheme://[REDACTED]@host/p?[REDACTED]#f").
void append_masked_url(std::string& out, std::string_view url, std::size_t authority) {
  std::size_t path = url.find_first_of("/?#", authority);
  if (path == std::string_view::npos) path = url.size();
  const std::string_view host_part = url.substr(authority, path - authority);
  out.append(url.substr(0, authority));
  if (const auto at = host_part.rfind('@'); at != std::string_view::npos) {
    out.append("[REDACTED]");
    out.append(host_part.substr(at));
  } else {
    out.append(host_part);
  }
  std::string_view rest = url.substr(path);
  const auto query = rest.find('?');
  if (query == std::string_view::npos) {
    out.append(rest);
    return;
  }
  out.append(rest.substr(0, query + 1));
  const auto fragment = rest.find('#', query);
  if (query + 1 < (fragment == std::string_view::npos ? rest.size() : fragment)) out.append("[REDACTED]");
  if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
}

// Share links whole, and the user part and query of every other URL.
std::string mask_urls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t done = 0;  // bytes of `line` already in `out`
  std::size_t search = 0;
  while (true) {
    const auto sep = line.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > done && scheme_char(line[start - 1])) --start;
    while (start < sep && !letter(line[start])) ++start;  // a scheme begins with a letter
    std::size_t end = sep + 3;
    while (end < line.size() && !url_end(line[end])) ++end;
    if (start == sep) {
      search = sep + 3;
      continue;
    }
    out.append(line.substr(done, start - done));
    const std::string_view url = line.substr(start, end - start);
    if (link_scheme(line.substr(start, sep - start)))
      out.append("[LINK_REDACTED]");
    else
      append_masked_url(out, url, sep + 3 - start);
    done = search = end;
  }
  out.append(line.substr(done));
  return out;
}

// The query of a bare path ("GET /sub?token=... HTTP/1.1"): a word that
// begins with "/" keeps the text up to its "?" and from its "#".
std::string mask_path_queries(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (url_end(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && !url_end(line[end])) ++end;
    const std::string_view word = line.substr(i, end - i);
    const auto q = word.find('?');
    if (word.front() == '/' && q != std::string_view::npos) {
      const auto fragment = word.find('#', q);
      const std::size_t query_end = fragment == std::string_view::npos ? word.size() : fragment;
      out.append(word.substr(0, q + 1));
      if (query_end > q + 1) out.append("[REDACTED]");
      out.append(word.substr(query_end));
    } else {
      out.append(word);
    }
    i = end;
  }
  return out;
}

// ---- Report -----------------------------------------------------------------

int utc_year(const rfc3339::Timestamp& t) {
  const std::time_t seconds = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

koru_common::Result<std::string, std::string> read_log_tail(const std::filesystem::path& log_path) {
  koru_common::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail("log not found: " + os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("log not found: " + os_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool cut = size > kLogTailBytes;
  const auto start = static_cast<off_t>(cut ? size - kLogTailBytes : 0);
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return fail("log seek failed: " + os_error());
  std::string data;
  std::array<char, 65536> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("log read failed: " + os_error());
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (cut) {
    const auto nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  if (!text::is_utf8(data)) return fail(std::string("log read failed: stream did not contain valid UTF-8"));
  return data;
}

std::vector<std::string_view> split_log_lines(std::string_view log_text) {
  std::vector<std::string_view> lines;
  while (!log_text.empty()) {
    const auto nl = log_text.find('\n');
    std::string_view line = log_text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    log_text.remove_prefix(nl + 1);
  }
  return lines;
}

nlohmann::json diagnostics_view(const std::filesystem::path& log_path, const std::optional<std::string>& connected_node,
                                const tarvo_stability::StabilityAssessment& assessment) {
  std::string tail;
  if (auto read = read_log_tail(log_path)) {
    for (std::string_view line : newest_first(*read, kDiagnosticsLines)) {
      if (!tail.empty()) tail.push_back('\n');
      tail.append(line);
    }
  } else {
    tail = kLogTailUnavailable;
  }
  const std::string& raw = log_path.native();
  return {{"log_path", text::utf8_lossy({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()})},
          {"connected_node", connected_node ? nlohmann::json(*connected_node) : nlohmann::json(nullptr)},
          {"health", level_text(assessment.level)},
          {"stability_score", assessment.score},
          {"log_tail", std::move(tail)}};
}

koru_common::Result<std::vector<std::string>, std::string> recent_log_lines(const std::filesystem::path& log_path,
                                                                            std::size_t n) {
  auto read = read_log_tail(log_path);
  if (!read) return fail(std::move(read.error()));
  const std::vector<std::string_view> lines = split_log_lines(*read);
  const std::size_t skip = lines.size() > n ? lines.size() - n : 0;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
}

std::string new_unique_id() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t seq = counter.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since_epoch.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string digest =
      tarvo_subscription::sha256_hex(fmt::format("pendra:{}:{}:{}", nanos, ::getpid(), seq));
  return digest.substr(0, 16);
}

std::string redact_report_line(std::string_view line) {
  static const RE2 uuid_pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const RE2 bearer_pattern(R"((?i)bearer\s+\S+)");
  std::string out(line);
  RE2::GlobalReplace(&out, uuid_pattern, "[UUID_REDACTED]");
  RE2::GlobalReplace(&out, bearer_pattern, "Bearer [REDACTED]");
  return tarvo_engine::adapter::redact_secrets(mask_path_queries(mask_urls(out)));
}

ReportLevel report_level(const std::optional<std::string>& level) {
  if (level && (*level == "full" || *level == "enhanced")) return ReportLevel::Full;
  return ReportLevel::Safe;
}

HistoryCounts count_history(const std::vector<ConnStat>& history) {
  HistoryCounts counts{history.size(), 0};
  for (const ConnStat& entry : history)
    if (!text::iequals_ascii(entry.rule, "direct")) ++counts.not_direct;
  return counts;
}

std::string diagnostics_base_url(const DiagnosticsEndpoint& endpoint) {
  const std::string storage = http::read_env(endpoint.env, "TARVO_DIAGNOSTICS_BASE").value_or("");
  std::string_view value = storage;
  if (!text::is_utf8(value) || text::trim(value).empty()) value = endpoint.builtin_base;
  while (value.ends_with('/')) value.remove_suffix(1);
  return std::string(value);
}

nlohmann::json report_payload(const DiagnosticsReport& report) {
  const auto& a = report.assessment;
  nlohmann::json payload = {
      {"version", "0.2.0"},
      {"platform", "windows"},
      {"arch", "x86_64"},
      {"runtime", {{"mode", "system_proxy"}}},
      {"subscription",
       {{"node_count", report.history.entries},
        {"accepted_nodes", report.history.not_direct},
        {"unsupported_nodes", 0}}},
      {"network", {{"stage", stage_of(a.level)}, {"attempts", a.failure_count}}},
      {"routing", {{"rule_count", report.history.entries}}},
  };
  if (report_level(report.level) == ReportLevel::Full) {
    auto whole = koru_common::fs::read_regular_file(report.log_path);
    if (whole && text::is_utf8(*whole)) {
      nlohmann::json lines = nlohmann::json::array();
      for (std::string_view line : newest_first(*whole, kDiagnosticsLines)) lines.push_back(redact_report_line(line));
      payload["log_tail"] = std::move(lines);
    }
  }
  return payload;
}

asio::awaitable<koru_common::Result<nlohmann::json, std::string>> upload_diagnostics(DiagnosticsReport report,
                                                                                     DiagnosticsEndpoint endpoint) {
  const std::string level =
      report_level(report.level) == ReportLevel::Full ? *report.level : std::string("safe");
  const std::string base = diagnostics_base_url(endpoint);
  const std::string id = new_unique_id();
  const rfc3339::Timestamp now = rfc3339::Timestamp::at(endpoint.clock->wall_now());
  const std::string report_id = fmt::format("PENDRA-{:04}-{}", utc_year(now), id);

  const nlohmann::json payload = report_payload(report);
  const std::string bundle = payload.dump();
  const nlohmann::json body = {
      {"schema_version", 1},
      {"metadata",
       {{"app_version", "0.2.0"},
        {"platform", "windows"},
        {"arch", "x86_64"},
        {"collected_at", rfc3339::format(now, rfc3339::Zone::PlusZero)}}},
      {"bundle", koru_common::base64::encode_standard(
                     {reinterpret_cast<const std::uint8_t*>(bundle.data()), bundle.size()})},
  };

  http::ClientSettings settings;
  settings.user_agent.clear();
  settings.timeout = endpoint.timeout;
  settings.env = endpoint.env;
  settings.extra_ca_file = endpoint.extra_ca_file;
  auto client = http::Client::build(std::move(settings));
  if (!client) co_return fail(std::string(client.error().text()));
  http::Request request;
  request.method = "POST";
  request.url = base + std::string(kUploadPath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  request.proxy = http::EnvironmentProxy{};
  request.max_body = kAnswerCap;  // a larger answer counts as no JSON
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail("上传失败: " + std::string(response.error().text()));
  auto reading = response->text();
  auto answer_text = co_await std::move(reading);
  nlohmann::json answer = answer_text ? nlohmann::json::parse(*answer_text, nullptr, false) : nlohmann::json();
  if (answer.is_discarded() || !answer_text) answer = nlohmann::json::object();

  const int status = response->status();
  if (status < 200 || status > 299) {
    std::string reason = "unknown";
    if (answer.is_object() && answer.contains("reason") && answer["reason"].is_string())
      reason = answer["reason"].get<std::string>();
    co_return fail(fmt::format("服务端拒绝：{} {}", status_with_phrase(status), reason));
  }
  koru_common::log::info(kTarget, "DIAGNOSTICS upload ok",
                         {{"report_id", report_id}, {"level", level}});
  co_return nlohmann::json{{"ok", true}, {"report_id", report_id}, {"server", std::move(answer)}};
}

}  // namespace pendra_service
