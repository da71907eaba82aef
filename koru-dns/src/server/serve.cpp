// The DNS server's serving loops: datagrams answered inline when the answer
// is local and in a task of their own when it is forwarded, a loop for each
// UDP socket, TCP connections each in a task of their own, and the dns
// outbound's serving.

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/backoff.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/task.hpp>
#include <koru_common/sole_socket.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_dns/server.hpp>

#include "client/transport.hpp"
#include "server/serve_detail.hpp"
#include "server/udp_group.hpp"

namespace koru_dns::server {
namespace {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
namespace backoff = koru_common::backoff;
using Udp = asio::ip::udp;
using detail::DatagramReader;
using detail::ReplyBatch;

constexpr std::string_view kTarget = "koru_dns::server";
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// After this many datagrams taken without waiting, the loop lets the other
// tasks of its strand run (and notices a cancellation), once the answers of
// the present read have left.
constexpr std::size_t kTakenBeforeYield = 64;

// Sends a reply cut for UDP.
void send_limited(Udp::socket& socket, std::span<const std::uint8_t> query, Bytes reply, const Udp::endpoint& peer,
                  std::atomic<std::uint64_t>& dropped) {
  const Bytes limited = limit_udp_reply(query, std::move(reply));
  (void)try_send_reply(socket, limited, peer, dropped);
}

// A reply that waits for the answer hook. The hook is outside code that may
// block: it runs on the blocking pool, and the reply leaves once it has
// returned, from this loop's own thread, never from the pool's (the socket and
// the io_context it belongs to may be gone by then).
asio::awaitable<void> udp_hooked_reply(AnswerHookEvent event, Bytes reply, Bytes query, Udp::endpoint peer,
                                       std::weak_ptr<Udp::socket> weak,
                                       std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  co_await answer_hook::run_tunnel(std::move(event));
  if (auto socket = weak.lock()) send_limited(*socket, query, std::move(reply), peer, *dropped);
}

asio::awaitable<void> udp_query_task(Bytes query, Udp::endpoint peer, QueryPermits::Permit permit,
                                     std::weak_ptr<Udp::socket> weak, ResolverHandlePtr handle,
                                     std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  DnsResolverPtr resolver = handle->get();
  std::optional<koru_common::Result<Bytes, std::string>> answered;
  if (!resolver) {
    if (auto bytes = handle_query_for_adapter(query)) answered.emplace(std::move(*bytes));
  } else {
    try {
      answered.emplace(co_await handle_packet(query, std::move(resolver)));
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      koru_common::log::error(kTarget, "DNS query task survived an unexpected failure");
    } catch (...) {
      koru_common::log::error(kTarget, "DNS query task survived an unexpected failure");
    }
  }
  if (!answered) co_return;
  if (!*answered) {
    koru_common::log::debug(kTarget, fmt::format("DNS query handling error: {}", answered->error()));
    co_return;
  }
  auto socket = weak.lock();
  if (!socket) co_return;
  const Bytes limited = limit_udp_reply(query, std::move(**answered));
  asio::error_code ec;
  co_await socket->async_send_to(asio::buffer(limited), peer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) koru_common::log::warn(kTarget, fmt::format("DNS send error: {}", IoError::from_error_code(ec).message()));
  (void)permit;
}

// What one datagram asks for, answered into the batch when the answer is
// local; forwarded queries and hooked replies go to tasks of their own.
struct UdpContext {
  asio::any_io_executor ex;
  std::shared_ptr<Udp::socket> socket;
  ResolverHandlePtr handle;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  QueryPermitsPtr in_flight;
  ParsedQuestion question;  // its name keeps its capacity from query to query
};

void take_datagram(UdpContext& c, std::span<const std::uint8_t> query, const Udp::endpoint& peer,
                   ReplyBatch& batch) {
  Bytes& reply = batch.next();
  FrontOutcome outcome = c.handle->with_read([&](const DnsResolver* r) -> FrontOutcome {
    if (r == nullptr) {
      if (auto bytes = handle_query_for_adapter(query)) {
        reply = std::move(*bytes);
        return Answered{};
      }
      return Drop{};
    }
    return answer_in_place(query, *r, c.question, reply);
  });
  if (std::holds_alternative<Drop>(outcome)) return;
  if (auto* answered = std::get_if<Answered>(&outcome)) {
    if (!answered->event) {
      if (reply.size() > 512) reply = limit_udp_reply(query, std::move(reply));
      batch.commit(peer);
      return;
    }
    asio::co_spawn(c.ex,
                   udp_hooked_reply(std::move(*answered->event), std::move(reply), Bytes(query.begin(), query.end()),
                                    peer, std::weak_ptr<Udp::socket>(c.socket), c.dropped),
                   asio::detached);
    return;
  }
  QueryPermits::Permit permit = c.in_flight->try_acquire();
  if (!permit) {
    const std::uint64_t count = c.dropped->fetch_add(1) + 1;
    if (is_power_of_two(count)) {
      koru_common::log::warn(kTarget, fmt::format("DNS server saturated: {} queries dropped ({} in-flight cap)",
                                                  count, c.in_flight->capacity()));
    }
    return;
  }
  asio::co_spawn(c.ex,
                 udp_query_task(Bytes(query.begin(), query.end()), peer, std::move(permit),
                                std::weak_ptr<Udp::socket>(c.socket), c.handle, c.dropped),
                 asio::detached);
}

// Logs a receive error, and pauses after one that is not the connection's.
asio::awaitable<void> receive_failed(backoff::Delay& delay, IoError error) {
  const bool paused = co_await backoff::sleep_after_error(delay, error);
  const std::string text = fmt::format("DNS recv error: {}", error.message());
  if (paused) {
    koru_common::log::error(kTarget, text);
  } else {
    koru_common::log::debug(kTarget, text);
  }
}

// A socket's loop: it reads many datagrams at a time, answers what it can
// inline and sends those answers in one call before it reads again; it waits
// only on its own socket, and only when that is empty.
// Its thread keeps off its clients' CPUs while few loops are busy (`pace`,
// none for a lone socket or a group the system does not steer by CPU).
asio::awaitable<void> udp_loop(std::shared_ptr<Udp::socket> socket, ResolverHandlePtr handle,
                               std::shared_ptr<std::atomic<std::uint64_t>> dropped, QueryPermitsPtr in_flight,
                               std::shared_ptr<detail::GroupPace> pace, std::size_t index) {
  const auto ex = co_await asio::this_coro::executor;
  detail::LoopPlacement placement(std::move(pace), index);
  UdpContext c;
  c.ex = ex;
  c.socket = socket;
  c.handle = std::move(handle);
  c.dropped = std::move(dropped);
  c.in_flight = std::move(in_flight);
  DatagramReader reader(socket);
  ReplyBatch batch;
  backoff::Delay delay = backoff::kInitialDelay;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancelled = []() -> asio::awaitable<bool> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  };
  std::size_t taken = 0;
  while (true) {
    auto got = reader.receive();
    if (got && *got == 0) {
      taken = 0;
      const asio::error_code ec = co_await reader.wait();
      if (co_await cancelled()) co_return;
      if (!ec) placement.follow(std::chrono::steady_clock::now());
      if (ec) {
        auto pause = receive_failed(delay, IoError::from_error_code(ec));
        co_await std::move(pause);
      }
      continue;
    }
    if (!got) {
      if (co_await cancelled()) co_return;
      auto pause = receive_failed(delay, std::move(got.error()));
      co_await std::move(pause);
      continue;
    }
    delay = backoff::kInitialDelay;
    for (std::size_t i = 0; i < *got; ++i) {
      auto datagram = reader.datagram(i);
      if (!datagram) {
        // The answers taken so far leave before a pause.
        batch.send(*socket, *c.dropped);
        auto pause = receive_failed(delay, std::move(datagram.error()));
        co_await std::move(pause);
        continue;
      }
      take_datagram(c, datagram->bytes, datagram->from, batch);
    }
    batch.send(*socket, *c.dropped);
    taken += *got;
    if (taken >= kTakenBeforeYield) {
      taken = 0;
      placement.follow(std::chrono::steady_clock::now());
      co_await asio::post(c.ex, asio::use_awaitable);
      if (co_await cancelled()) co_return;
    }
  }
}

// The set of client tasks of the accept loop; lives on the loop's strand and
// goes with the tasks of its runtime, which hold it.
struct ClientSet {
  struct Client {
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<detail::ClientWatch> watch;
  };
  std::list<Client> running;
  koru_common::sync::Notify wake;  // raised when a client ends, and at the limit when one turns to wait on its client

