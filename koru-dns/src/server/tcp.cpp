// DNS over TCP: one connection served query after query, each exchange under
// its own deadline, and the query-to-reply step shared with the TUN inbound.

#include <algorithm>

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_dns/server.hpp>

#include "server/serve_detail.hpp"

namespace koru_dns::server {
namespace {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

IoError eof() { return IoError(IoErrorKind::UnexpectedEof, "early eof"); }

// Reads exactly `buf`: true when full, false when the stream ended before
// the first byte (only when `clean_end_ok`), "early eof" when it ended later.
asio::awaitable<IoResult<bool>> read_full(koru_common::ProxyStream& stream, std::span<std::uint8_t> buf,
                                          bool clean_end_ok) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.read(buf.subspan(got));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) {
      if (got == 0 && clean_end_ok) co_return false;
      co_return fail(eof());
    }
    got += *n;
  }
  co_return true;
}

enum class Step : std::uint8_t { Again, End };

}  // namespace

asio::awaitable<IoResult<std::optional<Bytes>>> handle_tcp_query(Bytes query, DnsResolverPtr resolver,
                                                                 QueryPermits& in_flight) {
  QueryOutcome outcome = handle_query(query, *resolver);
  if (std::holds_alternative<Drop>(outcome)) co_return std::optional<Bytes>{};
  if (auto* reply = std::get_if<Reply>(&outcome)) {
    if (reply->event) co_await answer_hook::run_tunnel(std::move(*reply->event));
    co_return std::optional<Bytes>(std::move(reply->bytes));
  }
  QueryPermits::Permit permit = co_await in_flight.acquire();
  if (!permit) co_return fail(IoError(IoErrorKind::InvalidData, "DNS TCP query"));
  auto answered = co_await handle_packet(std::move(query), std::move(resolver));
  if (!answered) co_return fail(IoError(IoErrorKind::InvalidData, "DNS TCP query"));
  co_return std::optional<Bytes>(std::move(*answered));
}

