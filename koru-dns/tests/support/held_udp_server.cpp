/*
 * Queues each datagram that arrives on a loopback UDP socket along with its sender, and answers
 * only when release() runs the script over the queue. The receiving coroutine shares State with
 * the server object, so it can finish after that object is gone. The queue and counter have no
 * lock, so the methods must not run at the same time as the io_context on another thread.
 */
#include "support/held_udp_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace dns_test {

struct HeldUdpServer::State {
  explicit State(asio::io_context& io) : socket(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  asio::ip::udp::socket socket;
  Script script;
  std::size_t received = 0;
  std::vector<std::pair<Bytes, asio::ip::udp::endpoint>> pending;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<HeldUdpServer::State> s) {
  for (;;) {
    Bytes buf(65535);
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = co_await s->socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the socket ends the loop; any other receive error is skipped so that the server
    // keeps listening.
    if (ec == asio::error::operation_aborted || !s->socket.is_open()) co_return;
    if (ec) continue;
    buf.resize(n);
    ++s->received;
    s->pending.emplace_back(std::move(buf), from);
  }
}

}  // namespace

HeldUdpServer::HeldUdpServer(asio::io_context& io, Script script) : state_(std::make_shared<State>(io)) {
  state_->script = std::move(script);
  port_ = state_->socket.local_endpoint().port();
  asio::co_spawn(io, serve(state_), asio::detached);
}

HeldUdpServer::~HeldUdpServer() {
  asio::error_code ec;
  state_->socket.close(ec);
}

std::size_t HeldUdpServer::queries() const { return state_->received; }
std::size_t HeldUdpServer::held() const { return state_->pending.size(); }

void HeldUdpServer::release() {
  // The queue is taken out first, so queries received later wait for the next release. Replies go
  // out synchronously in order of arrival, and send errors are ignored.
  auto pending = std::move(state_->pending);
  state_->pending.clear();
  for (const auto& [query, from] : pending)
    for (const Bytes& reply : state_->script(query)) {
      asio::error_code ec;
      state_->socket.send_to(asio::buffer(reply), from, 0, ec);
    }
}

}  // namespace dns_test
