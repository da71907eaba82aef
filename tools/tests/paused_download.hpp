#pragma once
// A download through the HTTP side of the mixed port whose reader pauses: it
// sends its request, takes the response head and stops reading (with a small
// receive buffer, so the kernel holds little of what follows), as a paused
// download does; resume() takes the rest. Used beside a live download on the
// same carrier of a multiplexed node.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace koru_cli_test {

class PausedDownload {
 public:
  // Connects to the mixed port and asks for http://127.0.0.1:<http_port><path>.
  PausedDownload(std::uint16_t mixed_port, std::uint16_t http_port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16 * 1024;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(mixed_port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      error_ = "connect to the mixed port failed";
      return;
    }
    const std::string request = fmt::format(
        "GET http://127.0.0.1:{0}{1} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: close\r\n\r\n", http_port, path);
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      error_ = "the request did not go out";
  }
  ~PausedDownload() {
    if (fd_ >= 0) ::close(fd_);
  }
  PausedDownload(const PausedDownload&) = delete;
  PausedDownload& operator=(const PausedDownload&) = delete;

  // Reads until the response head is in, within `limit`; the body's length
  // as the head announces it, or none (see error()).
  std::optional<std::size_t> head(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (error_.empty() && received_.find("\r\n\r\n") == std::string::npos) {
      if (!read_some(until)) break;
    }
    const auto end = received_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (error_.empty()) error_ = "no response head: " + received_.substr(0, 200);
      return std::nullopt;
    }
    const std::string head = received_.substr(0, end);
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
      error_ = "not a 200 response: " + head;
      return std::nullopt;
    }
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) {
      error_ = "no Content-Length: " + head;
      return std::nullopt;
    }
    length_ = std::stoull(head.substr(at + 16));
    body_at_ = end + 4;
    return length_;
  }

  // Reads the rest of the body, within `limit`; the body, or none (see error()).
  std::optional<std::string> resume(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (error_.empty() && received_.size() - body_at_ < length_) {
      if (!read_some(until)) break;
    }
    if (received_.size() - body_at_ < length_) {
      if (error_.empty()) error_ = "short body";
      error_ += fmt::format(" ({} of {} bytes)", received_.size() - body_at_, length_);
      return std::nullopt;
    }
    return received_.substr(body_at_);
  }

  const std::string& error() const { return error_; }

 private:
  // One read, waiting until `until`; false at the end, an error or the limit.
  bool read_some(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "timed out";
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      error_ = "timed out";
      return false;
    }
    char buf[1 << 16];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      error_ = n == 0 ? "the connection ended" : "read failed";
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  std::size_t body_at_ = 0;
  std::size_t length_ = 0;
  std::string error_;
};

}  // namespace koru_cli_test
