#pragma once
// A TCP listener on 127.0.0.1 that streams to every connection at once, for
// as long as it stays open: the server end of many live downloads. One
// thread polls them all; each gets a chunk per turn that it has room for
// (paced, a download rather than a flood), and what it sends is read and
// dropped. A connection leaves when its peer ends or resets it.
//
//   koru_test::StreamingServer source;
//   ... downloads from 127.0.0.1:source.port() ...
//   koru_test::eventually([&] { return source.open() == 0; });  // all gone

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace koru_test {

class StreamingServer {
 public:
  // `chunk`: the bytes each connection gets a turn.
  explicit StreamingServer(std::size_t chunk = 4096) : chunk_(chunk) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1024) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : conns_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  // 0 when the listener could not be set up.
  std::uint16_t port() const { return port_; }
  // The connections accepted so far, and those still open.
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }

 private:
  void run() {
    const std::vector<char> chunk(chunk_, 'x');
    std::vector<char> sink(65536);
    while (!stop_) {
      std::vector<pollfd> polled{{listener_, POLLIN, 0}};
      for (const int fd : conns_) polled.push_back({fd, POLLIN, 0});
      // Each turn is at most 5 ms: the pace of the chunks.
      (void)::poll(polled.data(), polled.size(), 5);
      if (polled[0].revents & POLLIN) {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          conns_.push_back(fd);
          ++accepted_;
          ++open_;
        }
      }
      std::vector<int> kept;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        const int fd = conns_[i];
        bool gone = false;
        if (i + 1 < polled.size() && (polled[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
          const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!gone) {
          const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        }
        if (gone) {
          ::close(fd);
          --open_;
        } else {
          kept.push_back(fd);
        }
      }
      conns_.swap(kept);
    }
  }

  const std::size_t chunk_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::vector<int> conns_;  // the thread's own while it runs
  std::thread thread_;
};

}  // namespace koru_test
