#include "support/desktop.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "support/pendra_process.hpp"

namespace pendra_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The home's folders as a program on this desktop sees them.
std::string home_env(const Home& home) {
  return fmt::format("HOME={} XDG_CONFIG_HOME={} XDG_RUNTIME_DIR={}", quoted(home.home().string()),
                     quoted((home.home() / ".config").string()), quoted(home.runtime().string()));
}
}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(const fs::path& dir, const std::string& screen) {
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

std::unique_ptr<SessionBus> SessionBus::start(const fs::path& dir, const Home& home) {
  std::unique_ptr<SessionBus> bus(new SessionBus(home));
  const fs::path log = dir / "bus.log";
  bus->daemon_ = koru_test::Peer::start(
      {"/usr/bin/env", "HOME=" + home.home().string(), "XDG_CONFIG_HOME=" + (home.home() / ".config").string(),
       "XDG_RUNTIME_DIR=" + home.runtime().string(), "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=",
       "/usr/bin/dbus-daemon", "--session", "--print-address=1", "--nofork"},
      log);
  // The address is its first line, once the line is whole.
  if (!bus->daemon_ || !eventually([&] {
        const std::string out = read_file(log);
        return out.starts_with("unix:") && out.find('\n') != std::string::npos;
      }, 30s))
    return nullptr;
  const std::string out = read_file(log);
  bus->address_ = out.substr(0, out.find('\n'));
  return bus;
}

std::map<std::string, std::string> SessionBus::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"GSETTINGS_BACKEND", "dconf"}};
}

std::string SessionBus::command(const std::string& command) const {
  return koru_test::command_output(fmt::format("env {} GSETTINGS_BACKEND=dconf DBUS_SESSION_BUS_ADDRESS={} {} 2>&1",
                                               home_env(home_), quoted(address_), command));
}

std::string SessionBus::gsettings(const std::string& args) const { return command("timeout 10 gsettings " + args); }

std::unique_ptr<Desktop> Desktop::start(const Home& home, Options options) {
  std::unique_ptr<Desktop> desk(new Desktop());
  const fs::path dir = home.root() / "desktop";
  fs::create_directories(dir);
  desk->x_ = Xvfb::start(dir, options.screen);
  if (!desk->x_) return nullptr;
  desk->bus_ = SessionBus::start(dir, home);
  if (!desk->bus_) return nullptr;
  return desk;
}

std::map<std::string, std::string> Desktop::env() const {
  auto out = bus_->env();
  out["DISPLAY"] = x_->display;
  return out;
}

std::string Desktop::command(const std::string& command) const {
  return bus_->command("env DISPLAY=" + x_->display + " " + command);
}

std::string Desktop::logs(const Home& home) {
  std::string out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(home.root() / "desktop", ec))
    if (f.path().extension() == ".log") out += f.path().filename().string() + ":\n" + read_file(f.path()) + "\n";
  return out;
}

}  // namespace pendra_test
