#include "pendra_service/xray_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/unique_fd.hpp>
#include <tarvo_runtime/http_client.hpp>
#include <tarvo_runtime/paths.hpp>
#include <tarvo_tunnel/command_runner.hpp>

#include "pendra_service/integrity.hpp"
#include "pendra_service/zip_reader.hpp"
#include "xray/fd_write.hpp"
#include "pendra_service/log_target.hpp"

namespace pendra_service {
namespace {

using koru_common::Result;
namespace stdfs = std::filesystem;
namespace http = tarvo_runtime::http;
namespace log = koru_common::log;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = kServiceTarget;
constexpr std::string_view kUserAgent = "pendra/0.1";
constexpr std::size_t kMaxRedirects = 10;
// Caps on what is held in memory: a release list is some hundred kilobytes,
// the archive some tens of megabytes.
constexpr std::uint64_t kMaxReleaseBody = 16u << 20;
constexpr std::uint64_t kMaxAssetBody = 512u << 20;
constexpr std::chrono::milliseconds kVersionLimit = 5s;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_status_error(int status) { return status >= 400 && status <= 599; }

std::string host_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  return std::string(parsed->host());
}

koru_common::Result<void, std::string> within_redirect_limit(std::span<const boost::urls::url> earlier) {
  if (earlier.size() > kMaxRedirects) return fail("too many redirects");
  return {};
}

std::optional<std::string> trimmed(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The parts of a version that are unsigned 64-bit decimals.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (!part.empty() && ec == std::errc() && end == part.data() + part.size()) out.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// "MD5= 0123..." and the like: the label, or none for a line of another form.
std::optional<std::string> dgst_label(std::string_view line, std::string& value) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string label;
  for (const char c : line.substr(0, eq)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      label += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (c != '-' && c != '_') {
      return std::nullopt;
    }
  }
  auto rest = trimmed(line.substr(eq + 1));
  if (!rest) return std::nullopt;
  value = *rest;
  return label;
}

Result<void, std::string> write_whole(const stdfs::path& path, std::string_view bytes) {
  koru_common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(os_error(errno));
  return detail::write_fd_all(fd.get(), bytes);
}

void remove_tree(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

// The context's locator, else the kernels of the data folder that holds
// `kernel_dir` ("DATA/kernels/xray").
std::optional<stdfs::path> locate(const XrayUpdateContext& ctx) {
  if (ctx.locate) return ctx.locate();
  return tarvo_runtime::paths::locate_kernel_dir(tarvo_runtime::paths::KernelKind::Xray,
                                                 ctx.kernel_dir.parent_path().parent_path());
}

}  // namespace

bool xray_tag_is_safe(std::string_view tag) {
  if (tag.empty() || tag.size() > 64) return false;
  const bool allowed = std::ranges::all_of(tag, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
  return allowed && tag.find_first_not_of('.') != std::string_view::npos;
}

asio::awaitable<Result<std::string, std::string>> fetch_latest_xray_release(XrayEndpoints endpoints, std::string channel) {
  const bool list = channel == "beta" || channel == "preview";
  const std::string url = endpoints.api_base + (list ? "/repos/XTLS/Xray-core/releases?per_page=20"
                                                     : "/repos/XTLS/Xray-core/releases/latest");
  auto client = http::Client::build({.user_agent = std::string(kUserAgent),
                                     .timeout = 15s,
                                     .redirect = [](const boost::urls::url&, std::span<const boost::urls::url> earlier) {
                                       return within_redirect_limit(earlier);
                                     },
                                     .extra_ca_file = endpoints.extra_ca_file});
  if (!client) co_return fail(std::string(client.error().text()));
  auto sending = client->send({.url = url, .proxy = http::EnvironmentProxy{}, .max_body = kMaxReleaseBody});
  auto response = co_await std::move(sending);
  if (!response) co_return fail("GitHub 请求失败: " + std::string(response.error().text()));
  if (is_status_error(response->status())) co_return fail("GitHub HTTP 错误: " + std::to_string(response->status()));
  auto reading = response->text();
  auto body = co_await std::move(reading);
  if (!body) co_return fail("GitHub 响应解析失败: " + std::string(body.error().text()));

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    co_return fail(std::string("GitHub 响应 JSON 解析失败: ") + e.what());
  }
  const nlohmann::json* release = &doc;
  if (list) release = doc.is_array() && !doc.empty() ? &doc.front() : nullptr;
  if (!release || !release->is_object() || !release->contains("tag_name") || !(*release)["tag_name"].is_string())
    co_return fail("tag_name 字段缺失");
  std::string tag = (*release)["tag_name"].get<std::string>();
  if (tag.starts_with('v')) tag.erase(0, 1);
  if (!xray_tag_is_safe(tag)) co_return fail("tag_name 不合法");
  co_return tag;
}

asio::awaitable<Result<void, std::string>> download_xray_asset(XrayEndpoints endpoints, std::string url,
                                                            stdfs::path destination) {
  const std::vector<std::string> allowed{host_of(endpoints.download_base), endpoints.asset_host};
  const auto permitted = [allowed](std::string_view scheme, std::string_view host) {
    return scheme == "https" && !host.empty() && std::ranges::find(allowed, host) != allowed.end();
  };
  {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !permitted(parsed->scheme(), parsed->host())) co_return fail("URL host 不在白名单: " + url);
  }
  auto client = http::Client::build(
      {.user_agent = std::string(kUserAgent),
       .timeout = 60s,
       .redirect = [permitted](const boost::urls::url& next,
                               std::span<const boost::urls::url> earlier) -> Result<void, std::string> {
         if (!permitted(next.scheme(), next.host())) return fail("redirect to a host that is not allowed");
         return within_redirect_limit(earlier);
       },
       .extra_ca_file = endpoints.extra_ca_file});
  if (!client) co_return fail(std::string(client.error().text()));
  auto sending = client->send({.url = url, .proxy = http::EnvironmentProxy{}, .max_body = kMaxAssetBody});
  auto response = co_await std::move(sending);
  if (!response) co_return fail("下载失败: " + std::string(response.error().text()));
  if (is_status_error(response->status())) co_return fail("HTTP " + std::to_string(response->status()));
  auto reading = response->text();
  auto body = co_await std::move(reading);
  if (!body) co_return fail("读取响应体失败: " + std::string(body.error().text()));
  if (auto w = write_whole(destination, *body); !w) co_return fail("写入文件失败: " + w.error());
  co_return Result<void, std::string>{};
}