  // Whether a connection was told to close and has not ended yet.
  bool closing() const {
    return std::any_of(running.begin(), running.end(), [](const Client& c) { return c.watch->closing; });
  }
  // Closes the connection that has waited longest on its client (idle
  // between queries, or stalled inside one before the query was in); false
  // when every one is having a query answered.
  bool close_longest_waiting() {
    detail::ClientWatch* longest = nullptr;
    for (const Client& c : running)
      if (c.watch->waiting_since && !c.watch->closing &&
          (!longest || *c.watch->waiting_since < *longest->waiting_since))
        longest = c.watch.get();
    return longest != nullptr && longest->close();
  }
};

asio::awaitable<void> tcp_client_task(asio::ip::tcp::socket socket, ResolverHandlePtr handle,
                                      QueryPermitsPtr in_flight, ServeOptions options,
                                      std::shared_ptr<detail::ClientWatch> watch) {
  koru_common::ProxyStreamPtr stream = client::make_tcp_stream(std::move(socket));
  auto served =
      co_await detail::serve_tcp_connection(*stream, std::move(handle), std::move(in_flight), options, watch.get());
  if (!served) koru_common::log::debug(kTarget, fmt::format("DNS TCP exchange failed: {}", served.error().message()));
}

asio::awaitable<void> tcp_accept_loop(asio::ip::tcp::acceptor acceptor, ResolverHandlePtr handle,
                                      QueryPermitsPtr in_flight, ServeOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  auto clients = std::make_shared<ClientSet>();
  backoff::Delay delay = backoff::kInitialDelay;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancel_all = [&] {
    auto running = clients->running;  // a completion may erase its entry
    for (auto& client : running) client.signal->emit(asio::cancellation_type::terminal);
  };
  // A loop that ends by an exception (a cancelled wait deeper down) takes its
  // client tasks with it.
  struct Unwind {
    const decltype(cancel_all)& f;
    ~Unwind() {
      if (std::uncaught_exceptions() > 0) f();
    }
  } unwind{cancel_all};
  const auto cancelled = []() -> asio::awaitable<bool> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  };
  while (true) {
    asio::ip::tcp::socket socket(acceptor.get_executor());
    asio::ip::tcp::endpoint peer;
    asio::error_code ec = co_await koru_common::sole_socket::accept(acceptor, socket, peer);
    if (co_await cancelled()) {
      cancel_all();
      co_return;
    }
    if (ec) {
      const IoError err = IoError::from_error_code(ec);
      const bool paused = co_await backoff::sleep_after_error(delay, err);
      const std::string text = fmt::format("DNS TCP accept failed: {}", err.message());
      if (paused) {
        koru_common::log::error(kTarget, text);
      } else {
        koru_common::log::debug(kTarget, text);
      }
      continue;
    }
    delay = backoff::kInitialDelay;
    // At the limit the newcomer takes the place of the connection that has
    // waited on its client the longest, so stalled clients never keep others
    // out; while every connection is having a query answered it waits for
    // one to end or to turn to its client, and the next clients wait in the
    // backlog. A raise left over from before only makes it look again.
    while (clients->running.size() >= options.max_tcp_clients) {
      if (!clients->closing()) (void)clients->close_longest_waiting();
      co_await clients->wake.wait();
      if (co_await cancelled()) {
        cancel_all();
        co_return;
      }
    }
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto watch = std::make_shared<detail::ClientWatch>();
    watch->on_waiting = [weak = std::weak_ptr<ClientSet>(clients), limit = options.max_tcp_clients] {
      if (auto set = weak.lock(); set && set->running.size() >= limit) set->wake.notify();
    };
    clients->running.push_front(ClientSet::Client{signal, watch});
    auto it = clients->running.begin();
    asio::co_spawn(ex, tcp_client_task(std::move(socket), handle, in_flight, options, std::move(watch)),
                   asio::bind_cancellation_slot(signal->slot(), [clients, it](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const asio::system_error& se) {
                         if (se.code() != asio::error::operation_aborted)
                           koru_common::log::warn(kTarget, fmt::format("DNS TCP client task failed: {}", se.what()));
                       } catch (const std::exception& err) {
                         koru_common::log::warn(kTarget, fmt::format("DNS TCP client task failed: {}", err.what()));
                       } catch (...) {
                         koru_common::log::warn(kTarget, "DNS TCP client task failed: unknown failure");
                       }
                     }
                     clients->running.erase(it);
                     clients->wake.notify();
                   }));
  }
}

