#pragma once
// The Go multiplexing server (tests/support/mux_server) in its command mode
// as a shared fixture: started once per test suite on a loopback port, and a
// carrier connection to it that begins with the mode byte and the carrier
// preface.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <koru_common/stream.hpp>
#include <koru_common/sync/wake.hpp>

#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"


// ASSERT for coroutine bodies: fails the test and leaves the coroutine.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace mux_test {

using namespace std::chrono_literals;
using koru_common::IoResult;
using koru_common::ProxyStreamPtr;

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

class MuxPeer : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
#ifdef KORU_MUX_SERVER
    if (std::string_view(KORU_MUX_SERVER).empty() || !std::filesystem::exists(KORU_MUX_SERVER)) return;
    dir_ = std::make_unique<koru_test::TempDir>();
    auto started = koru_test::start_on_free_port(koru_test::PortUse::Tcp, [](std::uint16_t port) {
      auto peer = koru_test::Peer::start({KORU_MUX_SERVER, "-commands", "-listen", "127.0.0.1:" + std::to_string(port)},
                                         dir_->path() / "peer.log");
      if (peer && !koru_test::accepting(port)) peer.reset();
      if (peer) port_ = port;
      return peer;
    });
    peer_ = std::move(started);
#endif
  }
  static void TearDownTestSuite() {
    peer_.reset();
    dir_.reset();
  }
  void SetUp() override { KORU_REQUIRE_PEER(peer_ != nullptr, "the Go multiplexing test server was not built (scripts/setup installs Go)"); }

  static std::uint16_t port() { return port_; }

 private:
  static inline std::unique_ptr<koru_test::TempDir> dir_;
  static inline std::unique_ptr<koru_test::Peer> peer_;
  static inline std::uint16_t port_ = 0;
};

// A TCP connection to the peer that has sent `lead` (mode byte and preface);
// a `send_buffer` size other than 0 makes the socket's send buffer that small.
inline asio::awaitable<IoResult<ProxyStreamPtr>> dial_peer(std::uint16_t port, std::string lead,
                                                           int send_buffer = 0) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  asio::error_code ec;
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return koru_common::fail(koru_common::IoError::from_error_code(ec));
  if (send_buffer > 0) s.set_option(asio::socket_base::send_buffer_size(send_buffer), ec);
  ProxyStreamPtr stream = std::make_unique<koru_common::TcpProxyStream>(std::move(s));
  if (auto w = co_await koru_common::write_all(*stream, bytes(lead)); !w) co_return koru_common::fail(w.error());
  co_return stream;
}

// What the client wrote on the carrier, and whether the carrier ended (the
// server closed it, or the client let it go).
struct Wire {
  std::mutex mu;
  std::string written;
  bool ended = false;
  koru_common::sync::Notify wake;
};

class Recording final : public koru_common::ProxyStream {
 public:
  Recording(ProxyStreamPtr inner, std::shared_ptr<Wire> wire) : inner_(std::move(inner)), wire_(std::move(wire)) {}
  ~Recording() override { end(); }
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_->read(buf);
    if (!n || *n == 0) end();
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    auto n = co_await inner_->write(data);
    if (n) {
      std::lock_guard lock(wire_->mu);
      wire_->written.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  void end() {
    {
      std::lock_guard lock(wire_->mu);
      wire_->ended = true;
    }
    wire_->wake.notify();
  }
  ProxyStreamPtr inner_;
  std::shared_ptr<Wire> wire_;
};

// Waits until the carrier ended.
inline asio::awaitable<void> until_ended(Wire& wire) {
  for (;;) {
    {
      std::lock_guard lock(wire.mu);
      if (wire.ended) co_return;
    }
    co_await wire.wake.wait();
  }
}

// Reads to the end of the stream; the error when it ends in one.
inline asio::awaitable<IoResult<std::string>> read_all(koru_common::ProxyStream& s) {
  std::string out;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return koru_common::fail(n.error());
    if (*n == 0) co_return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Reads exactly `n` bytes.
inline asio::awaitable<IoResult<std::string>> read_n(koru_common::ProxyStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await koru_common::read_exact(
      s, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!r) co_return koru_common::fail(r.error());
  co_return out;
}

// The bytes "send N" produces.
inline std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Distinct bytes for stream `seed`.
inline std::string payload(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Runs `body` on a pool of three threads, at most `limit` (a bound for a
// hung test, not a measurement).
inline bool run_on_pool(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 60s) {
  asio::thread_pool pool(3);
  auto done = asio::co_spawn(pool, body(), asio::use_future);
  const bool ok = done.wait_for(limit) == std::future_status::ready;
  if (ok) done.get();
  pool.stop();
  pool.join();
  return ok;
}

}  // namespace mux_test
