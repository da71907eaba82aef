#pragma once
// A loopback forwarder of the end-to-end tests that stands in for a path
// that goes wrong without a word: it passes every connection through both
// ways, but for the `held`-th, which it keeps open and never reads nor
// answers; and on freeze() the connections passed through so far stop
// passing bytes, without an end or a reset either way (a NAT that forgot
// them), while new ones pass.

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "koru_test/loopback_server.hpp"
#include "loopback_peers.hpp"

namespace koru_cli_test {

class HoldingForwarder {
 public:
  enum class Held { None, Open, Closed };

  // `held` 0: none is held.
  explicit HoldingForwarder(std::uint16_t target, int held = 0) : target_(target), held_at_(held) {
    server_.emplace([this](int fd) { take(fd); });
  }
  ~HoldingForwarder() {
    server_.reset();  // no connection is taken from here on
    std::unique_lock g(mu_);
    stopping_ = true;
    stopped_.notify_all();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    std::vector<std::thread> pumps = std::move(pumps_);
    g.unlock();
    for (auto& t : pumps) t.join();
    for (int fd : fds_) ::close(fd);
  }
  HoldingForwarder(const HoldingForwarder&) = delete;
  HoldingForwarder& operator=(const HoldingForwarder&) = delete;

  std::uint16_t port() const { return server_->port(); }
  int accepted() const { return accepted_.load(); }

  // The connections accepted so far pass nothing more: what either side
  // sends from now on is taken and kept.
  void freeze() { frozen_below_.store(accepted_.load()); }

  // The held connection: not taken yet, still open, or ended by the
  // client (as soon as the kernel has its FIN, unread bytes before it or
  // not).
  Held held() const {
    const int fd = held_fd_.load();
    if (fd < 0) return Held::None;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return Held::Closed;
    return info.tcpi_state == TCP_ESTABLISHED ? Held::Open : Held::Closed;
  }

 private:
  // Runs on the server's thread, which closes `fd` once this returns: the
  // connection lives on in a duplicate.
  void take(int fd) {
    const int mine = ::dup(fd);
    if (mine < 0) return;
    std::lock_guard g(mu_);
    fds_.push_back(mine);
    const int number = ++accepted_;
    if (number == held_at_) {
      held_fd_ = mine;
      return;
    }
    const int up = connect_loopback(target_);
    if (up < 0) {
      ::shutdown(mine, SHUT_RDWR);
      return;
    }
    fds_.push_back(up);
    pumps_.emplace_back([this, mine, up, number] { pump(mine, up, number); });
  }

  // Bytes both ways until either side ends (then both are ended), or until
  // the connection is frozen: then it only waits for the forwarder to go.
  void pump(int a, int b, int number) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0 && number <= frozen_below_.load()) {
          std::unique_lock g(mu_);
          stopped_.wait(g, [this] { return stopping_; });
          return;
        }
        open = n > 0 && write_text(p[1 - i].fd, std::string_view(buf, std::size_t(n)));
      }
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  const std::uint16_t target_;
  const int held_at_;
  std::atomic<int> accepted_{0};
  std::atomic<int> frozen_below_{0};  // connections numbered up to this are frozen
  std::atomic<int> held_fd_{-1};
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::optional<koru_test::LoopbackServer> server_;  // last: its thread calls take()
};

}  // namespace koru_cli_test
