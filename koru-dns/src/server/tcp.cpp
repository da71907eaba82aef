// DNS over TCP: one connection served query after query, each exchange under
// its own deadline, and the query-to-reply step shared with the TUN inbound.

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

bool IdleWatch::close() {
  if (!idle_since || wake == nullptr || closing) return false;
  closing = true;
  wake->notify();
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;
using koru_common::time::deadline_after;

// Waits on `time` until `at`, or until `*stop` holds once `wake` was raised
// (never without `stop`); ends sooner only when cancelled.
asio::awaitable<void> wait_on(koru_common::time::TimeSource& time, Clock::time_point at,
                              koru_common::sync::Notify& wake, const bool* stop) {
  for (;;) {
    if (time.now() >= at || (stop != nullptr && *stop)) co_return;
    co_await time.wait_until(at, wake);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace

asio::awaitable<IoResult<void>> serve_framed(koru_common::ProxyStream& stream, const FramedOptions& options,
                                             const Answerer& answer, IdleWatch* watch) {
  const auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<koru_common::time::TimeSource> time =
      options.time ? options.time : koru_common::time::steady_time_source();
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
      // The watch sees the wait only while its wake-up lives, however it ends.
      struct Shown {
        IdleWatch* watch;
        ~Shown() {
          if (watch == nullptr) return;
          watch->idle_since.reset();
          watch->wake = nullptr;
        }
      } shown{watch};
      if (watch != nullptr) {
        watch->idle_since = started;
        watch->wake = &wake;
        if (watch->on_idle) watch->on_idle();
      }
      auto reading = asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { first.emplace(co_await stream.read(len)); },
          asio::experimental::deferred);
      auto waiting = asio::co_spawn(ex, wait_on(*time, until, wake, watch != nullptr ? &watch->closing : nullptr),
                                    asio::experimental::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(reading), std::move(waiting));
      auto waited = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      const bool timed_out = std::get<0>(waited)[0] != 0 || !first;
      const bool closing = watch != nullptr && watch->closing;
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

    // The rest of the exchange, up to the written reply.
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
    koru_common::sync::Notify never;
    auto spawned = asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { out.emplace(co_await exchange()); }, asio::experimental::deferred);
    auto limit = asio::co_spawn(ex, wait_on(*time, deadline, never, nullptr), asio::experimental::deferred);
    auto done = co_await asio::experimental::make_parallel_group(std::move(spawned), std::move(limit))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(done)[0] != 0 || !out) co_return fail(IoError(IoErrorKind::TimedOut, "DNS TCP exchange"));
    if (!*out) co_return fail(std::move(out->error()));
    if (**out == Step::End) co_return IoResult<void>{};
  }
}

asio::awaitable<IoResult<void>> serve_tcp_connection(koru_common::ProxyStream& stream, ResolverHandlePtr resolver,
                                                     QueryPermitsPtr in_flight, ServeOptions options,
                                                     IdleWatch* watch) {
  FramedOptions framed;
  framed.exchange_limit = options.tcp_exchange_limit;
  framed.idle_limit = options.tcp_idle_limit;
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
