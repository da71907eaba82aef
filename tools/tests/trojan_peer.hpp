#pragma once
// Debian's trojan server as a loopback peer of the end-to-end tests: a
// self-signed certificate for "localhost" made with openssl, the server's
// configuration and its log ("trojan.log"), all in the test's folder.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "koru_test/peer_process.hpp"
#include "support/dns_test_util.hpp"

namespace koru_cli_test {

struct TrojanPeer {
  std::unique_ptr<koru_test::Peer> peer;
  std::uint16_t port = 0;
};

// The server on a free port other than `avoid`, for the clients of
// `password`; other clients are passed to 127.0.0.1:`fallback_port`. None
// when the certificate or the server could not be made.
inline std::optional<TrojanPeer> start_trojan(const std::string& trojan, const std::string& openssl,
                                              const koru_test::TempDir& dir, const std::string& password,
                                              std::uint16_t fallback_port,
                                              std::initializer_list<std::uint16_t> avoid = {}) {
  const auto key = dir.path() / "key.pem";
  const auto cert = dir.path() / "cert.pem";
  if (std::system(fmt::format("{} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=localhost -keyout {} -out {} >/dev/null 2>&1",
                              openssl, key.string(), cert.string())
                      .c_str()) != 0)
    return std::nullopt;
  TrojanPeer out;
  auto taken = [&](std::uint16_t p) {
    for (std::uint16_t a : avoid)
      if (a == p) return true;
    return p == fallback_port;
  };
  do out.port = dns_test::free_port();
  while (taken(out.port));
  const auto conf = dir.path() / "trojan.json";
  std::ofstream(conf) << fmt::format(
      R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",
"remote_port":{},"password":["{}"],"log_level":1,
"ssl":{{"cert":"{}","key":"{}","prefer_server_cipher":true,"alpn":["http/1.1"],"reuse_session":true,
"session_ticket":false,"session_timeout":600,"plain_http_response":"","curves":"","dhparam":""}},
"tcp":{{"prefer_ipv4":true,"no_delay":true,"keep_alive":true,"reuse_port":false,"fast_open":false,
"fast_open_qlen":20}}}})",
      out.port, fallback_port, password, cert.string(), key.string());
  out.peer = koru_test::Peer::start({trojan, "-c", conf.string()}, dir.path() / "trojan.log");
  if (!out.peer) return std::nullopt;
  return out;
}

}  // namespace koru_cli_test
