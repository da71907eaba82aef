// The sealed profile store at size: 50 profiles of 1,000 nodes each (VLESS
// with REALITY, VMess over WebSocket, Trojan over gRPC, Shadowsocks,
// Hysteria2 in turn). ProfileStore::load and ProfileStore::save of the sealed
// file against a bare nlohmann parse and indented dump of the same document,
// in the same run (the goal: each within twice its bare counterpart).
// Run a release build by hand: build-release/tarvo-profile/store_bench

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarvo_profile/store.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tarvo_profile;

// Supplies the same key on each call, with no lookup or failure path. The fixture seals the file
// with it and the load benchmark opens the file with it, so both sides must get identical bytes.
class BenchKey final : public KeyProvider {
 public:
  std::string describe() const override { return "BenchKey(..)"; }
  koru_common::Result<Key, StoreError> key() const override {
    Key k{};
    k.fill(0x42);
    return k;
  }
};

// Builds one node purely from its two numbers, so each run measures the same data. i % 5 picks the
// protocol, which gives each protocol 200 of a profile's 1,000 nodes.
tarvo_node::Node node(int profile, int i) {
  using tarvo_node::CredentialKind;
  using tarvo_node::ProtocolKind;
  using tarvo_node::TransportKind;
  tarvo_node::Node n;
  n.id = fmt::format("p{}-node-{}", profile, i);
  // For i = 4 this gives "香港 004 | IPLC 2x", since 1 + 4 % 3 = 2. The Chinese characters put
  // multi-byte UTF-8 through the readers and writers.
  n.name = fmt::format("香港 {:03} | IPLC {}x", i, 1 + i % 3);
  n.server = fmt::format("hk-{}.edge-{}.example.net", i, profile);
  // Ports run from 443 to 1442, so the cast to 16 bits loses nothing.
  n.port = static_cast<std::uint16_t>(443 + i % 1000);
  n.tags = {"hk", fmt::format("tier-{}", i % 4)};
  // A local draft: it reaches the node only in the cases that assign n.tls.
  tarvo_node::NodeTls tls;
  tls.enabled = true;
  switch (i % 5) {
    case 0:
      n.protocol = ProtocolKind::Vless;
      n.credentials.kind = CredentialKind::Vless;
      // Zero-padding to 12 digits completes the last UUID group: i = 5 ends in 000000000005.
      n.credentials.uuid = fmt::format("0a1b2c3d-4e5f-4a6b-8c7d-{:012}", i);
      n.credentials.flow = "xtls-rprx-vision";
      tls.sni = "www.microsoft.com";
      tls.alpn = {"h2", "http/1.1"};
      tls.fingerprint = "chrome";
      tls.reality = tarvo_node::NodeReality{"Y2FmZWJhYmVmYWNlZGJhZGRlY2FmODg4Y2FmZWJhYmU", "6ba85179e30d4fc2", true};
      n.tls = tls;
      break;
    case 1:
      n.protocol = ProtocolKind::Vmess;
      n.credentials.kind = CredentialKind::Vmess;
      n.credentials.uuid = fmt::format("1a1b2c3d-4e5f-4a6b-8c7d-{:012}", i);
      n.credentials.alter_id = 0;
      tls.sni = "cdn.example.net";
      n.tls = tls;
      n.transport = tarvo_node::NodeTransport{TransportKind::WebSocket, "/ws?ed=2048", "cdn.example.net", std::nullopt};
      break;
    case 2:
      n.protocol = ProtocolKind::Trojan;
      n.credentials.kind = CredentialKind::Trojan;
      n.credentials.password = fmt::format("trojan-password-{}", i);
      tls.insecure = true;
      tls.alpn = {"h2"};
      n.tls = tls;
      n.transport = tarvo_node::NodeTransport{TransportKind::Grpc, std::nullopt, std::nullopt, "TunService"};
      break;
    // The TLS draft is not copied here, so these nodes keep the default n.tls.
    case 3:
      n.protocol = ProtocolKind::Shadowsocks;
      n.credentials.kind = CredentialKind::Shadowsocks;
      n.credentials.method = "2022-blake3-aes-256-gcm";
      n.credentials.password = "c2dtEW66a15eu8YuBoJfSh9rYGqeu7RoEdFrKmh7RIA=";
      break;
    default:
      n.protocol = ProtocolKind::Hysteria2;
      n.credentials.kind = CredentialKind::Hysteria2;
      n.credentials.password = fmt::format("hy2-{}", i);
      tls.sni = "hy2.example.net";
      tls.alpn = {"h3"};
      n.tls = tls;
      break;
  }
  return n;
}

