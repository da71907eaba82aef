// The mixed port's connection limit from outside, on both doors (`koru-cli
// run` and the engine's embedded start): the document's "max-connections"
// holds; clients that connect and never finish their handshake hold no
// place; with every place taken by an idle tunnel, the next clients wait in
// line: one is served as soon as a tunnel's client ends its side, and those
// that waited the whole admission wait are refused (a SOCKS5 general failure,
// an HTTP 503), with a warning that names the limit and the key that raises
// it. A node whose dials hang (over SOCKS5 and for plain HTTP requests), a
// Hysteria2 node whose set-up outlasts its dials, or a Shadowsocks node whose
// server never answers keeps to its share of the places, while connections
// their server has answered hold none. A burst of 10,000 short connections
// through the default limit is served whole.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/require_peer.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/tls_peer.hpp"

namespace {

using koru_cli_test::Cli;
using koru_cli_test::Door;
using koru_cli_test::kDoors;

constexpr int kLimit = 300;

// A loopback connection to `port` whose reads wait at most `wait_s`
// seconds; -1 when it failed.
int dial(std::uint16_t port, int wait_s = 5) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const timeval wait{wait_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Up to `n` bytes: fewer when the peer closes or the read wait passes
// without any.
std::string read_up_to(int fd, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, std::size_t(got));
  }
  return out;
}

// The greeting and a SOCKS5 CONNECT to 127.0.0.1:`to`, in one write.
bool send_socks_connect(int fd, std::uint16_t to) {
  const std::array<unsigned char, 13> hello{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(to >> 8),
                                            static_cast<unsigned char>(to & 0xFF)};
  return ::write(fd, hello.data(), hello.size()) == ssize_t(hello.size());
}

// The reply code to it (0 success, 1 general failure), or -1 when no whole
// reply came.
int socks_reply(int fd) {
  const std::string reply = read_up_to(fd, 12);
  if (reply.size() != 12 || reply[0] != 5 || reply[1] != 0 || reply[2] != 5) return -1;
  return static_cast<unsigned char>(reply[3]);
}

// A SOCKS5 CONNECT to 127.0.0.1:`to` on the open connection: the reply code
// (0 success, 1 general failure), or -1 when no whole reply came.
int socks_connect(int fd, std::uint16_t to) {
  if (!send_socks_connect(fd, to)) return -1;
  return socks_reply(fd);
}

