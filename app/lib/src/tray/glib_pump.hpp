#pragma once
// GLib's default main context (GTK's, the tray's, the X connection of GDK)
// run from the program's main loop. Each round prepares the context, asks
// it for its file descriptors and timeout, and waits for those on the asio
// loop (one descriptor wait per fd, one timer); the first of them to fire
// ends the round: the descriptors' states are read with a zero-timeout
// poll, then the context is checked and dispatched. Nothing spins: between
// rounds the loop sleeps in its own reactor.
//
//   asio::io_context loop;
//   GlibPump pump(loop.get_executor());   // on the thread that runs `loop`
//   pump.start();
//   loop.run();

#include <memory>

#include <asio/any_io_executor.hpp>

namespace pendra_app {

class GlibPump {
 public:
  explicit GlibPump(asio::any_io_executor loop);
  ~GlibPump();
  GlibPump(const GlibPump&) = delete;
  GlibPump& operator=(const GlibPump&) = delete;

  // Takes the default context for this thread and starts the rounds.
  // False when another thread owns the context.
  bool start();
  // Ends the rounds (also done by the destructor); the context is released.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pendra_app
