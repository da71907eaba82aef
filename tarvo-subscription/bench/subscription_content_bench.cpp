// A large subscription through the whole content road: 20,000 share links
// of every scheme, Base64-wrapped, through detection, the unwrap, the link
// readers, node validation and de-duplication (one in ten links repeats an
// earlier one under another name). Goal: under 250 ms a body and under
// 100 MB peak resident memory (the "peak_rss_mb" counter, from getrusage).

#include <sys/resource.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <koru_common/base64.hpp>

#include "tarvo_subscription/content.hpp"
#include "tarvo_subscription/node_id.hpp"

namespace {

// Builds one synthetic subscription body and times how long it takes to parse, validate and
// de-duplicate it. link writes a single share link, subscription_body joins the links and wraps
// them in Base64, and the benchmark reads that same body anew in each iteration. The number of
// nodes left at the end doubles as a correctness check, so the generator's share of repeats and
// the expected count must change together.
std::string b64(std::string_view text) {
  return koru_common::base64::encode_standard(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string link(int i) {
  // For i = 9, k is 2: server and login come from link 2, while the name still carries 9. A
  // repeat's k ends in 2, so it never points at another repeat, and no two repeats share a k.
  const int k = i % 10 == 9 ? i - 7 : i;  // one in ten repeats an earlier server and login
  switch (k % 6) {
    case 0:
      return fmt::format("vless://8f1c2a7e-0000-4000-8000-{:012d}@v{}.example.com:443?encryption=none&security=reality"
                         "&sni=www.example.com&fp=chrome&pbk=Zp2m2Y0lQ7oR3fV5cF9yX1bH8kN4tE6uA0sD2gJ7wMq&sid=6ba85179"
                         "&type=grpc&serviceName=svc&flow=xtls-rprx-vision#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo%20{}",
                         k, k, i);
    case 1:
      return fmt::format("trojan://p%40ss{}@t{}.example.com:443?sni=t.example.com&type=ws&path=%2Fws%3Fed%3D2048"
                         "&host=cdn.example.com&alpn=h2,http/1.1#Trojan%20{}", k, k, i);
    case 2:
      // k is spread over three address bytes, so each k has its own server: 302 gives 10.0.1.46.
      return fmt::format("ss://{}@10.{}.{}.{}:8388#SS%20{}", b64(fmt::format("aes-256-gcm:secret-{}", k)), k >> 16,
                         (k >> 8) & 255, k & 255, i);
    case 3:
      return fmt::format("hy2://secret{}@h{}.example.com:443/?sni=h.example.com&insecure=1&up=100&down=500#HY2%20{}", k,
                         k, i);
    case 4:
      // The name sits inside the JSON here, so i goes into "ps" and k into the server and login.
      // Doubled braces print as one.
      return "vmess://" + b64(fmt::format(R"({{"v":"2","ps":"VMess {}","add":"m{}.example.com","port":"443",)"
                                          R"("id":"b831b8b0-0000-4000-8000-{:012d}","aid":"0","net":"ws","path":"/ws",)"
                                          R"("host":"cdn.example.com","tls":"tls","sni":"m.example.com"}})",
                                          i, k, k));
    default:
      return fmt::format("socks5://user:pass{}@s{}.example.com:1080#SOCKS%20{}", k, k, i);
  }
}

std::string subscription_body(int links) {
  std::string plain;
  for (int i = 0; i < links; ++i) plain += link(i) + "\n";
  std::string wrapped = b64(plain);
  std::string body;
  for (std::size_t i = 0; i < wrapped.size(); i += 76) body += wrapped.substr(i, 76) + "\r\n";
  return body;
}

void BM_SubscriptionContent20000Links(benchmark::State& state) {
  // Built ahead of the loop, so generating the links is not timed.
  const std::string body = subscription_body(20000);
  std::size_t kept = 0;
  for (auto _ : state) {
    auto out = tarvo_subscription::parse_subscription_content(body);
    std::vector<tarvo_node::Node> valid;
    valid.reserve(out.nodes.size());
    for (auto& node : out.nodes)
      if (node.validate()) valid.push_back(std::move(node));
    auto nodes = tarvo_subscription::dedupe_nodes(std::move(valid));
    kept = nodes.size();
    benchmark::DoNotOptimize(nodes.data());
  }
  // 20,000 links less 2,000 repeats. A link refused by a reader or by validation lowers the count,
  // and a missed duplicate raises it.
  if (kept != 18000) state.SkipWithError(fmt::format("kept {} nodes, expected 18000", kept).c_str());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is the peak of the whole process, so building the body counts
  // too.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["body_mb"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_SubscriptionContent20000Links)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