// Which of `fds` the door ends (their end of stream) until `want` of them
// have ended or `give_up` has passed; a byte read meanwhile does not count.
std::vector<bool> ended_within(const std::vector<int>& fds, int want, std::chrono::seconds give_up) {
  std::vector<bool> ended(fds.size(), false);
  int ends = 0;
  const auto until = std::chrono::steady_clock::now() + give_up;
  while (ends < want && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> watch;
    for (const int fd : fds) watch.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(watch.data(), watch.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < watch.size(); ++i) {
      if (ended[i] || (watch[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[512];
      if (::read(fds[i], buf, sizeof buf) <= 0) {
        ended[i] = true;
        ++ends;
      }
    }
  }
  return ended;
}

int count(const std::vector<bool>& flags) {
  return static_cast<int>(std::count(flags.begin(), flags.end(), true));
}

// Of `fds`, those not flagged in `ended`.
std::vector<int> left_open(const std::vector<int>& fds, const std::vector<bool>& ended) {
  std::vector<int> open;
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (!ended[i]) open.push_back(fds[i]);
  return open;
}

// True when none of `fds` has anything to read or has ended.
bool all_quiet(const std::vector<int>& fds) {
  std::vector<pollfd> watch;
  for (const int fd : fds) watch.push_back(pollfd{fd, POLLIN, 0});
  return ::poll(watch.data(), watch.size(), 0) == 0;
}

class ConnectionLimit : public ::testing::TestWithParam<Door> {
 protected:
  void SetUp() override {
    // Room for the test's own ends and the door's (it inherits the limit).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::filesystem::create_directories(dir_.path() / "home");
  }
  void TearDown() override {
    for (const int fd : open_) ::close(fd);
    if (destination_ >= 0) ::close(destination_);
  }
  int keep(int fd) {
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  // Closes a kept connection before the test's end.
  void drop(int fd) {
    ::close(fd);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
  // `n` clients in turn through the door's `port`, each to the server at
  // `ok_port` (DIRECT), each answered.
  static void direct_served(std::uint16_t port, std::uint16_t ok_port, int n, const Cli& door) {
    for (int i = 0; i < n; ++i) {
      const int fd = dial(port);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(socks_connect(fd, ok_port), 0) << "DIRECT client " << i + 1 << "\n" << door.output();
      EXPECT_EQ(read_up_to(fd, 2), "ok") << "DIRECT client " << i + 1;
      ::close(fd);
    }
  }
  // `n` SOCKS5 connections through the door's `port`, each to `node_port`
  // and accepted by the inbound; fewer when one is not.
  std::vector<int> to_node(std::uint16_t port, int n, std::uint16_t node_port, const Cli& door) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = keep(dial(port));
      if (fd < 0 || socks_connect(fd, node_port) != 0) {
        ADD_FAILURE() << "connection " << i + 1 << " was not accepted\n" << door.output();
        break;
      }
      fds.push_back(fd);
    }
    return fds;
  }

  dns_test::TempDir dir_;
  std::vector<int> open_;
  int destination_ = -1;
};

TEST_P(ConnectionLimit, PastTheDocumentsLimitClientsWaitInLineForAPlace) {
  // The tunnels' destination: the kernel completes connections nobody accepts.
  std::uint16_t to = 0;
  destination_ = koru_cli_test::listen_loopback(to);
  ASSERT_GE(destination_, 0);
  const auto path = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
max-connections: {}
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
)",
                                                         dns_test::free_port(), kLimit));
  Cli door(path, dir_.path() / "home", dir_.path() / "door.log", GetParam().program);
  const auto port = door.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << door.output();

  // Clients that connect and say nothing, or stop inside the greeting.
  for (int i = 0; i < 40; ++i) {
    const int fd = keep(dial(*port));
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_EQ(::write(fd, "\x05\x01", 2), 2);
    }
  }
  // Every place taken by an idle tunnel.
  std::vector<int> tunnels;
  for (int i = 0; i < kLimit; ++i) {
    const int fd = keep(dial(*port));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(socks_connect(fd, to), 0) << "tunnel " << i + 1 << "\n" << door.output();
    tunnels.push_back(fd);
  }

  // The next client waits; it is served once a tunnel's client has ended
  // its side, though that tunnel's upstream never says a word.
  const int next = keep(dial(*port));
  ASSERT_GE(next, 0);
  ASSERT_TRUE(send_socks_connect(next, to));
  ::shutdown(tunnels.front(), SHUT_WR);
  EXPECT_EQ(socks_reply(next), 0) << door.output();

  // Full again: clients that wait the whole admission wait are refused,
  // over either protocol.
  const int socks = keep(dial(*port, 30));
  ASSERT_GE(socks, 0);
  ASSERT_TRUE(send_socks_connect(socks, to));
  const int http = keep(dial(*port, 30));
  ASSERT_GE(http, 0);
  const std::string request = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", to);
  ASSERT_EQ(::write(http, request.data(), request.size()), ssize_t(request.size()));
  EXPECT_EQ(socks_reply(socks), 1);
  EXPECT_TRUE(read_up_to(http, 4096).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  const std::string out = door.output();
  EXPECT_NE(out.find(fmt::format("saturated at {} concurrent connections; new clients will queue", kLimit)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("no place among its {} concurrent connections came free within 10s", kLimit)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("raise max-connections to allow more"), std::string::npos) << out;
}

// A destination that answers every connection with "ok" and closes it;
// with `http`, once it has read a request head, as an HTTP response.
class OkServer {
 public:
  explicit OkServer(bool http = false) : fd_(koru_cli_test::listen_loopback(port_)) {
    thread_ = std::thread([this, http] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stop_.load()) return;
          continue;
        }
        if (http) {
          const timeval wait{5, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
          std::string head;
          char buf[512];
          ssize_t got = 0;
          while (head.find("\r\n\r\n") == std::string::npos && (got = ::read(c, buf, sizeof buf)) > 0)
            head.append(buf, std::size_t(got));
          constexpr std::string_view kAnswer =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          (void)::write(c, kAnswer.data(), kAnswer.size());
        } else {
          (void)::write(c, "ok", 2);
        }
        ::close(c);
      }
    });
  }
  ~OkServer() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A node whose server accepts and never answers: its dials hang, each
