// Installing a UI package: the update server's manifest and archive over
// verified TLS, the archive unpacked into a staging folder, every listed file
// checked against its digest, then moved into place and pointed at.

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <pendra_service/http_status.hpp>
#include <pendra_service/state_file.hpp>
#include <pendra_service/zip_reader.hpp>
#include <tarvo_runtime/http_client.hpp>

#include "ui/ui_loader.hpp"

// Settings and requests are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pendra_app::ui_loader {
namespace {

namespace http = tarvo_runtime::http;
namespace log = koru_common::log;
using koru_common::fail;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "pendra_lib::ui_loader";
constexpr std::string_view kUserAgent = "Pendra-Updater/0.2.0";
// The most manifest bytes read.
constexpr std::uint64_t kMaxManifest = 8 * 1024 * 1024;

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// The entry's name as a path below the staging folder; none when it is
// rooted, carries a drive or device prefix, holds a NUL or climbs above the
// folder. Empty when nothing remains ("./").
std::optional<stdfs::path> entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  stdfs::path out;
  int depth = 0;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(at, end - at);
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
      out = out.parent_path();
    } else if (!part.empty() && part != ".") {
      ++depth;
      out /= std::string(part);
    }
    at = end + 1;
  }
  return out;
}

std::string os_text(const std::error_code& ec) { return ec.message(); }

// Steps 6 to 8 of an install: the archive unpacked into `staging`, the
// manifest beside its files.
koru_common::Result<void, std::string> unpack(const stdfs::path& archive_file, const stdfs::path& staging,
                                              std::string_view manifest_text, const Limits& limits) {
  auto bytes = koru_common::fs::read_file(archive_file);
  if (!bytes) return fail(fmt::format("打开安装包失败: {}", bytes.error()));
  auto archive = pendra_service::zip::Archive::parse(std::move(*bytes));
  if (!archive) return fail(fmt::format("安装包不是有效 zip: {}", archive.error()));
  std::error_code ec;
  stdfs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("创建暂存目录失败: {}", os_text(ec)));

  std::uint64_t total = 0;
  const auto& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (auto ok = archive->check(i); !ok) return fail(fmt::format("读取 zip 条目失败: {}", ok.error()));
    auto rel = entry_path(e.name);
    if (!rel) return fail(std::string("安装包含非法路径"));
    if (rel->empty()) continue;
    if (e.name.ends_with('/') || e.name.ends_with('\\')) {
      stdfs::create_directories(staging / *rel, ec);
      if (ec) return fail(fmt::format("创建目录失败: {}", os_text(ec)));
      continue;
    }
    if (e.symlink) continue;
    total = e.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + e.size;
    if (total > limits.unpacked) return fail(std::string("安装包解压后超过大小上限"));
    const stdfs::path target = staging / *rel;
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("创建目录失败: {}", os_text(ec)));
    std::string content;
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(e.size, 1 << 20)));
    auto read = archive->read(i, [&](std::span<const std::uint8_t> piece) -> koru_common::Result<void, std::string> {
      content.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    });
    if (!read) return fail(fmt::format("读取 zip 内容失败: {}", read.error()));
    if (auto w = koru_common::fs::write_atomic(target, content, {.mode = 0644}); !w)
      return fail(fmt::format("写入文件失败: {}", w.error().to_io_error().message()));
  }
  if (auto w = pendra_service::write_file_atomic(staging / "manifest.json", manifest_text); !w)
    return fail(fmt::format("写入 manifest 失败: {}", w.error().message()));
  return {};
}

}  // namespace

void cleanup_old_versions(const stdfs::path& ui, const std::vector<std::string>& keep) {
  std::error_code ec;
  stdfs::directory_iterator it(ui, ec);
  if (ec) return;
  std::vector<stdfs::path> doomed;
  for (const auto& entry : it) {
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.starts_with('.') || std::ranges::find(keep, name) != keep.end()) continue;
    doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) {
    remove_quietly(p);
    log::info(kLog, "UI: 清理旧版本目录", {{"version", p.filename().string()}});
  }
}

Outcome install_package(const stdfs::path& data_dir, const UiManifest& manifest, std::string_view manifest_text,
                        std::string archive, const std::optional<std::string>& previous, const Limits& limits) {
  const stdfs::path ui = ui_dir(data_dir);
  std::error_code ec;
  stdfs::create_directories(ui, ec);
  if (ec) return fail(fmt::format("创建 UI 目录失败: {}", os_text(ec)));
  const std::string version = trimmed(manifest.version);
  if (!is_safe_version(version)) return fail(fmt::format("版本号含非法字符: {}", version));
  const stdfs::path folder = ui / version;
  if (boot_confirmed(folder) && verify_version_dir(folder, version)) return std::optional<std::string>();

  const stdfs::path archive_file = ui / (".download-" + version + ".zip");
  if (auto w = koru_common::fs::write_atomic(archive_file, archive); !w)
    return fail(fmt::format("写入安装包失败: {}", w.error().to_io_error().message()));
  archive.clear();
  const stdfs::path staging = ui / (".staging-" + version);
  remove_quietly(staging);

  auto staged = [&]() -> koru_common::Result<void, std::string> {
    if (auto u = unpack(archive_file, staging, manifest_text, limits); !u) return u;
    if (auto v = verify_version_dir(staging, version); !v) return v;
    std::error_code e;
    stdfs::remove_all(folder, e);
    if (e) return fail(fmt::format("清理旧目录失败: {}", os_text(e)));
    stdfs::rename(staging, folder, e);
    if (e) return fail(fmt::format("切换目录失败: {}", os_text(e)));
    return {};
  }();
  if (!staged) {
    remove_quietly(staging);
    remove_quietly(archive_file);
    return fail(std::move(staged.error()));
  }
  remove_quietly(archive_file);
  if (auto w = write_current_pointer(data_dir, version, previous); !w) return fail(std::move(w.error()));
  std::vector<std::string> keep{version};
  if (previous) keep.push_back(*previous);
  cleanup_old_versions(ui, keep);
  return std::optional<std::string>(version);
}

