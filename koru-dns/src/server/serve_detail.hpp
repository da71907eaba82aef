#pragma once
// The framing loop that the DNS server's TCP connections and the dns
// outbound's streams share: a 2-byte length, the query, the reply behind its
// length, one exchange after the other under a deadline, and for the server
// shorter limits on the waits on the client, between queries and inside one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_dns/server.hpp>

namespace koru_dns::server::detail {

struct FramedOptions {
  std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(30);
  // The longest wait for the first byte of the next query, within the
  // exchange limit; when it passes the connection ends normally. None: the
  // exchange limit alone.
  std::optional<std::chrono::steady_clock::duration> idle_limit;
  // Within the exchange limit, the longest wait for the rest of a query once
  // its first byte has come; when it passes, "DNS TCP exchange". None: the
  // exchange limit alone.
  std::optional<std::chrono::steady_clock::duration> stall_limit;
  std::size_t max_query = 65535;  // longer lengths fail with "DNS TCP query length"
  // The clock the limits run on; null: the steady clock.
  std::shared_ptr<koru_common::time::TimeSource> time;
};

// What the owner of a connection sees of its waits on the client: for the
// next query, or for the rest of one. Used on the connection's strand only.
struct ClientWatch {
  // Since when the connection waits on its client (for a query, since its
  // exchange began); none while a query is answered.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  bool closing = false;
  // Called when the connection turns to waiting on its client.
  std::function<void()> on_waiting;
  // Ends the connection's present wait on its client now: between queries
  // as if the idle limit had passed (a clean end), inside a query as if the
  // stall limit had. False while a query is answered.
  bool close();

  koru_common::sync::Notify* wake = nullptr;  // ends the wait; set by serve_framed while it waits
};

// The reply to one query, none to end the connection without one, or an error.
using Answerer = std::function<asio::awaitable<koru_common::IoResult<std::optional<Bytes>>>(Bytes query)>;

asio::awaitable<koru_common::IoResult<void>> serve_framed(koru_common::ProxyStream& stream,
                                                          const FramedOptions& options, const Answerer& answer,
                                                          ClientWatch* watch = nullptr);

// serve_tcp_connection, with its waits on the client shown to `watch`.
asio::awaitable<koru_common::IoResult<void>> serve_tcp_connection(koru_common::ProxyStream& stream,
                                                                  ResolverHandlePtr resolver,
                                                                  QueryPermitsPtr in_flight, ServeOptions options,
                                                                  ClientWatch* watch);

}  // namespace koru_dns::server::detail
