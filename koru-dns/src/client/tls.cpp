/*
 * Runs one query of a DNS over TLS or DNS over HTTPS client from start to end. tls_exchange tries
 * what is already open, then dials, and the negotiated ALPN decides between a shared HTTP/2
 * connection and a single-query exchange whose connection may go to the idle list. Connections
 * carry the generation and epoch read before their dial, so one made across a network change is
 * not reused. The lock of the HTTP/2 slot covers lookups and announcements only and is released
 * before anything is awaited.
 */
#include <sys/socket.h>

#include <cerrno>

#include "client/encrypted.hpp"
#include "koru_common/log.hpp"
#include "koru_common/socket_protect.hpp"

namespace koru_dns::client {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using message::Message;
namespace protect = koru_common::socket_protect;

namespace {

constexpr std::string_view kTarget = "koru_dns::client";

// Clamped at zero, so that a clock that did not advance never yields a negative round-trip time.
Clock::duration since(Clock::time_point start, Clock::time_point now) {
  return now > start ? now - start : Clock::duration::zero();
}

}  // namespace

// ---- Reuse cap ---------------------------------------------------------------

std::optional<Clock::duration> reuse_cap(Clock::duration timeout, Clock::duration rtt) noexcept {
  using namespace std::chrono;
  // With a timeout of 5 s, an rtt of 20 ms gives 250 ms (the floor) and 100 ms gives 400 ms. With
  // a timeout of 500 ms the cap is at most 250 ms, so an rtt of 300 ms gives none.
  const Clock::duration floor = milliseconds(250);
  Clock::duration estimate = Clock::duration::max();
  // Multiplying a larger rtt by 4 would overflow the duration; the estimate then stays at its
  // maximum and timeout / 2 decides.
  if (rtt <= Clock::duration::max() / 4) estimate = rtt * 4;
  estimate = std::max(estimate, floor);
  const Clock::duration cap = std::min(estimate, timeout / 2);
  if (rtt < cap) return cap;
  return std::nullopt;
}

// ---- Idle TLS connections ----------------------------------------------------

TlsIdleList::TlsIdleList() : pool_(kCapacity, kIdleLimit) {}

std::optional<TlsIdleList::Entry> TlsIdleList::take(std::vector<TlsConn>& evicted) {
  // The pool hands back its own record type; only the connections matter to the caller, who has to
  // close them.
  std::vector<Kept> gone;
  auto idle = pool_.take(Stamp{network_generation(), epoch_}, gone);
  for (Kept& k : gone) evicted.push_back(std::move(k.conn));
  if (!idle) return std::nullopt;
  return Entry{std::move(idle->item.conn), idle->stamp.first, idle->stamp.second, idle->item.rtt, idle->stored};
}

std::optional<TlsConn> TlsIdleList::put(TlsConn conn, std::uint64_t generation, std::uint64_t epoch,
                                        Clock::duration rtt) {
  // The first pair is the one the connection was made under, the second the one in force now; a
  // connection that outlived a network change is refused here and comes back to the caller.
  auto refused = pool_.put(Kept{std::move(conn), rtt}, Stamp{generation, epoch}, Stamp{network_generation(), epoch_});
  if (!refused) return std::nullopt;
  return std::move(refused->conn);
}

bool probe_idle_tls(const TlsConn& conn) {
  if (!conn.stream) return false;
  // Nothing is outstanding on an idle connection, so input already waiting cannot belong to the
  // next query and makes the connection unfit for it.
  if (koru_transport::tls::TlsStream::has_unread_input(*conn.stream)) return false;
  if (conn.fd < 0) return true;  // through a proxy: only the TLS layer can be asked
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "would block" counts as alive. Zero means that the peer closed, a positive count means
  // unread bytes, and any other error means a broken socket.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<void> close_idle_tls(TlsConn conn, koru_common::time::TimeSource& time) {
  if (!conn.stream) co_return;
  koru_common::ProxyStream& s = *conn.stream;
  // Turns the shutdown into a task with a value, whose content nobody reads. The stream stays
  // valid throughout because this coroutine owns conn.
  const auto shut = [](koru_common::ProxyStream& st) -> asio::awaitable<bool> {
    (void)co_await st.shutdown();
    co_return true;
  };
  try {
    (void)co_await run_until(time, shut(s), time.now() + std::chrono::milliseconds(100));
  } catch (const std::exception&) {
    // The close is quiet whatever happens.
  }
}

asio::awaitable<void> return_idle_tls(const DnsClient& client, TlsConn conn, std::uint64_t generation,
                                      std::uint64_t epoch, Clock::duration rtt) {
  if (auto refused = client.tls_idle().put(std::move(conn), generation, epoch, rtt))
    co_await close_idle_tls(std::move(*refused), client.time());
}

// ---- One exchange -------------------------------------------------------------

asio::awaitable<ClientResult<TlsAnswer>> tls_message_exchange(const DnsClient& client,
                                                              koru_common::ProxyStream& stream,
                                                              std::span<const std::uint8_t> query_bytes,
                                                              const Message& query) {
  const UpstreamTransport& t = client.transport();
  if (t.kind == UpstreamTransport::Kind::Https)
    co_return co_await doh_http1_exchange(doh_host(t.server_name), t.path, stream, query_bytes, query);
  if (t.kind != UpstreamTransport::Kind::Tls)
    co_return fail(DnsClientError::io(
        IoError(IoErrorKind::Other, "internal error: tls_message_exchange on a non-TLS transport")));
  auto answer = co_await tcp_message_exchange(stream, query_bytes, query);
  if (!answer) co_return fail(std::move(answer.error()));
  // The length prefix marks where the answer ends, so a connection that delivered a good one is
  // ready for the next query.
  co_return TlsAnswer{std::move(*answer), true};
}

// ---- Dial ----------------------------------------------------------------------

ClientResult<koru_transport::tls::TlsLayerPtr> build_tls_layer(
    const std::string& server_name, std::vector<std::string> alpn,
    const std::vector<std::vector<std::uint8_t>>& roots) {
  koru_transport::tls::TlsOptions options;
  options.alpn = std::move(alpn);
  options.additional_roots = roots;
  options.sni = server_name;
  auto layer = koru_transport::tls::TlsLayer::create(options);
  if (!layer)
    return fail(DnsClientError::tls("invalid SNI '" + server_name + "': " + layer.error().message()));
  return koru_transport::tls::TlsLayerPtr(std::move(*layer));
}

asio::awaitable<ClientResult<TlsConn>> tls_dial_handshake(ClientPtr client) {
  const UpstreamTransport& t = client->transport();
  std::vector<std::string> alpn;
  if (t.kind == UpstreamTransport::Kind::Tls) {
    alpn = {"dot"};
  } else {
    // HTTP/2 is offered first; tls_exchange also handles a server that picks "http/1.1" or
    // nothing.
    alpn = {"h2", "http/1.1"};
  }
  TlsConn out;
  koru_common::ProxyStreamPtr tcp;
  if (client->proxy()) {
    auto dialed = co_await dial_via_proxy(client);
    if (!dialed) co_return fail(std::move(dialed.error()));
    tcp = std::move(*dialed);
  } else {
    const koru_common::SocketAddr server = protect::to_canonical_socket_addr(t.server);
    auto connected = co_await socket_factory()->connect_tcp(server);
    if (!connected) co_return fail(DnsClientError::io(std::move(connected.error())));
    // Read before the socket moves into the stream, which owns the descriptor from then on; fd is
    // only for peeking and must not be closed through TlsConn. On the proxy path it stays -1.
    out.fd = connected->native_handle();
    tcp = make_tcp_stream(std::move(*connected));
  }
  auto layer = build_tls_layer(t.server_name, std::move(alpn), client->tls_roots());
  if (!layer) co_return fail(std::move(layer.error()));
  auto tls = co_await (*layer)->connect(std::move(tcp));
  if (!tls) {
    // Keeps transport trouble during the handshake apart from TLS failures, so that callers can
    // tell the two by the error's kind.
    if (const IoError* io = tls.error().io_error()) co_return fail(DnsClientError::io(*io));
    co_return fail(DnsClientError::tls(tls.error().message()));
  }
  out.stream = std::move(*tls);
  co_return out;
}

// ---- Order of attempts ------------------------------------------------------------

namespace {

// Closes the leader's announcement however its dial ends.
struct LeaderGuard {
  // Null in a query that does not lead a dial, which makes no_h2, done and the destructor do
  // nothing there.
  std::shared_ptr<SharedH2Dial> dial;
  ~LeaderGuard() {
    if (dial) dial->close();
  }
  void no_h2() {
    if (!dial) return;
    // Set before the close, so that the waiters learn that no shared connection is coming instead
    // of queueing behind another leader.
    dial->set_dial_yourself();
    dial->close();
    dial.reset();
  }
  void done() {
    if (dial) dial->close();
    dial.reset();
  }
};

// What the pooled attempt gave: an answer or error to return, or none (dial).
asio::awaitable<std::optional<ClientResult<Message>>> try_idle_tls(ClientPtr client,
                                                                   std::span<const std::uint8_t> query_bytes,
                                                                   const Message& query) {
  TlsIdleList& list = client->tls_idle();
  const std::string upstream = client->label();
  std::optional<TlsIdleList::Entry> taken;
  {
    std::vector<TlsConn> evicted;
    taken = list.take(evicted);
    // The list's lock is no longer held here, so the close-notify may wait without holding up
    // other queries.
    for (TlsConn& c : evicted) co_await close_idle_tls(std::move(c), client->time());
  }
  if (!taken) {
    koru_common::log::debug(kTarget, "dns tls pool: no idle connection", {{"upstream", upstream}});
    co_return std::nullopt;
  }
  // Returning here destroys the entry and drops the connection without a close-notify; the same
  // goes for the other early returns below.
  if (!probe_idle_tls(taken->conn)) {
    koru_common::log::debug(kTarget, "dns tls pool: pooled conn dead at liveness probe; dialing fresh",
                            {{"upstream", upstream}});
    co_return std::nullopt;
  }
  const auto cap = reuse_cap(client->timeout(), taken->rtt);
  if (!cap) {
    koru_common::log::debug(kTarget, "dns tls pool: proven RTT cannot meet the reuse cap; dialing fresh",
                            {{"upstream", upstream}, {"est_rtt", short_duration(taken->rtt)}});
    co_return std::nullopt;
  }
  koru_common::log::debug(kTarget, "dns tls pool: reusing pooled conn", {{"upstream", upstream}});
  koru_common::time::TimeSource& time = client->time();
  // One start time serves both the deadline and the new round-trip time.
  const Clock::time_point start = time.now();
  auto done = co_await run_until(time, tls_message_exchange(*client, *taken->conn.stream, query_bytes, query),
                                 start + *cap);
  if (!done) {
    koru_common::log::debug(kTarget, "dns tls pool: pooled conn missed its reuse deadline; retrying fresh",
                            {{"upstream", upstream}, {"budget", short_duration(*cap)}});
    co_return std::nullopt;
  }
  if (!*done) {
    // An idle connection may have been closed by the server just as the query went out, so an Io
    // error says nothing about the query and a fresh dial follows. Other errors are about the
    // answer itself and go to the caller.
    if (done->error().kind() == DnsClientError::Kind::Io) {
      koru_common::log::debug(kTarget, "dns tls pool: pooled conn failed mid-exchange; retrying fresh",
                              {{"upstream", upstream}, {"error", done->error().message()}});
      co_return std::nullopt;
    }
    co_return ClientResult<Message>(fail(std::move(done->error())));
  }
  const Clock::duration rtt = since(start, time.now());
  // Goes back with its original pair, not the current one, but with the round-trip time just
  // measured, which sets the cap of its next reuse.
  if (done->value().reusable)
    co_await return_idle_tls(*client, std::move(taken->conn), taken->generation, taken->epoch, rtt);
  co_return ClientResult<Message>(std::move(done->value().response));
}

}  // namespace

asio::awaitable<ClientResult<Message>> tls_exchange(ClientPtr client, message::Bytes query_bytes,
                                                    const Message& query) {
  const bool https = client->transport().kind == UpstreamTransport::Kind::Https;
  DohShared& doh = client->doh();
  bool may_lead = true;

  if (https) {
    SharedH2ConnPtr conn;
    {
      std::lock_guard lock(doh.mu);
      conn = doh.slot.lookup(network_generation(), client->tls_idle().epoch(), doh.now());
    }
    if (conn) {
      auto shared = co_await doh_h2_exchange_shared(client, std::move(conn), query_bytes, query);
      if (shared) co_return std::move(*shared);
      // The shared connection has just let this query down, so it neither waits for another
      // query's dial nor announces one; it goes on alone.
      may_lead = false;
    }
  }

  if (auto pooled = co_await try_idle_tls(client, query_bytes, query)) co_return std::move(*pooled);

  // Declared outside the loop so that its destructor covers every way out, such as a failed dial.
  // Without it the waiting queries would never be woken.
  LeaderGuard leader;
  std::uint64_t generation = network_generation();
  std::uint64_t epoch = client->tls_idle().epoch();
  if (https && may_lead) {
    while (true) {
      std::shared_ptr<SharedH2Dial> wait_on;
      SharedH2ConnPtr conn;
      {
        // Lookup and announcement happen under one hold of the lock; otherwise two queries could
        // both find no dial and both lead.
        std::lock_guard lock(doh.mu);
        generation = network_generation();
        epoch = client->tls_idle().epoch();
        conn = doh.slot.lookup(generation, epoch, doh.now());
        if (!conn) {
          auto* dialing = std::get_if<SharedH2Slot::Dialing>(&doh.slot.state);
          // Only an open dial for the current pair is worth waiting for. One from before a network
          // change is replaced; its leader still holds its own announcement and wakes its own
          // waiters.
          if (dialing && dialing->generation == generation && dialing->epoch == epoch &&
              !dialing->dial->closed()) {
            wait_on = dialing->dial;
          } else {
            leader.dial = std::make_shared<SharedH2Dial>();
            doh.slot.state = SharedH2Slot::Dialing{generation, epoch, leader.dial};
          }
        }
      }
      if (conn) {
        auto shared = co_await doh_h2_exchange_shared(client, std::move(conn), query_bytes, query);
        if (shared) co_return std::move(*shared);
        break;  // dial alone
      }
      if (!wait_on) break;  // this task leads the dial
      const bool dial_yourself = co_await wait_on->wait_change();
      // The leader's word counts only for the pair it dialled under. In the other cases the loop
      // looks again: the query finds the published connection, waits on a newer dial or, after a
      // failed one, becomes the next leader.
      if (dial_yourself && generation == network_generation() && epoch == client->tls_idle().epoch()) break;
    }
  }

  auto dialed = co_await tls_dial_handshake(client);
  if (!dialed) co_return fail(std::move(dialed.error()));
  TlsConn conn = std::move(*dialed);

  // No negotiated protocol compares unequal to "h2" and takes the HTTP/1.1 path below.
  if (https && koru_transport::tls::TlsStream::negotiated_alpn(*conn.stream) == std::optional<std::string>("h2")) {
    const bool is_leader = leader.dial != nullptr;
    auto shared = co_await doh_h2_connect(std::move(conn), client, generation, epoch);
    if (!shared) co_return fail(std::move(shared.error()));
    // Published before done() wakes the waiters. In the reverse order they would find no
    // connection in the slot, and one of them would start another dial.
    publish_shared_conn(*client, *shared, is_leader);
    leader.done();
    // Works on this query's own reference, so the answer does not depend on whether the slot
    // accepted the connection.
    co_return co_await doh_h2_exchange_measured(client, std::move(*shared), query_bytes, query);
  }

  // Said before the exchange, so that waiting queries start their own dials at once instead of
  // sitting out this answer.
  leader.no_h2();
  const Clock::time_point start = client->time().now();
  auto answer = co_await tls_message_exchange(*client, *conn.stream, query_bytes, query);
  // An error on a new connection is final; only reused connections get a second attempt.
  if (!answer) co_return fail(std::move(answer.error()));
  const Clock::duration rtt = since(start, client->time().now());
  if (answer->reusable) co_await return_idle_tls(*client, std::move(conn), generation, epoch, rtt);
  co_return std::move(answer->response);
}

}  // namespace koru_dns::client