asio::awaitable<void> catch_cancel(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (const asio::system_error&) {
    // Cancelled: the loop ends.
  }
}

// The pace of a group steered by CPU whose sockets are each on an executor
// of its own (one thread each: the I/O threads); none otherwise.
std::shared_ptr<detail::GroupPace> group_pace(const std::vector<std::shared_ptr<Udp::socket>>& sockets,
                                              bool steered_by_cpu) {
  if (!steered_by_cpu || sockets.size() < 2) return nullptr;
  for (std::size_t i = 0; i < sockets.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (sockets[i]->get_executor() == sockets[j]->get_executor()) return nullptr;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return nullptr;
  return std::make_shared<detail::GroupPace>(sockets.size(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
}

// A loop for each UDP socket, each a task on its socket's executor: the
// socket is used by its loop and by the forwarded query tasks the loop
// spawns, all on the task's strand. Ends when cancelled, and the loops with
// it.
asio::awaitable<void> udp_loops(std::vector<std::shared_ptr<Udp::socket>> sockets, bool steered_by_cpu,
                                ResolverHandlePtr handle, std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                QueryPermitsPtr in_flight) {
  const std::shared_ptr<detail::GroupPace> pace = group_pace(sockets, steered_by_cpu);
  std::vector<koru_common::task::TaskPtr> loops;
  struct AbortAll {
    std::vector<koru_common::task::TaskPtr>& loops;
    ~AbortAll() {
      for (const auto& loop : loops) loop->abort();
    }
  } abort_all{loops};
  for (std::size_t i = 0; i < sockets.size(); ++i)
    loops.push_back(koru_common::task::spawn(
        sockets[i]->get_executor(), catch_cancel(udp_loop(sockets[i], handle, dropped, in_flight, pace, i))));
  try {
    for (const auto& loop : loops) {
      auto joined = loop->join();
      (void)co_await std::move(joined);
    }
  } catch (const std::system_error&) {
    // Cancelled: the loops end with this one.
  }
}

}  // namespace

koru_common::IoResult<std::size_t> try_send_reply(Udp::socket& socket, std::span<const std::uint8_t> bytes,
                                                  const Udp::endpoint& peer, std::atomic<std::uint64_t>& dropped) {
  const ssize_t n = ::sendto(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             peer.data(), static_cast<socklen_t>(peer.size()));
  if (n >= 0) return static_cast<std::size_t>(n);
  const int err = errno;
  IoError e = IoError::from_os(err);
  if (err == EAGAIN || err == EWOULDBLOCK) {
    dropped.fetch_add(1);
  } else {
    koru_common::log::warn(kTarget, fmt::format("DNS send error: {}", e.message()));
  }
  return fail(std::move(e));
}

DnsServer local_dns_handler(Udp::socket socket, ResolverHandlePtr resolver) {
  DnsServer s;
  s.sockets.push_back(std::make_shared<Udp::socket>(std::move(socket)));
  s.resolver = std::move(resolver);
  return s;
}

namespace {

// The queue of a server's socket holds at least this much (as far as the
// system allows): a client's window of queries sent at once, or the queries
// of a moment the thread could not run, wait there instead of being dropped.
constexpr int kReceiveQueue = 1 << 20;

void widen_receive_queue(Udp::socket& socket) {
  int have = 0;
  socklen_t size = sizeof have;
  // The system reports twice the size it was given (its bookkeeping).
  const int fd = socket.native_handle();
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &size) == 0 && have / 2 >= kReceiveQueue) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveQueue, sizeof kReceiveQueue);
}

}  // namespace

