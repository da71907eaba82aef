#include "support/xvfb.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "support/pendra_process.hpp"

namespace pendra_test {

std::unique_ptr<Xvfb> Xvfb::start(const std::filesystem::path& dir, const std::string& screen) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  // Displays other tests (and users) hold have their lock or socket. Two
  // servers racing for the same free number both see it free; the loser ends
  // by itself, but only after the winner's socket is there, so a display is
  // ours only once its lock names our server.
  for (int n = 90 + static_cast<int>(::getpid() % 400); n < 1000; n += 7) {
    const std::string lock = fmt::format("/tmp/.X{}-lock", n);
    const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
    if (fs::exists(lock) || fs::exists(socket)) continue;
    std::vector<std::string> argv{"/usr/bin/Xvfb", fmt::format(":{}", n), "-nolisten", "tcp"};
    if (!screen.empty()) argv.insert(argv.end(), {"-screen", "0", screen});
    const fs::path log = dir / fmt::format("xvfb-{}.log", n);
    auto server = koru_test::Peer::start(argv, log);
    if (!server) return nullptr;
    auto ours = [&] { return std::atoi(read_file(lock).c_str()) == server->pid() && fs::exists(socket); };
    // A loaded machine (the whole suite in parallel under sanitizers) can
    // take a while to start one.
    if (eventually([&] { return ours() || !server->running(); }, 30s) && server->running() && ours()) {
      auto x = std::make_unique<Xvfb>();
      x->server = std::move(server);
      x->display = fmt::format(":{}", n);
      x->log = log;
      return x;
    }
  }
  return nullptr;
}

}  // namespace pendra_test
