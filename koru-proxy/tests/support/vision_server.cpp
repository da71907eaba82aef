#include "support/vision_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

namespace vision_test {

using Bytes = std::vector<std::uint8_t>;

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ssl_read_exact(SSL* ssl, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const int r = SSL_read(ssl, out, static_cast<int>(n));
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool ssl_write_all(SSL* ssl, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const int r = SSL_write(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The client's frames: [user id] command, content length, padding length,
// content, padding; after the last frame the bytes pass as they are.
struct FrameParser {
  bool need_uuid = true;
  Bytes head;
  std::size_t content = 0, padding = 0;
  int command = 0;
  bool in_body = false;
  bool done = false;
  // Appends the content found in `in` to `out`.
  bool feed(std::span<const std::uint8_t> in, Bytes& out) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (done) {
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
        return true;
      }
      if (!in_body) {
        const std::size_t need = need_uuid ? 21 : 5;
        while (head.size() < need && i < in.size()) head.push_back(in[i++]);
        if (head.size() < need) return true;
        const std::size_t at = need_uuid ? 16 : 0;
        if (need_uuid && !std::equal(kUuid.begin(), kUuid.end(), head.begin())) return false;
        command = head[at];
        content = std::size_t(head[at + 1]) << 8 | head[at + 2];
        padding = std::size_t(head[at + 3]) << 8 | head[at + 4];
        need_uuid = false;
        head.clear();
        in_body = true;
      }
      const std::size_t c = std::min(content, in.size() - i);
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + c));
      content -= c;
      i += c;
      const std::size_t p = std::min(padding, in.size() - i);
      padding -= p;
      i += p;
      if (content == 0 && padding == 0) {
        in_body = false;
        if (command != 0) done = true;
      }
    }
    return true;
  }
};

Bytes server_frame(bool first, std::uint8_t command, std::span<const std::uint8_t> content) {
  Bytes f;
  if (first) f.insert(f.end(), kUuid.begin(), kUuid.end());
  const std::size_t padding = content.size() < 900 ? 900 - content.size() : 0;
  f.push_back(command);
  f.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(content.size()));
  f.push_back(static_cast<std::uint8_t>(padding >> 8));
  f.push_back(static_cast<std::uint8_t>(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + padding, 0);
  return f;
}

bool has_tls13_server_hello(std::span<const std::uint8_t> b) {
  // supported_versions (0x002b) of length 2 selecting 0x0304.
  const std::uint8_t ext[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  return b.size() > 5 && b[0] == 0x16 && std::search(b.begin(), b.end(), std::begin(ext), std::end(ext)) != b.end();
}

}  // namespace

void serve_vision(int listener, SSL_CTX* ctx, VisionLog& log, std::uint16_t mux_port) {
  pollfd lp{listener, POLLIN, 0};
  if (::poll(&lp, 1, 15000) <= 0) return;
  const int client = ::accept(listener, nullptr, nullptr);
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), client);
  if (SSL_accept(ssl.get()) != 1) {
    ::close(client);
    return;
  }
  // version, user id, addon length, addon, command, then for TCP the port
  // and IPv4 address. The Mux command goes to `mux_port`, a VLESS server
  // that speaks mux.cool, under a VLESS header of its own whose response
  // header is taken off before the bytes go back.
  std::uint8_t head[18];
  Bytes addon;
  std::uint8_t rest[8];
  bool ok = ssl_read_exact(ssl.get(), head, 18);
  if (ok) {
    addon.resize(head[17]);
    ok = ssl_read_exact(ssl.get(), addon.data(), addon.size()) && ssl_read_exact(ssl.get(), rest, 1);
  }
  log.request_command = ok ? rest[0] : -1;
  const bool mux = ok && rest[0] == 3 && mux_port != 0;
  if (ok && !mux) ok = ssl_read_exact(ssl.get(), rest + 1, 7);
  const int target = !ok ? -1 : connect_loopback(mux ? mux_port : static_cast<std::uint16_t>(rest[1] << 8 | rest[2]));
  if (target < 0) {
    ::close(client);
    return;
  }
  std::size_t strip = 0;
  if (mux) {
    Bytes request = {0};
    request.insert(request.end(), kUuid.begin(), kUuid.end());
    request.push_back(0);
    request.push_back(3);
    send_all(target, request.data(), request.size());
    strip = 2;
  }
  const std::uint8_t response[2] = {0, 0};
  ssl_write_all(ssl.get(), response, 2);
  FrameParser parser;
  bool client_raw = false, server_raw = false, server_padding = true, first_frame = true;
  bool client_open = true, target_open = true;
  std::array<std::uint8_t, 16384> buf{};
  while (client_open || target_open) {
    pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {target, static_cast<short>(target_open ? POLLIN : 0), 0}};
    const bool pending = client_open && !client_raw && SSL_pending(ssl.get()) > 0;
    if (!pending && ::poll(fds, 2, 10000) <= 0) break;
    if (client_open && (pending || fds[0].revents)) {
      Bytes out;
      ssize_t n = 0;
      if (client_raw) {
        n = ::recv(client, buf.data(), buf.size(), 0);
        if (n > 0) {
          log.raw_from_client += static_cast<std::size_t>(n);
          out.assign(buf.begin(), buf.begin() + n);
        }
      } else {
        n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
        if (n > 0 && !parser.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), out)) n = 0;
        if (parser.done) {
          log.client_last_command = parser.command;
          client_raw = parser.command == 2;
        }
      }
      if (n <= 0) {
        client_open = false;
        ::shutdown(target, SHUT_WR);
      } else if (!send_all(target, out.data(), out.size())) {
        client_open = false;
      }
    }
    if (target_open && fds[1].revents) {
      const ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
      if (n <= 0) {
        target_open = false;
        if (server_raw) {
          ::shutdown(client, SHUT_WR);
        } else {
          SSL_shutdown(ssl.get());
        }
        continue;
      }
      std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
      const std::size_t cut = std::min(strip, chunk.size());
      strip -= cut;
      chunk = chunk.subspan(cut);
      if (chunk.empty()) continue;
      if (server_raw) {
        log.raw_to_client += chunk.size();
        send_all(client, chunk.data(), chunk.size());
      } else if (!server_padding) {
        ssl_write_all(ssl.get(), chunk.data(), chunk.size());
      } else {
        if (has_tls13_server_hello(chunk)) log.tls13_seen = true;
        std::uint8_t command = 0;
        if (chunk.size() >= 3 && chunk[0] == 0x17 && chunk[1] == 3 && chunk[2] == 3) command = log.tls13_seen ? 2 : 1;
        const Bytes f = server_frame(first_frame, command, chunk);
        first_frame = false;
        ssl_write_all(ssl.get(), f.data(), f.size());
        if (command != 0) {
          log.server_last_command = command;
          server_padding = false;
          server_raw = command == 2;
        }
      }
    }
  }
  ::close(target);
  ::close(client);
}

VisionServer::VisionServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                           std::uint16_t mux_port)
    : ctx_(SSL_CTX_new(TLS_method())) {
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this, mux_port] { serve_vision(listener_, ctx_.get(), log_, mux_port); });
}

VisionServer::~VisionServer() { finish(); }

const VisionLog& VisionServer::finish() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  return log_;
}

}  // namespace vision_test