// The store file, sealed, made once per run.
struct Fixture {
  // The process id keeps simultaneous runs out of each other's directory. This member must stay
  // declared before `file`, whose initialiser uses it.
  stdfs::path dir = stdfs::temp_directory_path() / fmt::format("tarvo-store-bench-{}", ::getpid());
  stdfs::path file = dir / "profiles.json";
  std::shared_ptr<const KeyProvider> key = std::make_shared<const BenchKey>();
  std::string document;  // the plaintext the envelope holds

  // Builds 50 × 1,000 = 50,000 nodes, then serialises that one state twice: without a key for
  // `document`, with the key for the file. The bare and sealed benchmarks therefore work on the
  // same content.
  Fixture() {
    stdfs::create_directories(dir);
    auto store = ProfileStore::load(std::nullopt, key);
    StoreState state;
    for (int p = 0; p < 50; ++p) {
      Profile profile;
      profile.id = fmt::format("profile-{}", p);
      profile.name = fmt::format("Subscription {}", p);
      profile.kind = ProfileKind::Subscription;
      profile.source =
          ProfileSource::subscription(fmt::format("https://sub.example.net/api/v1/client/{}?token=abc", p));
      profile.created_at = {1'714'521'600 + p, 123'456'700};
      profile.updated_at = profile.created_at;
      for (int i = 0; i < 1000; ++i) {
        tarvo_node::Node n = node(p, i);
        // A node that fails validation stops the run here, before anything is timed.
        if (auto ok = n.validate(); !ok) throw std::runtime_error(ok.error().message());
        profile.config.proxies.push_back(Proxy::from_node(n));
      }
      state.profiles.push_back(std::move(profile));
    }
    state.active_profile_id = "profile-0";
    document = *store_file_text(state, nullptr);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a benchmark loads it.
    std::ofstream(file, std::ios::binary) << *store_file_text(state, key.get());
  }
  // The error_code overload reports a failed removal through ec; a filesystem exception leaving a
  // destructor would end the program.
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// Built on the first call and shared by the benchmarks; the directory is removed at normal program
// exit. Each benchmark calls this before its loop, so construction stays out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StoreLoadSealed(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto store = ProfileStore::load(f.file, f.key);
    // load returns a store, not a result to test, so the profile count shows whether the file was
    // read.
    if (store.size() != 50) state.SkipWithError("store did not load");
    benchmark::DoNotOptimize(store);
  }
  // Counts plaintext bytes, not the larger sealed file, so throughput compares directly with
  // BM_BareParse.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_StoreLoadSealed)->Unit(benchmark::kMillisecond);

// Parses text already in memory; destroying the parsed tree is part of each timed iteration.
void BM_BareParse(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_StoreSaveSealed(benchmark::State& state) {
  Fixture& f = fixture();
  // Loaded once ahead of the loop, so only save is timed.
  auto store = ProfileStore::load(f.file, f.key);
  for (auto _ : state)
    if (!store.save()) state.SkipWithError("save failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_StoreSaveSealed)->Unit(benchmark::kMillisecond);

// Parsing happens once, outside the timing. The two-space indent makes this the counterpart of an
// indented save.
void BM_BareDump(benchmark::State& state) {
  Fixture& f = fixture();
  const nlohmann::json parsed = nlohmann::json::parse(f.document);
  for (auto _ : state) benchmark::DoNotOptimize(parsed.dump(2));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_BareDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
