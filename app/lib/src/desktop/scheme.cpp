#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/unicode_text.hpp>

#include "desktop/desktop.hpp"
#include "desktop/xdg.hpp"

namespace pendra_app::desktop {
namespace {

namespace stdfs = std::filesystem;
namespace ut = koru_common::unicode_text;

constexpr std::string_view kDefaultsGroup = "[Default Applications]";

// The file's bytes; empty when there is no file; the errno value when it is
// there but cannot be read.
koru_common::Result<std::string, int> read_existing(const stdfs::path& path) {
  std::error_code ec;
  const auto status = stdfs::status(path, ec);
  // A missing path may set ec as well as this type, so this test must come before the one on ec;
  // otherwise a first registration, with no file yet, would fail.
  if (status.type() == stdfs::file_type::not_found) return std::string();
  if (ec) return koru_common::fail(ec.value());
  if (status.type() != stdfs::file_type::regular) return koru_common::fail(EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) return koru_common::fail(errno != 0 ? errno : EIO);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return koru_common::fail(EIO);
  return text;
}

int os_code(const koru_common::fs::AtomicWriteError& e) {
  const int code = e.cause.raw_os_error();
  // A failure without a system code becomes EIO, so an error text never shows code 0.
  return code != 0 ? code : EIO;
}

// Writes `text` over `path` unless it holds it already.
koru_common::Result<void, int> replace_if_changed(const stdfs::path& path, const std::string& old_text,
                                                  const std::string& text, mode_t mode) {
  // A missing file reads as empty text. The texts built here are never empty, so a missing file is
  // still created.
  if (old_text == text) return {};
  koru_common::fs::AtomicWriteOptions options;
  options.create_folders = true;
  options.mode = mode;
  if (auto written = koru_common::fs::write_atomic(path, text, options); !written)
    return koru_common::fail(os_code(written.error()));
  return {};
}

bool is_scheme_key(std::string_view line) {
  line = ut::trim_ascii(line);
  const auto eq = line.find('=');
  // Blanks around the key are accepted, as in "x-scheme-handler/pendra = a.desktop"; a line
  // commented out with "#" does not count as the key.
  return !line.starts_with('#') && eq != std::string_view::npos &&
         ut::trim_ascii(line.substr(0, eq)) == kSchemeMimeType;
}

}  // namespace

std::optional<stdfs::path> scheme_entry_path() {
  auto data = xdg::data_home();
  if (!data) return std::nullopt;
  return *data / "applications" / kSchemeEntryName;
}

std::optional<stdfs::path> mimeapps_path() {
  auto config = xdg::config_home();
  if (!config) return std::nullopt;
  return *config / "mimeapps.list";
}

std::string with_scheme_default(std::string_view mimeapps) {
  const std::string ours = fmt::format("{}={}", kSchemeMimeType, kSchemeEntryName);
  std::vector<std::string_view> lines;
  // Splits into views of `mimeapps` without copying. "a\nb\n" and "a\nb" both give two lines; as
  // the end of this function puts a line break after each, a last line without one gains it.
  for (std::string_view rest = mimeapps; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  auto is_group = [&lines](std::size_t i) { return ut::trim_ascii(lines[i]).starts_with('['); };
  std::size_t group = 0;
  while (group < lines.size() && ut::trim_ascii(lines[group]) != kDefaultsGroup) ++group;

  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(group));
  if (group == lines.size()) {
    // No such group: one at the end, after a blank line when the file has text.
    if (!out.empty()) out.emplace_back();
    out.push_back(kDefaultsGroup);
    out.push_back(ours);
  } else {
    std::size_t end = group + 1;
    while (end < lines.size() && !is_group(end)) ++end;
    // True when the group has no line for our key: ours then goes in right after the group's name,
    // and the loop below finds nothing to replace.
    bool placed = std::none_of(lines.begin() + static_cast<std::ptrdiff_t>(group) + 1,
                               lines.begin() + static_cast<std::ptrdiff_t>(end), is_scheme_key);
    out.push_back(lines[group]);
    // Where the key stood, else right under the group's name.
    if (placed) out.push_back(ours);
    for (std::size_t i = group + 1; i < lines.size(); ++i) {
      // Only lines before `end` are candidates, so the same key under a later group, such as
      // [Added Associations], is copied unchanged.
      if (i < end && is_scheme_key(lines[i])) {
        // A repeated key would leave the default in doubt: only ours stays.
        if (!placed) out.push_back(ours);
        placed = true;
        continue;
      }
      out.push_back(lines[i]);
    }
  }
  std::string text;
  for (const auto line : out) {
    text += line;
    text += '\n';
  }
  return text;
}

// The entry is written before the list, so the list is not pointed at an entry that failed to be
// written. When the list then fails, the new entry stays on disk and the call still returns an
// error.
koru_common::Result<void, std::string> register_scheme(const std::optional<stdfs::path>& data_dir) {
  const auto program = xdg::program_path();
  if (!program) return koru_common::fail(fmt::format("无法定位程序路径: {}", program.error()));
  const auto entry = scheme_entry_path();
  if (!entry)
    return koru_common::fail(
        fmt::format("创建注册表键 applications/{} 失败 (code {})", kSchemeEntryName, ENOENT));
  auto exec = xdg::exec_argument(program->string());
  if (exec && data_dir) {
    std::error_code ec;
    // Made absolute because a program started by a link may run in another working folder, where a
    // relative path would name a different place.
    const auto folder = stdfs::absolute(*data_dir, ec);
    auto quoted = ec ? std::nullopt : xdg::exec_argument(folder.lexically_normal().string());
    exec = quoted ? std::optional(*exec + " --data-dir " + *quoted) : std::nullopt;
  }
  if (!exec) return koru_common::fail(fmt::format("创建注册表键 {} 失败 (code {})", entry->string(), EINVAL));
  // "%u" is added after the quoting, as exec_argument would double its "%" and the link would no
  // longer be filled in. With a data folder the line reads, for example, "Exec=/opt/pendra
  // --data-dir /srv/p %u".
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Pendra\nExec={} %u\nMimeType={};\nNoDisplay=true\nTerminal=false\n",
      *exec, kSchemeMimeType);
  auto old_entry = read_existing(*entry);
  // An entry that exists but cannot be read ends in an error here and is not overwritten.
  auto wrote = old_entry ? replace_if_changed(*entry, *old_entry, text, 0644) : koru_common::fail(old_entry.error());
  if (!wrote) return koru_common::fail(fmt::format("创建注册表键 {} 失败 (code {})", entry->string(), wrote.error()));

