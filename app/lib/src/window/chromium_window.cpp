#include "window/chromium_window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>

#include "pendra_app/headless.hpp"

extern char** environ;

namespace pendra_app {

namespace log = koru_common::log;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "pendra_lib";
// The largest message the browser may send us; a bigger one ends it.
constexpr std::size_t kMaxMessage = 8u << 20;
constexpr auto kReapEvery = std::chrono::milliseconds(20);
// What the app window shows until the boot address is loaded (app mode needs
// an address of its own).
constexpr std::string_view kBlank = "data:text/html,";

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A descriptor above the child's 3 and 4, closed on exec.
int high_fd(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// The process has ended (and is reaped) or is no child of ours.
bool reaped(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Ends `pid` and its process group: waits `limit` for its own end, then
// SIGTERM, then SIGKILL; leftovers of the group are killed. Blocks.
void finish_blocking(pid_t pid, std::chrono::milliseconds limit) {
  auto wait = [pid](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!reaped(pid)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(kReapEvery);
    }
    return true;
  };
  bool done = wait(limit);
  if (!done) {
    ::kill(-pid, SIGTERM);
    done = wait(limit);
  }
  if (!done) {
    ::kill(-pid, SIGKILL);
    done = wait(limit);
  }
  ::kill(-pid, SIGKILL);
  if (!done) log::warn(kTarget, "WINDOW: the browser did not end", {{"pid", pid}});
}

}  // namespace

std::optional<std::filesystem::path> find_chromium(const char* setting) {
  const std::string name = (setting != nullptr && *setting != '\0') ? setting : "chromium";
  if (name.find('/') != std::string::npos) {
    if (executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // no lookup in the working folder
    const auto candidate = std::filesystem::path(dir) / name;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> chromium_args(const ChromiumOptions& o,
                                       std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  std::vector<std::string> args = {
      // The boot address carries the door's token: it goes over the pipe, not
      // on a command line every local user can read.
      "--app=" + std::string(kBlank),
      "--user-data-dir=" + o.profile.string(),
      "--proxy-server=direct://",
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
  };
  if (size) args.push_back(fmt::format("--window-size={},{}", size->first, size->second));
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
  return args;
}

// One run of the browser: its process, the two ends of its pipe and what it
// told us about its window.
namespace {
// A request's outcome: the result, or null and the browser's error text.
using Reply = std::function<void(const json* result, const std::string& error)>;
}  // namespace

struct ChromiumWindow::Session : std::enable_shared_from_this<Session> {

  explicit Session(const asio::any_io_executor& ex) : to(ex), from(ex), start_timer(ex), reaper(ex) {}

  pid_t pid = -1;
  asio::posix::stream_descriptor to;    // our end of its fd 3
  asio::posix::stream_descriptor from;  // our end of its fd 4
  asio::steady_timer start_timer;
  asio::steady_timer reaper;
  std::string rbuf;
  std::deque<std::string> out;
  bool writing = false;
  std::int64_t next_id = 0;
  std::map<std::int64_t, Reply> replies;
  std::string target;       // the page's target
  std::string cdp_session;  // attached to it
  std::int64_t window_id = -1;
  bool ready = false;   // window known: requests go to it
  bool landed = false;  // the boot has set the cookie and left
  std::string seen_url;  // the last address of ours the page was seen on
  bool gone = false;    // pipe closed; the process is being ended
  bool reaped = false;
  // A show was sent and not answered yet: a browser that ends now never
  // showed the window.
  bool show_unanswered = false;
  // Started again for such a show: one more end before it answers is left
  // hidden, so that a browser that dies on every show is not run in a loop.
  bool restarted_for_show = false;

  void send(const std::string& method, json params, Reply reply, bool in_page = false) {
    if (gone) return;
    json m = {{"id", ++next_id}, {"method", method}, {"params", std::move(params)}};
    if (in_page) m["sessionId"] = cdp_session;
    replies.emplace(next_id, std::move(reply));
    out.push_back(m.dump() + '\0');
  }

  // Writes what is queued, one message after the other.
  void flush() {
    if (writing || out.empty() || gone) return;
    writing = true;
    asio::async_write(to, asio::buffer(out.front()), [self = shared_from_this()](const std::error_code& ec, std::size_t) {
      self->writing = false;
      if (ec) return;  // the read side sees the end
      self->out.pop_front();
      self->flush();
    });
  }
};

ChromiumWindow::ChromiumWindow(asio::any_io_executor loop, ChromiumOptions options)
    : loop_(std::move(loop)), options_(std::move(options)), url_(options_.page_url) {}

ChromiumWindow::~ChromiumWindow() {
  try {
    end();
  } catch (...) {  // the browser is ended as far as it could be
  }
}

std::shared_ptr<ChromiumWindow::Session> ChromiumWindow::live() const {
  return session_ && !session_->gone ? session_ : nullptr;
}

pid_t ChromiumWindow::browser_pid() const {
  auto s = live();
  return s ? s->pid : -1;
}

bool ChromiumWindow::window_up() const {
  auto s = live();
  return s && s->ready;
}

std::string ChromiumWindow::current_url() const { return url_; }

void ChromiumWindow::start() {
  if (live()) return;
  std::error_code ec;
  std::filesystem::create_directories(options_.profile, ec);
  std::filesystem::permissions(options_.profile, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) {
    log::error(kTarget, "WINDOW: the browser folder could not be made",
               {{"dir", options_.profile.string()}, {"error", ec.message()}});
    return;
  }

  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) {
    log::error(kTarget, "WINDOW: the browser could not be started", {{"error", os_text(errno)}});
    return;
  }
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    log::error(kTarget, "WINDOW: the browser could not be started", {{"error", os_text(errno)}});
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]}) *fd = high_fd(*fd);

