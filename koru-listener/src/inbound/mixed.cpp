#include "koru_listener/mixed.hpp"

#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/backoff.hpp>
#include <koru_common/log.hpp>
#include <koru_common/own_endpoints.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/sole_socket.hpp>
#include <koru_common/task_local.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_listener/http_proxy.hpp"
#include "koru_listener/socks5.hpp"
#include "inbound/connection_limit.hpp"
#include "inbound/connection_strand.hpp"

#include "http/http_accept.hpp"
#include "inbound/tunnel_handoff.hpp"
#include "socks5/socks5_accept.hpp"

namespace koru_listener::mixed {

using koru_common::IoError;
using koru_common::SocketAddr;

namespace {

std::shared_ptr<const InboundContext> context_of(const MixedListenerConfig& c, std::uint16_t inbound_port) {
  auto ctx = std::make_shared<InboundContext>();
  ctx->tunnel = c.tunnel;
  ctx->name = c.name;
  ctx->inbound_port = inbound_port;
  ctx->auth = c.auth;
  ctx->sniffer = c.sniffer;
  ctx->special_route = c.special_route;
  ctx->udp_setting = c.udp_setting;
  ctx->handshake_timeout = c.handshake_timeout;
  ctx->udp = c.udp;
  if (c.max_connections != 0)
    ctx->limit = std::make_shared<ConnectionLimit>(c.name, c.max_connections, c.admission_wait);
  return ctx;
}

}  // namespace

bool is_open_proxy(const MixedListenerConfig& config, const koru_common::IpAddr& addr) {
  if (addr.is_loopback()) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback())
    return false;
  const bool anyone = !config.lan_allowed_ips || config.lan_allowed_ips->allows_everyone();
  return anyone && !(config.auth && config.auth->has_users());
}

namespace {

// The first byte of the connection, peeked within the detection timeout on
// `time`; nothing when the client sent none in time or closed. A coroutine of
// its own, so that its wait is gone once the connection is handed on.
asio::awaitable<std::optional<std::uint8_t>> detect_first_byte(ClientStream& stream, const SocketAddr& peer,
                                                              std::chrono::nanoseconds detect_timeout,
                                                              koru_common::time::TimeSource& time) {
  using namespace asio::experimental::awaitable_operators;
  std::uint8_t first = 0;
  // Most clients have sent their first bytes by the time the connection
  // runs: then there is nothing to wait for and no timer to arm.
  std::optional<koru_common::IoResult<std::size_t>> ready = stream.try_peek(std::span(&first, 1));
  if (!ready) {
    auto raced = co_await (stream.peek(std::span(&first, 1)) ||
                           koru_common::time::sleep_until(
                               time, koru_common::time::deadline_after(time.now(), detect_timeout)));
    if (raced.index() == 1) {
      KORU_LOG(Debug, kTarget, fmt::format("Protocol detection timed out for {}", peer.to_string()));
      co_return std::nullopt;
    }
    ready.emplace(std::move(std::get<0>(raced)));
  }
  auto& peeked = *ready;
  if (!peeked) {
    KORU_LOG(Debug, kTarget, fmt::format("Peek error: {}", peeked.error().message()));
    co_return std::nullopt;
  }
  if (*peeked == 0) co_return std::nullopt;
  co_return first;
}

}  // namespace