koru_common::Result<std::vector<std::shared_ptr<Udp::socket>>, asio::error_code> bind_udp_group(
    const std::vector<asio::any_io_executor>& executors, const Udp::endpoint& at, bool* steered_by_cpu) {
  if (steered_by_cpu != nullptr) *steered_by_cpu = false;
  std::vector<std::shared_ptr<Udp::socket>> sockets;
  Udp::endpoint where = at;
  asio::error_code ec;
  for (const auto& ex : executors) {
    auto socket = std::make_shared<Udp::socket>(ex);
    socket->open(where.protocol(), ec);
    if (!ec) widen_receive_queue(*socket);
    if (!ec && executors.size() > 1) {
      const int on = 1;
      if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        ec = asio::error_code(errno, asio::system_category());
    }
    if (!ec) socket->bind(where, ec);
    if (!ec && sockets.empty()) where = socket->local_endpoint(ec);
    if (ec) return fail(ec);
    sockets.push_back(std::move(socket));
  }
  // Without the program the system still spreads the datagrams, by address.
  if (sockets.size() > 1) {
    if (const asio::error_code steered = detail::steer_by_cpu(*sockets.front(), sockets.size())) {
      koru_common::log::warn(kTarget, fmt::format("DNS sockets are shared out by client address: {}",
                                                  IoError::from_error_code(steered).message()));
    } else if (steered_by_cpu != nullptr) {
      *steered_by_cpu = true;
    }
  }
  return sockets;
}

