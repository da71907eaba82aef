#pragma once
// Peers of the encrypted DNS tests: a test CA with a server certificate for
// "dns.test" and 127.0.0.1 (made with the openssl program), unbound serving
// DNS over TLS and DNS over HTTPS with it, the scripted HTTP/1.1 fixture
// (data/doh_http1_fixture.py), its HTTP/2 counterpart (data/doh_h2_fixture.py),
// and a TCP relay that counts the connections
// passing through it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/peer_process.hpp"

namespace dns_test {

// A CA and one server certificate it signed, in `dir`.
struct TestCa {
  std::filesystem::path cert;  // server certificate (PEM)
  std::filesystem::path key;   // server key (PEM)
  std::vector<std::uint8_t> ca_der;
};
// None when the openssl program is missing or fails.
std::optional<TestCa> make_test_ca(const std::filesystem::path& dir);

// unbound on 127.0.0.1 with plain DNS on `plain`, DNS over TLS on `dot` and
// DNS over HTTPS (h2, path /dns-query) on `doh`, serving the zone of
// unbound_conf.
std::string unbound_encrypted_conf(const std::filesystem::path& dir, std::uint16_t plain, std::uint16_t dot,
                                   std::uint16_t doh, const TestCa& ca);

// The HTTP/1.1 fixture with `cases_json`; `alpn` "http/1.1" or "none". The
// port once it listens (bounded wait), or none.
struct Http1Fixture {
  std::unique_ptr<Peer> peer;
  std::uint16_t port = 0;
  std::filesystem::path request_log;
};
std::optional<Http1Fixture> start_http1_fixture(const TempDir& dir, const TestCa& ca, const std::string& alpn,
                                                const std::string& cases_json);
// The HTTP/2 fixture (data/doh_h2_fixture.py, which needs python3-h2).
std::optional<Http1Fixture> start_h2_fixture(const TempDir& dir, const TestCa& ca, const std::string& cases_json);

// A TCP relay on 127.0.0.1 to `target`, running on `io`.
class CountingRelay {
 public:
  CountingRelay(asio::io_context& io, std::uint16_t target);
  ~CountingRelay();
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return state_->accepted.load(); }

  struct State {
    std::atomic<std::size_t> accepted{0};
    std::uint16_t target = 0;
  };

 private:
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace dns_test
