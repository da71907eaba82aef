/*
 * Starts local HTTP servers, proxies and certificates for tests, giving an empty optional when a
 * needed tool is missing or a start fails. The fixture process is handed two file paths: it
 * reports its port through one and its requests through the other. start_http_fixture waits for
 * the port, after which url and requests can be used.
 */
#include "support/http_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "koru_test/require_peer.hpp"

namespace tarvo_test {

std::string HttpFixture::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port, path);
}

std::vector<nlohmann::json> HttpFixture::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  std::string line;
  // Each non-empty line must be a complete JSON document; parse throws on a broken one.
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::optional<FixtureCerts> make_fixture_certs(const std::filesystem::path& dir) {
  auto openssl = koru_test::find_program("openssl");
  if (!openssl) return std::nullopt;
  const std::string script = fmt::format(
      "cd '{1}' && {0} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=tarvo-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem && "
      "{0} req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=fixture.test "
      "-keyout server.key -out server.csr && "
      "printf 'subjectAltName=DNS:fixture.test,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > ext.cnf && "
      "{0} x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
      "-out server.pem",
      *openssl, dir.string());
  // The parentheses make the redirection cover the whole chain, and && stops it at the first
  // failing step.
  if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  return FixtureCerts{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

std::optional<HttpFixture> start_http_fixture(const koru_test::TempDir& dir, const std::optional<FixtureCerts>& tls) {
  if (!koru_test::have_python_modules()) return std::nullopt;
  // Numbers the files, so several fixtures can share one folder.
  static int serial = 0;
  const auto stem = dir.path() / fmt::format("http_fixture_{}", ++serial);
  const auto port_file = stem.string() + ".port";
  HttpFixture f;
  f.log = stem.string() + ".requests";
  // Leaves an empty log, so requests() finds no entries before the first one arrives.
  std::ofstream(f.log).close();
  std::vector<std::string> argv{"/usr/bin/python3", TARVO_HTTP_FIXTURE, port_file, f.log.string()};
  if (tls) {
    argv.push_back(tls->cert.string());
    argv.push_back(tls->key.string());
    f.tls = true;
  }
  f.peer = koru_test::Peer::start(argv, stem.string() + ".out");
  if (!f.peer) return std::nullopt;
  // Waits up to about five seconds, 250 tries of 20 ms. A missing or still empty port file fails
  // the extraction and leaves the port at 0.
  for (int i = 0; i < 250 && f.port == 0; ++i) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port) f.port = static_cast<std::uint16_t>(port);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (f.port == 0) return std::nullopt;
  return f;
}

std::optional<Tinyproxy> start_tinyproxy(const koru_test::TempDir& dir, const std::string& program,
                                         std::uint16_t connect_port) {
  Tinyproxy t;
  // The port is picked before the start because the configuration must name it.
  t.port = koru_test::free_port();
  const auto conf = dir.write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                                            "MaxClients 20\nConnectPort {}\n",
                                                            t.port, connect_port));
  t.peer = koru_test::Peer::start({program, "-d", "-c", conf.string()}, dir.path() / "tinyproxy.log");
  if (!t.peer || !koru_test::accepting(t.port)) return std::nullopt;
  return t;
}

}  // namespace tarvo_test
