#include "ui/ui_loader.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <pendra_service/state_file.hpp>
#include <tarvo_profile/json_record.hpp>
#include <tarvo_profile/rfc3339.hpp>
#include <tarvo_subscription/update.hpp>

#include "door/builtin_assets.hpp"

namespace tarvo_profile::json_record {

template <>
struct Record<pendra_app::ui_loader::UiFile> {
  using F = pendra_app::ui_loader::UiFile;
  static constexpr std::string_view expecting = "a UI file entry";
  static constexpr auto fields =
      std::make_tuple(required("path", &F::path), required("sha256", &F::sha256), defaulted("size", &F::size));
};

template <>
struct Record<pendra_app::ui_loader::UiManifest> {
  using M = pendra_app::ui_loader::UiManifest;
  static constexpr std::string_view expecting = "the UI manifest";
  static constexpr auto fields =
      std::make_tuple(required("version", &M::version), required("files", &M::files),
                      defaulted("min_core_version", &M::min_core_version), defaulted("package", &M::package));
};

template <>
struct Record<pendra_app::ui_loader::CurrentPointer> {
  using C = pendra_app::ui_loader::CurrentPointer;
  static constexpr std::string_view expecting = "the current-package pointer";
  static constexpr auto fields = std::make_tuple(required("version", &C::version),
                                                 defaulted("previous", &C::previous),
                                                 defaulted("installed_at", &C::installed_at));
};

template <>
struct Record<pendra_app::ui_loader::PendingBoot> {
  using P = pendra_app::ui_loader::PendingBoot;
  static constexpr std::string_view expecting = "the pending switch record";
  static constexpr auto fields =
      std::make_tuple(required("version", &P::version), defaulted("previous", &P::previous));
};

}  // namespace tarvo_profile::json_record

