#pragma once
// Pieces of the generated configuration documents the benchmarks read, and the
// peak-memory probe they report.

#include <sys/resource.h>

#include <string>

#include <fmt/format.h>

namespace koru_config::bench {

// Appends `count` vmess entries of a `proxies:` list in block style, the way
// generated documents look: "node-00000", "node-00001", ...
inline void append_vmess_proxies(std::string& s, int count) {
  for (int i = 0; i < count; ++i) {
    s += fmt::format(
        "  - name: \"node-{0:05}\"\n"
        "    type: vmess\n"
        "    server: s{0}.example.com\n"
        "    port: {1}\n"
        "    uuid: 2f6c8b1e-{0:04x}-4c1a-9d3e-5b7a1c2d3e4f\n"
        "    alterId: 0\n"
        "    cipher: auto\n"
        "    udp: true\n"
        "    tls: true\n"
        "    network: ws\n"
        "    ws-opts:\n"
        "      path: /ray{0}\n"
        "      headers: {{Host: cdn{0}.example.com}}\n",
        i, 10000 + i % 50000);
  }
}

// The process's peak resident memory in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace koru_config::bench
