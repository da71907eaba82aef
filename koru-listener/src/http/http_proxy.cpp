#include "koru_listener/http_proxy.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/deadline_read.hpp>
#include <koru_common/http_head.hpp>
#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/sniffer.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_tunnel/relay.hpp>
#include <koru_tunnel/tcp_setup.hpp>

#include "http/http_accept.hpp"
#include "inbound/connection_limit.hpp"
#include "inbound/tunnel_handoff.hpp"

namespace koru_listener::http_proxy {

namespace http_head = koru_common::http_head;
using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::Metadata;

namespace {

constexpr std::string_view kAtLimit = "listener at its connection limit";

IoError text_error(std::string text) { return IoError(IoErrorKind::Other, std::move(text)); }

asio::awaitable<IoResult<void>> reply(ClientStream& s, std::string_view bytes) {
  co_return co_await koru_common::write_all(
      s, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A canned reply, then the refusal; a failed write replaces the refusal.
asio::awaitable<IoResult<void>> refuse(ClientStream& s, std::string_view bytes, IoError error) {
  if (auto w = co_await reply(s, bytes); !w) co_return fail(std::move(w.error()));
  co_return fail(std::move(error));
}

Metadata metadata_for(const http_head::HostPort& dest, koru_common::SocketAddr peer,
                      const InboundContext& ctx, const std::optional<std::string>& user) {
  Metadata m;
  m.network = koru_common::NetworkType::Tcp;
  m.inbound_type = koru_common::InboundType::HTTP;
  m.source_ip = peer.ip;
  m.source_port = peer.port;
  m.host = koru_common::ascii_lowercase_short(dest.host);
  m.destination_ip = http_head::parse_host_ip(dest.host);
  m.destination_port = dest.port;
  m.inbound_name = koru_common::CompactText(ctx.name);
  m.inbound_port = ctx.inbound_port;
  if (user) m.inbound_user = koru_common::CompactText(*user);
  ctx.apply_special_route(m);
  return m;
}

std::string source_text(const Metadata& m) {
  return m.source_ip ? koru_common::SocketAddr{*m.source_ip, m.source_port}.to_string() : std::string("?");
}

// Forwards one plain request: routing, registration, then the exchange.
asio::awaitable<IoResult<void>> forward(std::unique_ptr<ClientStream> stream, const InboundContext& ctx,
                                        Metadata m, const http_head::ParsedRequest& req,
                                        std::vector<std::uint8_t> early_bytes, std::string dest_host,
                                        std::uint16_t dest_port) {
  auto& tunnel = *ctx.tunnel;
  if (tunnel.pre_handle_metadata(m))
    co_return co_await refuse(*stream, kReply502, text_error("unmapped fake-ip destination"));
  const std::uint64_t generation = tunnel.generation();
  koru_tunnel::tunnel::RouteDecision route = co_await tunnel.resolve_route_tcp(m);
  if (!route.adapter) co_return co_await refuse(*stream, kReply502, text_error("no matching rule"));
  if (koru_common::log::enabled(koru_common::log::Level::Info)) {
    std::string adapter(route.adapter->name());
    if (auto leaf = koru_tunnel::relay::leaf_adapter(route.adapter, m))
      adapter += fmt::format("[{}]", leaf->name());
    const std::string_view shown =
        route.payload.empty() ? route.adapter->name() : std::string_view(route.payload);
    KORU_LOG(Info, kTarget,
             fmt::format("{} --> {} match {}({}) using {}", source_text(m),
                         koru_common::Destination::of(m).to_string(), route.rule, shown, adapter));
  }
  std::optional<koru_tunnel::ConnectionGuard> connection =
      koru_tunnel::tcp::setup_routing(tunnel, generation, m, route);
  if (!connection) co_return IoResult<void>{};
  auto relayed = co_await koru_tunnel::relay::relay_http_single_request(
      *stream, req, std::move(early_bytes), route.adapter, route.snapshot, m, dest_host, dest_port,
      *connection, tunnel);
  connection.reset();  // out of the table on every outcome
  co_return relayed;
}

// The head when it has come whole already (or the client's error or close);
// else nothing, and what has come is in `reader`. A plain function: its read
// buffer is on the stack, not in the connection's frame.
std::optional<IoResult<http_head::RequestHead>> head_at_once(ClientStream& stream,
                                                             http_head::RequestHeadReader& reader) {
  std::array<std::uint8_t, 1024> first{};
  std::optional<IoResult<std::size_t>> got = stream.try_read(first);
  if (!got) return std::nullopt;
  if (!*got) return IoResult<http_head::RequestHead>(fail(std::move(got->error())));
  return reader.add(std::span(first).first(**got));
}

}  // namespace

asio::awaitable<IoResult<void>> accept(std::unique_ptr<ClientStream> stream, koru_common::SocketAddr peer,
                                       const InboundContext& ctx, tunnel_handoff::TcpHandoffPtr& handoff,
                                       Admission& admission) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<koru_common::time::TimeSource> time = ctx.time();
  const auto deadline = koru_common::time::deadline_after(time->now(), ctx.handshake_timeout);
  // A head that came whole with the first segment, as most do, is taken
  // without arming the handshake's timer.
  http_head::RequestHeadReader reader;
  std::optional<IoResult<http_head::RequestHead>> at_once = head_at_once(*stream, reader);
  if (!at_once) {
    auto raced = co_await (http_head::read_request_head(*stream, std::move(reader)) ||
                           koru_common::time::sleep_until(*time, deadline));
    if (raced.index() == 1) co_return fail(IoError(IoErrorKind::TimedOut, "HTTP proxy handshake timed out"));
    at_once.emplace(std::move(std::get<0>(raced)));
  }
  IoResult<http_head::RequestHead>& read = *at_once;
  if (!read) {
    if (read.error().kind() == IoErrorKind::InvalidData)
      co_return co_await refuse(*stream, kReply400, std::move(read.error()));
    co_return fail(std::move(read.error()));
  }
  http_head::RequestHead head = std::move(*read);
  auto parsed = http_head::parse_request_head(head.head);
  if (!parsed) co_return co_await refuse(*stream, kReply400, text_error(std::string(parsed.error())));
  const http_head::ParsedRequest& req = *parsed;

  std::optional<std::string> user;
  if (ctx.requires_auth(peer.ip)) {
    auto creds = http_head::proxy_authorization_basic(req.headers);
    if (!creds) co_return co_await refuse(*stream, kReply407, text_error("proxy authentication required"));
    if (!ctx.auth->verify(creds->user, creds->password))
      co_return co_await refuse(*stream, kReply407, text_error("HTTP auth failed for user " + creds->user));
    user = creds->user;
  }

  if (http_head::iequals(req.method, "connect")) {
    const http_head::HostPort dest = http_head::split_host_port(req.target, 443);
    if (!koru_common::net::is_valid_host(dest.host)) {
      co_return co_await refuse(*stream, kReply400,
                                text_error(fmt::format("CONNECT target {} is not host:port", req.target)));
    }
    const bool placed = co_await admission.take(peer);
    if (!placed) co_return co_await refuse(*stream, kReply503, text_error(std::string(kAtLimit)));
    Metadata m = metadata_for(dest, peer, ctx, user);
    KORU_LOG(Debug, kTarget, fmt::format("HTTP CONNECT to {}:{}", dest.host, dest.port));
    if (auto w = co_await reply(*stream, kReply200Connect); !w) co_return fail(std::move(w.error()));
    if (ctx.sniffer) co_await ctx.sniffer->sniff_with_timeout(*stream, m);
    handoff = std::make_unique<tunnel_handoff::TcpHandoff>(
        tunnel_handoff::TcpHandoff{std::move(stream), std::move(m), std::move(head.rest)});
    co_return IoResult<void>{};
  }

  // A request for an https:// target would go out in clear text: clients
  // reach TLS origins with CONNECT.
  if (http_head::target_scheme(req.target) == http_head::TargetScheme::Https) {
    co_return co_await refuse(*stream, kReply400,
                              text_error(fmt::format("request target {} needs CONNECT", req.target)));
  }
  http_head::HostPort dest = http_head::authority_of_target(req.target);
  if (dest.host.empty() && !req.target.empty() && req.target.front() == '/') {
    if (auto host = http_head::find_host_header(req.headers)) dest = http_head::split_host_port(*host, 80);
  }
  std::size_t host_headers = 0;
  for (const auto& h : req.headers)
    if (http_head::iequals(h.name, "host")) ++host_headers;
  if (host_headers > 1) co_return co_await refuse(*stream, kReply400, text_error("duplicate Host header"));
  if (!koru_common::net::is_valid_host(dest.host)) {
    co_return co_await refuse(*stream, kReply400,
                              text_error(fmt::format("request target {} has no valid host", req.target)));
  }
  const bool placed = co_await admission.take(peer);
  if (!placed) co_return co_await refuse(*stream, kReply503, text_error(std::string(kAtLimit)));
  Metadata m = metadata_for(dest, peer, ctx, user);
  if (ctx.sniffer) {
    if (auto name = koru_common::sniffer::sniff_http_host(head.head))
      ctx.sniffer->accept_sniffed_host(*name, m);
  }
  KORU_LOG(Debug, kTarget, fmt::format("HTTP {} to {}:{}", req.method, dest.host, dest.port));
  // The stream keeps the place, and tells the listener of the dial.
  stream->keep(std::move(admission));
  co_return co_await forward(std::move(stream), ctx, std::move(m), req, std::move(head.rest), dest.host,
                             dest.port);
}

asio::awaitable<IoResult<void>> handle_connection(std::unique_ptr<ClientStream> stream,
                                                  koru_common::SocketAddr peer,
                                                  std::shared_ptr<const InboundContext> context) {
  Admission admission(context->limit);
  tunnel_handoff::TcpHandoffPtr handoff;
  IoResult<void> r = co_await accept(std::move(stream), peer, *context, handoff, admission);
  if (!r) co_return r;
  if (handoff) {
    asio::awaitable<void> handler = tunnel_handoff::handle_tcp(*context, std::move(handoff), std::move(admission));
    co_await std::move(handler);
  }
  co_return IoResult<void>{};
}

}  // namespace koru_listener::http_proxy