namespace pendra_app::ui_loader {
namespace {

namespace jr = tarvo_profile::json_record;
namespace log = koru_common::log;
using koru_common::fail;

constexpr std::string_view kLog = "pendra_lib::ui_loader";

template <class T>
koru_common::Result<T, std::string> read_record(std::string_view text) {
  auto r = jr::read_text<T>(text);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

koru_common::Result<UiManifest, std::string> parse_manifest(std::string_view text) {
  return read_record<UiManifest>(text);
}
koru_common::Result<CurrentPointer, std::string> parse_current_pointer(std::string_view text) {
  return read_record<CurrentPointer>(text);
}
koru_common::Result<PendingBoot, std::string> parse_pending(std::string_view text) {
  return read_record<PendingBoot>(text);
}

stdfs::path ui_dir(const stdfs::path& data_dir) { return data_dir / "ui"; }
stdfs::path prefs_path(const stdfs::path& data_dir) { return ui_dir(data_dir) / "prefs.json"; }

std::optional<CurrentPointer> read_current_pointer(const stdfs::path& data_dir) {
  auto text = pendra_service::read_state_text(ui_dir(data_dir) / "current.json");
  if (!text) return std::nullopt;
  auto record = parse_current_pointer(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::optional<std::string> current_ui_version(const stdfs::path& data_dir) {
  auto pointer = read_current_pointer(data_dir);
  if (!pointer || pointer->version.empty()) return std::nullopt;
  return std::move(pointer->version);
}

koru_common::Result<void, std::string> write_current_pointer(const stdfs::path& data_dir, const std::string& version,
                                                             const std::optional<std::string>& previous) {
  const CurrentPointer pointer{version, previous,
                               tarvo_profile::rfc3339::format(tarvo_profile::rfc3339::Timestamp::now(),
                                                              tarvo_profile::rfc3339::Zone::PlusZero)};
  auto text = jr::write(pointer, jr::Layout::Indented);
  if (!text) return fail(fmt::format("序列化指针失败: {}", text.error().message));
  std::string body = std::move(*text);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  if (auto w = pendra_service::write_file_atomic(ui_dir(data_dir) / "current.json", body); !w)
    return fail(fmt::format("写入 current.json 失败: {}", w.error().message()));
  return {};
}

void write_pending(const stdfs::path& data_dir, const std::string& version, const std::optional<std::string>& previous) {
  std::error_code ec;
  stdfs::create_directories(ui_dir(data_dir), ec);
  const PendingBoot record{version, previous};
  auto text = jr::write(record, jr::Layout::Compact);
  if (!text) return;
  (void)pendra_service::write_file_atomic(ui_dir(data_dir) / "pending.json", *text);
}

void clear_pending(const stdfs::path& data_dir) {
  std::error_code ec;
  stdfs::remove(ui_dir(data_dir) / "pending.json", ec);
}

std::optional<nlohmann::json> read_prefs(const stdfs::path& data_dir) {
  auto text = pendra_service::read_state_text(prefs_path(data_dir));
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void save_prefs(const stdfs::path& data_dir, const nlohmann::json& prefs) {
  std::error_code ec;
  stdfs::create_directories(ui_dir(data_dir), ec);
  if (ec) return;
  (void)pendra_service::write_file_atomic(prefs_path(data_dir),
                                          prefs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool boot_confirmed(const stdfs::path& folder) { return is_regular(folder / ".boot_ok"); }

// ---- versions and paths -------------------------------------------------------

std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t v = 0;
    bool fits = true;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      if (v > (UINT64_MAX - digit) / 10) fits = false;
      if (fits) v = v * 10 + digit;
    }
    if (fits) out.push_back(v);
  }
  return out;
}

namespace {

int compare(std::string_view a, std::string_view b) {
  const auto x = parse_version(a), y = parse_version(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::uint64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

}  // namespace

bool version_at_least(std::string_view a, std::string_view b) { return compare(a, b) >= 0; }

bool is_newer(std::string_view candidate, std::string_view current) {
  return current.empty() || compare(candidate, current) > 0;
}

bool is_safe_version(std::string_view version) {
  const bool allowed = std::ranges::all_of(version, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
  return allowed && version.find_first_not_of('.') != std::string_view::npos;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return false;
  if (path.front() == '/') return false;
  // A drive ("C:") or device prefix.
  if (path.size() >= 2 && path[1] == ':') return false;
  return true;
}

koru_common::Result<void, std::string> verify_version_dir(const stdfs::path& folder, std::string_view expected) {
  auto text = koru_common::fs::read_file(folder / "manifest.json");
  if (!text) return fail(fmt::format("读取 manifest.json 失败: {}", text.error()));
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail(fmt::format("manifest.json 格式错误: {}", manifest.error()));
  if (manifest->version != expected)
    return fail(fmt::format("版本不匹配: manifest={} 目录={}", manifest->version, expected));
  bool index = false;
  for (const UiFile& f : manifest->files) {
    if (!is_safe_relative_path(f.path)) return fail(fmt::format("非法文件路径: {}", f.path));
    auto bytes = koru_common::fs::read_file(folder / f.path);
    if (!bytes) return fail(fmt::format("{} 读取失败: {}", f.path, bytes.error()));
    if (f.size != 0 && f.size != bytes->size()) return fail(fmt::format("{} 大小不匹配", f.path));
    if (tarvo_subscription::sha256_hex(std::string_view(*bytes)) != lower(f.sha256))
      return fail(fmt::format("{} 校验和不匹配", f.path));
    if (f.path == "index.html") index = true;
  }
  if (!index) return fail(std::string("manifest 未包含 index.html"));
  return {};
}

// ---- the start choice ---------------------------------------------------------

void rollback_to_previous(const stdfs::path& data_dir, const std::optional<std::string>& previous) {
  if (previous && !previous->empty() && is_safe_version(*previous)) {
    const stdfs::path folder = ui_dir(data_dir) / *previous;
    if (is_regular(folder / "index.html") && verify_version_dir(folder, *previous)) {
      (void)write_current_pointer(data_dir, *previous, std::nullopt);
      log::warn(kLog, "UI: 已回滚到上一版", {{"version", *previous}});
      return;
    }
  }
  std::error_code ec;
  stdfs::remove(ui_dir(data_dir) / "current.json", ec);
  log::warn(kLog, "UI: 没有可用的上一版，回退内置界面");
}

std::optional<stdfs::path> resolve_active_ui(const stdfs::path& data_dir) {
  const stdfs::path ui = ui_dir(data_dir);
  if (auto text = pendra_service::read_state_text(ui / "pending.json")) {
    if (auto pending = parse_pending(*text); !pending) {
      clear_pending(data_dir);
    } else if (is_safe_version(pending->version) && boot_confirmed(ui / pending->version)) {
      clear_pending(data_dir);
    } else {
      log::warn(kLog, "UI: 上次切换后界面未确认启动，回滚", {{"version", pending->version}});
      rollback_to_previous(data_dir, pending->previous);
      clear_pending(data_dir);
    }
  }
  auto text = pendra_service::read_state_text(ui / "current.json");
  if (!text) return std::nullopt;
  auto pointer = parse_current_pointer(*text);
  if (!pointer) {
    log::warn(kLog, "UI: current.json 解析失败，回退内置界面", {{"error", pointer.error()}});
    return std::nullopt;
  }
  if (pointer->version.empty()) return std::nullopt;
  // A version that could name a folder outside "ui" is not looked at.
  const stdfs::path folder = ui / pointer->version;
  if (!is_safe_version(pointer->version) || !is_regular(folder / "index.html")) {
    log::warn(kLog, "UI: 版本目录缺少 index.html，回退内置界面", {{"version", pointer->version}});
    return std::nullopt;
  }
  if (auto checked = verify_version_dir(folder, pointer->version); !checked) {
    log::warn(kLog, "UI: 校验失败，回退内置界面", {{"version", pointer->version}, {"error", checked.error()}});
    return std::nullopt;
  }
  log::info(kLog, "UI: 使用磁盘热更新界面", {{"version", pointer->version}, {"dir", folder.string()}});
  return folder;
}

// ---- the asset protocol -----------------------------------------------------------

UiResponse serve_ui_asset(const std::optional<stdfs::path>& root, std::string_view path) {
  path = path.substr(0, path.find('?'));
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string_view rel = path.empty() ? std::string_view("index.html") : path;
  if (!is_safe_relative_path(rel)) return {};
  if (root) {
    const stdfs::path file = *root / rel;
    if (is_regular(file))
      if (auto bytes = koru_common::fs::read_file(file))
        return {200, std::string(content_type_for(rel)), std::move(*bytes)};
  }
  for (const auto& a : door::builtin_assets())
    if (a.path == rel) return {200, std::string(content_type_for(rel)), std::string(a.bytes)};
  return {};
}

// ---- the process's view -----------------------------------------------------------

UiLoader::UiLoader(stdfs::path data_dir, UiLoaderOptions options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)) {}

std::optional<stdfs::path> UiLoader::active_ui_root() {
  std::call_once(chosen_, [this] {
    auto chosen = resolve_active_ui(data_dir_);
    std::unique_lock g(root_mu_);
    root_ = std::move(chosen);
  });
  std::shared_lock g(root_mu_);
  return root_;
}

std::optional<stdfs::path> UiLoader::refresh_active_ui() {
  auto chosen = resolve_active_ui(data_dir_);
  std::call_once(chosen_, [] {});
  std::unique_lock g(root_mu_);
  root_ = chosen;
  return chosen;
}

asio::awaitable<Outcome> UiLoader::check_update() {
  UpdateEndpoint endpoint;
  if (options_.endpoint) endpoint = options_.endpoint();
  auto checking = ui_loader::check_update(data_dir_, std::move(endpoint), options_.limits, install_mu_);
  co_return co_await std::move(checking);
}

std::optional<UiAsset> UiLoader::find(std::string_view relative_path) {
  auto r = serve_ui_asset(active_ui_root(), relative_path);
  if (r.status != 200) return std::nullopt;
  return UiAsset{std::move(r.content_type), std::move(r.body)};
}

}  // namespace pendra_app::ui_loader
