#pragma once
// The core document of the DNS end-to-end runs: its DNS server on loopback
// port `listen`, answering local.test (10.9.9.9) from its hosts, with a
// nameserver on a port nobody serves, and every connection DIRECT.

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "koru_test/peer_process.hpp"
#include "support/dns_test_util.hpp"

namespace koru_cli_test {

inline std::filesystem::path write_local_dns_core(const koru_test::TempDir& dir, std::uint16_t listen) {
  return dir.write("core.yaml", fmt::format(R"(mode: rule
hosts:
  local.test: 10.9.9.9
dns:
  enable: true
  listen: 127.0.0.1:{}
  nameserver:
    - 127.0.0.1:{}
rules:
  - MATCH,DIRECT
)",
                                            listen, dns_test::free_port()));
}

}  // namespace koru_cli_test
