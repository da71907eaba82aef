#pragma once
// The Go Hysteria2 test server (koru-proxy's tests) on a free 127.0.0.1 UDP
// port with the test CA's server certificate, for the application's tests of
// Hysteria2 nodes: its password, its log, and share links to it.
//
//   auto certs = tarvo_test::make_fixture_certs(dir.path());
//   auto hy = start_hysteria2(dir, *certs, "secret");   // none: not built
//   hy->link("hy2", "a")   // hy2://secret@127.0.0.1:PORT?insecure=1&sni=fixture.test#a

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "koru_test/peer_process.hpp"
#include "support/http_fixture.hpp"

namespace pendra_service_test {

// Where the build put the server; empty without a Go compiler.
inline std::string hysteria2_server_program() {
#ifdef KORU_HYSTERIA2_TEST_SERVER
  return KORU_HYSTERIA2_TEST_SERVER;
#else
  return {};
#endif
}

struct Hysteria2Peer {
  std::unique_ptr<koru_test::Peer> peer;
  std::uint16_t port = 0;
  std::string password;
  std::filesystem::path log;

  // A share link with scheme `scheme` ("hy2" or "hysteria2") to this server
  // on `port` (0: its own), accepting its certificate by name.
  std::string link(const std::string& scheme, const std::string& name, std::uint16_t at = 0) const {
    return fmt::format("{}://{}@127.0.0.1:{}?insecure=1&sni=fixture.test#{}", scheme, password, at ? at : port,
                       name);
  }
};

// None when the server was not built or does not come up; `extra` are more
// of its flags.
inline std::optional<Hysteria2Peer> start_hysteria2(const koru_test::TempDir& dir,
                                                    const tarvo_test::FixtureCerts& certs,
                                                    const std::string& password,
                                                    const std::vector<std::string>& extra = {}) {
  const std::string program = hysteria2_server_program();
  if (program.empty() || !std::filesystem::exists(program)) return std::nullopt;
  Hysteria2Peer out;
  out.password = password;
  out.log = dir.path() / "hysteria2.log";
  out.peer = koru_test::start_on_free_port(koru_test::PortUse::Udp, [&](std::uint16_t p) {
    std::vector<std::string> argv{program,          "-listen",     fmt::format("127.0.0.1:{}", p),
                                  "-cert",          certs.cert.string(), "-key",
                                  certs.key.string(), "-password", password};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto started = koru_test::Peer::start(argv, out.log);
    if (!started || !koru_test::holds_udp_port(started->pid(), p)) started.reset();
    out.port = p;
    return started;
  });
  if (!out.peer) return std::nullopt;
  return out;
}

}  // namespace pendra_service_test