  const auto args = chromium_args(options_, size_);
  std::vector<std::string> words;
  words.push_back(options_.binary.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 4);
  // Its own process group, so that ending it ends its helpers too; the
  // signals we ignore or block are its own again.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options_.binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    log::error(kTarget, "WINDOW: the browser could not be started",
               {{"binary", options_.binary.string()}, {"error", os_text(rc)}});
    return;
  }

  // A browser started again shows what the last one showed.
  if (url_ != options_.page_url && !navigate_pending_) navigate_pending_ = url_;
  auto s = std::make_shared<Session>(loop_);
  s->pid = pid;
  s->to.assign(to_child[1]);
  s->from.assign(from_child[0]);
  session_ = s;
  log::info(kTarget, "WINDOW: browser started", {{"binary", options_.binary.string()}, {"pid", pid}});

  read_next(s);

  s->start_timer.expires_after(options_.start_limit);
  s->start_timer.async_wait([this, s](const std::error_code& failed) {
    if (failed || s->ready || s->gone) return;
    log::error(kTarget, "WINDOW: the browser did not open its window in time",
               {{"binary", options_.binary.string()}, {"limit_ms", options_.start_limit.count()}});
    on_gone(s, "");
  });

  s->send("Target.setDiscoverTargets", {{"discover", true}}, [](const json*, const std::string& error) {
    if (!error.empty()) log::warn(kTarget, "WINDOW: the browser refused target discovery", {{"error", error}});
  });
  s->flush();
}

namespace {

Reply logged(std::string what) {
  return [what = std::move(what)](const json*, const std::string& error) {
    if (!error.empty()) log::warn(kTarget, "WINDOW: " + what + " failed", {{"error", error}});
  };
}

// "http://127.0.0.1:PORT/" of "http://127.0.0.1:PORT/index.html".
std::string origin(std::string_view url) {
  const auto scheme = url.find("://");
  const auto path = scheme == std::string_view::npos ? scheme : url.find('/', scheme + 3);
  return std::string(url.substr(0, path == std::string_view::npos ? url.size() : path + 1));
}

bool is_boot(std::string_view url) { return url.find("/boot?") != std::string_view::npos; }

}  // namespace

