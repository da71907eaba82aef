#pragma once
// The framing loop that the DNS server's TCP connections and the dns
// outbound's streams share: a 2-byte length, the query, the reply behind its
// length, one exchange after the other under a deadline, and for the server
// a shorter limit on the wait between queries.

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
  std::size_t max_query = 65535;  // longer lengths fail with "DNS TCP query length"
  // The clock both limits run on; null: the steady clock.
  std::shared_ptr<koru_common::time::TimeSource> time;
};

// What the owner of a connection sees of its waits between queries. Used on
// the connection's strand only.
struct IdleWatch {
  // Since when the connection waits for its next query; none inside one.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  bool closing = false;
  // Called when a wait between queries begins.
  std::function<void()> on_idle;
  // Ends the present wait between queries now, as if the idle limit had
  // passed. False when the connection is inside a query.
  bool close();

  koru_common::sync::Notify* wake = nullptr;  // ends the wait; set by serve_framed while it waits
};

// The reply to one query, none to end the connection without one, or an error.
using Answerer = std::function<asio::awaitable<koru_common::IoResult<std::optional<Bytes>>>(Bytes query)>;

asio::awaitable<koru_common::IoResult<void>> serve_framed(koru_common::ProxyStream& stream,
                                                          const FramedOptions& options, const Answerer& answer,
                                                          IdleWatch* watch = nullptr);

// serve_tcp_connection, with the waits between queries shown to `watch`.
asio::awaitable<koru_common::IoResult<void>> serve_tcp_connection(koru_common::ProxyStream& stream,
                                                                  ResolverHandlePtr resolver,
                                                                  QueryPermitsPtr in_flight, ServeOptions options,
                                                                  IdleWatch* watch);

}  // namespace koru_dns::server::detail
