#include "support/xvfb.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace pendra_test {

std::unique_ptr<Xvfb> Xvfb::start(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  // Displays other tests (and users) hold have their lock or socket; a race
  // for the same free one ends the loser's server, which then tries the next.
  for (int n = 90 + static_cast<int>(::getpid() % 400); n < 1000; n += 7) {
    const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
    if (fs::exists(fmt::format("/tmp/.X{}-lock", n)) || fs::exists(socket)) continue;
    auto server = koru_test::Peer::start({"/usr/bin/Xvfb", fmt::format(":{}", n), "-nolisten", "tcp"},
                                         dir / fmt::format("xvfb-{}.log", n));
    if (!server) return nullptr;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket) && server->running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    if (fs::exists(socket) && server->running()) {
      auto x = std::make_unique<Xvfb>();
      x->server = std::move(server);
      x->display = fmt::format(":{}", n);
      return x;
    }
  }
  return nullptr;
}

}  // namespace pendra_test