// holding its connection's place. Past the node's share (three quarters of
// the places) its further connections wait a moment for one of those dials
// to end and are then ended before they dial, so the last quarter stays
// with DIRECT, which is served at once instead of waiting in line; the
// hanging dials keep their connections.
TEST_P(ConnectionLimit, ANodeWhoseDialsHangLeavesAQuarterOfThePlacesToTheOthers) {
  constexpr int kPlaces = 40;
  constexpr int kShare = kPlaces - kPlaces / 4;
  constexpr std::uint16_t kStuckPort = 9;  // routed to the node; never dialled itself
  std::uint16_t silent = 0;
  destination_ = koru_cli_test::listen_loopback(silent);  // the kernel accepts, nobody answers
  ASSERT_GE(destination_, 0);
  OkServer ok;
  const auto path = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
max-connections: {}
mode: rule
log-level: warning
proxies:
  - {{name: stuck, type: socks5, server: 127.0.0.1, port: {}}}
rules:
  - DST-PORT,{},stuck
  - MATCH,DIRECT
)",
                                                         dns_test::free_port(), kPlaces, silent, kStuckPort));
  Cli door(path, dir_.path() / "home", dir_.path() / "door.log", GetParam().program);
  const auto port = door.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << door.output();

  // Every place asked for by a connection to the node (the inbound answers
  // before the tunnel dials).
  const std::vector<int> stuck = to_node(*port, kPlaces, kStuckPort, door);
  ASSERT_EQ(stuck.size(), std::size_t(kPlaces));
  // Those past the share are ended by the door once their wait for a share
  // (2 s) is over.
  const std::vector<bool> ended = ended_within(stuck, kPlaces - kShare, std::chrono::seconds(20));
  EXPECT_EQ(count(ended), kPlaces - kShare) << door.output();
  // The others' dials still hang (until the dial deadline, 5 s from their
  // start), each keeping its connection.
  const std::vector<int> held = left_open(stuck, ended);
  ASSERT_EQ(held.size(), std::size_t(kShare));
  EXPECT_TRUE(all_quiet(held)) << "a held connection was ended\n" << door.output();

  // DIRECT is served at once, one client after another: each finds a free
  // place.
  direct_served(*port, ok.port(), 20, door);
  const std::string out = door.output();
  EXPECT_NE(out.find("ended a connection to stuck before its dial"), std::string::npos) << out;
  // No DIRECT client found every place taken, nor waited in line.
  EXPECT_EQ(out.find("saturated"), std::string::npos) << out;
  EXPECT_EQ(out.find("refused"), std::string::npos) << out;
}

// The same node for plain HTTP requests, which the HTTP inbound forwards
// itself: past the node's share they are answered 502 before their dial,
// and DIRECT keeps its quarter.
TEST_P(ConnectionLimit, PlainHttpRequestsToANodeWhoseDialsHangKeepToItsShare) {
  constexpr int kPlaces = 40;
  constexpr int kShare = kPlaces - kPlaces / 4;
  std::uint16_t silent = 0;
  destination_ = koru_cli_test::listen_loopback(silent);
  ASSERT_GE(destination_, 0);
  OkServer ok(true);
  const auto path = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
max-connections: {}
mode: rule
log-level: warning
proxies:
  - {{name: stuck, type: socks5, server: 127.0.0.1, port: {}}}
rules:
  - DOMAIN,stuck.invalid,stuck
  - MATCH,DIRECT
)",
                                                        dns_test::free_port(), kPlaces, silent));
  Cli door(path, dir_.path() / "home", dir_.path() / "door.log", GetParam().program);
  const auto port = door.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << door.output();

  const std::string request = "GET http://stuck.invalid/ HTTP/1.1\r\nHost: stuck.invalid\r\n\r\n";
  std::vector<int> stuck;
  for (int i = 0; i < kPlaces; ++i) {
    const int fd = keep(dial(*port));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    stuck.push_back(fd);
  }
  // Those past the share are answered and ended once their wait for a
  // share (2 s) is over; the others' dials still hang (until the dial
  // deadline, 5 s from their start).
  const std::vector<bool> ended = ended_within(stuck, kPlaces - kShare, std::chrono::seconds(20));
  EXPECT_EQ(count(ended), kPlaces - kShare) << door.output();
  const std::vector<int> held = left_open(stuck, ended);
  ASSERT_EQ(held.size(), std::size_t(kShare));
  EXPECT_TRUE(all_quiet(held)) << "a held request was answered\n" << door.output();

  // DIRECT's plain requests are served at once.
  for (int i = 0; i < 10; ++i) {
    const int fd = dial(*port);
    ASSERT_GE(fd, 0);
    const std::string get =
        fmt::format("GET http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", ok.port());
    ASSERT_EQ(::write(fd, get.data(), get.size()), ssize_t(get.size()));
    const std::string answer = read_up_to(fd, 4096);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nok"))
        << "DIRECT client " << i + 1 << ": " << answer << "\n"
        << door.output();
    ::close(fd);
  }
  const std::string out = door.output();
  EXPECT_NE(out.find("ended a connection to stuck before its dial"), std::string::npos) << out;
  EXPECT_EQ(out.find("saturated"), std::string::npos) << out;
}

