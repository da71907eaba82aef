// One nameserver's lookup by family set, the list query with its grace
// period, the forwarding race and the error weighing.

#include <koru_dns/dns_resolver.hpp>

#include <deque>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/conn_notes.hpp>
#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>

#include "resolver/notes.hpp"

namespace koru_dns::resolver {
namespace {

using client::ClientResult;
using koru_common::fail;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kMinTtl{10};
constexpr std::chrono::seconds kMaxTtl{3600};

void bound_ttl(FamilySlot& slot) {
  if (!slot.ttl_if_any()) return;
  if (slot.ttl < kMinTtl)
    slot.ttl = kMinTtl;
  else if (slot.ttl > kMaxTtl)
    slot.ttl = kMaxTtl;
}

bool has_addresses(const LookupResult& r) { return !r.v4.addresses.empty() || !r.v6.addresses.empty(); }

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

// The state of one run, touched only on its strand. It goes with the tasks of
// its runtime, which hold it, so its wake-up never outlives that runtime.
struct Run {
  explicit Run(asio::strand<asio::any_io_executor> s, std::size_t n) : strand(s), signals(n) {}
  asio::strand<asio::any_io_executor> strand;
  koru_common::sync::Notify wake;  // raised when a query of the run ends
  std::vector<asio::cancellation_signal> signals;
  std::size_t running = 0;
};

// Cancels what a run still drives when the run ends, however it ends.
struct CancelOnExit {
  Run* run;
  ~CancelOnExit() {
    for (auto& s : run->signals) s.emit(asio::cancellation_type::terminal);
  }
};

struct ListRun : Run {
  using Run::Run;
  std::deque<std::pair<std::size_t, ClientResult<LookupResult>>> done;
};

long long elapsed_ms(const std::shared_ptr<koru_common::time::TimeSource>& clock, SteadyClock::time_point start) {
  const auto now = clock ? clock->now() : SteadyClock::now();
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// A nameserver that failed: a warning naming it, once per window of the
// resolver's (the next one counting those left out), and the debug line
// every time.
void warn_upstream_failure(const QueryOptions& options, const std::string& label, const std::string& host,
                           const std::string& text) {
  koru_common::log::debug("koru_dns::resolver", "DNS upstream query failed",
                          {{"host", host}, {"upstream", label}, {"error", text}});
  if (options.upstream_failures == nullptr) return;
  const auto now = options.clock ? options.clock->now() : SteadyClock::now();
  const std::optional<std::size_t> left_out = options.upstream_failures->admit(label, now);
  if (!left_out) return;
  std::string line = fmt::format("DNS upstream {} failed for {}: {}", label, host, text);
  if (*left_out > 0)
    line += fmt::format(" ({} more upstream failures not logged in the last {} s)", *left_out,
                        options.upstream_failures->window_seconds());
  koru_common::log::warn("koru_dns::resolver", line, {{"upstream", label}});
}

asio::awaitable<QueryOutcome> collect(std::shared_ptr<ListRun> run, ClientList list, std::string host,
                                      QueryFamilies want, bool ipv6, QueryOptions options,
                                      std::shared_ptr<koru_common::ConnNotes> notes) {
  CancelOnExit cancel{run.get()};
  const auto time = options.clock ? options.clock : koru_common::time::steady_time_source();
  const auto start = time->now();
  for (std::size_t i = 0; i < list.size(); ++i) {
    ++run->running;
    asio::co_spawn(
        run->strand,
        [](std::shared_ptr<ListRun> shared_run, std::size_t index, ClientPtr c, std::string query_host,
           QueryFamilies families, bool with_ipv6) -> asio::awaitable<void> {
          auto r = co_await lookup_set(std::move(c), std::move(query_host), families, with_ipv6);
          shared_run->done.emplace_back(index, std::move(r));
          --shared_run->running;
          shared_run->wake.notify();
        }(run, i, list[i], host, want, ipv6),
        asio::bind_cancellation_slot(run->signals[i].slot(), asio::detached));
  }
  QueryOutcome out;
  std::optional<SteadyClock::time_point> deadline;
  for (;;) {
    if (deadline && time->now() >= *deadline) break;
    if (run->done.empty()) {
      if (run->running == 0) break;
      if (deadline) {
        co_await time->wait_until(*deadline, run->wake);
      } else {
        co_await run->wake.wait();
      }
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw_aborted();
      continue;
    }
    auto [index, result] = std::move(run->done.front());
    run->done.pop_front();
    const std::string label = list[index]->label();
    if (!result) {
      const std::string text = result.error().message();
      warn_upstream_failure(options, label, host, text);
      note(notes, fmt::format("{} failed for {} after {} ms: {}", label, host,
                              elapsed_ms(options.clock, start), text));
      out.failures.push_back(fmt::format("{}: {}", label, text));
      merge_error(out.error, std::move(result.error()));
      continue;
    }
    LookupResult r = std::move(*result);
    bound_ttl(r.v4);
    bound_ttl(r.v6);
    if (has_addresses(r)) {
      note(notes, fmt::format("{} answered {} → {} in {} ms", label, host, address_text(r.addresses()),
                              elapsed_ms(options.clock, start)));
      out.result = std::move(r);
      co_return out;
    }
    note(notes,
         fmt::format("{} has no address for {} ({} ms)", label, host, elapsed_ms(options.clock, start)));
    if (!out.result) {
      out.result = std::move(r);
      deadline = koru_common::time::deadline_after(time->now(), options.grace);
    } else if (r.is_all_negative(want) && !out.result->is_all_negative(want)) {
      out.result = std::move(r);
    }
  }
  co_return out;
}

struct RaceRun : Run {
  using Run::Run;
  std::deque<std::pair<std::size_t, ClientResult<message::Message>>> done;
};

asio::awaitable<std::optional<message::Message>> race(std::shared_ptr<RaceRun> run, ClientList list,
                                                      message::Name name, std::uint16_t qtype) {
  CancelOnExit cancel{run.get()};
  for (std::size_t i = 0; i < list.size(); ++i) {
    ++run->running;
    asio::co_spawn(
        run->strand,
        [](std::shared_ptr<RaceRun> shared_run, std::size_t index, ClientPtr c, message::Name query_name,
           std::uint16_t query_type) -> asio::awaitable<void> {
          auto r = co_await client::query_upstream(std::move(c), std::move(query_name), query_type);
          shared_run->done.emplace_back(index, std::move(r));
          --shared_run->running;
          shared_run->wake.notify();
        }(run, i, list[i], name, qtype),
        asio::bind_cancellation_slot(run->signals[i].slot(), asio::detached));
  }
  // The first response wins, however many servers race: a failed query
  // leaves the others running, and a slow server never holds up a fast one.
  for (;;) {
    if (run->done.empty()) {
      if (run->running == 0) break;
      co_await run->wake.wait();
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw_aborted();
      continue;
    }
    ClientResult<message::Message> result = std::move(run->done.front().second);
    run->done.pop_front();
    if (result) co_return std::move(*result);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ClientResult<LookupResult>> lookup_set(ClientPtr c, std::string host, QueryFamilies want,
                                                       bool ipv6) {
  LookupResult out;
  out.text = c->label();
  if (want.bits == QueryFamilies::kIpv4 || want.bits == QueryFamilies::kIpv6) {
    const bool v6 = want.bits == QueryFamilies::kIpv6;
    auto response =
        co_await client::lookup_name(c, std::move(host), v6 ? message::type::AAAA : message::type::A);
    if (!response) co_return fail(std::move(response.error()));
    FamilySlot slot = client::answer_addresses(*response);
    if (slot.kind == FamilySlot::Kind::Failed) co_return fail(DnsClientError::rcode(response->header.rcode));
    (v6 ? out.v6 : out.v4) = std::move(slot);
    co_return out;
  }
  if (want.bits != (QueryFamilies::kIpv4 | QueryFamilies::kIpv6))
    co_return fail(DnsClientError::invalid_response("lookup_set requires a single family or BOTH"));
  auto answers = co_await client::exchange_with_timeout(c, std::move(host), ipv6);
  if (!answers) co_return fail(std::move(answers.error()));
  out.v4 = std::move(answers->v4);
  out.v6 = std::move(answers->v6);
  co_return out;
}

asio::awaitable<QueryOutcome> query_nameservers(ClientList list, std::string host, QueryFamilies want,
                                                bool ipv6, QueryOptions options) {
  if (list.empty()) co_return QueryOutcome{};
  auto notes = co_await koru_common::conn_notes::current();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<ListRun>(strand, list.size());
  co_return co_await asio::co_spawn(
      strand,
      collect(run, std::move(list), std::move(host), want, ipv6, std::move(options), std::move(notes)),
      asio::use_awaitable);
}

asio::awaitable<std::optional<message::Message>> race_nameservers(ClientList list, message::Name name,
                                                                  std::uint16_t qtype) {
  if (list.empty()) co_return std::nullopt;
  if (list.size() == 1) {
    auto r = co_await client::query_upstream(list.front(), std::move(name), qtype);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<RaceRun>(strand, list.size());
  co_return co_await asio::co_spawn(strand, race(run, std::move(list), std::move(name), qtype),
                                    asio::use_awaitable);
}

void merge_error(std::optional<DnsClientError>& recorded, DnsClientError next) {
  const auto sticky = [](const DnsClientError& e) {
    const koru_common::IoError* io = e.io_error();
    return io != nullptr && (io->has_os_error() || io->kind() == koru_common::IoErrorKind::OutOfMemory);
  };
  if (recorded && sticky(*recorded) && !sticky(next)) return;
  recorded = std::move(next);
}

koru_common::IoError dns_error_to_io(const DnsClientError& error) {
  using koru_common::IoErrorKind;
  if (error.kind() == DnsClientError::Kind::Timeout)
    return koru_common::IoError(IoErrorKind::TimedOut, error.message());
  if (const koru_common::IoError* io = error.io_error())
    return koru_common::IoError(io->kind(), io->message());
  return koru_common::IoError(IoErrorKind::Other, error.message());
}

}  // namespace koru_dns::resolver
