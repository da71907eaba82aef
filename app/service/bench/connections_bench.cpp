// One connection listing as `pendra_connections` answers it: 5,000 live
// connections of the core's table (ten to each of 500 hosts) folded into a
// history already holding those 500 hosts, with the counters of the previous
// listing, and the door's answer written as JSON text. Goal: 10 ms or less a
// listing. `Table` is the service's road (the table's entries, as the
// engine hands them over, folded and written straight to the answer's text);
// `Json` folds the engine's JSON form of the same entries into a tree that is
// then dumped (the road before), built inside the timing as it was.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <tarvo_engine/engine.hpp>

#include "pendra_service/rooms/connections.hpp"

namespace {

// The core's table with 5,000 live connections, ten to each of 500 hosts.
// Each entry reads its connection's own record, lent as the TCP handler
// lends it.
struct LiveTable {
  std::shared_ptr<koru_tunnel::ConnTable> table = std::make_shared<koru_tunnel::ConnTable>();
  std::vector<koru_common::Metadata> records;
  std::vector<koru_tunnel::ConnectionGuard> guards;

  LiveTable() {
    records.resize(5000);
    for (int i = 0; i < 5000; ++i) {
      const int host = i % 500;
      koru_common::Metadata& m = records[static_cast<std::size_t>(i)];
      m.host = fmt::format("h{}.example.com", host);
      m.destination_ip = asio::ip::make_address(fmt::format("10.0.{}.{}", host / 250, host % 250));
      m.destination_port = 443;
    }
    for (int i = 0; i < 5000; ++i) {
      koru_tunnel::TrackedConnection e;
      e.id = koru_tunnel::new_conn_id();
      e.start = "2027-01-01T00:00:00Z";
      e.rule = "DomainSuffix";
      e.rule_payload = "example.com";
      e.chains = {"node-1", "PROXY"};
      e.lent = &records[static_cast<std::size_t>(i)];
      e.traffic = std::make_shared<koru_tunnel::ConnCounters>();
      guards.push_back(table->insert(std::move(e)));
    }
  }
  // Every connection moved some more bytes since the last listing.
  void advance(std::int64_t round) {
    for (std::size_t i = 0; i < guards.size(); ++i) {
      guards[i].counters()->upload = 1000 * round + static_cast<std::int64_t>(i);
      guards[i].counters()->download = 5000 * round + static_cast<std::int64_t>(i);
    }
  }
};

template <bool kJson>
void BM_ConnectionsListing(benchmark::State& state) {
  LiveTable live;
  pendra_service::ConnCounterMap counters;
  std::vector<pendra_service::ConnStat> history;
  std::int64_t round = 1;
  const std::uint64_t now = 1'798'770'000;
  live.advance(round);
  pendra_service::fold_listing(live.table->snapshot_all(), now, counters, history);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    live.advance(++round);
    state.ResumeTiming();
    // What the engine hands over under its lock, folded, put in the door's
    // answer and written out.
    const auto table = live.table->snapshot_all();
    if constexpr (kJson) {
      nlohmann::json body = nlohmann::json::object();
      nlohmann::json form = nlohmann::json::array();
      for (const auto& c : table) form.push_back(tarvo_engine::connection_json(c));
      body["ok"] = pendra_service::fold_listing(form, now + round, counters, history);
      bytes = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    } else {
      // The listing's text, framed as the door frames it.
      const std::string text = pendra_service::fold_listing(table, now + round, counters, history);
      std::string body;
      body.reserve(text.size() + 7);
      body += "{\"ok\":";
      body += text;
      body += '}';
      bytes = body.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["history"] = static_cast<double>(history.size());
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ConnectionsListing<false>)->Name("BM_ConnectionsListing/Table")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsListing<true>)->Name("BM_ConnectionsListing/Json")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
