#pragma once
// The desktop calls of the inline commands: opening a link in the user's
// browser, reading the clipboard's text, and the user's pendra:// scheme
// handler (registered at every start, its status asked by the page).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

namespace pendra_app::desktop {

// Starts "xdg-open URL" (found on PATH, the URL one argument, no shell) and
// does not wait for it; the child is reaped when it ends. The error is the
// spawn's errno value.
koru_common::Result<void, int> open_in_browser(const std::string& url);

// How long the clipboard read waits for the owner's answer to each of its
// five attempts (and for each piece of an incremental transfer).
struct ClipboardWaits {
  std::chrono::milliseconds answer{100};
};

// A read of the X11 CLIPBOARD selection as UTF-8 text, in two steps: the
// start, at once, finds the display and the selection's owner and makes
// the window the answer comes to; the rest waits for the owner and is a
// task, whose waits (the answers, and 20 ms between the attempts) take
// their time from the clock they are given and hold no thread.
//
//   auto read = ClipboardRead::start();
//   if (!read) return fail(read.error());
//   auto text = co_await ClipboardRead::finish(std::move(*read), time);
//
// The failure texts are the user's: "剪贴板里没有文本" (no display, no owner, no
// text form), "剪贴板正被其他程序占用" (no answer to five attempts), "剪贴板数据为空"
// (the data is gone or its transfer broke off), "无法锁定剪贴板内存" (not 8-bit
// text).
class ClipboardRead {
 public:
  static koru_common::Result<ClipboardRead, std::string> start();
  static asio::awaitable<koru_common::Result<std::string, std::string>> finish(
      ClipboardRead read, std::shared_ptr<koru_common::time::TimeSource> time, ClipboardWaits waits = {});

  ClipboardRead(ClipboardRead&&) noexcept;
  ClipboardRead& operator=(ClipboardRead&&) noexcept;
  ~ClipboardRead();

 private:
  struct State;
  explicit ClipboardRead(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The clipboard's bytes as the page gets them: read up to the first NUL,
// at most 1,000,001 UTF-16 units; ill-formed UTF-8 and a surrogate pair cut
// in half at the limit become U+FFFD.
std::string clipboard_text(std::string_view bytes);

inline constexpr std::string_view kSchemeEntryName = "pendra-url.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/pendra";

// "applications/pendra-url.desktop" under the user's data folder
// ($XDG_DATA_HOME when absolute, else ~/.local/share); none without either.
std::optional<std::filesystem::path> scheme_entry_path();
// "mimeapps.list" under the user's config folder ($XDG_CONFIG_HOME when
// absolute, else ~/.config); none without either.
std::optional<std::filesystem::path> mimeapps_path();

// Makes the running program the user's handler of pendra:// links: the
// entry starts it with the link ("Exec=PATH %u", the path quoted where it
// must be; "Exec=PATH --data-dir DIR %u" for a program started with a data
// folder of its own, so that its links reach it), and mimeapps.list names the
// entry the default for
// x-scheme-handler/pendra. Both files are replaced whole (the atomic
// writer) and only when they change; a list behind a symbolic link is
// written where the link points, with its mode kept. Errors:
// "无法定位程序路径: {}", "创建注册表键 {} 失败 (code {})" (the entry),
// "写入注册表值 {} 失败 (code {})" (mimeapps.list).
koru_common::Result<void, std::string> register_scheme(const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// `mimeapps` (a mimeapps.list's text, empty for none) with our entry as the
// default for x-scheme-handler/pendra in its first [Default Applications]
// group: an earlier value of that key is replaced where it stands, a group
// is added at the end when there is none, and every other line is kept.
std::string with_scheme_default(std::string_view mimeapps);

// Our entry exists with an Exec line with a command in its [Desktop Entry]
// group, and mimeapps.list names it first for x-scheme-handler/pendra.
bool is_scheme_registered();

}  // namespace pendra_app::desktop
