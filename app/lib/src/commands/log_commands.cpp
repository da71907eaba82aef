// Log, diagnostics, statistics, window, hotkey and unlock-test commands.

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <pendra_service/service.hpp>

#include "commands/groups.hpp"
#include "pendra_app/app.hpp"

namespace pendra_app::commands {
namespace {

using koru_common::fail;

// Serves the page's log, diagnostics, statistics, window, hotkey and unlock-test commands. Most
// bodies hand their arguments to the service and pass its result or error on. Window and hotkey
// work instead goes through on_main_loop, which runs it on the main loop's thread while the
// command's coroutine waits. Quitting is separate again: it is left as a step for after the reply.
// The count here is how many log lines are answered when the page names no number.
constexpr std::size_t kDefaultLogLines = 100;
// The shortcuts are switched as one set: set_hotkeys goes through this list both to remove and to
// register them.
constexpr std::array<std::string_view, 3> kHotkeys = {"Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+R"};

// Runs `work` on the main loop (the window's and the shortcuts' thread) and
// answers its result here; on the calling thread when there is no main loop.
template <class F>
asio::awaitable<Answer> on_main_loop(App& app, F work) {
  // With no main loop there is nothing to hop to, so the work runs at once, inside the caller's
  // coroutine.
  if (!app.main_loop) co_return work();
  // The work is moved into the spawned coroutine's closure, which keeps its captures alive until
  // it has run. Awaiting suspends this coroutine without blocking its thread.
  auto running = asio::co_spawn(
      app.main_loop, [work = std::move(work)]() mutable -> asio::awaitable<Answer> { co_return work(); },
      asio::use_awaitable);
  Answer answer = co_await std::move(running);
  co_return answer;
}

// Used where success has no value to show: null stands for done, and the error text is copied
// because the result is only borrowed.
Answer done_or_text(const Done& done) {
  if (!done) return fail(done.error());
  return nlohmann::json(nullptr);
}

// Has to run on the main loop, which is why the command reaches it through on_main_loop. Action
// names are matched exactly, and "quit" never arrives here because the command handles it first.
Answer window_action(App& app, const std::string& action) {
  WebViewHost* window = app.window;
  if (window == nullptr) return fail(std::string("no main window"));
  if (action == "show") {
    (void)window->show();
    (void)window->focus();
    return nlohmann::json(nullptr);
  }
  if (action == "hide") return done_or_text(window->hide());
  if (action == "minimize") return done_or_text(window->minimize());
  // The small size is 400 by 760 and the full one 1280 by 800. Centring comes after the resize
  // because the centred position depends on the new size, and its result does not affect the
  // answer.
  if (action == "resize-sm" || action == "resize-full") {
    const bool small = action == "resize-sm";
    auto resized = small ? window->resize(400, 760) : window->resize(1280, 800);
    if (!resized) return fail(resized.error());
    (void)window->center();
    return nlohmann::json(nullptr);
  }
  return fail(fmt::format("unknown window action: {}", action));
}

Answer set_hotkeys(App& app, bool enabled) {
  GlobalShortcuts* shortcuts = app.shortcuts;
  if (shortcuts == nullptr) return fail(std::string("no global shortcut facility"));
  // All keys are released first, so enabling twice does not try to register a key this application
  // still holds. A key that was not registered is no error here.
  for (std::string_view key : kHotkeys) (void)shortcuts->unregister_shortcut(key);
  if (enabled) {
    for (std::string_view key : kHotkeys) {
      // The first key that cannot be registered ends the loop, and the error names it.
      if (auto registered = shortcuts->register_shortcut(key); !registered)
        return fail(fmt::format("注册快捷键 {} 失败: {}", key, registered.error()));
    }
  }
  return nlohmann::json(enabled);
}

// The page's line as one log line: control characters written as escapes,
// so that no text of the page starts a line of its own.
std::string client_line(std::string_view msg) {
  // The quoted form has a quote mark at each end, which is cut off: a quoted hi is 4 characters
  // long, and taking 2 from position 1 leaves hi.
  std::string quoted = koru_common::unicode_text::debug_quoted(msg);
  return "client " + quoted.substr(1, quoted.size() - 2);
}

}  // namespace

void bind_log(CommandTable& table) {
  table.bind("pendra_logs", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               // Only a missing "n" gives 100; a count that is present, zero included, goes to the
               // service as it is.
               const std::size_t n = c.args.optional_unsigned("n").value_or(kDefaultLogLines);
               auto lines = c.svc->recent_log_lines(n);
               if (!lines) co_return fail(std::move(lines.error()));
               co_return nlohmann::json(std::move(*lines));
             }));
  table.bind("pendra_client_log", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               koru_common::log::info("pendra_lib", client_line(c.args.text("msg")));
               co_return nlohmann::json(nullptr);
             }));
  table.bind("pendra_diagnostics", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               co_return c.svc->diagnostics();
             }));
  table.bind("pendra_diagnostics_upload", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               auto uploading = c.svc->upload_diagnostics(c.args.optional_text("level"));
               auto sent = co_await std::move(uploading);
               if (!sent) co_return fail(std::move(sent.error()));
               co_return std::move(*sent);
             }));
  table.bind("pendra_stats", TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.svc->stats_state(); }));
  table.bind("pendra_stats_opt", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               co_return c.svc->set_stats_opt_in(c.args.boolean("enabled"));
             }));
  table.bind("pendra_stats_ping", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               // A ping without a kind is sent as "heartbeat".
               auto pinging = c.svc->send_stats_ping(c.args.optional_text("kind").value_or("heartbeat"));
               auto sent = co_await std::move(pinging);
               if (!sent) co_return fail(std::move(sent.error()));
               // The statistics state is read after the ping, so the page sees it as the ping left
               // it.
               co_return c.svc->stats_state();
             }));
  table.bind("pendra_window", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               const std::string action = c.args.text("action");
               // Handled before the window check, so quitting also works without a main window.
               // Where the application offers no exit request, the answer is still null and
               // nothing follows it.
               if (action == "quit") {
                 // The exit closes the door: it is asked for once the answer
                 // is on its way, so that the page has it first.
                 if (c.app.request_exit) c.after_reply = [exit = c.app.request_exit] { exit(0); };
                 co_return nlohmann::json(nullptr);
               }
               // Without a window the command fails here and spares the trip to the main loop.
               // window_action reads the pointer again over there.
               if (c.app.window == nullptr) co_return fail(std::string("no main window"));
               App& app = c.app;
               // The application is captured by reference and must outlive the queued work; the
               // action is copied into it.
               auto acting = on_main_loop(app, [&app, action] { return window_action(app, action); });
               Answer answer = co_await std::move(acting);
               co_return answer;
             }));
  table.bind("pendra_hotkeys_set", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               const bool enabled = c.args.boolean("enabled");
               App& app = c.app;
               auto setting = on_main_loop(app, [&app, enabled] { return set_hotkeys(app, enabled); });
               Answer answer = co_await std::move(setting);
               co_return answer;
             }));
  table.bind("pendra_unlock_test", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               auto testing = c.svc->unlock_test(c.args.optional_text("only"));
               auto result = co_await std::move(testing);
               if (!result) co_return fail(std::move(result.error()));
               co_return std::move(*result);
             }));
}

}  // namespace pendra_app::commands
