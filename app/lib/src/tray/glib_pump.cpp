#include "tray/glib_pump.hpp"

#include <poll.h>

#include <chrono>
#include <map>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <glib.h>

namespace pendra_app {

struct GlibPump::State : std::enable_shared_from_this<GlibPump::State> {
  explicit State(asio::any_io_executor ex) : loop(std::move(ex)), timer(loop) {}

  asio::any_io_executor loop;
  asio::steady_timer timer;
  GMainContext* context = g_main_context_default();
  std::vector<GPollFD> fds;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> waits;
  gint max_priority = 0;
  std::uint64_t round = 0;
  bool waiting = false;
  bool running = false;
  bool owned = false;

  void begin_round() {
    if (!running) return;
    ++round;
    g_main_context_prepare(context, &max_priority);
    gint timeout = -1;
    gint n = g_main_context_query(context, max_priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
    if (static_cast<std::size_t>(n) > fds.size()) {
      fds.resize(static_cast<std::size_t>(n));
      n = g_main_context_query(context, max_priority, &timeout, fds.data(), n);
    }
    fds.resize(static_cast<std::size_t>(n));
    waiting = true;
    const std::uint64_t mine = round;
    auto self = shared_from_this();
    if (timeout == 0) {
      asio::post(loop, [self, mine] { self->end_round(mine); });
      return;
    }
    // One wait per descriptor, however many of GLib's sources share it.
    std::map<gint, gushort> wanted;
    for (const GPollFD& fd : fds) wanted[fd.fd] |= fd.events;
    for (const auto& [fd, events] : wanted) {
      auto wait = std::make_unique<asio::posix::stream_descriptor>(loop, fd);
      auto on_ready = [self, mine](const std::error_code& ec) {
        if (!ec) self->end_round(mine);
      };
      if (events & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR))
        wait->async_wait(asio::posix::stream_descriptor::wait_read, on_ready);
      if (events & G_IO_OUT) wait->async_wait(asio::posix::stream_descriptor::wait_write, on_ready);
      waits.push_back(std::move(wait));
    }
    if (timeout > 0) {
      timer.expires_after(std::chrono::milliseconds(timeout));
      timer.async_wait([self, mine](const std::error_code& ec) {
        if (!ec) self->end_round(mine);
      });
    }
  }

  // The descriptors are GLib's: they are let go, never closed.
  void drop_waits() {
    for (auto& w : waits) {
      w->cancel();
      (void)w->release();
    }
    waits.clear();
    timer.cancel();
  }

  void end_round(std::uint64_t which) {
    if (!waiting || which != round) return;
    waiting = false;
    drop_waits();
    std::vector<pollfd> now(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) now[i] = {fds[i].fd, static_cast<short>(fds[i].events), 0};
    if (!now.empty()) (void)::poll(now.data(), now.size(), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = static_cast<gushort>(now[i].revents);
    if (g_main_context_check(context, max_priority, fds.data(), static_cast<gint>(fds.size())))
      g_main_context_dispatch(context);
    begin_round();
  }
};

GlibPump::GlibPump(asio::any_io_executor loop) : state_(std::make_shared<State>(std::move(loop))) {}

GlibPump::~GlibPump() { stop(); }

bool GlibPump::start() {
  if (state_->running) return true;
  if (!g_main_context_acquire(state_->context)) return false;
  state_->owned = true;
  state_->running = true;
  auto s = state_;
  asio::post(s->loop, [s] { s->begin_round(); });
  return true;
}

void GlibPump::stop() {
  if (!state_->running) return;
  state_->running = false;
  if (state_->waiting) {
    state_->waiting = false;
    state_->drop_waits();
  }
  if (state_->owned) g_main_context_release(state_->context);
  state_->owned = false;
}

}  // namespace pendra_app
