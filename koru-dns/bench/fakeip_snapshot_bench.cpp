// One fake-IP snapshot of 65,536 entries: turned into its JSON text, read
// back, and written to a file (temporary file, fsync, rename). The peers in
// the same run: the earlier writer and reader, over the JSON library's
// ordered object (quadratic in the entries: one pass each), and a plain
// write() plus fsync of the same bytes. And new names allocated from a pool
// over a kept store against a memory store. Meaningful in a release build only;
// run by hand:
//   build-release/koru-dns/fakeip_snapshot_bench
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_dns/fakeip_pool.hpp>

#include "fakeip_memory_store.hpp"
#include "fakeip_persistent_store.hpp"
#include "fakeip_snapshot.hpp"
#include "support/fakeip_fixtures.hpp"

namespace {

using koru_dns::fakeip::PersistedSnapshot;
using Ordered = nlohmann::ordered_json;

constexpr std::uint32_t kEntries = 65'536;

const PersistedSnapshot& snapshot() {
  static const PersistedSnapshot s = [] {
    PersistedSnapshot built;
    for (std::uint32_t i = 0; i < kEntries; ++i)
      built.entries.emplace_back(fmt::format("host-{}.example.test", i), asio::ip::address_v4(0xC6120000u + i));
    built.offset = built.entries.back().second;
    return built;
  }();
  return s;
}

const std::string& text() {
  static const std::string t = snapshot().to_json();
  return t;
}

// The writer before: every entry put into an ordered object, then dumped.
std::string ordered_to_json(const PersistedSnapshot& s) {
  Ordered entries = Ordered::object();
  for (const auto& [host, ip] : s.entries) entries[host] = ip.to_string();
  Ordered doc = Ordered::object();
  doc["entries"] = std::move(entries);
  doc["offset"] = s.offset ? Ordered(s.offset->to_string()) : Ordered(nullptr);
  doc["cycle"] = s.cycle;
  return doc.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// The reader before: the whole document into an ordered object, watching
// for repeated keys.
std::size_t ordered_from_json(const std::string& t) {
  std::vector<std::set<std::string>> keys;
  const Ordered::parser_callback_t watch = [&](int, Ordered::parse_event_t event, Ordered& parsed) {
    if (event == Ordered::parse_event_t::object_start) keys.emplace_back();
    if (event == Ordered::parse_event_t::object_end) keys.pop_back();
    if (event == Ordered::parse_event_t::key) keys.back().insert(parsed.get<std::string>());
    return true;
  };
  const Ordered doc = Ordered::parse(t.begin(), t.end(), watch);
  return doc["entries"].size();
}

void SnapshotToJson(benchmark::State& state) {
  const PersistedSnapshot& s = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(s.to_json());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(SnapshotToJson)->Unit(benchmark::kMillisecond);

void SnapshotToJsonOrderedObject(benchmark::State& state) {
  const PersistedSnapshot& s = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(ordered_to_json(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(SnapshotToJsonOrderedObject)->Unit(benchmark::kMillisecond)->Iterations(1);

void SnapshotFromJson(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = PersistedSnapshot::from_json(text());
    if (!parsed || parsed->entries.size() != kEntries) state.SkipWithError("did not read back");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(SnapshotFromJson)->Unit(benchmark::kMillisecond);

void SnapshotFromJsonOrderedObject(benchmark::State& state) {
  for (auto _ : state)
    if (ordered_from_json(text()) != kEntries) state.SkipWithError("did not read back");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(SnapshotFromJsonOrderedObject)->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole write of the store: text, temporary file, fsync, rename, folder sync.
void SnapshotWriteFile(benchmark::State& state) {
  koru_dns::test::TempDir folder;
  const auto path = folder.path() / "fakeip-v4.json";
  for (auto _ : state)
    if (!PersistedSnapshot::try_write(path, snapshot())) state.SkipWithError("write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(SnapshotWriteFile)->Unit(benchmark::kMillisecond);

// The floor under it: the same bytes written to a file and synced.
void PlainWriteOfTheSameBytes(benchmark::State& state) {
  koru_dns::test::TempDir folder;
  const auto path = folder.path() / "plain.json";
  const std::string& bytes = text();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(PlainWriteOfTheSameBytes)->Unit(benchmark::kMillisecond);

// New names answered from a pool over a kept store (its persist loop on a
// thread of its own), against the same pool over a memory store: what the
// reservations cost the answer path, writes on the allocating thread
// included. 60,000 names, one per iteration.
void AllocateNewNames(benchmark::State& state) {
  const bool kept = state.range(0) == 1;
  koru_dns::test::TempDir folder;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const koru_common::inbound_access::IpNet prefix{asio::ip::make_address("10.0.0.0"), 8};
  koru_dns::fakeip::FakeIpStorePtr store;
  if (kept) {
    auto persistent = std::make_shared<koru_dns::fakeip::PersistentFakeIpStore>(
        folder.path() / "fakeip-v4.json", PersistedSnapshot{}, io.get_executor(),
        koru_dns::fakeip::PersistentFakeIpStore::kDefaultDelay,
        koru_dns::fakeip::address_math::AllocationRange::of(prefix));
    persistent->reserve();
    store = persistent;
  } else {
    store = std::make_shared<koru_dns::fakeip::MemoryFakeIpStore>(
        koru_dns::fakeip::MemoryFakeIpStore::kDefaultCapacity);
  }
  auto pool = *koru_dns::fakeip::FakeIpPool::create(prefix, store);
  std::vector<std::string> names;
  for (int i = 0; i < 60'000; ++i) names.push_back(fmt::format("n{}.alloc.test", i));
  std::size_t at = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->lookup_or_allocate(names[at++ % names.size()]));
  if (kept) {
    auto* persistent = static_cast<koru_dns::fakeip::PersistentFakeIpStore*>(store.get());
    state.counters["writes"] = static_cast<double>(persistent->writes());
  }
  pool.reset();
  store.reset();
  guard.reset();
  loop.join();
}
BENCHMARK(AllocateNewNames)->Arg(0)->Arg(1)->Iterations(60'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
