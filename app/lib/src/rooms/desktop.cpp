// The shell's commands: the window, the global shortcuts, start at login, and
// the inline ones taken on the main loop (a link opened in the browser, the
// clipboard's text, whether the pendra:// scheme is ours).

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "autostart/autostart.hpp"
#include "desktop/desktop.hpp"
#include "pendra_app/app.hpp"
#include "rooms/rooms.hpp"

namespace pendra_app::rooms::desktop {
namespace {

using koru_common::fail;

constexpr std::array<std::string_view, 3> kHotkeys = {"Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+R"};

// The page acts on this one: in a browser there is no window to size or hide.
Refusal no_window() { return Refusal("no main window", "NO_WINDOW"); }

// Runs `work` on the main loop (the window's and the shortcuts' thread) and
// answers its result here; on the calling thread when there is no main loop.
template <class F>
asio::awaitable<Answer> on_main_loop(App& app, F work) {
  if (!app.main_loop) co_return work();
  auto running = asio::co_spawn(
      app.main_loop, [work = std::move(work)]() mutable -> asio::awaitable<Answer> { co_return work(); },
      asio::use_awaitable);
  Answer answer = co_await std::move(running);
  co_return answer;
}

asio::awaitable<Answer> clipboard_answer(pendra_app::desktop::ClipboardRead read,
                                       std::shared_ptr<koru_common::time::TimeSource> time) {
  auto finishing = pendra_app::desktop::ClipboardRead::finish(std::move(read), std::move(time));
  auto text = co_await std::move(finishing);
  co_return answer_of(std::move(text));
}

Answer window_action(App& app, const std::string& action) {
  WebViewHost* window = app.window;
  if (window == nullptr) return fail(no_window());
  if (action == "show") {
    (void)window->show();
    (void)window->focus();
    return nlohmann::json(nullptr);
  }
  if (action == "hide") return answer_of(window->hide());
  if (action == "minimize") return answer_of(window->minimize());
  if (action == "resize-sm" || action == "resize-full") {
    const bool small = action == "resize-sm";
    auto resized = small ? window->resize(400, 760) : window->resize(1280, 800);
    if (!resized) return fail(Refusal(std::move(resized.error())));
    (void)window->center();
    return nlohmann::json(nullptr);
  }
  return fail(Refusal(fmt::format("unknown window action: {}", action)));
}

Answer set_hotkeys(App& app, bool enabled) {
  GlobalShortcuts* shortcuts = app.shortcuts;
  if (shortcuts == nullptr) return fail(std::string("no global shortcut facility"));
  for (std::string_view key : kHotkeys) (void)shortcuts->unregister_shortcut(key);
  if (enabled) {
    for (std::string_view key : kHotkeys) {
      if (auto registered = shortcuts->register_shortcut(key); !registered)
        return fail(fmt::format("注册快捷键 {} 失败: {}", key, registered.error()));
    }
  }
  return nlohmann::json(enabled);
}

asio::awaitable<Answer> window(Call& c) {
  const std::string action = c.args.text("action");
  if (action == "quit") {
    // The exit closes the door: it is asked for once the answer is on its
    // way, so that the page has it first.
    if (c.app.request_exit) c.after_reply = [exit = c.app.request_exit] { exit(0); };
    co_return nlohmann::json(nullptr);
  }
  if (c.app.window == nullptr) co_return fail(no_window());
  App& app = c.app;
  auto acting = on_main_loop(app, [&app, action] { return window_action(app, action); });
  Answer answer = co_await std::move(acting);
  co_return answer;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"pendra_window", {{"action", ArgKind::Text}}, false, Runs::Task}, TaskBody(&window));
  table.add({"pendra_hotkeys_set", {{"enabled", ArgKind::Bool}}, false, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              const bool enabled = c.args.boolean("enabled");
              App& app = c.app;
              auto setting = on_main_loop(app, [&app, enabled] { return set_hotkeys(app, enabled); });
              Answer answer = co_await std::move(setting);
              co_return answer;
            }));
  table.add({"pendra_autostart_get", {}, false, Runs::Task},
            TaskBody([](Call&) -> asio::awaitable<Answer> { co_return autostart::is_enabled(); }));
  table.add({"pendra_autostart_set", {{"enabled", ArgKind::Bool}}, false, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              if (auto set = autostart::set(c.args.boolean("enabled")); !set)
                co_return fail(std::move(set.error()));
              co_return autostart::is_enabled();
            }));
  table.add({"pendra_open_url", {{"url", ArgKind::Text}}, false, Runs::Inline}, InlineBody([](Call& call) -> Answer {
              const std::string& url = call.args.text("url");
              // Exactly these prefixes, as sent: no trimming, no case folding.
              if (!url.starts_with("https://") && !url.starts_with("http://"))
                return fail(std::string("仅允许 http/https 链接"));
              // The product's text names ShellExecuteW; here its value is
              // the spawn's errno.
              if (auto opened = pendra_app::desktop::open_in_browser(url); !opened)
                return fail(fmt::format("打开链接失败 (ShellExecuteW = {})", opened.error()));
              return nullptr;
            }));
  // Found at once on the main loop; the waits for the owner's answer are a
  // task's, and the page has the answer when they end.
  table.add({"pendra_clipboard_read", {}, false, Runs::Inline}, InlineBody([](Call& c) -> Answer {
              auto read = pendra_app::desktop::ClipboardRead::start();
              if (!read) return fail(Refusal(std::move(read.error())));
              c.later = clipboard_answer(std::move(*read), c.app.time);
              return nlohmann::json(nullptr);
            }));
  table.add({"pendra_deeplink_status", {}, false, Runs::Inline}, InlineBody([](Call&) -> Answer {
              return nlohmann::json(pendra_app::desktop::is_scheme_registered());
            }));
}

}  // namespace pendra_app::rooms::desktop
