#pragma once
// Programs from the system (unbound, dnsmasq, danted, tinyproxy, ss-server...)
// run as loopback peers of a test: a temporary folder for their files, the
// child started with its arguments and its output in a log, and stopped
// (SIGTERM, then SIGKILL after a bounded wait) when the peer object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koru_test {

// A fresh folder under the system's temporary folder, removed with the object.
// It and the files written through it are readable by every user: some peers
// drop their privileges and must still read their configuration.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// The full path of a program, or none when it is not installed.
std::optional<std::string> find_program(const std::string& name);

// The standard output of a shell command (curl, sha256sum), without its
// trailing line breaks and blanks; bounded by the command's own limits.
std::string command_output(const std::string& command);

// Waits for the child `pid` to end, at most `limit`: its exit code, or none
// when it did not end in time or died of a signal. Once the child is
// reaped, `pid` is -1.
std::optional<int> wait_child(pid_t& pid, std::chrono::milliseconds limit);

class Peer {
 public:
  // Starts `argv` (argv[0] a full path) with its output in `log`; null when
  // it cannot be started.
  static std::unique_ptr<Peer> start(std::vector<std::string> argv, const std::filesystem::path& log);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Stops the child and waits for it.
  void stop();
  // Whether the child has not ended by itself (nor been stopped).
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  explicit Peer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// The kind of socket a peer opens on the port it is handed.
enum class PortUse { Tcp, Udp, TcpAndUdp };

// A loopback port that was free for `use` a moment ago (0 when none was
// found), drawn outside the kernel's range for outgoing connections, so no
// client's connection takes it meanwhile, and claimed for this process, so
// no other test process is handed it while this one lives. Another program may still take it before the peer binds it: a peer
// that can bind port 0 and report its port should do that instead, and one
// that cannot is started through start_on_free_port().
std::uint16_t free_port(PortUse use = PortUse::Tcp);

// Starts a peer on a free port of the kind it opens: `start(port)` returns
// the peer (anything that tests true once it serves), or an empty value when
// it did not come up; then it is tried once more on another port, as the
// first may have been taken in between.
template <class Start>
auto start_on_free_port(PortUse use, Start start) -> decltype(start(std::uint16_t{})) {
  auto peer = start(free_port(use));
  if (!peer) peer = start(free_port(use));
  return peer;
}

// Whether a peer accepts TCP connections on 127.0.0.1:`port`, trying for
// five seconds: a started peer listens a moment later.
bool accepting(std::uint16_t port);

// Whether process `pid` holds a UDP socket bound to 127.0.0.1:`port`,
// trying for five seconds: the UDP counterpart of accepting(), which tells
// a peer that failed to bind (the port was taken) from one that serves.
bool holds_udp_port(pid_t pid, std::uint16_t port);
// The same for a TCP socket listening on 127.0.0.1:`port`: tells a peer that
// serves from another program that took the port first.
bool holds_tcp_listener(pid_t pid, std::uint16_t port);

// danted as a SOCKS5 server without authentication on 127.0.0.1:`port` for
// loopback clients (CONNECT; with `udp` also UDP ASSOCIATE), its
// configuration written into `dir` and its log, which names every connect
// it passes, in "danted.log" next to it; null when it cannot be started.
std::unique_ptr<Peer> start_dante(const std::string& danted, const TempDir& dir, std::uint16_t port,
                                  bool udp = false);

// socat as a UDP echo on 127.0.0.1:`port`: every datagram goes back to its
// sender; its log in "socat.log" in `dir`.
std::unique_ptr<Peer> start_socat_udp_echo(const std::string& socat, const TempDir& dir, std::uint16_t port);

// Debian's trojan as a server on 127.0.0.1:`port` with one password and the
// given certificate and key, passing what is no Trojan to
// 127.0.0.1:`fallback_port`; its log, which names every connection it
// requests ("requested connection to HOST:PORT"), in "trojan.log" in `dir`.
std::unique_ptr<Peer> start_trojan(const std::string& trojan, const TempDir& dir, std::uint16_t port,
                                   std::uint16_t fallback_port, const std::string& password,
                                   const std::filesystem::path& cert, const std::filesystem::path& key);

// v2ray as a server with a VMess (alterId 0) and a VLESS inbound for `uuid`
// on 127.0.0.1, out through "freedom"; its access log, which names every
// connection it accepts ("accepted tcp:HOST:PORT"), in "v2ray-access.log" in
// `dir`.
std::unique_ptr<Peer> start_v2ray(const std::string& v2ray, const TempDir& dir, std::uint16_t vmess_port,
                                  std::uint16_t vless_port, const std::string& uuid);

}  // namespace koru_test
