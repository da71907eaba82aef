// Forwarding one plain HTTP request through the copy loop.
#include <optional>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/group_scope.hpp>
#include <koru_common/http_forward.hpp>
#include <koru_common/log.hpp>

#include "koru_tunnel/relay.hpp"
#include "koru_tunnel/signals.hpp"

namespace koru_tunnel::relay {

using koru_common::IoResult;
using koru_common::ProxyStream;
namespace http_forward = koru_common::http_forward;

namespace {

constexpr std::string_view kTarget = "koru_listener::http_proxy";

asio::awaitable<IoResult<void>> reply(ProxyStream& client, std::string_view canned) {
  const auto bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(canned.data()), canned.size());
  IoResult<void> w = co_await koru_common::write_all(client, bytes);
  co_return w;
}

asio::awaitable<IoResult<void>> exchange(ProxyStream& client,
                                         const koru_common::http_head::ParsedRequest& request,
                                         std::vector<std::uint8_t> early_bytes,
                                         koru_common::AdapterPtr adapter, SnapshotPtr& snapshot,
                                         const koru_common::Metadata& metadata, std::string host,
                                         std::uint16_t port, const ConnectionGuard& connection,
                                         tunnel::Tunnel& tunnel) {
  if (!http_forward::forwardable_in_clear(request)) {
    KORU_LOG(Debug, kTarget,
             fmt::format("{}:{} refused: an https target is not forwarded in clear", host, port));
    IoResult<void> w = co_await reply(client, http_forward::kReply400);
    co_return w;
  }
  // In a dial scope of its own, which names the member that carried the
  // request when the exchange ends.
  const auto scope = std::make_shared<koru_common::GroupDialScope>(std::string(adapter->name()));
  CountedDial counted(client);
  auto asked = counted.start(metadata, adapter);
  const bool may_dial = co_await std::move(asked);
  if (!may_dial) {
    snapshot.reset();
    IoResult<void> w = co_await reply(client, http_forward::kReply502);
    co_return w;
  }
  auto dialed = co_await dial_outbound(adapter, metadata, scope);
  // Counted until the response's first byte (or the exchange's end).
  std::shared_ptr<void> unanswered = counted.dialled(dialed ? dialed->get() : nullptr);
  snapshot.reset();
  if (!dialed) {
    KORU_LOG(Warn, kTarget, fmt::format("{}:{} HTTP dial error: {}", host, port, dialed.error()));
    IoResult<void> w = co_await reply(client, http_forward::kReply502);
    co_return w;
  }
  koru_common::ProxyStreamPtr upstream = std::move(*dialed);
  const std::string head =
      http_forward::rewrite_request_head(request, http_forward::origin_form_path(request.target));
  const auto head_bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  IoResult<void> sent = co_await koru_common::write_all(*upstream, head_bytes);
  if (!sent) {
    // Nothing of the request reached the server, so nothing of an answer
    // reached the client: it is told the gateway failed, not left with an
    // empty reply.
    const DialledNode node = dialled_node(adapter, *scope);
    KORU_LOG(Warn, kTarget, fmt::format("{}:{} HTTP relay error using {}: the request could not be sent: {}", host,
                                        port, node.label, sent.error().message()));
    IoResult<void> w = co_await reply(client, http_forward::kReply502);
    co_return w;
  }
  CounterSinks sinks{connection.counters(), &tunnel.statistics()};
  sinks.add_upload(head.size());

  http_forward::HttpRelayState state(client, request, std::move(early_bytes));
  http_forward::ClientSide client_side(state);
  http_forward::UpstreamSide upstream_side(*upstream, state);
  RelayBuffers buffers;
  std::shared_ptr<koru_common::time::TimeSource> time = tunnel.time_source();
  RelayEnding ending;
  IoResult<RelayTotals> r = co_await relay_bidirectional(client_side, upstream_side, buffers,
                                                         std::move(sinks), tunnel.tcp_idle_timeout(),
                                                         std::move(time), &ending, std::move(unanswered));
  ending.up += head.size();
  const DialledNode node = dialled_node(adapter, *scope);
  // A server that closed without a byte of an answer fails the end of the
  // client's side (no answer to finish there), yet the ending is the
  // server's: judged as the end of a relay that the server closed.
  IoResult<RelayTotals> judged = r;
  if (!r && ending.failed == RelayEnding::Failed::Client && ending.upstream_ended && state.nothing_answered())
    judged = RelayTotals{ending.up, ending.down, false};
  std::optional<std::string> cause;
  // The request's reader ends with the request, not when the client gives
  // up: which side ended first says nothing here.
  if (!refused_locally(node.type))
    cause = outbound_failure(judged, ending, refusal_hint(node.type, metadata, true));
  if (cause) {
    KORU_LOG(Warn, kTarget, fmt::format("{}:{} HTTP relay error using {}: {}", host, port, node.label, *cause));
  } else if (r) {
    KORU_LOG(Debug, kTarget, fmt::format("HTTP single-request relay closed: up={} down={}", r->up, r->down));
  } else {
    KORU_LOG(Debug, kTarget, fmt::format("HTTP single-request relay error: {}", r.error().message()));
  }
  // The request went out and not a byte of an answer came back: the group
  // that picked the member hears of it, unless the connection was closed
  // from outside.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (state.nothing_answered() && ending.up > 0 && !(r && r->closed) && !refused_locally(node.type) &&
      cancel.cancelled() == asio::cancellation_type::none) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    koru_common::group::tell_member_silent(adapter, *scope, executor);
  }
  if (r) co_return IoResult<void>{};
  if (!state.response_started()) {
    IoResult<void> w = co_await reply(client, http_forward::kReply502);
    co_return w;
  }
  // A response cut short by the server's side reaches the client cut, not
  // as a response that ended.
  if (upstream_cut(r, ending)) client.abort();
  co_return IoResult<void>{};
}

asio::awaitable<void> store(std::optional<IoResult<void>>& out, asio::awaitable<IoResult<void>> op) {
  out.emplace(co_await std::move(op));
}

}  // namespace

asio::awaitable<IoResult<void>> relay_http_single_request(
    ProxyStream& client, const koru_common::http_head::ParsedRequest& request,
    std::vector<std::uint8_t> early_bytes, koru_common::AdapterPtr adapter, SnapshotPtr& snapshot,
    const koru_common::Metadata& metadata, std::string host, std::uint16_t port,
    const ConnectionGuard& connection, tunnel::Tunnel& tunnel) {
  std::optional<IoResult<void>> outcome;
  auto work = store(outcome, exchange(client, request, std::move(early_bytes), std::move(adapter), snapshot,
                                      metadata, std::move(host), port, connection, tunnel));
  const bool closed = co_await signals::until_closed(connection.counters(), std::move(work));
  if (closed || !outcome) co_return IoResult<void>{};  // closed from outside: no reply, no log
  co_return std::move(*outcome);
}

}  // namespace koru_tunnel::relay
