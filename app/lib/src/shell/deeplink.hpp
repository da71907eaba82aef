#pragma once
// Deep links ("pendra://...") from the command line to the page, through the
// pending file "pending_deeplink.txt" in the data folder, and the show
// request a second start leaves beside it when it carries no link. A second
// start writes them; the running instance's delivery task takes them.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

namespace pendra_app {

inline constexpr std::string_view kPendingDeeplinkFile = "pending_deeplink.txt";
inline constexpr std::string_view kShowRequestFile = "pending_show.txt";

// The first argument after the program's path whose first nine bytes are
// "pendra://" in any ASCII letter case and that is UTF-8 text, unchanged;
// none when there is none.
std::optional<std::string> find_deeplink_arg(std::span<const char* const> argv);

// Replaces the pending link (the atomic writer, a temporary file of this
// process's own, so that two starts at once cannot mix their links). Error:
// "写入待处理链接失败: {}".
koru_common::Result<void, std::string> write_pending_deeplink(const std::filesystem::path& data_dir,
                                                              std::string_view link);

// The pending link, trimmed of blanks and line breaks, and the file gone;
// none when there is no file, it is not UTF-8 text (it then stays, unless a
// newer link came meanwhile) or it holds only blanks. The file is first
// renamed aside and read there, so a link written while it is taken is kept
// for the next take. `aside` runs between the rename and the read (tests
// write a link there).
std::optional<std::string> take_pending_deeplink(const std::filesystem::path& data_dir,
                                                 const std::function<void()>& aside = {});

// The show request of a second start without a link (the atomic writer).
koru_common::Result<void, std::string> write_show_request(const std::filesystem::path& data_dir);
// Whether a show request was pending; it is gone afterwards.
bool take_show_request(const std::filesystem::path& data_dir);

}  // namespace pendra_app
