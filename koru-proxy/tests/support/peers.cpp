#include "support/peers.hpp"

#include <array>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <asio/experimental/as_tuple.hpp>

extern char** environ;

namespace proxy_test {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

bool udp_echo_ready(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  const timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ready = false;
  for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
    ::sendto(fd, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char buf[16];
    ready = ::recv(fd, buf, sizeof buf, 0) == 4;
  }
  ::close(fd);
  return ready;
}

asio::awaitable<std::string> read_to_end(koru_common::ProxyStream& stream) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

asio::awaitable<std::string> read_to_end_or_error(koru_common::ProxyStream& stream) {
  std::string out;
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n) co_return out + "|" + n.error().message();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<std::string> echo_round(koru_common::ProxyStream& stream, std::string text) {
  if (!co_await koru_common::write_all(stream, bytes(text))) co_return "write failed";
  std::string back(text.size(), '\0');
  auto r = co_await koru_common::read_exact(
      stream, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
  if (!r) co_return "read failed: " + r.error().message();
  co_return back;
}

namespace {

asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket) {
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf, n), kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> udp_loop(std::shared_ptr<asio::ip::udp::socket> socket, std::string tag) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec) co_return;
    std::string reply = tag + std::string(reinterpret_cast<const char*>(buf.data()), n);
    (void)co_await socket->async_send_to(asio::buffer(reply), from, kTuple);
  }
}

}  // namespace

TcpEcho::TcpEcho(asio::io_context& io, asio::ip::address address) : acceptor_(io, {address, 0}) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io, accept_loop(acceptor_), asio::detached);
}

UdpEcho::UdpEcho(asio::io_context& io, asio::ip::address address, std::string tag)
    : socket_(std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(address, 0))) {
  port_ = socket_->local_endpoint().port();
  asio::co_spawn(io, udp_loop(socket_, std::move(tag)), asio::detached);
}

ScriptedServer::ScriptedServer(asio::io_context& io, Script script)
    : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
          io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(
      io,
      [acceptor = acceptor_, done = done_, script = std::move(script)]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor->async_accept(kTuple);
        if (ec) co_return;
        co_await script(std::make_unique<koru_common::TcpProxyStream>(std::move(socket)));
        *done = true;
      },
      asio::detached);
}

std::optional<std::filesystem::path> self_signed_pem(const TempDir& dir) {
  auto openssl = find_program("openssl");
  if (!openssl) return std::nullopt;
  const auto key = dir.path() / "key.pem";
  const auto cert = dir.path() / "cert.pem";
  const std::string cmd = *openssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=localhost -keyout " + key.string() + " -out " + cert.string() +
                          " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream k(key), c(cert);
  std::string both((std::istreambuf_iterator<char>(c)), {});
  both.append(std::istreambuf_iterator<char>(k), {});
  return dir.write("stunnel.pem", both);
}

std::unique_ptr<Peer> start_v2ray_plugin_server(const std::string& program, const TempDir& dir, std::uint16_t port,
                                                std::uint16_t remote, const std::string& path, bool tls) {
  std::vector<std::string> argv = {program,      "-server",
                                   "-localAddr",  "127.0.0.1",
                                   "-localPort",  std::to_string(port),
                                   "-remoteAddr", "127.0.0.1",
                                   "-remotePort", std::to_string(remote),
                                   "-path",       path,
                                   "-host",       "localhost",
                                   "-loglevel",   "none"};
  if (tls) {
    for (const auto& a : {std::string("-tls"), std::string("-cert"), (dir.path() / "cert.pem").string(),
                          std::string("-key"), (dir.path() / "key.pem").string()})
      argv.push_back(a);
  }
  return Peer::start(argv, dir.path() / "v2ray.log");
}

std::unique_ptr<Peer> start_kcptun_server(const std::string& program, const TempDir& dir, std::uint16_t target,
                                          const std::vector<std::string>& args, std::uint16_t& port) {
  return start_on_free_port(PortUse::Udp, [&](std::uint16_t p) {
    port = p;
    std::vector<std::string> argv = {program, "-l", "127.0.0.1:" + std::to_string(p), "-t",
                                     "127.0.0.1:" + std::to_string(target)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto peer = Peer::start(argv, dir.path() / ("kcptun-" + std::to_string(p) + ".log"));
    // It ends at once when its UDP port is taken.
    if (peer && !holds_udp_port(peer->pid(), p)) peer.reset();
    return peer;
  });
}

std::optional<std::string> find_stunnel() {
  auto program = find_program("stunnel4");
  return program ? program : find_program("stunnel");
}

std::unique_ptr<Peer> start_stunnel(const std::string& program, const TempDir& dir, const std::filesystem::path& pem,
                                    std::uint16_t target, std::uint16_t& port) {
  port = free_port();
  const auto conf = dir.write("stunnel.conf", "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" +
                                                  std::to_string(port) + "\nconnect = 127.0.0.1:" +
                                                  std::to_string(target) + "\ncert = " + pem.string() + "\n");
  auto front = Peer::start({program, conf.string()}, dir.path() / "stunnel.log");
  if (!front || !accepting(port)) return nullptr;
  return front;
}

std::string echo_through(koru_common::OutboundAdapter& adapter, const std::string& text) {
  asio::io_context io;
  TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
  std::thread runner([&] { io.run_for(std::chrono::seconds(15)); });
  std::string got = "hung";
  run_bounded([&]() -> asio::awaitable<void> {
    koru_common::Metadata m;
    m.host = "127.0.0.1";
    m.destination_port = echo.port();
    auto stream = co_await adapter.dial_tcp(m);
    if (!stream) {
      got = stream.error().message();
      co_return;
    }
    got = co_await echo_round(**stream, text);
  });
  io.stop();
  runner.join();
  return got;
}

}  // namespace proxy_test