asio::awaitable<Outcome> check_update(stdfs::path data_dir, UpdateEndpoint endpoint, Limits limits,
                                      std::shared_ptr<std::mutex> install_lock) {
  std::string base = endpoint.base_url;
  while (base.ends_with('/')) base.pop_back();
  // No update server set (the default: the maker's is not known): there is
  // nothing to look for, which is no failure.
  if (base.empty()) co_return std::optional<std::string>();
  auto base_url = boost::urls::parse_uri(base);
  // Packages come only over https, from the update host itself.
  if (!base_url || base_url->scheme() != "https" || base_url->host().empty())
    co_return fail(fmt::format("拉取清单失败: 更新地址必须是 https 地址: {}", endpoint.base_url));
  const std::string allowed_host = base_url->host();

  auto client = http::Client::build({.user_agent = std::string(kUserAgent),
                                     .connect_timeout = 10s,
                                     .timeout = 30s,
                                     .extra_ca_file = endpoint.ca_file});
  if (!client)
    co_return fail(fmt::format("创建 HTTP 客户端失败: {}", client.error().text()));

  auto asking = client->send({.url = base + "/stable/manifest.json", .proxy = http::NoProxy{}, .max_body = kMaxManifest});
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(fmt::format("拉取清单失败: {}", answer.error().text()));
  if (answer->status() < 200 || answer->status() > 299)
    co_return fail(fmt::format("清单返回 HTTP {}", pendra_service::status_with_phrase(answer->status())));
  auto reading = answer->text();
  auto text = co_await std::move(reading);
  if (!text) co_return fail(fmt::format("读取清单失败: {}", text.error().text()));
  auto manifest = parse_manifest(*text);
  if (!manifest) co_return fail(fmt::format("清单格式错误: {}", manifest.error()));
  if (trimmed(manifest->version).empty()) co_return fail(std::string("清单缺少版本号"));

  const std::string current = current_ui_version(data_dir).value_or("");
  if (!is_newer(manifest->version, current)) co_return std::optional<std::string>();
  if (manifest->min_core_version && !version_at_least(kCoreVersion, *manifest->min_core_version))
    co_return fail(fmt::format("该界面要求主程序 {}，当前 {}，跳过", *manifest->min_core_version, kCoreVersion));
  if (!manifest->package) co_return fail(std::string("清单缺少 package 地址"));
  auto package_url = boost::urls::parse_uri(*manifest->package);
  if (!package_url) co_return fail(fmt::format("package 地址非法: {}", package_url.error().message()));
  if (package_url->scheme() != "https" || package_url->host() != allowed_host)
    co_return fail(fmt::format("package 地址不在允许的域名: {}", *manifest->package));

  auto fetching = client->send({.url = *manifest->package, .proxy = http::NoProxy{}, .max_body = limits.archive});
  auto package = co_await std::move(fetching);
  if (!package) co_return fail(fmt::format("下载安装包失败: {}", package.error().text()));
  if (package->status() < 200 || package->status() > 299)
    co_return fail(fmt::format("安装包返回 HTTP {}", pendra_service::status_with_phrase(package->status())));
  // A declared length above the limit: the body is not read.
  if (auto length = package->header("Content-Length"); length && !package->header("Transfer-Encoding")) {
    std::uint64_t declared = 0;
    const auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (err == std::errc() && end == length->data() + length->size() && declared > limits.archive)
      co_return fail(fmt::format("安装包过大: {} 字节", declared));
  }
  auto downloading = package->text();
  auto archive = co_await std::move(downloading);
  if (!archive) {
    if (archive.error().cause == http::Cause::TooLarge) co_return fail(std::string("安装包超过大小上限"));
    co_return fail(fmt::format("读取安装包失败: {}", archive.error().text()));
  }
  if (archive->size() > limits.archive) co_return fail(std::string("安装包超过大小上限"));

  std::unique_lock<std::mutex> turn;
  if (install_lock) turn = std::unique_lock(*install_lock);
  const std::optional<std::string> previous = current.empty() ? std::nullopt : std::optional(current);
  co_return install_package(data_dir, *manifest, *text, std::move(*archive), previous, limits);
}

}  // namespace pendra_app::ui_loader