void ChromiumWindow::on_message(const std::shared_ptr<Session>& s, const std::string& text) {
  json m = json::parse(text, nullptr, false);
  if (!m.is_object()) return;
  if (auto id = m.find("id"); id != m.end() && id->is_number_integer()) {
    auto it = s->replies.find(id->get<std::int64_t>());
    if (it == s->replies.end()) return;
    auto reply = std::move(it->second);
    s->replies.erase(it);
    std::string error;
    const json* result = nullptr;
    if (auto e = m.find("error"); e != m.end()) {
      error = e->is_object() ? e->value("message", std::string("error")) : std::string("error");
    } else if (auto r = m.find("result"); r != m.end()) {
      result = &*r;
    }
    reply(result, error);
    s->flush();
    return;
  }
  const std::string method = m.value("method", std::string());
  const json params = m.value("params", json::object());
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const json info = params.value("targetInfo", json::object());
    const std::string id = info.value("targetId", std::string());
    if (info.value("type", std::string()) != "page") return;
    if (s->target.empty() && method == "Target.targetCreated") {
      s->target = id;
      page_changed();  // a window made anew shows a page that has not started yet
      s->send("Target.attachToTarget", {{"targetId", id}, {"flatten", true}},
              [this, s](const json* r, const std::string& error) {
                if (!r) {
                  log::warn(kTarget, "WINDOW: the browser refused the page", {{"error", error}});
                  return;
                }
                s->cdp_session = r->value("sessionId", std::string());
                s->send("Page.navigate", {{"url", options_.boot_url()}}, logged("boot"), true);
                s->send("Browser.getWindowForTarget", {{"targetId", s->target}},
                        [this, s](const json* w, const std::string& err) {
                          if (!w || !w->contains("windowId")) {
                            log::warn(kTarget, "WINDOW: the browser did not name its window", {{"error", err}});
                            return;
                          }
                          s->window_id = w->at("windowId").get<std::int64_t>();
                          on_ready(s);
                        });
              });
      s->flush();
    }
    if (id != s->target) return;
    const std::string url = info.value("url", std::string());
    // The boot address carries the door's token: it is never kept or shown.
    // Until the boot has landed on our page, and when it leaves our origin,
    // the window's address is not taken.
    if (!url.starts_with(origin(options_.page_url)) || is_boot(url)) return;
    if (url != s->seen_url) {
      s->seen_url = url;
      page_changed();
    }
    if (!navigate_pending_) url_ = url;
    if (!s->landed) {
      s->landed = true;
      on_landed(s);
    }
    return;
  }
  if (method == "Target.targetDestroyed" && params.value("targetId", std::string()) == s->target &&
      !s->target.empty()) {
    log::info(kTarget, "WINDOW: close requested, hiding to tray instead");
    s->ready = false;
    on_gone(s, "");
  }
}

void ChromiumWindow::on_ready(const std::shared_ptr<Session>& s) {
  if (s->gone) return;
  s->ready = true;
  s->start_timer.cancel();
  log::info(kTarget, "WINDOW: browser window open", {{"pid", s->pid}});
  if (visible_) {
    apply_shown(s);
  } else {
    s->send("Browser.setWindowBounds", {{"windowId", s->window_id}, {"bounds", {{"windowState", "minimized"}}}},
            logged("hide"));
  }
  on_landed(s);
  s->flush();
}

void ChromiumWindow::on_landed(const std::shared_ptr<Session>& s) {
  if (!s->ready || !s->landed || !navigate_pending_) return;
  const std::string url = std::move(*navigate_pending_);
  navigate_pending_.reset();
  url_ = url;
  s->send("Page.navigate", {{"url", url}}, logged("navigate"), true);
  s->flush();
}

void ChromiumWindow::apply_shown(const std::shared_ptr<Session>& s) {
  const std::int64_t window = s->window_id;
  const auto size = size_;
  s->show_unanswered = true;
  s->send("Browser.setWindowBounds", {{"windowId", window}, {"bounds", {{"windowState", "normal"}}}},
          [this, s, size](const json* r, const std::string& error) {
            s->show_unanswered = false;
            s->restarted_for_show = false;
            if (!r) {
              log::warn(kTarget, "WINDOW: show failed", {{"error", error}});
              return;
            }
            if (size) send_size(s, size->first, size->second);
            if (center_pending_) apply_center(s);
            s->send("Target.activateTarget", {{"targetId", s->target}}, logged("focus"));
          });
  s->flush();
}

// The page's own area is made that size; a browser without that request
// sizes its whole window.
void ChromiumWindow::send_size(const std::shared_ptr<Session>& s, std::uint32_t width, std::uint32_t height) {
  const std::int64_t window = s->window_id;
  s->send("Browser.setContentsSize", {{"windowId", window}, {"width", width}, {"height", height}},
          [s, window, width, height](const json* r, const std::string&) {
            if (r) return;
            s->send("Browser.setWindowBounds",
                    {{"windowId", window}, {"bounds", {{"width", width}, {"height", height}}}}, logged("resize"));
          });
}

