#pragma once
// The Xray core update: which version is installed, which is the newest
// release, and installing it into a version folder under "kernels/xray" of
// the data folder with "current.txt" switched to it. Called by
// `PendraService`'s `xray_update_check`, `xray_update_apply` and
// `version_info` (its "xray_version" member); the service copies
// `update_channel` under its settings lock and passes it in.
//
//   XrayUpdateContext ctx{.channel = settings.update_channel, .kernel_dir = data / "kernels" / "xray",
//                         .stats_path = data / "stats.json"};
//   auto check = co_await xray_update_check(ctx);    // {"local_version", "latest_version", "available"}
//   auto version = co_await xray_update_apply(ctx);  // the installed version, or the failure text
//
// The update only installs files: a running Xray child goes on, and the new
// executable is found when the Xray back end starts next. Every file step is
// a rename of a complete file, so a process killed at any point leaves the
// previous version active and usable.

#include <compare>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

namespace pendra_service {

// Where releases are asked for and downloaded from. The service fills what
// is empty from its settings ("xray_api_base", "xray_download_base",
// "xray_asset_host").
struct XrayEndpoints {
  std::string api_base;       // the releases API
  std::string download_base;  // the release downloads
  // The host release downloads redirect to; with the download base's host the
  // only hosts a download may reach.
  std::string asset_host;
  // Trust anchors beside the built-in roots (tests).
  std::optional<std::string> extra_ca_file;
};

// The release archive of this platform and its digest file.
inline constexpr std::string_view kXrayAsset = "Xray-linux-64.zip";
inline constexpr std::string_view kXrayAssetDigest = "Xray-linux-64.zip.dgst";

// A release tag may name a folder, a URL path and "current.txt": ASCII
// letters, digits, ".", "-" and "_", 1 to 64 of them, not dots only.
bool xray_tag_is_safe(std::string_view tag);

// The newest release's version (its tag without one leading "v"): the first
// of the release list for the channels "beta" and "preview", else the latest
// release. Errors: the client's text, "GitHub 请求失败: ", "GitHub HTTP 错误: ",
// "GitHub 响应解析失败: ", "GitHub 响应 JSON 解析失败: " (each with the cause),
// "tag_name 字段缺失", or "tag_name 不合法" for a tag xray_tag_is_safe refuses.
asio::awaitable<koru_common::Result<std::string, std::string>> fetch_latest_xray_release(
    XrayEndpoints endpoints, std::string channel);

// GET `url` into `destination` (created or replaced). The URL and every
// redirect hop must be https on an allowed host. Errors: "URL host 不在白名单: "
// + the URL, the client's text, "下载失败: ", "HTTP ", "读取响应体失败: ",
// "写入文件失败: " (each with the cause).
asio::awaitable<koru_common::Result<void, std::string>> download_xray_asset(XrayEndpoints endpoints,
                                                                          std::string url,
                                                                          std::filesystem::path destination);

// The version that `folder`/"xray" prints for "xray version" (5 s, then it
// is killed); none when it is absent, does not run or prints no version.
asio::awaitable<std::optional<std::string>> detect_xray_version(std::filesystem::path folder);

// Numeric comparison of the dot-separated parts that are decimal numbers
// fitting 64 bits (a leading "+" taken), other parts dropped, missing ones 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The expected digest of a ".dgst" file: the value of its "SHA256" (or
// "SHA2-256") line when its lines are labelled "NAME= hex", else its first
// white-space-separated token. Errors: "读取 .dgst 失败: " + cause, "dgst 文件为空".
koru_common::Result<std::string, std::string> read_dgst_digest(const std::filesystem::path& path);

// The first "xray" (a file) in `folder` or, depth first in listing order, in
// its sub-folders, links not followed.
std::optional<std::filesystem::path> find_xray_exe(const std::filesystem::path& folder);

struct XrayInstall {
  std::filesystem::path digest;        // the downloaded ".dgst"
  std::filesystem::path archive;       // the downloaded archive
  std::filesystem::path temp_dir;      // kernel folder / ".tmp-" + version
  std::filesystem::path version_dir;   // kernel folder / version
  std::filesystem::path kernel_dir;    // "kernels/xray"
  std::string version;
};

// Verifies the archive's SHA-256, unpacks it, moves its "xray" (mode 0755)
// into the version folder and switches "current.txt" to the version, then
// removes the temporary folder. Blocking. Errors: those of read_dgst_digest
// and sha256_file_hex, "sha256 校验失败: expected=..., actual=...",
// "解压目录创建失败: ", extract_zip's, "解压后未找到 xray", "移动 xray 失败: ",
// "写入指针失败: ", "切换指针失败: ".
koru_common::Result<void, std::string> install_xray_release(const XrayInstall& install);

struct XrayUpdateContext {
  std::string channel = "stable";        // `update_channel`, copied by the caller
  std::filesystem::path kernel_dir;      // data folder / "kernels" / "xray"
  std::filesystem::path stats_path;      // data folder / "stats.json" (the baseline beside it)
  XrayEndpoints endpoints;
  // The folder of the Xray executable; empty: the kernel locator.
  std::function<std::optional<std::filesystem::path>()> locate;
};

struct XrayUpdateCheck {
  std::string local_version;
  std::string latest_version;
  bool available = false;
  // {"local_version", "latest_version", "available"} in that order.
  nlohmann::ordered_json to_json() const;
};

// Errors: "xray 路径未知，无法检查更新" or fetch_latest_xray_release's.
asio::awaitable<koru_common::Result<XrayUpdateCheck, std::string>> xray_update_check(XrayUpdateContext ctx);

// Installs the newest release and rebases the integrity baseline; the
// installed version, or the failure text ("xray 路径未知，无法更新",
// "已是最新 (local=...)", "创建目标目录失败: ", "创建临时目录失败: ",
// "内核更新阻塞任务失败: ", or those of the steps).
asio::awaitable<koru_common::Result<std::string, std::string>> xray_update_apply(XrayUpdateContext ctx);

// The detected Xray version, or "未检测到".
asio::awaitable<std::string> xray_version_text(XrayUpdateContext ctx);

}  // namespace pendra_service