asio::awaitable<void> serve(DnsServer server) {
  const auto ex = co_await asio::this_coro::executor;
  auto in_flight = QueryPermits::create(ex, server.options.in_flight);
  auto udp = udp_loops(std::move(server.sockets), server.steered_by_cpu, server.resolver, server.dropped, in_flight);
  if (!server.tcp_listener) {
    co_await std::move(udp);
    co_return;
  }
  auto tcp_strand = asio::make_strand(ex);
  auto tcp = tcp_accept_loop(std::move(*server.tcp_listener), server.resolver, in_flight, server.options);
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(udp), asio::experimental::deferred),
      asio::co_spawn(tcp_strand, catch_cancel(std::move(tcp)), asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

koru_common::Result<DnsResolverPtr, std::string> server_resolver(const resolver::ResolverPtr& resolver) {
  if (!resolver) return fail(std::string("the configuration has no resolver"));
  auto r = std::dynamic_pointer_cast<DnsResolver>(resolver);
  if (!r) return fail(std::string("the resolver was not made by this build's resolver factory"));
  return r;
}

// ---- The dns outbound ----------------------------------------------------------------

asio::awaitable<IoResult<void>> serve_adapter_tcp(koru_common::ProxyStream& stream, ResolverHandlePtr handle,
                                                  QueryPermitsPtr permits) {
  detail::FramedOptions framed;
  framed.max_query = 16384;
  co_return co_await detail::serve_framed(
      stream, framed, [&](Bytes query) -> asio::awaitable<IoResult<std::optional<Bytes>>> {
        DnsResolverPtr current = handle->get();
        if (!current) co_return std::optional<Bytes>(handle_query_for_adapter(query));
        co_return co_await handle_tcp_query(std::move(query), std::move(current), *permits);
      });
}

asio::awaitable<std::optional<Bytes>> answer_adapter_datagram(Bytes query, ResolverHandlePtr handle,
                                                              QueryPermitsPtr permits) {
  DnsResolverPtr current = handle->get();
  if (!current) co_return handle_query_for_adapter(query);
  auto answered = co_await handle_tcp_query(query, std::move(current), *permits);
  if (!answered || !*answered) co_return std::nullopt;
  co_return limit_udp_reply(query, std::move(**answered));
}

}  // namespace koru_dns::server

namespace koru_dns::server {
namespace {

class AdapterServing final : public koru_common::DnsServing {
 public:
  std::shared_ptr<koru_common::DnsQueryPermits> make_permits(asio::any_io_executor ex) override {
    return QueryPermits::create(std::move(ex));
  }
  asio::awaitable<IoResult<void>> serve_stream(koru_common::ProxyStream& stream, koru_common::ResolverSlotPtr slot,
                                               std::shared_ptr<koru_common::DnsQueryPermits> permits) override {
    // The slot is read for every query: a reload reaches open streams.
    QueryPermitsPtr own = permits_of(permits);
    detail::FramedOptions framed;
    framed.max_query = 16384;
    co_return co_await detail::serve_framed(
        stream, framed, [&](Bytes query) -> asio::awaitable<IoResult<std::optional<Bytes>>> {
          DnsResolverPtr current = handle_of(slot)->get();
          if (!current) co_return std::optional<Bytes>(handle_query_for_adapter(query));
          co_return co_await handle_tcp_query(std::move(query), std::move(current), *own);
        });
  }
  asio::awaitable<std::optional<Bytes>> answer_datagram(Bytes query, koru_common::ResolverSlotPtr slot,
                                                        std::shared_ptr<koru_common::DnsQueryPermits> permits) override {
    co_return co_await answer_adapter_datagram(std::move(query), handle_of(slot), permits_of(permits));
  }

 private:
  // The slot's resolver as the server's, read once per stream or datagram.
  static ResolverHandlePtr handle_of(const koru_common::ResolverSlotPtr& slot) {
    DnsResolverPtr r;
    if (slot) r = std::dynamic_pointer_cast<DnsResolver>(slot->get());
    return std::make_shared<ResolverHandle>(std::move(r));
  }
  // The permits this serving made (make_permits).
  static QueryPermitsPtr permits_of(const std::shared_ptr<koru_common::DnsQueryPermits>& p) {
    return std::static_pointer_cast<QueryPermits>(p);
  }
};

}  // namespace

koru_common::DnsServingPtr adapter_serving() {
  static const auto serving = std::make_shared<AdapterServing>();
  return serving;
}

}  // namespace koru_dns::server