  auto mimeapps_failed = [](int code) {
    return koru_common::fail(fmt::format("写入注册表值 {} 失败 (code {})", kSchemeMimeType, code));
  };
  const auto list = mimeapps_path();
  if (!list) return mimeapps_failed(ENOENT);
  // A list kept elsewhere behind a link is written where it lies.
  stdfs::path target = *list;
  std::error_code ec;
  if (stdfs::is_symlink(*list, ec)) {
    target = stdfs::weakly_canonical(*list, ec);
    if (ec) return mimeapps_failed(ec.value());
  }
  auto old_list = read_existing(target);
  if (!old_list) return mimeapps_failed(old_list.error());
  mode_t mode = 0644;
  // Masks off the file type bits: st_mode 0100600 gives 0600, so a private list stays private. A
  // list that does not exist yet gets 0644.
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto listed = replace_if_changed(target, *old_list, with_scheme_default(*old_list), mode); !listed)
    return mimeapps_failed(listed.error());
  return {};
}

bool is_scheme_registered() {
  const auto entry = scheme_entry_path();
  const auto list = mimeapps_path();
  if (!entry || !list) return false;
  const auto entry_text = koru_common::fs::read_regular_file(*entry);
  if (!entry_text) return false;
  const auto exec = xdg::group_value(*entry_text, "Desktop Entry", "Exec");
  // The command is not compared with the running program: an entry that starts another copy also
  // counts as registered.
  if (!exec || exec->empty()) return false;
  const auto list_text = koru_common::fs::read_regular_file(*list);
  if (!list_text) return false;
  const auto handlers = xdg::group_value(*list_text, "Default Applications", kSchemeMimeType);
  if (!handlers) return false;
  // The value is a list in order of preference: "pendra-url.desktop;other.desktop;" passes, the
  // reverse order does not. Without a ";" find gives npos and the whole value is taken.
  const std::string_view first = std::string_view(*handlers).substr(0, handlers->find(';'));
  return ut::trim_ascii(first) == kSchemeEntryName;
}

}  // namespace pendra_app::desktop
