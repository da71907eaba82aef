/*
 * Runs a mixed listener in the test process and supplies the peers that talk to it. MixedHarness
 * binds a port chosen by the kernel and hands the acceptor to the listener coroutine, whose tunnel
 * dials through the loopback outbound. The coroutines serve as echo peers on an asio executor,
 * while RawClient, the command runner and the child processes block the calling thread. HttpServer
 * is built on ChildProcess. The clients and processes report failure through their results,
 * whereas a failed bind in MixedHarness throws.
 */
#include "support/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <cerrno>
#include <asio/ip/tcp.hpp>

#include "support/loopback_outbound.hpp"

extern char** environ;

namespace listener_test {

// The acceptor is held by reference and must outlive the coroutine. An error, the end of the
// stream included, lands in ec and ends the loop, after which the sending side is shut down so
// that the peer sees the end of the echo.
asio::awaitable<void> echo_one(asio::ip::tcp::acceptor& acceptor, std::string greeting) {
  asio::ip::tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  asio::error_code ec;
  if (!greeting.empty())
    co_await asio::async_write(s, asio::buffer(greeting), asio::redirect_error(asio::use_awaitable, ec));
  std::array<std::uint8_t, 4096> buf{};
  while (!ec) {
    const std::size_t n =
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
  }
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<std::vector<std::uint8_t>> read_n(asio::ip::tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  asio::error_code ec;
  // When the stream ends early, ec takes the error and got still holds the bytes that arrived, so
  // the buffer is trimmed to them.
  const std::size_t got =
      co_await asio::async_read(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  out.resize(got);
  co_return out;
}

std::shared_ptr<koru_tunnel::tunnel::Tunnel> make_direct_tunnel() {
  auto direct = make_loopback_direct();
  koru_tunnel::tunnel::TunnelSettings settings;
  settings.find_process_mode = koru_common::FindProcessMode::Off;
  auto t = std::make_shared<koru_tunnel::tunnel::Tunnel>(direct, direct, settings);
  t->set_mode(koru_common::TunnelMode::Direct);
  return t;
}

MixedHarness::MixedHarness(Tweak tweak, const std::string& bind)
    : rt_(std::make_unique<koru_common::runtime::Runtime>(2)) {
  auto config = std::make_shared<koru_listener::mixed::MixedListenerConfig>();
  config->name = "test-mixed";
  config->max_connections = 256;
  config->tunnel = make_direct_tunnel();
  // Runs after the defaults, so a test can replace them, the tunnel included. The listen address
  // is filled in later and overwrites whatever is set here.
  if (tweak) tweak(*config);
  asio::ip::tcp::acceptor acceptor(rt_->context());
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(bind), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  // Port 0 was bound, so the real number is known from the socket alone. The socket is already
  // listening, so a client may connect as soon as the constructor returns, even before the
  // coroutine first accepts.
  port_ = acceptor.local_endpoint().port();
  config->listen = koru_common::SocketAddr::from(acceptor.local_endpoint());
  asio::co_spawn(rt_->executor(), koru_listener::mixed::run_mixed_listener(std::move(acceptor), config),
                 asio::detached);
}

MixedHarness::~MixedHarness() {
  rt_->stop();
  rt_.reset();
}

CommandResult run_command(const std::string& command_line, int timeout_seconds) {
  CommandResult r;
  // When the limit passes, timeout ends the command and exits with 124, which becomes the exit
  // code. Standard error is not captured.
  const std::string full = "timeout " + std::to_string(timeout_seconds) + " " + command_line;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  // -1 stands for a shell that did not exit normally, and also for a popen that failed above.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  // The pointers lead into the strings of argv, which therefore has to stay alive and unchanged
  // until the spawn. The list ends with a null pointer, as exec requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A failed spawn leaves -1, which running() and the destructor take as no child.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the child about two seconds (100 times 20 ms) to end after SIGTERM. After that SIGKILL
  // and a blocking wait make sure that no zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool wait_for_tcp(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  asio::io_context io;
  while (std::chrono::steady_clock::now() < until) {
    // A new socket for each attempt, because a socket whose connect failed cannot be relied on for
    // another.
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
  // The wait above has reaped the child, and the kernel may give its pid to another process.
  // Forgetting it keeps the destructor from signalling that one.
  pid_ = -1;
  return false;
}

HttpServer::HttpServer(const std::filesystem::path& root) {
  child_ = koru_test::start_on_free_port(PortUse::Tcp, [&](std::uint16_t port) {
    // Set on every attempt, so it ends up as the port of the last one tried.
    port_ = port;
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
                                 "127.0.0.1", "--directory", root.string()});
    // It ends at once when the port is taken, and another program may be
    // the one listening there: only a listener of its own counts.
    if (!koru_test::holds_tcp_listener(child->pid(), port)) child.reset();
    return child;
  });
  ready_ = child_ != nullptr;
}

RawClient::RawClient(std::uint16_t port) {
  asio::error_code ec;
  socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
  connected_ = !ec;
  if (!connected_) return;
  // The reads below call recv on the native handle, where this limit makes a silent server end as
  // an error after 5 s.
  timeval tv{5, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

void RawClient::send(const std::vector<std::uint8_t>& bytes) {
  asio::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
}

void RawClient::send(std::string_view text) {
  asio::error_code ec;
  asio::write(socket_, asio::buffer(text.data(), text.size()), ec);
}

std::vector<std::uint8_t> RawClient::read(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(socket_.native_handle(), out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::vector<std::uint8_t> RawClient::read_to_end() {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t r = ::recv(socket_.native_handle(), buf, sizeof(buf), 0);
    if (r == 0) return out;
    // A timeout or a reset discards what was already collected, so a partial answer is not taken
    // for a whole one.
    if (r < 0) return {};
    out.insert(out.end(), buf, buf + r);
  }
}

bool RawClient::closed_by_server() {
  std::uint8_t b;
  const ssize_t r = ::recv(socket_.native_handle(), &b, 1, 0);
  // A reset counts as closed too. A timeout does not, nor does a byte that arrives, and that byte
  // is consumed.
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

}  // namespace listener_test
