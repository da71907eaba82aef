#pragma once
// A desktop of the test's own, as a fresh machine has none: an X server
// (Xvfb) on a free display and a private session bus, both ended with the
// object. A test that runs the program on a desktop starts one of these and
// hands its environment over; nothing of the caller's display, bus or home
// is used.
//
//   pendra_test::Home home;
//   auto desk = pendra_test::Desktop::start(home);          // display + bus
//   ASSERT_TRUE(desk) << pendra_test::Desktop::logs(home);
//   auto p = PendraProcess::start(home, {.env = desk->env(), .headless_data_dir = false});
//   desk->gsettings("get org.gnome.system.proxy mode");     // the home's dconf behind the bus
//
// The parts stand alone for tests that need only one: Xvfb::start (the X11
// shortcuts) and SessionBus::start (the system proxy, no display).

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <koru_test/peer_process.hpp>

namespace pendra_test {

class Home;

// Xvfb on a free display number.
struct Xvfb {
  std::unique_ptr<koru_test::Peer> server;
  std::string display;  // ":N"
  std::filesystem::path log;
  // Null when no display came up; the server's log is in `dir`. `screen`
  // is Xvfb's "WxHxD" for screen 0, empty for its default.
  static std::unique_ptr<Xvfb> start(const std::filesystem::path& dir, const std::string& screen = "");
};

// A session bus of its own (dbus-daemon --session). The services it starts
// on demand (dconf among them) see the home's folders, so GSettings through
// this bus keeps the home's settings.
class SessionBus {
 public:
  // Null when the daemon did not come up; its log is `dir`/bus.log.
  static std::unique_ptr<SessionBus> start(const std::filesystem::path& dir, const Home& home);
  const std::string& address() const { return address_; }
  // The environment of a program on this bus, GSettings through dconf.
  std::map<std::string, std::string> env() const;
  // A shell command run with the home's folders and this bus (2>&1).
  std::string command(const std::string& command) const;
  std::string gsettings(const std::string& args) const;

 private:
  SessionBus(const Home& home) : home_(home) {}
  const Home& home_;
  std::unique_ptr<koru_test::Peer> daemon_;
  std::string address_;
};

class Desktop {
 public:
  struct Options {
    std::string screen;  // Xvfb's "WxHxD", empty for its default
  };
  // Null when the display or the bus did not come up: logs() tells why.
  static std::unique_ptr<Desktop> start(const Home& home, Options options);
  static std::unique_ptr<Desktop> start(const Home& home) { return start(home, Options{}); }

  const std::string& display() const { return x_->display; }
  const SessionBus& bus() const { return *bus_; }
  bool display_up() const { return x_->server->running(); }
  // DISPLAY, the bus and GSettings through dconf.
  std::map<std::string, std::string> env() const;
  // A shell command on this desktop (display, bus, the home's folders; 2>&1).
  std::string command(const std::string& command) const;
  std::string gsettings(const std::string& args) const { return bus_->gsettings(args); }
  // What the display's and the bus's servers of `home`'s desktop printed.
  static std::string logs(const Home& home);

 private:
  Desktop() = default;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<SessionBus> bus_;
};

}  // namespace pendra_test
