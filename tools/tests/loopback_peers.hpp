#pragma once
// Loopback peers the end-to-end tests share (a counting HTTP server, a
// server that holds its connections unread, a UDP echo, Debian's ss-server),
// a SOCKS5 CONNECT on
// a plain socket, and a command runner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli_process.hpp"
#include "koru_test/peer_process.hpp"

namespace koru_cli_test {

// Debian's ss-server (`program`) on 127.0.0.1:`port`, password "ss-pass",
// with `cipher`, logging to `log`; null if it could not be started. It may
// not be accepting yet: wait with koru_test::accepting(port).
inline std::unique_ptr<koru_test::Peer> start_ss_server(const std::filesystem::path& program, std::uint16_t port,
                                                        const std::filesystem::path& log,
                                                        const std::string& cipher = "aes-256-gcm") {
  return koru_test::Peer::start(
      {program.string(), "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "ss-pass", "-m", cipher}, log);
}

// A connection accepted on the listening `fd` within `wait_ms`, else -1.
inline int accept_within(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return -1;
  return ::accept(fd, nullptr, nullptr);
}

// A loopback HTTP server that counts the connections it accepted and
// answers each with a short 200.
class CountingServer {
 public:
  explicit CountingServer(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Waits until it has accepted `n` connections, at most `limit`: the count
  // then.
  int wait_accepted(int n, std::chrono::milliseconds limit) const {
    for (auto waited = std::chrono::milliseconds(0); accepted() < n && waited < limit;
         waited += std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return accepted();
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = accept_within(fd_, 50);
      if (c < 0) continue;
      ++accepted_;
      // Read the request head (bounded), answer, close.
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
      }
      const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts every connection and reads none of them, with a small receive
// buffer, so that it soon takes no more; closes them when it goes. With a
// `greeting`, each connection is sent it whole first (an answer that comes
// and then a connection that stays open).
class HoldingServer {
 public:
  explicit HoldingServer(std::string greeting = {}) : greeting_(std::move(greeting)) {
    fd_ = listen_loopback(port_);
    const int small = 8192;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = accept_within(fd_, 50);
        if (c < 0) continue;
        for (std::size_t sent = 0; sent < greeting_.size();) {
          const ssize_t n = ::send(c, greeting_.data() + sent, greeting_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += std::size_t(n);
        }
        std::lock_guard g(mu_);
        held_.push_back(c);
      }
    });
  }
  ~HoldingServer() {
    stop_ = true;
    thread_.join();
    for (const int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  const std::string greeting_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// Accepts every connection, reads what first comes and closes it without a
// word, as a server that refuses a client does.
class ClosingServer {
 public:
  ClosingServer() {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = accept_within(fd_, 50);
        if (c < 0) continue;
        pollfd p{c, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 2000) > 0) (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
        ++closed_;
      }
    });
  }
  ~ClosingServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;
  std::uint16_t port() const { return port_; }
  int closed() const { return closed_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// A UDP echo server on 127.0.0.1 in a thread of its own: every datagram
// goes back to its sender.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::uint8_t buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0) ::sendto(fd_, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads, `Chunk` bytes at most a read, until `done(bytes read so far)`, the
// peer ended or `limit` passed.
template <std::size_t Chunk, class Done>
std::string read_while_not(int fd, Done done, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[Chunk];
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  return got;
}

// Reads until `want` bytes arrived, the peer ended or `limit` passed.
inline std::string read_some(int fd, std::size_t want, std::chrono::milliseconds limit) {
  return read_while_not<256>(fd, [want](const std::string& got) { return got.size() >= want; }, limit);
}

// Reads until the bytes read hold `end`, the peer ended or `limit` passed.
inline std::string read_until(int fd, std::string_view end, std::chrono::milliseconds limit) {
  return read_while_not<4096>(fd, [end](const std::string& got) { return got.find(end) != std::string::npos; }, limit);
}

inline bool write_text(int fd, std::string_view text) {
  return ::write(fd, text.data(), text.size()) == ssize_t(text.size());
}

// A TCP connection to 127.0.0.1:`port`, else -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A SOCKS5 CONNECT to 127.0.0.1:`port` through the proxy; the socket once
// the proxy answered success, else -1.
inline int socks_connect(std::uint16_t proxy, std::uint16_t port) {
  const int fd = connect_loopback(proxy);
  if (fd < 0) return -1;
  const char request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, char(port >> 8), char(port & 0xFF)};
  // Greeting and request at once; the method reply (2 bytes) and the reply
  // to the CONNECT (10 bytes) come back.
  if (!write_text(fd, std::string_view(request, 3)) ||
      read_some(fd, 2, std::chrono::seconds(10)) != std::string("\x05\x00", 2) ||
      !write_text(fd, std::string_view(request + 3, sizeof request - 3))) {
    ::close(fd);
    return -1;
  }
  const std::string reply = read_some(fd, 10, std::chrono::seconds(10));
  if (reply.size() != 10 || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A command's standard output and exit status.
inline std::pair<std::string, int> command(const std::string& line) {
  std::string out;
  int status = -1;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
  }
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace koru_cli_test
