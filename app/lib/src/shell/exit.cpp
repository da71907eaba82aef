#include "shell/exit.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>

namespace pendra_app {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kTarget = "pendra_lib";
using koru_common::time::TimeSource;

}  // namespace

// Between the restore and its bound, on the main loop: the first to end
// finishes the exit, and wakes the bound when it is the restore.
struct Exit::Race {
  bool finished = false;
  koru_common::sync::Notify bound_wake;
};

Exit::Exit(asio::io_context& loop, asio::any_io_executor tasks, std::shared_ptr<TimeSource> time, Restore restore)
    : loop_(loop),
      tasks_(std::move(tasks)),
      time_(std::move(time)),
      restore_(std::move(restore)),
      race_(std::make_shared<Race>()) {}

void Exit::request(int code) {
  asio::post(loop_, [this, code] { begin(code); });
}

asio::awaitable<void> Exit::bound(std::shared_ptr<TimeSource> time, TimeSource::Clock::time_point at,
                                  std::shared_ptr<Race> race) {
  while (!race->finished && time->now() < at) {
    auto wait = time->wait_until(at, race->bound_wake);
    co_await std::move(wait);
  }
}

void Exit::begin(int code) {
  if (started_) return;
  started_ = true;
  code_ = code;
  if (on_begin) on_begin();
  auto race = race_;
  auto loop = loop_.get_executor();
  // The handlers reach `this` on the main loop only, which nobody runs once
  // the exit has stopped it.
  auto restoring = restore_();
  asio::co_spawn(tasks_, std::move(restoring), [this, race, loop](std::exception_ptr ex, Done restored) {
    if (ex) {
      std::string what = "unknown error";
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      restored = koru_common::fail(std::move(what));
    }
    asio::post(loop, [this, restored = std::move(restored)] { finish(true, restored); });
  });
  // The bound, on the main loop.
  const auto at = koru_common::time::deadline_after(time_->now(), kExitLimit);
  auto waiting = bound(time_, at, race);
  asio::co_spawn(loop_, std::move(waiting), [this, race](std::exception_ptr) {
    if (!race->finished) finish(false, Done{});
  });
}

void Exit::finish(bool in_time, const Done& restored) {
  if (race_->finished) return;
  race_->finished = true;
  (void)race_->bound_wake.notify();
  if (!in_time) {
    timed_out_ = true;
    log::warn(kTarget, "EXIT: proxy restore timed out after 3s");
  } else if (restored) {
    log::info(kTarget, "EXIT: system proxy restored");
  } else {
    log::warn(kTarget, "EXIT: proxy restore failed: " + restored.error());
  }
  if (on_done) on_done();
  loop_.stop();
}

}  // namespace pendra_app
