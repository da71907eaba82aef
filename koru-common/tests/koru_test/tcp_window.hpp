#pragma once
// Filling the window of a TCP connection's other end from a test's socket.

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace koru_test {

// Sends from `fd` (without waiting) until the other end's window is shut,
// for at most `limit`: true once the socket holds bytes it may not send
// while none it sent wait for an acknowledgement; false at the limit or
// when the socket's state cannot be read.
inline bool shuts_peer_window(int fd, std::chrono::milliseconds limit) {
  const std::vector<std::uint8_t> chunk(64 * 1024, 'u');
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    tcp_info info{};
    socklen_t len = sizeof info;
    int unsent = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0)
      return false;
    if (info.tcpi_unacked == 0 && unsent > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace koru_test
