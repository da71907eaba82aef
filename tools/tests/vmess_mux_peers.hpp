#pragma once
// The peers of the runs whose node multiplexes its streams over VMess over
// TLS: Debian's v2ray serves VMess over TLS on loopback and routes the
// reserved carrier name to the Go multiplexing server
// (koru-proxy/tests/support/mux_server), which logs "carrier N" for each
// carrier it accepts and opens each stream's destination on loopback. The
// file server of HelloPeerTest is the destination.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/peers.hpp"

namespace koru_cli_test {

inline constexpr const char* kMuxVmessUuid = "5f3c1ba2-8a3e-4c39-9d0b-2f7e61c0a949";

inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class VmessMuxPeerTest : public HelloPeerTest {
 protected:
  void SetUp() override {
    HelloPeerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"),
                      "v2ray is not installed (scripts/setup installs it)");
    KORU_REQUIRE_PEER(std::string_view(KORU_MUX_SERVER) != "" && std::filesystem::exists(KORU_MUX_SERVER),
                      "the Go multiplexing test server is not built (scripts/setup installs Go)");
    KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificate");
    ASSERT_TRUE(proxy_test::self_signed_pem(dir_));
    mux_port = koru_test::free_port();
    mux_server = koru_test::Peer::start({KORU_MUX_SERVER, "-listen", fmt::format("127.0.0.1:{}", mux_port)},
                                        dir_.path() / "mux_server.log");
    ASSERT_TRUE(mux_server);
    ASSERT_TRUE(koru_test::accepting(mux_port)) << mux_log();
    vmess_port = koru_test::free_port();
    std::ofstream(dir_.path() / "v2ray.json") << fmt::format(
        R"({{
    "log": {{"loglevel": "warning"}},
    "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
                   "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}},
                   "streamSettings": {{"security": "tls", "tlsSettings": {{"certificates": [
                     {{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}}],
    "outbounds": [
      {{"protocol": "freedom", "tag": "direct"}},
      {{"protocol": "freedom", "tag": "to-mux", "settings": {{"redirect": "127.0.0.1:{}"}}}}
    ],
    "routing": {{"rules": [{{"type": "field", "domain": ["full:sp.mux.sing-box.arpa"], "outboundTag": "to-mux"}}]}}
  }})",
        vmess_port, kMuxVmessUuid, (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string(),
        mux_port);
    v2ray = koru_test::Peer::start({"/usr/bin/v2ray", "-config", (dir_.path() / "v2ray.json").string()},
                                   dir_.path() / "v2ray.log");
    ASSERT_TRUE(v2ray);
    ASSERT_TRUE(koru_test::accepting(vmess_port)) << read_file(dir_.path() / "v2ray.log");
  }

  // A core document whose one node `vm` speaks VMess over TLS to
  // 127.0.0.1:`server_port` and carries each stream over `protocol`, a
  // carrier taking one stream at a time; every connection goes through it.
  std::filesystem::path write_one_stream_node(std::uint16_t server_port, std::string_view protocol) const {
    const auto document = dir_.path() / "core.yaml";
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: debug
proxies:
  - {{name: vm, server: 127.0.0.1, port: {}, type: vmess, uuid: {}, cipher: aes-128-gcm,
     tls: true, servername: localhost, skip-cert-verify: true,
     smux: {{enabled: true, protocol: {}, max-connections: 0, min-streams: 0, max-streams: 1}}}}
rules:
  - MATCH,vm
)",
                                           koru_test::free_port(), server_port, kMuxVmessUuid, protocol);
    return document;
  }

  std::string mux_log() const { return read_file(dir_.path() / "mux_server.log"); }
  // The carriers the multiplexing server accepted after SetUp: its log
  // names the connection that found it listening "carrier 1".
  std::size_t carriers() const {
    const std::size_t logged = count_of(mux_log(), " carrier ");
    return logged > 0 ? logged - 1 : 0;
  }

  std::uint16_t mux_port = 0;
  std::uint16_t vmess_port = 0;
  std::unique_ptr<koru_test::Peer> mux_server, v2ray;
};

}  // namespace koru_cli_test