// A Hysteria2 node whose server never lets the client in (its answer comes
// after every limit of the client's): each dial hands its stream over at the
// dial's deadline while the set-up goes on, for up to its own limits. Until
// that set-up ends the connection is still the node's unfinished dial, so
// the node's later connections past its share are ended before they dial,
// and DIRECT keeps its quarter of the places.
TEST_P(ConnectionLimit, AHysteria2NodeWhoseSetUpOutlastsItsDialsKeepsToItsShare) {
  KORU_REQUIRE_PEER(std::filesystem::exists(KORU_HYSTERIA2_TEST_SERVER),
                    "the Go test server was not built (golang and quic-go sources missing)");
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  constexpr int kPlaces = 40;
  constexpr int kShare = kPlaces - kPlaces / 4;
  constexpr std::uint16_t kNodePort = 9;  // routed to the node; never reached
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  std::ofstream(pki.path("chain.pem")) << pki.text("leaf.pem") << pki.text("inter.pem");
  koru_transport::testing::ServerProcess server(
      {KORU_HYSTERIA2_TEST_SERVER, "-listen", "127.0.0.1:0", "-cert", pki.path("chain.pem").string(), "-key",
       pki.path("leaf.key").string(), "-password", "pw", "-auth-delay", "60s"},
      "listening ");
  ASSERT_TRUE(server.ready()) << server.output();
  const auto at = server.output().find("listening ");
  const auto server_port = static_cast<std::uint16_t>(std::stoi(server.output().substr(at + 10)));
  OkServer ok;
  const auto path = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
max-connections: {}
mode: rule
log-level: warning
proxies:
  - {{name: hy, type: hysteria2, server: 127.0.0.1, port: {}, password: pw, sni: {}, skip-cert-verify: true}}
rules:
  - DST-PORT,{},hy
  - MATCH,DIRECT
)",
                                                        dns_test::free_port(), kPlaces, server_port,
                                                        koru_transport::testing::kServerName, kNodePort));
  Cli door(path, dir_.path() / "home", dir_.path() / "door.log", GetParam().program);
  const auto port = door.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << door.output();

  const std::vector<int> first = to_node(*port, kPlaces, kNodePort, door);
  ASSERT_EQ(first.size(), std::size_t(kPlaces));
  const std::vector<bool> ended = ended_within(first, kPlaces - kShare, std::chrono::seconds(20));
  ASSERT_EQ(count(ended), kPlaces - kShare) << door.output();
  // The share's dials reach their 5 s deadline and hand their streams over
  // while the set-up goes on (for up to its own 10 s a connection slot);
  // those streams still hold the node's share. So the node's next
  // connections, one after another until well past that deadline, are each
  // ended before they dial once their 2 s wait for a share is over.
  for (int i = 0; i < 4; ++i) {
    const int fd = keep(dial(*port));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(socks_connect(fd, kNodePort), 0) << "later connection " << i + 1 << "\n" << door.output();
    EXPECT_TRUE(ended_within({fd}, 1, std::chrono::seconds(4))[0])
        << "later connection " << i + 1 << " dialled\n"
        << door.output();
  }
  const std::vector<int> held = left_open(first, ended);
  EXPECT_TRUE(all_quiet(held)) << "a held connection was ended\n" << door.output();

  // DIRECT is served at once, one client after another.
  direct_served(*port, ok.port(), 5, door);
  const std::string out = door.output();
  EXPECT_NE(out.find("ended a connection to hy before its dial"), std::string::npos) << out;
  EXPECT_EQ(out.find("refused"), std::string::npos) << out;
  EXPECT_EQ(door.terminate(), 0) << door.output();
}

