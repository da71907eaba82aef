// The tunnel's TCP connection handler and its notes scope.
#include "koru_tunnel/tcp_handler.hpp"

#include <koru_common/log.hpp>

#include "koru_tunnel/relay.hpp"
#include "koru_tunnel/signals.hpp"
#include "koru_tunnel/tcp_setup.hpp"

namespace koru_tunnel {

using koru_common::ConnNotes;
using koru_common::Metadata;

namespace {
constexpr std::string_view kTarget = "koru_tunnel::tcp";

std::string source_text(const Metadata& m) {
  if (m.source_ip) return koru_common::SocketAddr{*m.source_ip, m.source_port}.to_string();
  return fmt::format(":{}", m.source_port);
}
}  // namespace

namespace tcp {

void record_opening_notes(const std::shared_ptr<ConnNotes>& notes, const Metadata& m) {
  if (!notes) return;
  const std::string src = source_text(m);
  const std::string dst = koru_common::Destination::of(m).to_string();
  const std::string_view type = koru_common::to_string(m.inbound_type);
  if (!m.inbound_name.empty()) {
    ConnNotes::push(notes, koru_common::kNoteConnection, "TCP {} \u2192 {} via inbound {} ({})", src, dst,
                    m.inbound_name.view(), type);
  } else {
    ConnNotes::push(notes, koru_common::kNoteConnection, "TCP {} \u2192 {} via the {} inbound", src, dst,
                    type);
  }
  if (!m.process.empty() && m.uid) {
    ConnNotes::push(notes, koru_common::kNoteConnection, "App: {} (uid {})", m.process.view(), *m.uid);
  } else if (!m.process.empty()) {
    ConnNotes::push(notes, koru_common::kNoteConnection, "App: {}", m.process.view());
  } else if (m.uid) {
    ConnNotes::push(notes, koru_common::kNoteConnection, "App: uid {}", *m.uid);
  }
}

namespace {

// What routing leaves for the relay: the outbound, the rules it was chosen
// by (released once the dial is done) and the connection's table entry.
struct Routed {
  koru_common::AdapterPtr adapter;
  SnapshotPtr snapshot;
  ConnectionGuard connection;
};

// Opening notes, pre-handling, the route, the decision line and the
// registration. A coroutine of its own that returns: its locals (the
// decision, the texts of the log line) are gone while the connection relays.
asio::awaitable<std::optional<Routed>> route_connection(Metadata& metadata, tunnel::Tunnel& tunnel,
                                                        const std::shared_ptr<ConnNotes>& notes) {
  record_opening_notes(notes, metadata);
  if (tunnel.pre_handle_metadata(metadata, notes)) co_return std::nullopt;
  const std::uint64_t generation = tunnel.generation();
  tunnel::RouteDecision route = co_await tunnel.resolve_route_tcp(metadata);
  if (!route.adapter) {
    KORU_LOG(Warn, kTarget,
             fmt::format("{} no matching rule for {}", koru_common::to_string(metadata.inbound_type),
                         koru_common::Destination::of(metadata).to_string()));
    co_return std::nullopt;
  }
  if (koru_common::log::enabled(koru_common::log::Level::Info)) {
    std::string adapter(route.adapter->name());
    if (auto leaf = relay::leaf_adapter(route.adapter, metadata))
      adapter += fmt::format("[{}]", leaf->name());
    const std::string_view shown =
        route.payload.empty() ? route.adapter->name() : std::string_view(route.payload);
    KORU_LOG(Info, kTarget,
             fmt::format("{} --> {} match {}({}) using {}", source_text(metadata),
                         koru_common::Destination::of(metadata).to_string(), route.rule, shown, adapter));
  }
  // The table reads this frame's metadata, unchanged from here on, rather
  // than a copy of its own: the guard leaves the table before it goes.
  std::optional<ConnectionGuard> connection =
      setup_routing(tunnel, generation, metadata, route, notes, MetadataHold::Lend);
  if (!connection) co_return std::nullopt;
  co_return Routed{std::move(route.adapter), std::move(route.snapshot), std::move(*connection)};
}

// The connection from its routing to its end, in the one frame that keeps
// its values (the metadata, the client stream) for that long. The dial and
// the report are coroutines that end on either side of the relay, which
// this frame awaits itself.
asio::awaitable<void> run_connection(Metadata metadata, std::shared_ptr<tunnel::Tunnel> tunnel_owner,
                                     koru_common::ProxyStreamPtr client_owner, std::vector<std::uint8_t> prefix) {
  tunnel::Tunnel& tunnel = *tunnel_owner;
  koru_common::ProxyStream& client = *client_owner;
  const std::shared_ptr<ConnNotes> notes = co_await koru_common::conn_notes::current();
  std::optional<Routed> routed = co_await route_connection(metadata, tunnel, notes);
  if (!routed) co_return;
  {
    relay::RelayBuffers buffers;
    // The dial's scope names the member the connection went through, for
    // the report at its end (a group may have moved on by then).
    const auto scope = std::make_shared<koru_common::GroupDialScope>(std::string(routed->adapter->name()));
    relay::OpenedUpstream upstream = co_await relay::open_relay_upstream(
        client, metadata, routed->adapter, scope, routed->snapshot, routed->connection, tunnel, prefix);
    if (upstream.stream) {
      relay::RelayEnding ending;
      const koru_common::IoResult<relay::RelayTotals> r =
          co_await relay::relay_bidirectional(client, *upstream.stream, buffers, routed->connection, tunnel,
                                              &ending, std::move(upstream.unanswered));
      // The server's side broke off: the client sees its connection cut, as
      // it would have seen the server's own reset.
      if (relay::upstream_cut(r, ending)) client.abort();
      co_await relay::report_relay_ending(r, ending, metadata, routed->adapter, *scope, routed->connection,
                                          prefix.size());
    }
  }  // the outbound stream closes here
  // A close from outside cuts the dial or the relay short; only the API and
  // a reload mark a connection closed while it is in the table.
  const std::shared_ptr<ConnCounters>& counters = routed->connection.counters();
  if (counters && counters->closed.load(std::memory_order_acquire)) {
    ConnNotes::push(notes, koru_common::kNoteConnection, "Closed by the API or a config reload");
  }
  routed.reset();  // out of the table
}

}  // namespace

// Not a coroutine itself: the handler's frame is the connection's only one.
asio::awaitable<void> handle_tunnel_tcp(Metadata metadata, std::shared_ptr<tunnel::Tunnel> tunnel,
                                        koru_common::ProxyStreamPtr client,
                                        std::vector<std::uint8_t> prefix) {
  return run_connection(std::move(metadata), std::move(tunnel), std::move(client), std::move(prefix));
}

}  // namespace tcp

namespace conn_notes {

asio::awaitable<std::shared_ptr<ConnNotes>> open_buffer(const tunnel::Tunnel& tunnel) {
  if (const std::shared_ptr<ConnNotes>* scoped = co_await koru_common::kConnNotesScope.get()) {
    if (*scoped) co_return *scoped;
  }
  if (tunnel.conn_notes_enabled()) co_return std::make_shared<ConnNotes>();
  co_return nullptr;
}

namespace {
// The handler, not started yet, inside a scope holding the buffer
// open_buffer gives (plainly when it gives none).
asio::awaitable<void> in_notes_scope(const tunnel::Tunnel& tunnel, asio::awaitable<void> handler) {
  std::shared_ptr<ConnNotes> notes = co_await open_buffer(tunnel);
  if (!notes) {
    co_await std::move(handler);
    co_return;
  }
  co_await koru_common::kConnNotesScope.scope(std::move(notes), std::move(handler));
}
}  // namespace

// Not a coroutine itself: the handler's frame takes the connection's values.
// Without notes (unless a scope around it has some) nothing waits above it;
// with them the scope's frame holds only the handler.
asio::awaitable<void> with_scope(Metadata metadata, std::shared_ptr<tunnel::Tunnel> tunnel,
                                 koru_common::ProxyStreamPtr client, std::vector<std::uint8_t> prefix) {
  const tunnel::Tunnel& t = *tunnel;  // kept alive by the handler's frame
  const bool notes = t.conn_notes_enabled();
  asio::awaitable<void> handler =
      tcp::handle_tunnel_tcp(std::move(metadata), std::move(tunnel), std::move(client), std::move(prefix));
  // A scope around this one, if any, goes on holding its buffer for the
  // handler, as open_buffer would give it.
  if (!notes) return handler;
  return in_notes_scope(t, std::move(handler));
}

}  // namespace conn_notes
}  // namespace koru_tunnel