void ChromiumWindow::apply_center(const std::shared_ptr<Session>& s) {
  center_pending_ = false;
  const std::int64_t window = s->window_id;
  s->send(
      "Runtime.evaluate",
      {{"expression", "[screen.availLeft, screen.availTop, screen.availWidth, screen.availHeight]"},
       {"returnByValue", true}},
      [s, window](const json* r, const std::string& error) {
        const json area = r ? r->value("result", json::object()).value("value", json()) : json();
        if (!area.is_array() || area.size() != 4 || !std::ranges::all_of(area, [](const json& v) {
              return v.is_number();
            })) {
          log::warn(kTarget, "WINDOW: center failed", {{"error", error.empty() ? "no screen size" : error}});
          return;
        }
        s->send("Browser.getWindowBounds", {{"windowId", window}}, [s, window, area](const json* b,
                                                                                    const std::string& err) {
          if (!b || !b->contains("bounds")) {
            log::warn(kTarget, "WINDOW: center failed", {{"error", err}});
            return;
          }
          const json& bounds = b->at("bounds");
          const auto width = bounds.value("width", 0.0);
          const auto height = bounds.value("height", 0.0);
          const auto left = area[0].get<double>() + std::max(0.0, (area[2].get<double>() - width) / 2);
          const auto top = area[1].get<double>() + std::max(0.0, (area[3].get<double>() - height) / 2);
          s->send("Browser.setWindowBounds",
                  {{"windowId", window},
                   {"bounds", {{"left", static_cast<std::int64_t>(left)}, {"top", static_cast<std::int64_t>(top)}}}},
                  logged("center"));
        });
      },
      true);
  s->flush();
}

void ChromiumWindow::on_gone(const std::shared_ptr<Session>& s, std::string_view why) {
  if (s->gone) return;
  if (!why.empty()) {
    if (s->ready)
      log::warn(kTarget, "WINDOW: the browser ended", {{"why", why}});
    else
      log::error(kTarget, "WINDOW: the browser ended before its window opened",
                 {{"binary", options_.binary.string()}, {"why", why}});
  }
  s->gone = true;
  s->ready = false;
  s->start_timer.cancel();
  s->replies.clear();
  std::error_code ec;
  s->to.close(ec);
  s->from.close(ec);
  // A closed window counts as hidden; the next show starts the browser again.
  // A browser that ended with a show on its way (the user asked for the
  // window after it died and before its pipe told us) is started again for
  // that show, once.
  const bool lost_show = !why.empty() && s->show_unanswered && !s->restarted_for_show && session_ == s;
  visible_ = lost_show;
  if (session_ == s) session_.reset();
  reaping_.push_back(s);
  reap(s, 0, std::chrono::steady_clock::now() + options_.end_limit);
  if (!lost_show) return;
  log::info(kTarget, "WINDOW: the browser ended before it showed the window; starting it again");
  start();
  if (auto next = live())
    next->restarted_for_show = true;
  else
    visible_ = false;
}

// One message at a time; the loop ends with the pipe.
void ChromiumWindow::read_next(const std::shared_ptr<Session>& s) {
  asio::async_read_until(s->from, asio::dynamic_buffer(s->rbuf, kMaxMessage), '\0',
                         [this, s](const std::error_code& ec, std::size_t n) {
                           if (s->gone) return;
                           if (ec) {
                             on_gone(s, ec == asio::error::not_found ? "an over-long message" : "its pipe closed");
                             return;
                           }
                           const std::string text = s->rbuf.substr(0, n - 1);
                           s->rbuf.erase(0, n);
                           try {
                             on_message(s, text);
                           } catch (const std::exception& e) {  // a field of the wrong kind
                             log::warn(kTarget, "WINDOW: a message of the browser was not understood",
                                       {{"error", e.what()}});
                           }
                           if (!s->gone) read_next(s);
                         });
}

// Waits for its own end, then SIGTERM, then SIGKILL, one end limit each;
// checks every few milliseconds without holding the loop.
void ChromiumWindow::reap(const std::shared_ptr<Session>& s, int phase, std::chrono::steady_clock::time_point until) {
  if (s->reaped) return;
  if (reaped(s->pid)) {
    s->reaped = true;
    ::kill(-s->pid, SIGKILL);  // helpers left in its group
    std::erase(reaping_, s);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= until) {
    ::kill(-s->pid, phase == 0 ? SIGTERM : SIGKILL);
    if (phase >= 2) log::warn(kTarget, "WINDOW: the browser does not end", {{"pid", s->pid}});
    ++phase;
    until = now + options_.end_limit;
  }
  s->reaper.expires_after(kReapEvery);
  s->reaper.async_wait([this, s, phase, until](const std::error_code& ec) {
    if (!ec) reap(s, phase, until);
  });
}

