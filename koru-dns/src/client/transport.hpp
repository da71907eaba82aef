#pragma once
// The exchanges of the DNS client by transport, the framing of TCP-carried
// messages, the idle TCP connections and the deadline helper they share.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_common/stream.hpp"
#include "koru_common/sync/idle_pool.hpp"
#include "koru_common/sync/wake.hpp"
#include "koru_common/time/clock.hpp"
#include "koru_dns/client.hpp"

namespace koru_dns::client {

// ---- Deadline --------------------------------------------------------------

namespace detail {
// The root of a branch that a deadline may cancel. A cancellation that
// arrives between two waits of the branch is not lost: the branch's next wait
// throws, and the group that cancelled it drops the exception.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` until `deadline` on `time`: its result, or none when the
// deadline passed first (the operation is cancelled then and has ended when
// this returns). What the operation returned on its way out is dropped unless
// `keep_late` accepts it: a response that was already there when the deadline
// passed is still a response.
template <class T, class Keep>
asio::awaitable<std::optional<T>> run_until(koru_common::time::TimeSource& time, asio::awaitable<T> op,
                                            Clock::time_point deadline, Keep keep_late) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<T> out;
  koru_common::sync::Notify never;  // only the clock ends the wait
  auto spawned = asio::co_spawn(ex, detail::store_into(std::move(op), &out), asio::experimental::deferred);
  auto waited = asio::co_spawn(ex, time.wait_until(deadline, never), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(spawned), std::move(waited));
  auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(done)[0] != 0) {  // the deadline came first
    if (out && keep_late(*out)) co_return out;
    co_return std::nullopt;
  }
  if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
  co_return out;
}

template <class T>
asio::awaitable<std::optional<T>> run_until(koru_common::time::TimeSource& time, asio::awaitable<T> op,
                                            Clock::time_point deadline) {
  return run_until(time, std::move(op), deadline, [](const T&) { return false; });
}

// ---- Idle TCP connections ----------------------------------------------------

// The idle direct TCP connections of one client: at most 4, none reused after
// 30 seconds idle or once the network generation or the list's epoch has
// moved on. The lock is held only to filter, take or give back an entry.
class TcpIdleList {
 public:
  static constexpr std::size_t kMaxIdle = 4;
  static constexpr std::chrono::seconds kIdleLimit{30};

  struct Taken {
    koru_common::ProxyStreamPtr conn;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
  };

  TcpIdleList();

  // Moves out every stale or expired entry into `evicted` (for the caller to
  // close after the lock is gone), then takes the most recent one left.
  std::optional<Taken> take(std::vector<koru_common::ProxyStreamPtr>& evicted);
  // Keeps the connection when there is room and its noted generation and
  // epoch are current; otherwise it is closed (dropped).
  void give_back(Taken taken);
  // The generation pair to note for a fresh connection.
  Taken fresh(koru_common::ProxyStreamPtr conn) const;

  std::size_t size() const { return pool_.size(); }
  std::uint64_t epoch() const { return epoch_; }
  // Tests drive the idle time with their own clock.
  void set_time(std::shared_ptr<koru_common::time::TimeSource> time) { pool_.set_time(std::move(time)); }

 private:
  using Stamp = std::pair<std::uint64_t, std::uint64_t>;
  Stamp current() const;

  koru_common::sync::IdlePool<koru_common::ProxyStreamPtr, Stamp> pool_;
  const std::uint64_t epoch_ = 0;
};

// ---- Streams and framing ----------------------------------------------------

// A plain TCP connection as a byte stream.
koru_common::ProxyStreamPtr make_tcp_stream(asio::ip::tcp::socket socket);

// Writes one message behind its 2-byte big-endian length, then flushes.
// Over 65535 bytes: "dns message too large" (kind other), nothing written.
asio::awaitable<ClientResult<void>> write_framed_message(koru_common::ProxyStream& stream,
                                                         std::span<const std::uint8_t> message);
// Reads one length-prefixed message; an end of stream inside it is "early
// eof" (kind unexpected end of file).
asio::awaitable<ClientResult<message::Bytes>> read_framed_message(koru_common::ProxyStream& stream);
// Write, read, check_response; the stream stays with the caller.
asio::awaitable<ClientResult<message::Message>> tcp_message_exchange(
    koru_common::ProxyStream& stream, std::span<const std::uint8_t> query_bytes,
    const message::Message& query);

// ---- Paths -----------------------------------------------------------------

asio::awaitable<ClientResult<message::Message>> udp_exchange(ClientPtr client, message::Bytes query_bytes,
                                                             const message::Message& query);
asio::awaitable<ClientResult<message::Message>> tcp_exchange_pooled(ClientPtr client,
                                                                    message::Bytes query_bytes,
                                                                    const message::Message& query);
// A TCP stream to the nameserver through the client's outbound.
asio::awaitable<ClientResult<koru_common::ProxyStreamPtr>> dial_via_proxy(ClientPtr client);
// One framed exchange on a fresh stream through the outbound; raw bytes.
asio::awaitable<ClientResult<message::Bytes>> dns_tcp_exchange(ClientPtr client, message::Bytes query_bytes);
asio::awaitable<ClientResult<message::Message>> udp_exchange_via_proxy(ClientPtr client,
                                                                       message::Bytes query_bytes,
                                                                       const message::Message& query);

// Receives one datagram on a connected socket. A datagram longer than `buf`
// is the system's message-too-long error, never a cut message.
asio::awaitable<koru_common::IoResult<std::size_t>> receive_datagram(asio::ip::udp::socket& socket,
                                                                     std::span<std::uint8_t> buf);

// The reuse budget of a pooled TCP connection: min(timeout / 2, 250 ms).
Clock::duration tcp_reuse_budget(Clock::duration timeout) noexcept;

}  // namespace koru_dns::client
