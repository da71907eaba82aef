/*
 * Sets up what the encrypted DNS tests connect to: certificates, an unbound configuration, fixture
 * processes and a TCP relay. make_test_ca comes first, because the configuration and both fixture
 * starters need the paths it returns. The starters share start_script, which launches a process
 * and polls a file until a port number appears in it. The relay is a chain of detached coroutines:
 * accept_loop spawns relay_one for each client, which connects to the target and spawns a pipe for
 * each direction. Shared pointers held by the coroutines keep sockets, acceptor and counter alive
 * while in use.
 */
#include "support/tls_peers.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

namespace dns_test {

std::optional<TestCa> make_test_ca(const std::filesystem::path& dir) {
  auto openssl = find_program("openssl");
  if (!openssl) return std::nullopt;
  const std::string d = dir.string();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it. The two subjectAltName entries let a client verify by name or by address.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:dns.test,IP:127.0.0.1\n"
                                    "basicConstraints=CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n";
  const std::string o = *openssl;
  // Order matters: signing needs the CA pair from the first step and the request from the second,
  // and the DER copy needs ca.pem. -nodes leaves the keys unencrypted, so no step stops to ask for
  // a passphrase.
  const std::vector<std::string> steps = {
      fmt::format("{} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {d}/ca.key "
                  "-out {d}/ca.pem -days 2 -subj /CN=koru-test-ca "
                  "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                  o, fmt::arg("d", d)),
      fmt::format("{} req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {d}/server.key "
                  "-out {d}/server.csr -subj /CN=dns.test",
                  o, fmt::arg("d", d)),
      fmt::format("{} x509 -req -in {d}/server.csr -CA {d}/ca.pem -CAkey {d}/ca.key -CAcreateserial "
                  "-out {d}/server.pem -days 2 -extfile {d}/ext.cnf",
                  o, fmt::arg("d", d)),
      fmt::format("{} x509 -in {d}/ca.pem -outform DER -out {d}/ca.der", o, fmt::arg("d", d)),
  };
  for (const auto& cmd : steps)
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  std::ifstream in(dir / "ca.der", std::ios::binary);
  TestCa ca;
  ca.ca_der.assign(std::istreambuf_iterator<char>(in), {});
  ca.cert = dir / "server.pem";
  ca.key = dir / "server.key";
  if (ca.ca_der.empty()) return std::nullopt;
  return ca;
}

std::string unbound_encrypted_conf(const std::filesystem::path& dir, std::uint16_t plain, std::uint16_t dot,
                                   std::uint16_t doh, const TestCa& ca) {
  std::string conf = unbound_conf(dir, plain);
  const std::string iface = "  interface: 127.0.0.1\n";
  // The text from unbound_conf must hold this exact line, indent included: otherwise find gives
  // npos and replace throws std::out_of_range.
  const auto at = conf.find(iface);
  conf.replace(at, iface.size(),
               fmt::format("  interface: 127.0.0.1@{0}\n  interface: 127.0.0.1@{1}\n  interface: 127.0.0.1@{2}\n"
                           "  tls-port: {1}\n  https-port: {2}\n  tls-service-key: \"{3}\"\n"
                           "  tls-service-pem: \"{4}\"\n  http-endpoint: \"/dns-query\"\n",
                           plain, dot, doh, ca.key.string(), ca.cert.string()));
  return conf;
}

namespace {

// Starts a fixture script and waits (bounded) for the port it writes.
std::optional<Http1Fixture> start_script(const TempDir& dir, const std::string& tag, std::vector<std::string> argv,
                                         const std::filesystem::path& port_file) {
  Http1Fixture f;
  f.peer = Peer::start(std::move(argv), dir.path() / ("fixture-" + tag + ".log"));
  if (!f.peer) return std::nullopt;
  // 1000 tries with 10 ms between them bound the wait at about 10 s.
  for (int i = 0; i < 1000; ++i) {
    // Opened anew on each try, since the file may not exist yet; a missing or empty one fails the
    // extraction and the loop goes on.
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      f.port = static_cast<std::uint16_t>(port);
      return f;
    }
    if (!f.peer->running()) break;  // it failed: its log says why
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Http1Fixture> start_http1_fixture(const TempDir& dir, const TestCa& ca, const std::string& alpn,
                                                const std::string& cases_json) {
  const std::string python = "/usr/bin/python3";
  // The tag keeps the files of the two variants apart, so both can run in one dir.
  const std::string tag = alpn == "none" ? "none" : "h1";
  const auto cases = dir.write("cases-" + tag + ".json", cases_json);
  const auto port_file = dir.path() / ("port-" + tag);
  const auto log = dir.path() / ("requests-" + tag + ".log");
  auto f = start_script(dir, tag,
                        {python, "data/doh_http1_fixture.py", ca.cert.string(), ca.key.string(), alpn,
                         cases.string(), port_file.string(), log.string()},
                        port_file);
  if (f) f->request_log = log;
  return f;
}

std::optional<Http1Fixture> start_h2_fixture(const TempDir& dir, const TestCa& ca, const std::string& cases_json) {
  const std::string python = "/usr/bin/python3";
  const auto cases = dir.write("cases-h2.json", cases_json);
  const auto port_file = dir.path() / "port-h2";
  return start_script(dir, "h2",
                      {python, "data/doh_h2_fixture.py", ca.cert.string(), ca.key.string(), cases.string(),
                       port_file.string()},
                      port_file);
}

namespace {

// Copies one direction until a read or write fails; end of stream also arrives as an error. Only
// the sending side of `to` is shut down, so a half-close is passed on while the other pipe can
// still carry data.
asio::awaitable<void> pipe(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
  std::vector<std::uint8_t> buf(16384);
  while (true) {
    asio::error_code ec;
    const std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  asio::error_code ignored;
  to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> relay_one(std::shared_ptr<asio::ip::tcp::socket> client, std::uint16_t target) {
  auto upstream = std::make_shared<asio::ip::tcp::socket>(client->get_executor());
  asio::error_code ec;
  co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), target},
                                   asio::redirect_error(asio::use_awaitable, ec));
  // Returning drops the last reference to the client socket, so the client sees its connection
  // close.
  if (ec) co_return;
  asio::co_spawn(client->get_executor(), pipe(client, upstream), asio::detached);
  asio::co_spawn(client->get_executor(), pipe(upstream, client), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<CountingRelay::State> state) {
  while (true) {
    auto client = std::make_shared<asio::ip::tcp::socket>(acceptor->get_executor());
    asio::error_code ec;
    co_await acceptor->async_accept(*client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Counted before the target is dialled, so a client counts even when the target refuses.
    ++state->accepted;
    asio::co_spawn(acceptor->get_executor(), relay_one(client, state->target), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system pick a free port, which port_ reads back. The acceptor listens already,
// so clients can connect before io runs. target is set before the loop starts, as the coroutines
// read it.
CountingRelay::CountingRelay(asio::io_context& io, std::uint16_t target)
    : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
          io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
      state_(std::make_shared<State>()) {
  state_->target = target;
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(io, accept_loop(acceptor_, state_), asio::detached);
}

// Ends accept_loop through the error its pending accept gets. Pipes already running hold their own
// sockets and go on.
CountingRelay::~CountingRelay() {
  asio::error_code ec;
  acceptor_->close(ec);
}

}  // namespace dns_test
