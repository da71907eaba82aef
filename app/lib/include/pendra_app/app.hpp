#pragma once
// The running application as the command bodies, the tray and the background
// tasks reach it: the service, the task runtime, the main loop, the clock,
// the window, the global shortcuts and the page's events. The start-up fills
// it once; it outlives every call.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

namespace pendra_service {
class PendraService;
class UiEventSink;
}  // namespace pendra_service

namespace pendra_app {

namespace ui_loader {
class UiLoader;
}

using Done = koru_common::Result<void, std::string>;

// The page's window (label "main"). The product's is WebView2; on Linux the
// door's browser window, and under --headless a host without a window that
// logs and counts what it is asked. Called on the main loop.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual Done show() = 0;
  virtual Done hide() = 0;
  virtual Done minimize() = 0;
  virtual Done unminimize() = 0;
  virtual Done focus() = 0;
  virtual Done resize(std::uint32_t width, std::uint32_t height) = 0;  // logical pixels
  virtual Done center() = 0;
  virtual Done navigate(const std::string& url) = 0;
  virtual std::string current_url() const = 0;

  // Whom the host tells, on the main loop, each time it begins to show
  // another page: a navigation, or the window made anew. Set at set-up.
  void on_page_change(std::function<void()> listener) { page_change_ = std::move(listener); }

 protected:
  // Hosts call it when they navigate or make their window anew.
  void page_changed() const {
    if (page_change_) page_change_();
  }

 private:
  std::function<void()> page_change_;
};

// The global-shortcut facility ("Ctrl+Shift+P" ...). Called on the main loop.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual Done register_shortcut(std::string_view shortcut) = 0;
  virtual Done unregister_shortcut(std::string_view shortcut) = 0;
};

struct App {
  std::filesystem::path data_dir;
  // Where task commands, the service's background loops and the shell's
  // tasks run: the application's own runtime, apart from the core's I/O
  // threads.
  asio::any_io_executor tasks;
  // The main loop: inline commands, the door, the window. Nothing on it
  // waits: what waits (the clipboard's owner, the exit's restore) is a task.
  asio::any_io_executor main_loop;
  // Where the application's waits take their time from (a clock the test
  // drives in tests).
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
  std::shared_ptr<pendra_service::PendraService> service;
  // The page's events ("pendra-deeplink", "tarvo-event"); the door's.
  std::shared_ptr<pendra_service::UiEventSink> events;
  // The UI packages: the active one, the door's /pendra/ root, updates.
  std::shared_ptr<ui_loader::UiLoader> ui;
  // Null only before the start-up made them.
  WebViewHost* window = nullptr;
  GlobalShortcuts* shortcuts = nullptr;
  // Runs the exit path (restores the system proxy, stops the engine, ends the
  // main loop) with that exit code. Safe from any thread.
  std::function<void(int)> request_exit;
  // Set when there is a display but no window of ours (no browser found):
  // opens the page in the user's browser. The tray's open action runs it.
  std::function<void()> open_page;
  // Set once the exit's restore has begun: from then on no command task and
  // no tray or hotkey task starts, so nothing connects again behind the
  // restore while the door still answers.
  std::atomic<bool> leaving{false};
  // Loopback addresses ("127.0.0.1:8080") admitted past the subscription
  // fetch's address guard (--allow-fetch-from).
  std::vector<std::string> allow_fetch_from;
  bool headless = false;
  // The page the window shows now has called pendra_ui_boot_ok: set by that
  // command, cleared when the window shows another page. Deep links wait
  // for it in their pending file.
  std::atomic<bool> page_booted{false};
};

}  // namespace pendra_app