void ChromiumWindow::end() {
  auto finish = [this](const std::shared_ptr<Session>& s, bool ask) {
    if (s->reaped) return;
    if (ask && s->ready && !s->gone) {
      const std::string close = json{{"id", ++s->next_id}, {"method", "Browser.close"}}.dump() + '\0';
      std::error_code ec;
      asio::write(s->to, asio::buffer(close), ec);
    }
    s->gone = true;
    std::error_code ec;
    s->start_timer.cancel();
    s->reaper.cancel();
    // The pipe stays open until it ended: a browser that loses it mid-close
    // takes longer.
    finish_blocking(s->pid, options_.end_limit);
    s->to.close(ec);
    s->from.close(ec);
    s->reaped = true;
  };
  if (session_) finish(session_, true);
  session_.reset();
  for (auto& s : reaping_) finish(s, false);
  reaping_.clear();
}

Done ChromiumWindow::show() {
  visible_ = true;
  auto s = live();
  if (!s) {
    start();
    if (!live()) return koru_common::fail(std::string("the browser could not be started"));
    log::info(kTarget, "WINDOW: show");
    return {};
  }
  log::info(kTarget, "WINDOW: show");
  if (s->ready) apply_shown(s);
  return {};
}

Done ChromiumWindow::hide() {
  log::info(kTarget, "WINDOW: hide");
  visible_ = false;
  auto s = live();
  if (s && s->ready) {
    s->send("Browser.setWindowBounds", {{"windowId", s->window_id}, {"bounds", {{"windowState", "minimized"}}}},
            logged("hide"));
    s->flush();
  }
  return {};
}

Done ChromiumWindow::minimize() {
  log::info(kTarget, "WINDOW: minimize");
  return hide();
}

Done ChromiumWindow::unminimize() {
  log::info(kTarget, "WINDOW: unminimize");
  auto s = live();
  if (!s) return {};
  visible_ = true;
  if (s->ready) apply_shown(s);
  return {};
}

Done ChromiumWindow::focus() {
  auto s = live();
  if (s && s->ready) {
    s->send("Target.activateTarget", {{"targetId", s->target}}, logged("focus"));
    s->flush();
  }
  return {};
}

Done ChromiumWindow::resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return koru_common::fail(fmt::format("bad window size {}x{}", width, height));
  log::info(kTarget, fmt::format("WINDOW: resize {}x{}", width, height));
  size_ = std::pair{width, height};
  auto s = live();
  if (s && s->ready && visible_) {
    send_size(s, width, height);
    s->flush();
  }
  return {};
}

Done ChromiumWindow::center() {
  auto s = live();
  if (s && s->ready && visible_)
    apply_center(s);
  else
    center_pending_ = true;
  return {};
}

Done ChromiumWindow::navigate(const std::string& url) {
  log::info(kTarget, fmt::format("WINDOW: navigate {}", url));
  page_changed();
  auto s = live();
  if (s && s->ready && s->landed) {
    url_ = url;
    s->send("Page.navigate", {{"url", url}}, logged("navigate"), true);
    s->flush();
    return {};
  }
  // Loaded once the browser is up and past the boot address.
  navigate_pending_ = url;
  url_ = url;
  return {};
}

}  // namespace pendra_app

namespace pendra_app {

std::unique_ptr<WebViewHost> make_main_window(asio::any_io_executor loop, bool headless,
                                              const std::filesystem::path& data_dir,
                                              std::function<std::string()> boot_url, const std::string& page_url) {
  if (headless) return std::make_unique<HeadlessWindow>(page_url);
  const char* setting = std::getenv("PENDRA_CHROMIUM");
  auto binary = find_chromium(setting);
  if (!binary) {
    log::error(kTarget, "WINDOW: no browser found; running without a window",
               {{"binary", setting != nullptr && *setting != '\0' ? setting : "chromium"}});
    return std::make_unique<HeadlessWindow>(page_url);
  }
  ChromiumOptions options;
  options.binary = *binary;
  options.profile = data_dir / "chromium";
  options.boot_url = std::move(boot_url);
  options.page_url = page_url;
  // Chromium refuses to run as root inside its sandbox.
  if (::geteuid() == 0) options.extra_args.emplace_back("--no-sandbox");
  auto window = std::make_unique<ChromiumWindow>(std::move(loop), std::move(options));
  (void)window->show();
  return window;
}

}  // namespace pendra_app
