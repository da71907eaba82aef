/*
 * Finds the application's data folder and the folder that holds a runnable kernel.
 * host_kernel_places collects the inputs of this process into a KernelPlaces, and
 * locate_kernel_dir_in tries them in a fixed order until a folder contains an executable with one
 * of the kind's names. Resolving the data folder can write to disk: app_data_dir copies an earlier
 * folder over when the current one does not exist.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include <koru_common/fs.hpp>
#include <koru_common/unicode_text.hpp>

#include "paths/locator.hpp"
#include "tarvo_runtime/paths.hpp"

#ifndef TARVO_DEVELOPMENT_BUILD
// With no value from the build, the folders marked as development are left out of the search.
#define TARVO_DEVELOPMENT_BUILD 0
#endif

namespace tarvo_runtime::paths {
namespace {

namespace stdfs = std::filesystem;

// A variable that is set, not empty and UTF-8 text.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !koru_common::unicode_text::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

// $XDG_CONFIG_HOME when it is absolute (a relative one is ignored), else
// ~/.config.
std::optional<stdfs::path> config_home() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') return stdfs::path(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return stdfs::path(home) / ".config";
  return std::nullopt;
}

// Failures are not reported: a folder that cannot be created or read is left out, and a file that
// fails to copy does not stop its neighbours. `open` identifies folders by device and inode, so a
// link and its target count as the same one.
void copy_tree(const stdfs::path& source, const stdfs::path& target, std::set<std::pair<dev_t, ino_t>>& open) {
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (ec) return;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return;
  // A link back to a folder that is being copied would never end.
  if (!open.emplace(st.st_dev, st.st_ino).second) return;
  stdfs::directory_iterator it(source, ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& from = it->path();
      const auto to = target / from.filename();
      std::error_code entry_ec;
      // This follows symbolic links, so a linked folder arrives as a real folder with its
      // contents.
      if (stdfs::is_directory(from, entry_ec)) {
        copy_tree(from, to, open);
      } else {
        stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, entry_ec);
      }
    }
  }
  // Only the folders on the current path down stay in the set. Without this, a second link to the
  // same folder elsewhere in the tree would be skipped.
  open.erase({st.st_dev, st.st_ino});
}

// stat follows links, so a link to a kernel counts. One execute bit of owner, group or others is
// enough; whether this process may run the file is not asked.
bool executable_file(const stdfs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

constexpr std::string_view kXrayNames[] = {"xray", "xray-x86_64-unknown-linux-gnu"};
constexpr std::string_view kKoruNames[] = {"koru"};

// Beside the program, in the order tried; the source tree's
// folders only in a development build.
struct Beside {
  std::string_view folder;
  bool development;
};
constexpr Beside kXrayBeside[] = {{"third_party/xray-core/bin", true},
                                  {"../third_party/xray-core/bin", true},
                                  {"../../third_party/xray-core/bin", true},
                                  {"resources/xray-core/bin", false},
                                  {"bin", false}};
constexpr Beside kKoruBeside[] = {{"resources", false},
                                  {"../release", true},
                                  {"../../release", true},
                                  {"bin", false},
                                  {"third_party/koru-core/bin", true},
                                  {"../third_party/koru-core/bin", true},
                                  {"../../third_party/koru-core/bin", true}};

// The version folder named in "current.txt": one plain name, never a way out
// of the kind's folder.
std::optional<stdfs::path> installed_version(const stdfs::path& base) {
  auto text = koru_common::fs::read_regular_file(base / "current.txt");
  if (!text || !koru_common::unicode_text::is_utf8(*text)) return std::nullopt;
  const std::string_view name = koru_common::unicode_text::trim(*text);
  // ".." is refused anywhere in the name, so "1..2" is turned down as well as "../x".
  if (name.empty() || name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return std::nullopt;
  return base / stdfs::path(std::string(name));
}

}  // namespace

// APPDATA goes before the XDG and home folders. With none of them the result is the relative path
// "Pendra", which depends on the working directory.
stdfs::path app_data_dir() {
  stdfs::path base;
  if (auto appdata = env_text("APPDATA")) {
    base = *appdata;
  } else if (auto config = config_home()) {
    base = *config;
  } else {
    return "Pendra";
  }
  const auto data = base / "Pendra";
  const auto earlier = base / "Tarvo";
  std::error_code ec;
  // An error while looking for the current folder also prevents the copy, since the folder may
  // then exist unseen. The earlier folder is left in place.
  if (!stdfs::exists(data, ec) && !ec && stdfs::exists(earlier, ec)) {
    copy_dir_recursive(earlier, data);
    // The copy creates the folder with the rights the umask allows; this sets it to 0700.
    stdfs::permissions(data, stdfs::perms::owner_all, ec);
  }
  return data;
}

// Merges into an existing target: files of the same name are overwritten, others there remain.
void copy_dir_recursive(const stdfs::path& source, const stdfs::path& target) {
  std::set<std::pair<dev_t, ino_t>> open;
  copy_tree(source, target, open);
}

std::span<const std::string_view> kernel_names(KernelKind kind) {
  if (kind == KernelKind::Xray) return kXrayNames;
  return kKoruNames;
}

bool kernel_executable_present(const stdfs::path& folder, KernelKind kind) {
  for (auto name : kernel_names(kind))
    if (executable_file(folder / name)) return true;
  return false;
}

KernelPlaces host_kernel_places(KernelKind kind, std::optional<stdfs::path> data_dir) {
  KernelPlaces places;
  places.override_dir = env_text(kind == KernelKind::Xray ? "XRAY_BIN_DIR" : "KORU_BIN_DIR");
  // app_data_dir, with its possible copy, runs only when the caller gives no folder.
  places.data_dir = data_dir ? std::move(*data_dir) : app_data_dir();
  std::error_code ec;
  const auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) places.program_dir = exe.parent_path();
  places.development = TARVO_DEVELOPMENT_BUILD != 0;
  return places;
}

// The order is override, installed version, program folder, then the folders beside it. An
// override without a kernel in it is passed over, not treated as an error.
std::optional<stdfs::path> locate_kernel_dir_in(KernelKind kind, const KernelPlaces& places) {
  if (places.override_dir && kernel_executable_present(*places.override_dir, kind)) return stdfs::path(*places.override_dir);
  const auto base = places.data_dir / "kernels" / (kind == KernelKind::Xray ? "xray" : "koru");
  if (auto version = installed_version(base); version && kernel_executable_present(*version, kind)) return version;
  if (!places.program_dir) return std::nullopt;
  if (kernel_executable_present(*places.program_dir, kind)) return places.program_dir;
  // The two tables differ in length and so in type; the spans give both branches one type.
  const std::span<const Beside> beside = kind == KernelKind::Xray ? std::span<const Beside>(kXrayBeside)
                                                                  : std::span<const Beside>(kKoruBeside);
  for (const auto& b : beside) {
    if (b.development && !places.development) continue;
    // The path is not normalised: a program in /opt/a with "../release" gives /opt/a/../release.
    auto candidate = *places.program_dir / b.folder;
    if (kernel_executable_present(candidate, kind)) return candidate;
  }
  return std::nullopt;
}

std::optional<stdfs::path> locate_kernel_dir(KernelKind kind) { return locate_kernel_dir_in(kind, host_kernel_places(kind)); }

std::optional<stdfs::path> locate_kernel_dir(KernelKind kind, const stdfs::path& data_dir) {
  return locate_kernel_dir_in(kind, host_kernel_places(kind, data_dir));
}

}  // namespace tarvo_runtime::paths
