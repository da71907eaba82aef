#pragma once
// The desktop calls of the inline commands: opening a link in the user's
// browser, reading the clipboard's text and whether the pendra:// scheme is
// registered for the user.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

namespace pendra_app::desktop {

// Starts "xdg-open URL" (found on PATH, the URL one argument, no shell) and
// does not wait for it; the child is reaped when it ends. The error is the
// spawn's errno value.
koru_common::Result<void, int> open_in_browser(const std::string& url);

// How the clipboard read waits: between the five attempts (20 ms), and for
// the owner's answer to each one.
struct ClipboardWaits {
  std::function<void(std::chrono::milliseconds)> pause;  // default: sleeps
  std::chrono::milliseconds answer{100};
};

// The X11 CLIPBOARD selection as UTF-8 text, or the user's failure text:
// "剪贴板里没有文本" (no display, no owner, no text form), "剪贴板正被其他程序占用"
// (no answer to five attempts), "剪贴板数据为空" (the data is gone or its
// transfer broke off), "无法锁定剪贴板内存" (not 8-bit text).
koru_common::Result<std::string, std::string> read_clipboard(const ClipboardWaits& waits = {});

// The clipboard's bytes as the page gets them: read up to the first NUL,
// at most 1,000,001 UTF-16 units; ill-formed UTF-8 and a surrogate pair cut
// in half at the limit become U+FFFD.
std::string clipboard_text(std::string_view bytes);

// "$XDG_DATA_HOME/applications/pendra-url.desktop" (an absolute
// XDG_DATA_HOME), else "$HOME/.local/share/applications/pendra-url.desktop";
// none without either.
std::optional<std::filesystem::path> scheme_entry_path();

// The entry exists and its [Desktop Entry] group has an Exec line with a
// command.
bool is_scheme_registered();

}  // namespace pendra_app::desktop
