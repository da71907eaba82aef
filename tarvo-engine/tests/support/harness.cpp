/*
 * Gives the engine tests a loopback HTTP server, a curl call, process counts and ready-made nodes.
 * The server binds in its constructor and starts `accept_loop` on the caller's runtime, which
 * spawns one `answer` per connection. The destructor posts the close to that same executor; the
 * pending accept then fails and the loop returns. The acceptor sits in a shared state, so it lives
 * until both the server object and the loop have let go of it.
 */
#include "support/harness.hpp"

#include <cstdio>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

namespace engine_test {

using asio::ip::tcp;

struct HttpServer::State {
  // Port 0 lets the system choose a free port, which the HttpServer constructor reads back from
  // the bound acceptor.
  explicit State(asio::any_io_executor ex)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
};

namespace {

// The socket is taken by value so that the detached coroutine owns it until the reply is sent. Any
// error ends this one connection quietly and leaves the accept loop running.
asio::awaitable<void> answer(tcp::socket socket) {
  try {
    asio::streambuf head;
    co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
    // The length comes from `kHello`, 19 bytes, so the two cannot drift apart. `reply` lives in
    // the coroutine frame and stays valid while the write is suspended.
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", kHello.size(), kHello);
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    socket.shutdown(tcp::socket::shutdown_send);
  } catch (...) {
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
  while (true) {
    // The tuple form delivers an error as a value instead of an exception, so closing the acceptor
    // ends the loop through the plain check below.
    auto accepted = co_await state->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(accepted)) co_return;
    asio::co_spawn(state->acceptor.get_executor(), answer(std::move(std::get<1>(accepted))), asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(koru_common::runtime::Runtime& rt) : state_(std::make_shared<State>(rt.executor())) {
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(rt.executor(), accept_loop(state_), asio::detached);
}

HttpServer::~HttpServer() {
  // The promise is shared because the wait may give up after five seconds while the posted task
  // still has to run. The destructor should not run on the runtime's only thread, where its wait
  // would hold up the close it waits for.
  auto done = std::make_shared<std::promise<void>>();
  asio::post(state_->acceptor.get_executor(), [s = state_, done] {
    asio::error_code ec;
    s->acceptor.close(ec);
    done->set_value();
  });
  done->get_future().wait_for(std::chrono::seconds(5));
}

std::string curl(const std::string& proxy, const std::string& url) {
  const std::string command =
      fmt::format("curl -s --max-time 10 --noproxy '' -x '{}' '{}' 2>/dev/null", proxy, url);
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A directory that cannot be opened counts as 0, and an error on the way keeps the count so far.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::size_t thread_count() { return count_entries("/proc/self/task"); }
// The count includes the descriptor opened to read the directory itself, so compare two counts
// instead of taking one as exact.
std::size_t fd_count() { return count_entries("/proc/self/fd"); }

tarvo_node::Node direct_node() {
  tarvo_node::Node node;
  node.id = "direct-1";
  node.name = "direct";
  node.server = "127.0.0.1";
  node.port = 1;
  node.protocol = tarvo_node::ProtocolKind::Direct;
  return node;
}

tarvo_node::Node upstream_node(tarvo_node::ProtocolKind protocol, std::uint16_t port, std::string name) {
  tarvo_node::Node node;
  // The id is built before `name` is moved from; swapping these two lines would leave it without
  // the name.
  node.id = name + "-id";
  node.name = std::move(name);
  node.server = "127.0.0.1";
  node.port = port;
  node.protocol = protocol;
  node.credentials.kind = protocol == tarvo_node::ProtocolKind::Http ? tarvo_node::CredentialKind::Http
                                                                       : tarvo_node::CredentialKind::Socks5;
  return node;
}

}  // namespace engine_test
