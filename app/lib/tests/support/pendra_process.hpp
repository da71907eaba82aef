#pragma once
// The program `pendra` as the end-to-end tests run it: started headless on a
// data folder of the test's, in a home of its own (HOME, the XDG folders, a
// private runtime folder for the single-instance lock, GSettings in memory,
// every remote endpoint on a closed loopback port), driven through its door
// as the page would: /boot for the cookie, POST /ipc for commands, GET
// /events for the page's events.
//
//   pendra_test::Home home;
//   auto p = pendra_test::PendraProcess::start(home);
//   ASSERT_TRUE(p->boot()) << p->output();
//   auto answer = p->call("pendra_state", nlohmann::json::object());   // {"ok": ...} or {"err": ...}
//   EXPECT_EQ(p->terminate(), 0);
//   EXPECT_TRUE(p->nothing_left_listening());

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_test/eventually.hpp>
#include <koru_test/peer_process.hpp>

#include "support/door_client.hpp"

namespace pendra_test {

using namespace std::chrono_literals;

// The folders one program (or two of them, a first and a second start)
// sees: the data folder and the home with its XDG folders.
class Home {
 public:
  Home();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path runtime() const { return dir_.path() / "run"; }
  // The environment of a start: this process's, with the home's folders and
  // the loopback endpoints over it, then `extra` (an empty value unsets).
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

 private:
  koru_test::TempDir dir_;
};

// An open GET /events stream.
class EventStream {
 public:
  explicit EventStream(std::unique_ptr<pendra_app::testing::Client> client) : client_(std::move(client)) {}
  struct Event {
    std::string name;
    nlohmann::json data;
  };
  // The next event other than the connection's state ("pendra-state",
  // which comes with every change of it), or none when none came within
  // `limit`.
  std::optional<Event> next(std::chrono::milliseconds limit = 10s);
  // The next state event, the others passed over.
  std::optional<Event> next_state(std::chrono::milliseconds limit = 10s);

 private:
  std::optional<Event> next_where(bool state, std::chrono::milliseconds limit);
  std::unique_ptr<pendra_app::testing::Client> client_;
};

class PendraProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // after --headless --data-dir DIR
    std::map<std::string, std::string> env;  // over Home::environment
    bool headless_data_dir = true;           // pass --headless --data-dir
    std::filesystem::path program;           // empty: the built program
  };
  // Null when the program could not be started.
  static std::unique_ptr<PendraProcess> start(const Home& home, Options options);
  static std::unique_ptr<PendraProcess> start(const Home& home) { return start(home, Options{}); }
  ~PendraProcess();

  // Waits for the boot line and opens the door (/boot, the cookie); false
  // when the line did not come or the door did not let us in.
  bool boot(std::chrono::milliseconds limit = 60s);
  // Waits for the boot line only: its token opens the door once, so a test
  // that signs in with another client leaves it to that client, then hands
  // over the cookie that client got.
  bool wait_boot_line(std::chrono::milliseconds limit = 60s);
  void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }
  std::uint16_t port() const { return port_; }
  const std::string& boot_line() const { return boot_line_; }
  const std::string& cookie() const { return cookie_; }

  // A command through POST /ipc with the page's headers: the answer's JSON
  // ({"ok": value} or {"err": text}); null when there was no such answer.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                      std::chrono::milliseconds limit = 60s);
  // GET /events with the cookie; null when it was not accepted.
  std::unique_ptr<EventStream> events();
  // One request with the right Host on a fresh connection (null: no reply).
  std::optional<pendra_app::testing::HttpReply> fetch(pendra_app::testing::Request request,
                                                      std::chrono::milliseconds limit = 60s);

  // The TCP ports the program and its children listen on now.
  std::vector<std::uint16_t> listening_ports() const;
  // The program's own TCP connects to `port` not answered yet.
  std::size_t connecting_to(std::uint16_t port) const;
  // Its resident memory now (VmRSS), in KiB; 0 once it is gone.
  std::size_t resident_kib() const;
  // SIGTERM (or `signal`) and the wait for the end: the exit code, or none
  // when it did not end by itself within `limit` (or died of a signal).
  // The ports it listened on just before are kept for nothing_left_listening.
  std::optional<int> terminate(int signal = 15, std::chrono::milliseconds limit = 20s);
  // Waits for an end the program comes to by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s);
  // After the end: none of the listening sockets the program held is still
  // listening (another test may listen on a port it freed, on a socket of
  // its own).
  bool nothing_left_listening() const;
  const std::vector<std::uint16_t>& ports_before_exit() const { return ports_before_exit_; }

  pid_t pid() const { return pid_; }
  std::string output() const;  // standard output and standard error
  std::string stdout_text() const;

 private:
  PendraProcess() = default;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string boot_line_, cookie_;
  std::vector<std::uint16_t> ports_before_exit_;
  std::vector<std::string> sockets_before_exit_;  // socket inodes of those listeners
};

// The small helpers of the program's tests: a whole file ("" when it is
// missing), a file written with its folders, the program's log file, how
// often a text holds another, and a bounded wait on real time (the
// program's own timers run on the real clock).
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view text);
// The settings of a run on loopback in the home's data folder: free mixed
// and API ports, DNS at 127.0.0.1 and the egress check at `test_url`, with
// `extra`'s keys over them.
void write_loopback_settings(const Home& home, const std::string& test_url,
                             const nlohmann::json& extra = nlohmann::json::object());
std::filesystem::path log_file(const Home& home);
std::size_t occurrences(const std::string& text, std::string_view needle);
using koru_test::eventually;

}  // namespace pendra_test
