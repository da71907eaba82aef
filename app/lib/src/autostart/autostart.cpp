/*
 * Turns start at login on and off by writing or removing one desktop entry. The file is the only
 * record: is_enabled looks at it afresh, at the path entry_path also gives to set, so an entry
 * deleted by hand counts as off.
 */
#include "autostart/autostart.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <koru_common/fs.hpp>

#include "desktop/xdg.hpp"

namespace pendra_app::autostart {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> entry_path() {
  auto config = xdg::config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / "pendra.desktop";
}

bool is_enabled() {
  const auto path = entry_path();
  if (!path) return false;
  std::error_code ec;
  const auto size = stdfs::file_size(*path, ec);
  // A failed file_size returns a huge value, not zero, so the size alone would report a missing
  // entry as enabled.
  return !ec && size != 0;
}

koru_common::Result<void, std::string> set(bool enabled) {
  const auto program = xdg::program_path();
  if (!program) return koru_common::fail(fmt::format("无法定位程序路径: {}", program.error()));
  std::error_code ec;
  const auto path = entry_path();
  if (!path) return koru_common::fail(fmt::format("打开启动项注册表失败 (code {})", ENOENT));
  if (!enabled) {
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    stdfs::remove(*path, ec);
    if (ec) return koru_common::fail(fmt::format("写入启动项失败 (code {})", ec.value()));
    return {};
  }
  stdfs::create_directories(path->parent_path(), ec);
  if (ec) return koru_common::fail(fmt::format("打开启动项注册表失败 (code {})", ec.value()));
  const auto exec = xdg::exec_argument(program->string());
  if (!exec) return koru_common::fail(fmt::format("写入启动项失败 (code {})", EINVAL));
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Pendra\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      *exec);
  koru_common::fs::AtomicWriteOptions options;
  options.mode = 0644;
  if (auto written = koru_common::fs::write_atomic(*path, entry, options); !written) {
    // A failure without a system error number gives 0, which would read as success in the message;
    // EIO replaces it.
    const int code = written.error().cause.raw_os_error();
    return koru_common::fail(fmt::format("写入启动项失败 (code {})", code != 0 ? code : EIO));
  }
  return {};
}

}  // namespace pendra_app::autostart