asio::awaitable<std::optional<std::string>> detect_xray_version(stdfs::path folder) {
  const stdfs::path exe = folder / "xray";
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) co_return std::nullopt;
  tarvo_tunnel::SystemCommandRunner runner(kVersionLimit);
  auto running = runner.run(exe.string(), {"version"});
  auto out = co_await std::move(running);
  if (!out) co_return std::nullopt;
  static const RE2 pattern(R"(Xray\s+([\d.]+))");
  std::string version;
  if (!RE2::PartialMatch(*out, pattern, &version)) co_return std::nullopt;
  co_return version;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto x = version_numbers(a), y = version_numbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::uint64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l <=> r;
  }
  return std::strong_ordering::equal;
}

Result<std::string, std::string> read_dgst_digest(const stdfs::path& path) {
  auto text = koru_common::fs::read_regular_file(path);
  if (!text) return fail("读取 .dgst 失败: " + text.error());
  auto content = trimmed(*text);
  if (!content) return fail("dgst 文件为空");
  // Labelled lines without a SHA-256 one fall back to the first token,
  // which then fails the comparison.
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string value;
    if (auto label = dgst_label(rest.substr(0, nl), value); label && (*label == "SHA256" || *label == "SHA2256"))
      return value;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::string_view all = *content;
  const auto end = std::ranges::find_if(all, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  return std::string(all.begin(), end);
}

std::optional<stdfs::path> find_xray_exe(const stdfs::path& folder) {
  std::error_code ec;
  const stdfs::path here = folder / "xray";
  if (stdfs::symlink_status(here, ec).type() == stdfs::file_type::regular) return here;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() != stdfs::file_type::directory) continue;
    if (auto found = find_xray_exe(it->path())) return found;
  }
  return std::nullopt;
}

Result<void, std::string> install_xray_release(const XrayInstall& in) {
  if (!xray_tag_is_safe(in.version)) return fail("tag_name 不合法");
  auto expected = read_dgst_digest(in.digest);
  if (!expected) return fail(std::move(expected.error()));
  auto actual = sha256_file_hex(in.archive);
  if (!actual) return fail(std::move(actual.error()));
  if (*expected != *actual) {
    remove_tree(in.temp_dir);
    return fail("sha256 校验失败: expected=" + *expected + ", actual=" + *actual);
  }
  log::info(kTarget, "XRAY UPDATE: sha256 verified", {{"expected", *expected}});

  const stdfs::path content = in.temp_dir / "content";
  std::error_code ec;
  stdfs::create_directories(content, ec);
  if (ec) return fail("解压目录创建失败: " + ec.message());
  if (auto x = zip::extract_zip(in.archive, content); !x) return x;
  const auto found = find_xray_exe(content);
  if (!found) return fail("解压后未找到 xray");

  // The file is complete and executable before the rename makes it the
  // version folder's; the pointer moves only after that.
  if (::chmod(found->c_str(), 0755) != 0) return fail("移动 xray 失败: " + os_error(errno));
  stdfs::rename(*found, in.version_dir / "xray", ec);
  if (ec) return fail("移动 xray 失败: " + ec.message());
  auto pointer = koru_common::fs::write_atomic(in.kernel_dir / "current.txt", in.version,
                                               {.temp_path = in.kernel_dir / ".current.txt.new", .mode = 0644});
  if (!pointer) {
    const std::string cause = pointer.error().cause.message();
    if (pointer.error().step == koru_common::fs::AtomicWriteStep::Rename) return fail("切换指针失败: " + cause);
    return fail("写入指针失败: " + cause);
  }
  remove_tree(in.temp_dir);
  return {};
}

