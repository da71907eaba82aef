#pragma once
// The Go Hysteria2 test server on a loopback port of its own: the test PKI's
// chain and key, the password, and the flags a test adds; and the Hysteria2
// tests' check for coroutine bodies.
//
//   auto s = start_hysteria2_server(pki.path("chain.pem"), pki.path("leaf.key"), "pw", {"-udp=false"});
//   ASSERT_TRUE(s.process->ready()) << s.process->output();   // s.port: where it listens

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/tls_peer.hpp"

// ASSERT for coroutine bodies: fails the test and leaves the coroutine.
#define CO_CHECK(cond, ...)                                             \
  do {                                                                  \
    if (!(cond)) {                                                      \
      ADD_FAILURE() << "failed: " #cond " " __VA_OPT__(<< __VA_ARGS__); \
      co_return;                                                        \
    }                                                                   \
  } while (0)

namespace koru_proxy::hysteria2::testing {

struct Hysteria2TestServer {
  std::unique_ptr<koru_transport::testing::ServerProcess> process;
  std::uint16_t port = 0;  // 0 when it did not start
};

inline Hysteria2TestServer start_hysteria2_server(const std::filesystem::path& chain,
                                                  const std::filesystem::path& key, std::string_view password,
                                                  const std::vector<std::string>& extra) {
  std::vector<std::string> argv{KORU_HYSTERIA2_TEST_SERVER,
                                "-listen",
                                "127.0.0.1:0",
                                "-cert",
                                chain.string(),
                                "-key",
                                key.string(),
                                "-password",
                                std::string(password)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Hysteria2TestServer s;
  s.process = std::make_unique<koru_transport::testing::ServerProcess>(argv, "listening ");
  if (s.process->ready()) {
    const std::string out = s.process->output();
    const auto at = out.find("listening ");
    if (at != std::string::npos) s.port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 10)));
  }
  return s;
}

}  // namespace koru_proxy::hysteria2::testing
