/*
 * Finds a link among the program's arguments and passes links and show requests between processes
 * as small files in the data folder. Both kinds are written through one atomic writer, so a reader
 * meets a whole file or none. A link is taken by renaming its file aside, reading it and then
 * deleting it, while a show request carries its meaning in the file's existence alone.
 */
#include "shell/deeplink.hpp"

#include <system_error>

#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/unicode_text.hpp>
#include <pendra_service/state_file.hpp>

namespace pendra_app {
namespace {

// Must stay in lower case: is_deeplink folds only the argument's letters before comparing.
constexpr std::string_view kScheme = "pendra://";

bool is_deeplink(std::string_view arg) {
  if (arg.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Returns a view into the given text, which must outlive it. For "  ab\n" first is 2 and the last
// kept index 3, so the length is 3 - 2 + 1 = 2.
std::string_view trim(std::string_view t) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = t.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return t.substr(first, t.find_last_not_of(blanks) - first + 1);
}

koru_common::Result<void, std::string> write_beside(const std::filesystem::path& data_dir,
                                                    std::string_view name, std::string_view bytes) {
  std::error_code ec;
  // The error code is not examined: if the folder could not be made, the write below fails and
  // reports it.
  std::filesystem::create_directories(data_dir, ec);
  koru_common::fs::AtomicWriteOptions options;
  // Read and write for the owner only.
  options.mode = 0600;
  auto written = koru_common::fs::write_atomic(data_dir / name, bytes, options);
  if (!written)
    return koru_common::fail(fmt::format("写入待处理链接失败: {}", written.error().cause.message()));
  return {};
}

}  // namespace

std::optional<std::string> find_deeplink_arg(std::span<const char* const> argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    // An argument that is not UTF-8 text is no link, whatever it begins with.
    if (argv[i] != nullptr && is_deeplink(argv[i]) && koru_common::unicode_text::is_utf8(argv[i]))
      return std::string(argv[i]);
  return std::nullopt;
}

koru_common::Result<void, std::string> write_pending_deeplink(const std::filesystem::path& data_dir,
                                                              std::string_view link) {
  return write_beside(data_dir, kPendingDeeplinkFile, link);
}

std::optional<std::string> take_pending_deeplink(const std::filesystem::path& data_dir,
                                                 const std::function<void()>& aside) {
  const auto path = data_dir / kPendingDeeplinkFile;
  // The name lies in the same folder, so the rename stays within one file system.
  const auto taken = data_dir / (std::string(".") + std::string(kPendingDeeplinkFile) + ".taken");
  std::error_code ec;
  std::filesystem::rename(path, taken, ec);
  // A missing file, the usual case, ends here like any other failed rename.
  if (ec) return std::nullopt;
  if (aside) aside();
  auto text = pendra_service::read_state_text(taken);
  if (!text) {
    // Not text: it goes back, unless a newer link has taken its place.
    if (!koru_common::fs::rename_no_replace(taken, path)) std::filesystem::remove(taken, ec);
    return std::nullopt;
  }
  // Deleted before the text is judged, so a file of blanks is used up as well.
  std::filesystem::remove(taken, ec);
  const auto link = trim(*text);
  if (link.empty()) return std::nullopt;
  // Copied out, since the trimmed view points into the local text.
  return std::string(link);
}

koru_common::Result<void, std::string> write_show_request(const std::filesystem::path& data_dir) {
  return write_beside(data_dir, kShowRequestFile, "show");
}

bool take_show_request(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // The removal is itself the test: it is true only when a file was there and is now gone, and an
  // error counts as no request.
  return std::filesystem::remove(data_dir / kShowRequestFile, ec);
}

}  // namespace pendra_app