namespace detail {

bool ClientWatch::close() {
  if (!waiting_since || wake == nullptr || closing) return false;
  closing = true;
  wake->notify();
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;
using koru_common::time::deadline_after;

// Waits on `time` until `at` (looked at again after every raise of `wake`),
// or until `*stop` holds once `wake` was raised (never without `stop`); ends
// sooner only when cancelled.
asio::awaitable<void> wait_on(koru_common::time::TimeSource& time, const Clock::time_point& at,
                              koru_common::sync::Notify& wake, const bool* stop) {
  for (;;) {
    if (time.now() >= at || (stop != nullptr && *stop)) co_return;
    co_await time.wait_until(at, wake);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Shows `watch` (when there is one) that the connection waits on its client
// since `since`, until hidden or destroyed, however the wait ends; the owner
// may then end the wait by raising `wake`.
class Shown {
 public:
  Shown(ClientWatch* watch, koru_common::sync::Notify& wake) : watch_(watch), wake_(wake) {}
  Shown(const Shown&) = delete;
  Shown& operator=(const Shown&) = delete;
  ~Shown() { hide(); }
  // `turned`: the connection was not waiting on its client just before (it
  // goes on waiting when a query's first byte has come).
  void show(Clock::time_point since, bool turned) {
    if (watch_ == nullptr) return;
    watch_->waiting_since = since;
    watch_->wake = &wake_;
    if (turned && watch_->on_waiting) watch_->on_waiting();
  }
  void hide() {
    if (watch_ == nullptr) return;
    watch_->waiting_since.reset();
    watch_->wake = nullptr;
  }

 private:
  ClientWatch* watch_;
  koru_common::sync::Notify& wake_;
};

}  // namespace

asio::awaitable<IoResult<void>> serve_framed(koru_common::ProxyStream& stream, const FramedOptions& options,
                                             const Answerer& answer, ClientWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<koru_common::time::TimeSource> time =
      options.time ? options.time : koru_common::time::steady_time_source();
  const bool* const stop = watch != nullptr ? &watch->closing : nullptr;
  while (true) {
    const auto started = time->now();
    const auto deadline = deadline_after(started, options.exchange_limit);
    const bool idle_first = options.idle_limit && deadline_after(started, *options.idle_limit) < deadline;

    // The wait for the next query, up to its first byte.
    std::array<std::uint8_t, 2> len{};
    std::optional<IoResult<std::size_t>> first;
    {
      const auto until = idle_first ? deadline_after(started, *options.idle_limit) : deadline;
      koru_common::sync::Notify wake;
      Shown shown(watch, wake);
      shown.show(started, true);
      auto reading = asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { first.emplace(co_await stream.read(len)); },
          asio::experimental::deferred);
      auto waiting = asio::co_spawn(ex, wait_on(*time, until, wake, stop), asio::experimental::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(reading), std::move(waiting));
      auto waited = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      const bool timed_out = std::get<0>(waited)[0] != 0 || !first;
      const bool closing = stop != nullptr && *stop;
      if (timed_out && !idle_first && !closing) co_return fail(IoError(IoErrorKind::TimedOut, "DNS TCP exchange"));
      if (timed_out || closing) {
        // Idle for too long, or its place is wanted for a new client: the
        // server may close a connection between queries.
        auto shut = co_await stream.shutdown();
        if (!shut) co_return fail(std::move(shut.error()));
        co_return IoResult<void>{};
      }
    }
    if (!*first) co_return fail(std::move(first->error()));
    if (**first == 0) {
      auto shut = co_await stream.shutdown();
      if (!shut) co_return fail(std::move(shut.error()));
      co_return IoResult<void>{};
    }
    const std::size_t have = **first;

    // The rest of the exchange, up to the written reply, within the
    // exchange's deadline. While the rest of the query comes, the stall
    // limit from its first byte bounds it too, and the owner may still take
    // its place: it has waited on its client since the exchange began.
    Clock::time_point until =
        options.stall_limit ? std::min(deadline, deadline_after(time->now(), *options.stall_limit)) : deadline;
    koru_common::sync::Notify moved;  // raised when `until` moves, or by the owner
    Shown shown(watch, moved);
    shown.show(started, false);
    const auto exchange = [&]() -> asio::awaitable<IoResult<Step>> {
      if (have < len.size()) {
        auto rest = co_await read_full(stream, std::span(len).subspan(have), false);
        if (!rest) co_return fail(std::move(rest.error()));
      }
      const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
      if (n < 12 || n > options.max_query)
        co_return fail(IoError(IoErrorKind::InvalidData, "DNS TCP query length"));
      Bytes query(n, 0);
      auto body = co_await read_full(stream, query, false);
      if (!body) co_return fail(std::move(body.error()));
      // The query is in: it is answered within the exchange limit alone.
      until = deadline;
      shown.hide();
      moved.notify();
      auto reply = co_await answer(std::move(query));
      if (!reply) co_return fail(std::move(reply.error()));
      if (!*reply) co_return Step::End;
      if ((*reply)->size() >= 65536) co_return fail(IoError(IoErrorKind::InvalidData, "DNS TCP response length"));
      Bytes framed;
      framed.reserve((*reply)->size() + 2);
      framed.push_back(static_cast<std::uint8_t>((*reply)->size() >> 8));
      framed.push_back(static_cast<std::uint8_t>((*reply)->size()));
      framed.insert(framed.end(), (*reply)->begin(), (*reply)->end());
      auto written = co_await koru_common::write_all(stream, framed);
      if (!written) co_return fail(std::move(written.error()));
      auto flushed = co_await stream.flush();
      if (!flushed) co_return fail(std::move(flushed.error()));
      co_return Step::Again;
    };
    std::optional<IoResult<Step>> out;
    auto spawned = asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { out.emplace(co_await exchange()); }, asio::experimental::deferred);
    auto limit = asio::co_spawn(ex, wait_on(*time, until, moved, stop), asio::experimental::deferred);
    auto done = co_await asio::experimental::make_parallel_group(std::move(spawned), std::move(limit))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Out of time, or stalled while its place was wanted.
    if (std::get<0>(done)[0] != 0 || !out) co_return fail(IoError(IoErrorKind::TimedOut, "DNS TCP exchange"));
    if (!*out) co_return fail(std::move(out->error()));
    if (**out == Step::End) co_return IoResult<void>{};
  }
}

asio::awaitable<IoResult<void>> serve_tcp_connection(koru_common::ProxyStream& stream, ResolverHandlePtr resolver,
                                                     QueryPermitsPtr in_flight, ServeOptions options,
                                                     ClientWatch* watch) {
  FramedOptions framed;
  framed.exchange_limit = options.tcp_exchange_limit;
  framed.idle_limit = options.tcp_idle_limit;
  framed.stall_limit = options.tcp_stall_limit;
  framed.max_query = 65535;
  framed.time = options.time;
  const Answerer answer = [&](Bytes query) -> asio::awaitable<IoResult<std::optional<Bytes>>> {
    DnsResolverPtr current = resolver->get();
    if (!current) co_return std::optional<Bytes>(handle_query_for_adapter(query));
    co_return co_await handle_tcp_query(std::move(query), std::move(current), *in_flight);
  };
  co_return co_await serve_framed(stream, framed, answer, watch);
}

}  // namespace detail

asio::awaitable<IoResult<void>> serve_tcp_connection(koru_common::ProxyStream& stream, ResolverHandlePtr resolver,
                                                     QueryPermitsPtr in_flight, ServeOptions options) {
  co_return co_await detail::serve_tcp_connection(stream, std::move(resolver), std::move(in_flight), options,
                                                  nullptr);
}

}  // namespace koru_dns::server
