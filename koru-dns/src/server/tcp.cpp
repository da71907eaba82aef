// DNS over TCP: one connection served query after query, each exchange under
// its own deadline, and the query-to-reply step shared with the TUN inbound.

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>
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

asio::awaitable<IoResult<void>> serve_framed(koru_common::ProxyStream& stream, const FramedOptions& options,
                                             const Answerer& answer) {
  const auto ex = co_await asio::this_coro::executor;
  while (true) {
    // One exchange, from the wait for the length to the written reply.
    const auto exchange = [&]() -> asio::awaitable<IoResult<Step>> {
      std::array<std::uint8_t, 2> len{};
      auto got = co_await read_full(stream, len, true);
      if (!got) co_return fail(std::move(got.error()));
      if (!*got) {
        auto shut = co_await stream.shutdown();
        if (!shut) co_return fail(std::move(shut.error()));
        co_return Step::End;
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
    asio::steady_timer timer(ex, options.exchange_limit);
    auto spawned = asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { out.emplace(co_await exchange()); }, asio::experimental::deferred);
    auto done = co_await asio::experimental::make_parallel_group(std::move(spawned),
                                                                 timer.async_wait(asio::experimental::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(done)[0] != 0 || !out) co_return fail(IoError(IoErrorKind::TimedOut, "DNS TCP exchange"));
    if (!*out) co_return fail(std::move(out->error()));
    if (**out == Step::End) co_return IoResult<void>{};
  }
}

}  // namespace detail

asio::awaitable<IoResult<void>> serve_tcp_connection(koru_common::ProxyStream& stream, ResolverHandlePtr resolver,
                                                     QueryPermitsPtr in_flight, ServeOptions options) {
  detail::FramedOptions framed;
  framed.exchange_limit = options.tcp_exchange_limit;
  framed.max_query = 65535;
  co_return co_await detail::serve_framed(
      stream, framed, [&](Bytes query) -> asio::awaitable<IoResult<std::optional<Bytes>>> {
        DnsResolverPtr current = resolver->get();
        if (!current) co_return std::optional<Bytes>(handle_query_for_adapter(query));
        co_return co_await handle_tcp_query(std::move(query), std::move(current), *in_flight);
      });
}

}  // namespace koru_dns::server
