#pragma once
// The page's window on Linux: the system's Chromium in app mode, with a
// browser folder of its own and no proxy, driven over its DevTools pipe
// (fds 3 and 4 of the child, NUL-ended JSON messages) on the main loop. It
// is sent to a boot address of its own over the pipe (a fresh one at each
// start of the browser: a token opens the door once), then shows the page.
//
//   ChromiumWindow window(main_loop, {.binary = *find_chromium(getenv("PENDRA_CHROMIUM")),
//                                     .profile = data_dir / "chromium",
//                                     .boot_url = [&] { return door->fresh_boot_url(); },
//                                     .page_url = page});
//   window.show();            // starts the browser
//   ...
//   window.end();             // after the loop: Browser.close, then SIGTERM, SIGKILL
//
// Hidden is minimised. A window the user closed, or a browser that ended on
// its own, counts as hidden; the next show starts the browser again on the
// address the window showed last. Every request answers at once: what the
// browser answers later goes to the log.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "pendra_app/app.hpp"

namespace pendra_app {

struct ChromiumOptions {
  std::filesystem::path binary;
  // The browser's own folder (made 0700).
  std::filesystem::path profile;
  // A boot address, asked for at each start of the browser: it opens the
  // door (its cookie) and lands on `page_url`.
  std::function<std::string()> boot_url;
  std::string page_url;
  // Put after ours ("--no-sandbox" when run as root).
  std::vector<std::string> extra_args;
  // A browser whose window is not there within this is ended.
  std::chrono::milliseconds start_limit{std::chrono::seconds(30)};
  // Each step of ending it: the browser's own close, then SIGTERM, then SIGKILL.
  std::chrono::milliseconds end_limit{std::chrono::seconds(2)};
};

// The browser to run: `setting` (a path, or a name looked up on PATH) when
// given and non-empty, else "chromium" on PATH; none when it is not an
// executable file.
std::optional<std::filesystem::path> find_chromium(const char* setting);

// The arguments Chromium is started with (without the program itself).
std::vector<std::string> chromium_args(const ChromiumOptions& options,
                                       std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

class ChromiumWindow final : public WebViewHost {
 public:
  ChromiumWindow(asio::any_io_executor loop, ChromiumOptions options);
  ~ChromiumWindow() override;
  ChromiumWindow(const ChromiumWindow&) = delete;
  ChromiumWindow& operator=(const ChromiumWindow&) = delete;

  // Starts the browser when it is not running.
  Done show() override;
  Done hide() override;
  Done minimize() override;
  Done unminimize() override;
  Done focus() override;
  // The page's area in logical pixels; kept for the next show when the
  // window is not up.
  Done resize(std::uint32_t width, std::uint32_t height) override;
  Done center() override;
  Done navigate(const std::string& url) override;
  std::string current_url() const override;

  // Ends the browser within about three end limits. Blocks: for the end of
  // the program, once the main loop has stopped.
  void end();

  // The browser's process (-1 when none).
  pid_t browser_pid() const;
  // The browser's window is up and takes requests.
  bool window_up() const;

 private:
  struct Session;
  void start();
  void on_message(const std::shared_ptr<Session>& s, const std::string& text);
  void on_ready(const std::shared_ptr<Session>& s);
  void on_landed(const std::shared_ptr<Session>& s);
  void on_gone(const std::shared_ptr<Session>& s, std::string_view why);
  void apply_shown(const std::shared_ptr<Session>& s);
  void apply_center(const std::shared_ptr<Session>& s);
  void send_size(const std::shared_ptr<Session>& s, std::uint32_t width, std::uint32_t height);
  void read_next(const std::shared_ptr<Session>& s);
  void reap(const std::shared_ptr<Session>& s, int phase, std::chrono::steady_clock::time_point until);
  std::shared_ptr<Session> live() const;

  asio::any_io_executor loop_;
  ChromiumOptions options_;
  std::shared_ptr<Session> session_;
  // Ended sessions whose process is not reaped yet.
  std::vector<std::shared_ptr<Session>> reaping_;
  std::string url_;
  bool visible_ = true;
  bool center_pending_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size_;
  std::optional<std::string> navigate_pending_;
};

}  // namespace pendra_app

namespace pendra_app {

// The window `pendra` shows: under --headless one that is never drawn;
// otherwise Chromium (the program PENDRA_CHROMIUM names, else chromium on
// PATH) with its folder "chromium" in the data folder, started at once.
// Without a browser the error is logged and the window is the headless one.
std::unique_ptr<WebViewHost> make_main_window(asio::any_io_executor loop, bool headless,
                                              const std::filesystem::path& data_dir,
                                              std::function<std::string()> boot_url, const std::string& page_url);

}  // namespace pendra_app
