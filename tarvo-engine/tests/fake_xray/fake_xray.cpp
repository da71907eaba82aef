// A stand-in for the Xray executable in the engine's tests: `fake_xray run
// -config FILE` reads the document the engine wrote, listens on the
// "tarvo-in" inbound (127.0.0.1 and its port), and serves SOCKS5 (no
// authentication, CONNECT) and HTTP CONNECT clients by relaying to the
// destination directly, as the "direct" outbound would.
//
// An inbound port that cannot be bound ends it with exit code 23.
//
// `fake_xray version` prints the version line Xray prints. The version is
// 1.8.4 unless the executable file itself ends with the line
// "fake-xray-version=X": a copy with such a trailer reports X, so tests can
// tell installed copies apart.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int dial(const std::string& host, const std::string& port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  while (::poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

void serve(int client) {
  unsigned char first = 0;
  int upstream = -1;
  if (!read_exact(client, &first, 1)) return (void)::close(client);
  if (first == 0x05) {
    unsigned char n = 0, methods[255], head[4];
    if (!read_exact(client, &n, 1) || !read_exact(client, methods, n)) return (void)::close(client);
    const unsigned char choice[2] = {0x05, 0x00};
    if (!write_all(client, choice, 2) || !read_exact(client, head, 4) || head[1] != 0x01)
      return (void)::close(client);
    std::string host;
    if (head[3] == 0x01) {
      unsigned char ip[4];
      if (!read_exact(client, ip, 4)) return (void)::close(client);
      char text[INET_ADDRSTRLEN];
      host = ::inet_ntop(AF_INET, ip, text, sizeof text);
    } else if (head[3] == 0x03) {
      unsigned char len = 0;
      char name[256];
      if (!read_exact(client, &len, 1) || !read_exact(client, name, len)) return (void)::close(client);
      host.assign(name, len);
    } else {
      return (void)::close(client);
    }
    unsigned char port[2];
    if (!read_exact(client, port, 2)) return (void)::close(client);
    upstream = dial(host, std::to_string(port[0] << 8 | port[1]));
    const unsigned char reply[10] = {0x05, static_cast<unsigned char>(upstream < 0 ? 0x05 : 0x00), 0x00,
                                     0x01};
    if (!write_all(client, reply, sizeof reply) || upstream < 0) return (void)::close(client);
  } else {
    std::string head(1, static_cast<char>(first));
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && read_exact(client, &c, 1))
      head += c;
    if (head.rfind("CONNECT ", 0) != 0) return (void)::close(client);
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const auto colon = target.rfind(':');
    upstream = dial(target.substr(0, colon), target.substr(colon + 1));
    const std::string reply =
        upstream < 0 ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!write_all(client, reply.data(), reply.size()) || upstream < 0) return (void)::close(client);
  }
  relay(client, upstream);
  ::close(upstream);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "version") {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    std::string version = "1.8.4";
    const std::string marker = "\nfake-xray-version=";
    if (const auto at = bytes.rfind(marker); at != std::string::npos && bytes.ends_with("\n"))
      version = bytes.substr(at + marker.size(), bytes.size() - 1 - at - marker.size());
    std::cout << "Xray " << version << " (Xray, Penetrates Everything.) Custom (go1.21.4 linux/amd64)\n";
    return 0;
  }
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-config") {
    std::cerr << "usage: fake_xray run -config FILE\n";
    return 2;
  }
  std::ifstream in(argv[3]);
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.contains("inbounds") || !doc.contains("outbounds")) return 3;
  int port = -1;
  for (const auto& inbound : doc["inbounds"])
    if (inbound.value("tag", "") == "tarvo-in" && inbound.value("protocol", "") == "mixed")
      port = inbound.value("port", -1);
  bool direct = false;
  for (const auto& outbound : doc["outbounds"])
    if (outbound.value("tag", "") == "direct" && outbound.value("protocol", "") == "freedom") direct = true;
  if (port <= 0 || !direct) return 4;

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 64) != 0)
    return 23;
  while (true) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(serve, client).detach();
  }
}
