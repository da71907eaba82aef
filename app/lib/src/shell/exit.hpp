#pragma once
// The exit path, once: the restore (the user's system proxy put back, then
// the engine's stop) runs as a task on the task runtime, bounded by 3 s on
// the clock it is given; the main loop goes on serving meanwhile, and the
// restore's end or the bound, whichever comes first, stops it.
//
//   Exit exit(main_loop, tasks.executor(), time, [svc] { return restore(svc); });
//   exit.on_done = [&door] { door->close(); };
//   exit.request(0);   // from any thread
//   main_loop.run();   // ends with the restore or at its bound
//   if (exit.timed_out()) ...

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <koru_common/time/clock.hpp>

#include "pendra_app/app.hpp"

namespace pendra_app {

inline constexpr std::chrono::seconds kExitLimit{3};

class Exit {
 public:
  using Restore = std::function<asio::awaitable<Done>()>;
  Exit(asio::io_context& loop, asio::any_io_executor tasks, std::shared_ptr<koru_common::time::TimeSource> time,
       Restore restore);
  Exit(const Exit&) = delete;
  Exit& operator=(const Exit&) = delete;

  // Starts the exit with that code; a later request changes nothing. Safe
  // from any thread.
  void request(int code);
  int code() const { return code_; }
  // The restore did not end within the bound: the engine may still run.
  bool timed_out() const { return timed_out_; }

  // Runs on the main loop once the restore ended or its bound passed, just
  // before the loop stops.
  std::function<void()> on_done;
  // Runs on the main loop as the exit begins, before the restore starts.
  std::function<void()> on_begin;

 private:
  struct Race;
  // Until `at` on `time`, or until the restore ended first.
  static asio::awaitable<void> bound(std::shared_ptr<koru_common::time::TimeSource> time,
                                     koru_common::time::TimeSource::Clock::time_point at,
                                     std::shared_ptr<Race> race);
  void begin(int code);
  void finish(bool in_time, const Done& restored);

  asio::io_context& loop_;
  asio::any_io_executor tasks_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  Restore restore_;
  std::shared_ptr<Race> race_;
  bool started_ = false;
  bool timed_out_ = false;
  int code_ = 0;
};

}  // namespace pendra_app