nlohmann::ordered_json XrayUpdateCheck::to_json() const {
  nlohmann::ordered_json out;
  out["local_version"] = local_version;
  out["latest_version"] = latest_version;
  out["available"] = available;
  return out;
}

asio::awaitable<Result<XrayUpdateCheck, std::string>> xray_update_check(XrayUpdateContext ctx) {
  const auto folder = locate(ctx);
  if (!folder) co_return fail("xray 路径未知，无法检查更新");
  auto detecting = detect_xray_version(*folder);
  const std::string local = (co_await std::move(detecting)).value_or("");
  auto fetching = fetch_latest_xray_release(ctx.endpoints, ctx.channel);
  auto latest = co_await std::move(fetching);
  if (!latest) co_return fail(std::move(latest.error()));
  const bool available = compare_versions(*latest, local) == std::strong_ordering::greater;
  co_return XrayUpdateCheck{local, *latest, available};
}

asio::awaitable<Result<std::string, std::string>> xray_update_apply(XrayUpdateContext ctx) {
  auto fetching = fetch_latest_xray_release(ctx.endpoints, ctx.channel);
  auto latest = co_await std::move(fetching);
  if (!latest) co_return fail(std::move(latest.error()));
  const std::string tag = *latest;
  const auto folder = locate(ctx);
  if (!folder) co_return fail("xray 路径未知，无法更新");
  auto detecting = detect_xray_version(*folder);
  const std::string local = (co_await std::move(detecting)).value_or("");
  if (compare_versions(tag, local) != std::strong_ordering::greater) co_return fail("已是最新 (local=" + local + ")");

  XrayInstall install{.temp_dir = ctx.kernel_dir / (".tmp-" + tag),
                      .version_dir = ctx.kernel_dir / tag,
                      .kernel_dir = ctx.kernel_dir,
                      .version = tag};
  std::error_code ec;
  stdfs::create_directories(install.version_dir, ec);
  if (ec) co_return fail("创建目标目录失败: " + ec.message());
  remove_tree(install.temp_dir);
  stdfs::create_directories(install.temp_dir, ec);
  if (ec) co_return fail("创建临时目录失败: " + ec.message());

  const std::string base = ctx.endpoints.download_base + "/XTLS/Xray-core/releases/download/v" + tag + "/";
  install.archive = install.temp_dir / std::string(kXrayAsset);
  install.digest = install.temp_dir / std::string(kXrayAssetDigest);
  for (const auto& [message, url, path] :
       {std::tuple{"XRAY UPDATE: downloading zip", base + std::string(kXrayAsset), install.archive},
        {"XRAY UPDATE: downloading .dgst", base + std::string(kXrayAssetDigest), install.digest}}) {
    log::info(kTarget, message, {{"tag", tag}, {"url", url}});
    auto downloading = download_xray_asset(ctx.endpoints, url, path);
    if (auto d = co_await std::move(downloading); !d) co_return fail(std::move(d.error()));
  }

  auto job = [install]() noexcept -> Result<void, std::string> {
    try {
      return install_xray_release(install);
    } catch (const std::exception& e) {
      return fail(std::string("内核更新阻塞任务失败: ") + e.what());
    }
  };
  auto installing = koru_common::runtime::run_blocking(std::move(job));
  if (auto r = co_await std::move(installing); !r) co_return fail(std::move(r.error()));

  (void)integrity::rebase({.xray_dir = locate(ctx), .stats_path = ctx.stats_path});
  log::info(kTarget, "XRAY UPDATE: completed", {{"tag", tag}});
  co_return tag;
}

asio::awaitable<std::string> xray_version_text(XrayUpdateContext ctx) {
  const auto folder = locate(ctx);
  if (!folder) co_return "未检测到";
  auto detecting = detect_xray_version(*folder);
  co_return (co_await std::move(detecting)).value_or("未检测到");
}

}  // namespace pendra_service
