#pragma once
// What the listener tests share: a runtime with a mixed listener on a
// loopback port in front of a tunnel whose DIRECT is the loopback outbound,
// bounded waits for coroutines, and child programs (curl, servers) run as
// real clients and peers.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <koru_common/runtime.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/mixed.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/peer_process.hpp"

namespace listener_test {

// Runs `op` on the runtime and waits at most `limit` for it.
template <class T>
std::optional<T> run_for(koru_common::runtime::Runtime& rt, asio::awaitable<T> op,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto f = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

std::shared_ptr<koru_tunnel::tunnel::Tunnel> make_direct_tunnel();

// Accepts one connection, writes `greeting`, then echoes until the end.
asio::awaitable<void> echo_one(asio::ip::tcp::acceptor& acceptor, std::string greeting = {});
// Reads `n` bytes, fewer when the stream ends first.
asio::awaitable<std::vector<std::uint8_t>> read_n(asio::ip::tcp::socket& s, std::size_t n);

class MixedHarness {
 public:
  using Tweak = std::function<void(koru_listener::mixed::MixedListenerConfig&)>;
  explicit MixedHarness(Tweak tweak = {}, const std::string& bind = "127.0.0.1");
  ~MixedHarness();
  std::uint16_t port() const noexcept { return port_; }
  koru_common::runtime::Runtime& runtime() noexcept { return *rt_; }

 private:
  std::unique_ptr<koru_common::runtime::Runtime> rt_;
  std::uint16_t port_ = 0;
};

using koru_test::free_port;
using koru_test::PortUse;

struct CommandResult {
  int exit_code = -1;
  std::string out;
};
// Runs a shell command line (each run bounded by `timeout`), capturing
// standard output.
CommandResult run_command(const std::string& command_line, int timeout_seconds = 20);

// A child program stopped when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Whether it has not ended by itself.
  bool running();
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits (at most 10 s) until something accepts TCP connections on the port.
bool wait_for_tcp(std::uint16_t port);

// Debian's python3 http.server on 127.0.0.1 serving `root`, on a free port
// (a second one when the first was taken in between).
class HttpServer {
 public:
  explicit HttpServer(const std::filesystem::path& root);
  std::uint16_t port() const noexcept { return port_; }
  bool ready() const noexcept { return ready_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

// A blocking loopback TCP client whose every read is bounded (5 s).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  bool connected() const noexcept { return connected_; }
  void send(const std::vector<std::uint8_t>& bytes);
  void send(std::string_view text);
  // Up to n bytes: fewer when the server closes or the bound passes.
  std::vector<std::uint8_t> read(std::size_t n);
  // Everything until the server closes (empty on a bound).
  std::vector<std::uint8_t> read_to_end();
  // True when the server closed the connection (a read gives the end).
  bool closed_by_server();
  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  bool connected_ = false;
};

// A fresh folder, removed with the object.
using koru_test::TempDir;

}  // namespace listener_test
