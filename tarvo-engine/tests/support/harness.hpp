#pragma once
// What the engine tests share: a runtime to run coroutines on with a bound,
// a loopback HTTP server, curl through a proxy, free ports, and counts of the
// process's threads and descriptors.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <koru_common/runtime.hpp>

#include "koru_test/peer_process.hpp"
#include <tarvo_node/node.hpp>

namespace engine_test {

// Runs `work` on the runtime and waits for it at most `limit`; none when it
// did not finish.
template <class T>
std::optional<T> run(koru_common::runtime::Runtime& rt, asio::awaitable<T> work,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto f = asio::co_spawn(rt.executor(), std::move(work), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

using koru_test::free_port;
using koru_test::PortUse;

// Answers every request with "200 OK" and the body "hello from loopback".
class HttpServer {
 public:
  explicit HttpServer(koru_common::runtime::Runtime& rt);
  ~HttpServer();
  std::uint16_t port() const { return port_; }
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

inline constexpr std::string_view kHello = "hello from loopback";

// curl's output for the URL through the proxy URL ("socks5h://127.0.0.1:1",
// "http://127.0.0.1:1"); empty on failure.
std::string curl(const std::string& proxy, const std::string& url);

std::size_t thread_count();
std::size_t fd_count();

tarvo_node::Node direct_node();
tarvo_node::Node upstream_node(tarvo_node::ProtocolKind protocol, std::uint16_t port, std::string name);

}  // namespace engine_test
