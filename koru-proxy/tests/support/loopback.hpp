#pragma once
// Loopback peers and in-test outbounds for the group tests: a TCP stream over
// an asio socket, a listener that serves each connection with a handler, and
// an outbound that "proxies" by connecting to one fixed loopback server
// whatever the destination (recording the destinations it was asked for).
// Its connect_over writes one line "HOP <name> <host>:<port>\n" into the
// stream it is given, so an echo server shows the order of a relay chain.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/adapter.hpp>
#include <koru_common/selection_store.hpp>
#include <koru_common/time/clock.hpp>

namespace group_test {

using namespace std::chrono_literals;
using koru_common::AdapterPtr;
using koru_common::Metadata;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

// Runs one coroutine on `io` until it finishes, at most 10 s.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  if (!out) ADD_FAILURE() << "the operation did not finish";
  return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> op) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await std::move(op);
        done = true;
      },
      asio::detached);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  if (!done) ADD_FAILURE() << "the operation did not finish";
}

// A loopback listener; each accepted connection is served by `serve`.
class Server {
 public:
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
  Server(asio::io_context& io, Serve serve)
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(io, accept_loop(acceptor_, std::move(serve)), asio::detached);
  }
  ~Server() {
    asio::error_code ec;
    acceptor_->close(ec);
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  std::string addr() const { return fmt::format("127.0.0.1:{}", port()); }

  // Answers every request with `status` (after reading the request head).
  static Serve http(int status) {
    return [status](asio::ip::tcp::socket s) -> asio::awaitable<void> {
      std::string head;
      char buf[1024];
      asio::error_code ec;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n =
            co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        head.append(buf, n);
      }
      const std::string reply = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: 0\r\n\r\n", status);
      co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    };
  }
  // Sends back everything it reads.
  static Serve echo() {
    return [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
      char buf[1024];
      asio::error_code ec;
      for (;;) {
        const std::size_t n =
            co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await asio::async_write(s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    };
  }

 private:
  // Holds its own handle: the loop may start after the server is gone.
  static asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Serve serve) {
    for (;;) {
      asio::error_code ec;
      auto s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !acceptor->is_open()) co_return;
      asio::co_spawn(acceptor->get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// An outbound that connects to `server` for every destination.
class LoopbackOutbound final : public koru_common::OutboundAdapter {
 public:
  LoopbackOutbound(std::string name, std::uint16_t server_port)
      : name_(std::move(name)), port_(server_port) {}

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Socks5; }
  std::string detail_text() const override { return fmt::format("127.0.0.1:{}", port_); }
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(const Metadata& m) override {
    {
      std::lock_guard lock(mu_);
      targets_.push_back(koru_common::Destination::of(m).to_string());
    }
    if (on_dial) on_dial();
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    asio::error_code ec;
    co_await s.async_connect({asio::ip::address_v4::loopback(), port_},
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return koru_common::fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
    co_return std::make_unique<koru_common::TcpProxyStream>(std::move(s));
  }
  asio::awaitable<Result<koru_common::PacketConnPtr, ProxyError>> dial_udp(const Metadata&) override {
    co_return koru_common::fail(ProxyError::not_supported("udp " + name_));
  }
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> connect_over(ProxyStreamPtr stream,
                                                                   const Metadata& m) override {
    if (refuse_over) co_return koru_common::fail(ProxyError::proxy(name_ + " refused the hop"));
    const std::string line = fmt::format("HOP {} {}\n", name_, koru_common::Destination::of(m).to_string());
    auto ok = co_await koru_common::write_all(
        *stream, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
    if (!ok) co_return koru_common::fail(ProxyError::io(std::move(ok.error())));
    co_return std::move(stream);
  }
  void reset() override { ++resets_; }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  int resets() const { return resets_.load(); }

  std::function<void()> on_dial;  // runs at each dial (a test moves its clock here)
  bool refuse_over = false;

 private:
  std::string name_;
  std::uint16_t port_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::atomic<int> resets_{0};
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// A clock the test moves by hand, 1000 h from its start.
inline std::shared_ptr<koru_common::time::ManualTimeSource> manual_clock() {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  clock->advance(std::chrono::hours(1000));
  return clock;
}

// Saved selections in memory.
class MemorySelections final : public koru_common::SelectionHandle {
 public:
  std::optional<std::string> selected(std::string_view group) const override {
    std::lock_guard lock(mu_);
    for (const auto& [g, m] : saved)
      if (g == group) return m;
    return std::nullopt;
  }
  void save(std::string_view group, std::string_view member) override {
    std::lock_guard lock(mu_);
    for (auto& [g, m] : saved)
      if (g == group) {
        m = std::string(member);
        return;
      }
    saved.emplace_back(std::string(group), std::string(member));
  }
  std::vector<std::pair<std::string, std::string>> saved;

 private:
  mutable std::mutex mu_;
};

// Reads from `stream` until `want` bytes arrived or it ends.
inline asio::awaitable<std::string> read_text(koru_common::ProxyStream& stream, std::size_t want) {
  std::string out;
  std::uint8_t buf[512];
  while (out.size() < want) {
    auto n = co_await stream.read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

}  // namespace group_test