namespace {

// The connection up to its hand-over to the tunnel: protocol detection and
// the inbound's handshake, at whose end the connection takes its place under
// the limit. What an inbound does not hand over (a plain HTTP request, a UDP
// association) it finishes here.
asio::awaitable<tunnel_handoff::TcpHandoffPtr> accept_connection(std::unique_ptr<ClientStream> stream,
                                                                 SocketAddr peer, const InboundContext& ctx,
                                                                 std::chrono::nanoseconds detect_timeout,
                                                                 Admission& admission) {
  const std::shared_ptr<koru_common::time::TimeSource> time = ctx.time();  // kept for the wait
  const std::optional<std::uint8_t> first = co_await detect_first_byte(*stream, peer, detect_timeout, *time);
  if (!first) co_return nullptr;
  if (*first == 0x05) co_return co_await socks5::accept(std::move(stream), peer, ctx, admission);
  tunnel_handoff::TcpHandoffPtr handoff;
  auto r = co_await http_proxy::accept(std::move(stream), peer, ctx, handoff, admission);
  if (!r) {
    KORU_LOG(Debug, http_proxy::kTarget,
             fmt::format("HTTP proxy error from {}: {}", peer.to_string(), r.error().message()));
  }
  co_return handoff;
}

// The connection's task up to the hand-over: once the handshake has handed
// the connection on, the tunnel's handler runs as a task of its own on the
// same executor and this one ends, so nothing of the listener waits beneath
// the handler while it relays. The connection's place under the limit goes
// with the client stream.
asio::awaitable<void> connection_task(std::unique_ptr<ClientStream> stream, SocketAddr peer,
                                      std::shared_ptr<const InboundContext> context,
                                      std::chrono::nanoseconds detect_timeout) {
  Admission admission(context->limit);
  asio::awaitable<void> handler;
  try {
    tunnel_handoff::TcpHandoffPtr handoff =
        co_await accept_connection(std::move(stream), peer, *context, detect_timeout, admission);
    if (!handoff) co_return;
    handler = tunnel_handoff::handle_tcp(*context, std::move(handoff), std::move(admission));
  } catch (...) {
    co_return;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  koru_common::task::spawn(ex, std::move(handler));
}

// The accept loop proper, on a strand of its own; connection tasks go to
// `tasks`, each on a strand of its own.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor,
                                  std::shared_ptr<const MixedListenerConfig> config,
                                  asio::any_io_executor tasks) {
  const MixedListenerConfig& c = *config;
  asio::error_code ec;
  const auto bound = acceptor.local_endpoint(ec);
  const SocketAddr local = ec ? c.listen : SocketAddr::from(bound);
  // While the loop runs, DIRECT refuses to dial this endpoint: a request
  // aimed at the proxy itself would come back here again and again.
  const koru_common::own_endpoints::Registration own = koru_common::own_endpoints::add(local);
  const std::string limit_text =
      c.max_connections == 0 ? std::string("unlimited") : std::to_string(c.max_connections);
  koru_common::log::info(kTarget, fmt::format("Mixed listener '{}' on {} (max_connections={})", c.name,
                                              local.to_string(), limit_text));
  if (is_open_proxy(c, local.ip)) {
    koru_common::log::warn(kTarget,
                           fmt::format("Mixed listener '{}' on {} is an open proxy: it has neither "
                                       "lan-allowed-ips nor authentication, so anyone who reaches the "
                                       "address may use it",
                                       c.name, local.to_string()));
  }
  const auto context = context_of(c, local.port);
  koru_common::backoff::Delay accept_delay = koru_common::backoff::kInitialDelay;
  const std::shared_ptr<koru_common::time::TimeSource> accept_time = context->time();  // the pauses' clock

  for (;;) {
    // The connection goes to the runtime's contexts in turn, and its whole
    // task (handshake, routing, dial, relay) stays on the one it was
    // accepted onto.
    asio::io_context* const home = koru_common::runtime::next_io_context(tasks, c.io_threads);
    asio::ip::tcp::socket socket(home != nullptr ? asio::any_io_executor(home->get_executor()) : tasks);
    asio::error_code accept_ec;
    asio::ip::tcp::endpoint peer_ep;
    accept_ec = co_await koru_common::sole_socket::accept(acceptor, socket, peer_ep);
    if (accept_ec) {
      if (accept_ec == asio::error::operation_aborted) co_return;
      const IoError err = IoError::from_error_code(accept_ec);
      const bool paused = co_await koru_common::backoff::sleep_after_error(accept_delay, err, *accept_time);
      koru_common::log::write(paused ? koru_common::log::Level::Error : koru_common::log::Level::Debug,
                              kTarget,
                              fmt::format("Mixed listener '{}' accept error: {}", c.name, err.message()));
      continue;
    }
    accept_delay = koru_common::backoff::kInitialDelay;
    const SocketAddr peer = SocketAddr::from(peer_ep);
    if (c.lan_allowed_ips && !c.lan_allowed_ips->allows(peer.ip)) {
      KORU_LOG(
          Debug, kTarget,
          fmt::format("Mixed listener '{}' dropped {}: outside lan-allowed-ips", c.name, peer.to_string()));
      continue;  // the socket closes here
    }
    keepalive::apply_inbound_keepalive(socket, c.keepalive, c.name);
    // The connection's waits and the relay's run on one line of execution
    // (no two of its completions at once on two threads): a runtime's
    // context runs on one thread, so its own executor is that line and a
    // strand would only add its state; on any other executor the connection
    // gets a strand of its own.
    const asio::any_io_executor on =
        home != nullptr ? asio::any_io_executor(home->get_executor()) : connection_strand(socket.get_executor());
    koru_common::task::spawn(on,
                             connection_task(std::make_unique<ClientStream>(std::move(socket)), peer, context,
                                             c.detect_timeout));
  }
}

}  // namespace

asio::awaitable<void> run_mixed_listener(asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<const MixedListenerConfig> config) {
  const auto tasks = koru_common::task::plain(co_await asio::this_coro::executor);
  co_await asio::co_spawn(asio::make_strand(tasks),
                          accept_loop(std::move(acceptor), std::move(config), tasks), asio::use_awaitable);
}

}  // namespace koru_listener::mixed
