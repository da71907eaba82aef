// Cached lookups per second on one thread: DnsResolver::lookup_ips over names
// its answer cache holds (no hosts entry, no network), and the DNS server's
// local answer to an A query for each (the query read, the reply written),
// next to the cache's own lookup of the same names, which is the floor both
// paths stand on. The front as the UDP loops run it (storage kept from query
// to query) also counts the allocations an answer makes, which should be 0.
// Meaningful in a release build only; run by hand:
//   build-release/koru-dns/dns_lookup_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/server.hpp>

// Every allocation of the process, counted.
std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: GCC 12 would see the free() of what its operator new gave and
// warn of a mismatched pair.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using koru_dns::resolver::DnsResolver;
using koru_dns::resolver::QueryFamilies;

constexpr std::size_t kNames = 1000;

struct Fixture {
  std::shared_ptr<DnsResolver> resolver;
  std::vector<std::string> names;
};

// A resolver without nameservers whose cache holds kNames names, each with
// one IPv4 address for an hour; IPv6 is off, so IPv4 is all a lookup wants.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture built;
    DnsResolver::Parts parts;
    parts.ipv6 = false;
    built.resolver = std::make_shared<DnsResolver>(std::move(parts));
    for (std::size_t i = 0; i < kNames; ++i) {
      built.names.push_back(fmt::format("n{}.bench.test", i));
      const asio::ip::address ip = asio::ip::address_v4(0x0A000000u + static_cast<std::uint32_t>(i));
      built.resolver->cache().lookup_merge(built.names.back(), QueryFamilies::ipv4(),
                                           koru_dns::cache::AnswerKind::Addresses, {ip},
                                           std::chrono::hours(1), "udp://127.0.0.1:53");
    }
    return built;
  }();
  return f;
}

// An A query for each of the fixture's names, its index the query id.
std::vector<koru_dns::message::Bytes> a_queries(const Fixture& f) {
  namespace message = koru_dns::message;
  std::vector<message::Bytes> queries;
  for (std::size_t i = 0; i < kNames; ++i) {
    message::Message m;
    m.header.id = static_cast<std::uint16_t>(i);
    m.header.rd = true;
    m.questions.push_back({message::Name::from_ascii(f.names[i]).value(), message::type::A, message::kClassIn});
    queries.push_back(message::encode(m).value());
  }
  return queries;
}

void CachedLookupIps(benchmark::State& state) {
  Fixture& f = fixture();
  asio::io_context io(1);
  std::size_t found = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t i = 0;
        for (auto _ : state) {
          auto got = co_await f.resolver->lookup_ips(f.names[i]);
          found += got && *got && !(*got)->empty();
          if (++i == kNames) i = 0;
        }
      },
      asio::detached);
  io.run();
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a cached name was not found");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(CachedLookupIps);

// The server's synchronous front: an A query's bytes to the reply's.
void ServerLocalAnswer(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<koru_dns::message::Bytes> queries = a_queries(f);
  std::size_t i = 0;
  std::size_t answered = 0;
  for (auto _ : state) {
    auto outcome = koru_dns::server::handle_query(queries[i], *f.resolver);
    answered += std::holds_alternative<koru_dns::server::Reply>(outcome);
    benchmark::DoNotOptimize(outcome);
    if (++i == kNames) i = 0;
  }
  if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a cached name was not answered");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(ServerLocalAnswer);

// The same as the UDP loops answer: the question and the reply in storage
// kept from query to query.
void ServerLocalAnswerInPlace(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<koru_dns::message::Bytes> queries = a_queries(f);
  koru_dns::server::ParsedQuestion question;
  koru_dns::message::Bytes reply;
  std::size_t i = 0;
  std::size_t answered = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto outcome = koru_dns::server::answer_in_place(queries[i], *f.resolver, question, reply);
    answered += std::holds_alternative<koru_dns::server::Answered>(outcome);
    benchmark::DoNotOptimize(reply.data());
    if (++i == kNames) i = 0;
  }
  const std::uint64_t made = g_allocations.load() - before;
  if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a cached name was not answered");
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(ServerLocalAnswerInPlace);

// The peer in the same run: the answer cache's lookup alone.
void CacheLookup(benchmark::State& state) {
  Fixture& f = fixture();
  const auto& cache = f.resolver->cache();
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto got = cache.lookup(f.names[i]);
    found += got && !got->addresses.empty();
    benchmark::DoNotOptimize(got);
    if (++i == kNames) i = 0;
  }
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a cached name was not found");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(CacheLookup);

}  // namespace

BENCHMARK_MAIN();