// A Shadowsocks node whose server accepts and never answers, bare or with a
// multiplexer, over SOCKS5 and for plain HTTP requests. Shadowsocks has no
// answer of its own, so each dial ends at once and its connection then waits
// on the silent server: until that server's first byte the connection still
// counts against the node's share, so past it the node's further
// connections are ended before they dial (a plain request is answered 502)
// and DIRECT keeps its quarter of the places. Once the node's clients go,
// every place is free for DIRECT again, though their relays still wait out
// the server's quiet.
TEST_P(ConnectionLimit, AShadowsocksNodeWhoseServerNeverAnswersKeepsToItsShare) {
  constexpr int kPlaces = 40;
  constexpr int kShare = kPlaces - kPlaces / 4;
  constexpr std::uint16_t kNodePort = 9;  // routed to the node; never reached
  std::uint16_t silent = 0;
  destination_ = koru_cli_test::listen_loopback(silent);  // the node's server: taken in, never answered
  ASSERT_GE(destination_, 0);
  koru_cli_test::HoldingServer ok("ok");
  struct Case {
    const char* name;
    const char* smux;  // the node's smux block, if any
    bool http;         // plain HTTP requests, else SOCKS5 connections
  };
  for (const Case& c :
       {Case{"bare", "", false}, Case{"smux", ", smux: {enabled: true, protocol: smux}", false},
        Case{"yamux", ", smux: {enabled: true, protocol: yamux}", false}, Case{"plain HTTP", "", true}}) {
    SCOPED_TRACE(c.name);
    const auto path =
        dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
max-connections: {}
mode: rule
log-level: warning
proxies:
  - {{name: mute, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: ss-pass{}}}
rules:
  - DST-PORT,{},mute
  - DOMAIN,mute.invalid,mute
  - MATCH,DIRECT
)",
                                            dns_test::free_port(), kPlaces, silent, c.smux, kNodePort));
    Cli door(path, dir_.path() / "home", dir_.path() / fmt::format("door-{}.log", c.name),
             GetParam().program);
    const auto port = door.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << door.output();

    // Every place asked for by a connection to the node, each with a
    // request the server takes in and never answers.
    std::vector<int> mute;
    if (c.http) {
      constexpr std::string_view kGet = "GET http://mute.invalid/ HTTP/1.1\r\nHost: mute.invalid\r\n\r\n";
      for (int i = 0; i < kPlaces; ++i) {
        const int fd = keep(dial(*port));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, kGet.data(), kGet.size()), ssize_t(kGet.size()));
        mute.push_back(fd);
      }
    } else {
      mute = to_node(*port, kPlaces, kNodePort, door);
      ASSERT_EQ(mute.size(), std::size_t(kPlaces));
      constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: mute\r\n\r\n";
      for (const int fd : mute) (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    }
    // Those past the share are ended by the door once their wait for a
    // share (2 s) is over; the others stay open, waiting on the server.
    const std::vector<bool> ended = ended_within(mute, kPlaces - kShare, std::chrono::seconds(20));
    EXPECT_EQ(count(ended), kPlaces - kShare) << door.output();
    const std::vector<int> held = left_open(mute, ended);
    if (held.size() != std::size_t(kShare)) {
      ADD_FAILURE() << held.size() << " of the node's connections left open";
      continue;  // the next case
    }
    EXPECT_TRUE(all_quiet(held)) << "a held connection was ended\n" << door.output();

    // DIRECT is served at once, one client after another.
    direct_served(*port, ok.port(), 10, door);
    std::string out = door.output();
    EXPECT_NE(out.find("ended a connection to mute before its dial"), std::string::npos) << out;
    EXPECT_EQ(out.find("saturated"), std::string::npos) << out;
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;

    // The node's clients go: DIRECT can take every place, all at once.
    for (const int fd : mute) drop(fd);
    std::vector<int> direct;
    for (int i = 0; i < kPlaces; ++i) {
      const int fd = keep(dial(*port));
      ASSERT_GE(fd, 0);
      ASSERT_EQ(socks_connect(fd, ok.port()), 0) << "DIRECT client " << i + 1 << "\n" << door.output();
      EXPECT_EQ(read_up_to(fd, 2), "ok") << "DIRECT client " << i + 1;
      direct.push_back(fd);
    }
    out = door.output();
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
    for (const int fd : direct) drop(fd);
  }
}

