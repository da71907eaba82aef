/*
 * Answers one query over plain TCP, first on an idle connection under a short deadline, then once
 * on a new connection. Only a connection that has just delivered a checked answer goes back to the
 * idle list.
 */
#include "client/transport.hpp"
#include "koru_common/socket_protect.hpp"

namespace koru_dns::client {

using koru_common::fail;
namespace protect = koru_common::socket_protect;

// A timeout of 5 s gives 250 ms and one of 300 ms gives 150 ms, so at least half of the timeout is
// left for the fresh attempt.
Clock::duration tcp_reuse_budget(Clock::duration timeout) noexcept {
  return std::min<Clock::duration>(timeout / 2, std::chrono::milliseconds(250));
}

asio::awaitable<ClientResult<message::Message>> tcp_exchange_pooled(ClientPtr client,
                                                                    message::Bytes query_bytes,
                                                                    const message::Message& query) {
  TcpIdleList& idle = client->tcp_idle();
  std::optional<TcpIdleList::Taken> taken;
  {
    std::vector<koru_common::ProxyStreamPtr> evicted;
    taken = idle.take(evicted);
    // Evicted connections close here, after the list's lock is gone.
  }
  if (taken) {
    koru_common::time::TimeSource& time = client->time();
    const Clock::time_point deadline = time.now() + tcp_reuse_budget(client->timeout());
    koru_common::ProxyStream& stream = *taken->conn;
    auto reused = co_await run_until(time, tcp_message_exchange(stream, query_bytes, query), deadline);
    // Two layers: the outer one is empty when the deadline passed, the inner one holds the error
    // of the exchange. Either way the connection is given up, as a late answer could still arrive
    // on it.
    if (reused && *reused) {
      idle.give_back(std::move(*taken));
      co_return std::move(*reused);
    }
    // Failed or too slow: dropped without a word, one fresh attempt follows.
    taken.reset();
  }

  const koru_common::SocketAddr server = protect::to_canonical_socket_addr(client->transport().server);
  // The stamp is taken before the connect. If the network generation moves on during the dial, the
  // connection carries the old pair and is not kept.
  TcpIdleList::Taken fresh = idle.fresh(nullptr);
  auto connected = co_await socket_factory()->connect_tcp(server);
  if (!connected) co_return fail(DnsClientError::io(std::move(connected.error())));
  fresh.conn = make_tcp_stream(std::move(*connected));
  auto answer = co_await tcp_message_exchange(*fresh.conn, query_bytes, query);
  if (!answer) co_return fail(std::move(answer.error()));
  idle.give_back(std::move(fresh));
  co_return std::move(*answer);
}

}  // namespace koru_dns::client
