#include "autostart/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include <koru_common/fs.hpp>

namespace pendra_app::autostart {
namespace {

namespace stdfs = std::filesystem;

// The Exec value: the path in double quotes, with the characters the
// desktop-entry format gives a meaning escaped; none for a path holding a
// control character, which no entry line can carry.
std::optional<std::string> exec_value(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    // Two escapes apply in turn: the string value's ("\\\\" for a
    // backslash), then the quoting's (a backslash before each of these).
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<stdfs::path> entry_path() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return stdfs::path(config) / "autostart" / "pendra.desktop";
  if (const char* home = std::getenv("HOME"); home && *home != '\0')
    return stdfs::path(home) / ".config" / "autostart" / "pendra.desktop";
  return std::nullopt;
}

bool is_enabled() {
  const auto path = entry_path();
  if (!path) return false;
  std::error_code ec;
  const auto size = stdfs::file_size(*path, ec);
  return !ec && size != 0;
}

koru_common::Result<void, std::string> set(bool enabled) {
  std::error_code ec;
  const stdfs::path program = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return koru_common::fail(fmt::format("无法定位程序路径: {}", ec.message()));
  const auto path = entry_path();
  if (!path) return koru_common::fail(fmt::format("打开启动项注册表失败 (code {})", ENOENT));
  if (!enabled) {
    stdfs::remove(*path, ec);
    if (ec) return koru_common::fail(fmt::format("写入启动项失败 (code {})", ec.value()));
    return {};
  }
  stdfs::create_directories(path->parent_path(), ec);
  if (ec) return koru_common::fail(fmt::format("打开启动项注册表失败 (code {})", ec.value()));
  const auto exec = exec_value(program.string());
  if (!exec) return koru_common::fail(fmt::format("写入启动项失败 (code {})", EINVAL));
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Pendra\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      *exec);
  koru_common::fs::AtomicWriteOptions options;
  options.mode = 0644;
  if (auto written = koru_common::fs::write_atomic(*path, entry, options); !written) {
    const int code = written.error().cause.raw_os_error();
    return koru_common::fail(fmt::format("写入启动项失败 (code {})", code != 0 ? code : EIO));
  }
  return {};
}

}  // namespace pendra_app::autostart