// Connections that their node's server has answered (a download through a
// real ss-server, the connection then left open) hold no share, however long
// they last: one node can have every place.
TEST_P(ConnectionLimit, ConnectionsTheirServerHasAnsweredHoldNoShare) {
  const auto ss_server = dns_test::find_program("ss-server");
  KORU_REQUIRE_PEER(ss_server, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
  constexpr int kPlaces = 40;
  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = koru_cli_test::start_ss_server(*ss_server, ss_port, dir_.path() / "ss.log", "aes-128-gcm");
  ASSERT_TRUE(ss);
  ASSERT_TRUE(dns_test::accepting(ss_port));
  const std::string download(64 * 1024, 'd');
  koru_cli_test::HoldingServer server(download);
  const auto path =
      dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
max-connections: {}
mode: rule
log-level: warning
proxies:
  - {{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: ss-pass}}
rules:
  - DST-PORT,{},ss
  - MATCH,DIRECT
)",
                                          dns_test::free_port(), kPlaces, ss_port, server.port()));
  Cli door(path, dir_.path() / "home", dir_.path() / "door.log", GetParam().program);
  const auto port = door.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << door.output();

  std::vector<int> answered;
  for (int i = 0; i < kPlaces; ++i) {
    const int fd = keep(dial(*port));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(socks_connect(fd, server.port()), 0) << "connection " << i + 1 << "\n" << door.output();
    ASSERT_EQ(read_up_to(fd, download.size()), download) << "connection " << i + 1 << "\n" << door.output();
    answered.push_back(fd);
  }
  EXPECT_TRUE(all_quiet(answered)) << "an answered connection was ended\n" << door.output();
  const std::string out = door.output();
  EXPECT_EQ(out.find("before its dial"), std::string::npos) << out;
  EXPECT_EQ(out.find("refused"), std::string::npos) << out;
}

// 10,000 clients at once through the default limit (256 places): each waits
// its turn and every one is answered whole.
TEST_P(ConnectionLimit, ABurstOfShortConnectionsIsServedWhole) {
  constexpr int kClients = 10000;
  OkServer ok;
  const auto path = dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
)",
                                                         dns_test::free_port()));
  Cli door(path, dir_.path() / "home", dir_.path() / "door.log", GetParam().program);
  const auto port = door.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << door.output();

  struct Client {
    int fd = -1;
    bool sent = false;
    std::string got;
  };
  std::vector<Client> clients(kClients);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(*port);
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    clients[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = std::uint32_t(i);
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
  }
  // Drives every client to its end: the request once it can write, then
  // everything until the door closes. Bounded, so a stall fails rather than hangs.
  int ended = 0;
  int failed = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<epoll_event> events(1024);
  while (ended < kClients && std::chrono::steady_clock::now() < give_up) {
    const int n = ::epoll_wait(ep, events.data(), int(events.size()), 1000);
    for (int k = 0; k < n; ++k) {
      Client& c = clients[events[k].data.u32];
      if (c.fd < 0) continue;
      bool done = false;
      if (!c.sent && (events[k].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || !send_socks_connect(c.fd, ok.port())) {
          done = true;
          ++failed;
        } else {
          c.sent = true;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u32 = events[k].data.u32;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      } else if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char buf[256];
        const ssize_t got = ::read(c.fd, buf, sizeof buf);
        if (got > 0) {
          c.got.append(buf, std::size_t(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;
          const std::string want = std::string("\x05\x00\x05\x00\x00\x01", 6);
          if (!(c.got.size() == 14 && c.got.starts_with(want) && c.got.ends_with("ok"))) ++failed;
        }
      }
      if (done) {
        ::close(c.fd);
        c.fd = -1;
        ++ended;
      }
    }
  }
  ::close(ep);
  for (Client& c : clients)
    if (c.fd >= 0) ::close(c.fd);
  EXPECT_EQ(ended, kClients) << "clients still waiting when the bound passed\n" << door.output();
  EXPECT_EQ(failed, 0) << door.output();
  EXPECT_EQ(door.output().find("refused"), std::string::npos) << door.output();
}

INSTANTIATE_TEST_SUITE_P(BothDoors, ConnectionLimit, ::testing::ValuesIn(kDoors), koru_cli_test::door_name);

}  // namespace
