// The record reader and writer over a large document, next to a bare parse
// and dump of the same text by nlohmann-json, the floor they stand on: 50
// profile configurations of 1,000 nodes each. Meaningful in a release build
// only; run by hand:
//   build-release/tarvo-profile/records_bench
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <tarvo_profile/config.hpp>

namespace {

namespace jr = tarvo_profile::json_record;
using tarvo_profile::TarvoConfig;
using Document = std::vector<TarvoConfig>;

// Uses no random input, so each call builds the same 50,000 nodes and runs can be compared.
Document make_document() {
  Document doc(50);
  for (std::size_t p = 0; p < doc.size(); ++p) {
    for (std::size_t i = 0; i < 1000; ++i) {
      tarvo_node::Node n;
      // The running number is unique across profiles: p = 2 and i = 5 give 2005, so the id is
      // "000007d5-node-2-5".
      n.id = fmt::format("{:08x}-node-{}-{}", p * 1000 + i, p, i);
      n.name = fmt::format("香港 {:03} · premium", i);
      n.server = fmt::format("hk{}.example.net", i);
      // The highest port is 443 + 999 = 1442, well within 16 bits.
      n.port = static_cast<std::uint16_t>(443 + i);
      n.protocol = tarvo_node::ProtocolKind::Vless;
      n.credentials.kind = tarvo_node::CredentialKind::Vless;
      n.credentials.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
      n.credentials.flow = "xtls-rprx-vision";
      // The values are matched to the fields by position, so reordering the members of NodeTls or
      // NodeTransport would change their meaning here.
      n.tls = tarvo_node::NodeTls{true, false, "www.example.com", {"h2"}, "chrome", std::nullopt};
      n.transport = tarvo_node::NodeTransport{tarvo_node::TransportKind::WebSocket, "/ws", "cdn.example.com",
                                                std::nullopt};
      doc[p].proxies.push_back(tarvo_profile::Proxy::from_node(n));
    }
  }
  return doc;
}

const std::string& document_text() {
  // Built on the first call and kept. Callers fetch it before their timed loop, so the building is
  // not measured.
  static const std::string text = *jr::write(make_document());
  return text;
}

void Read(benchmark::State& state) {
  const std::string& text = document_text();
  // The document is destroyed within each iteration, so freeing it is part of the time.
  for (auto _ : state) {
    auto doc = jr::read_text<Document>(text);
    benchmark::DoNotOptimize(doc);
  }
  // Read and BareParse report bytes over the same text, which makes their throughputs directly
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ReadParsed(benchmark::State& state) {
  // Parsed once outside the loop, which leaves only the step from parsed JSON to records in the
  // time.
  const nlohmann::json parsed = nlohmann::json::parse(document_text());
  for (auto _ : state) {
    auto doc = jr::read_json<Document>(parsed);
    benchmark::DoNotOptimize(doc);
  }
}

void BareParse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Write(benchmark::State& state) {
  // Built before the loop, so only the writing is timed.
  const Document doc = make_document();
  for (auto _ : state) {
    auto text = jr::write(doc);
    benchmark::DoNotOptimize(text);
  }
}

void BareDump(benchmark::State& state) {
  // The ordered type keeps the keys in the order of the text, where plain `json` would sort them.
  // The dump indents by 2.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(document_text());
  for (auto _ : state) {
    auto text = parsed.dump(2);
    benchmark::DoNotOptimize(text);
  }
}

// All five share one unit, so their rows can be read against each other.
BENCHMARK(Read)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadParsed)->Unit(benchmark::kMillisecond);
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BareDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
