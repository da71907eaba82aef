/*
 * Reads state files as bytes or as checked text and replaces them through atomic writes. Read
 * failures carry a kind, so callers can tell a file that is not there from one that cannot be
 * used. Write failures become a message with the path in save_state_file().
 */
#include "pendra_service/state_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/unicode_text.hpp>

#include "record_file.hpp"

namespace pendra_service {

namespace stdfs = std::filesystem;
using koru_common::fail;
using Kind = StateFileError::Kind;

koru_common::Result<std::string, StateFileError> read_state_bytes(const stdfs::path& path) {
  struct stat st {};
  // Asked before the read, so that a path that is not there is Missing and not Unreadable. errno
  // is used at once, before another call can change it.
  if (::stat(path.c_str(), &st) != 0)
    return fail(StateFileError{Kind::Missing, koru_common::IoError::from_os(errno).message()});
  auto bytes = koru_common::fs::read_regular_file(path);  // never waits on a pipe
  if (!bytes) return fail(StateFileError{Kind::Unreadable, std::move(bytes.error())});
  return std::move(*bytes);
}

koru_common::Result<std::string, StateFileError> read_state_text(const stdfs::path& path) {
  auto text = read_state_bytes(path);
  if (text && !koru_common::unicode_text::is_utf8(*text))
    return fail(StateFileError{Kind::Unreadable, "stream did not contain valid UTF-8"});
  return text;
}

koru_common::Result<void, koru_common::IoError> write_file_atomic(const stdfs::path& path,
                                                                  std::string_view bytes) {
  const std::string name = path.filename().string();
  // The temporary name is built from the file name, so a path without one, such as one ending in a
  // slash, is refused.
  if (name.empty() || name == "." || name == "..")
    return fail(koru_common::IoError(koru_common::IoErrorKind::InvalidInput, "invalid file path"));
  koru_common::fs::AtomicWriteOptions options;
  // For "a.json" this is ".a.json.tmp" in the same folder, as a rename cannot cross file systems.
  options.temp_path = path.parent_path() / fmt::format(".{}.tmp", name);
  options.mode = 0600;
  if (auto written = koru_common::fs::write_atomic(path, bytes, options); !written)
    return fail(std::move(written.error().cause));
  return {};
}

namespace detail {

koru_common::Result<void, std::string> save_state_file(const stdfs::path& path, std::string_view text) {
  if (auto written = write_file_atomic(path, text); !written)
    return fail(fmt::format("写入 {} 失败：{}", path.string(), written.error().message()));
  return {};
}

}  // namespace detail

}  // namespace pendra_service
