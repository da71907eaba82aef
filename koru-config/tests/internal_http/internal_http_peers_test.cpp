// The download client through real peers on loopback: tinyproxy as the
// download proxy (through koru's HTTP CONNECT outbound), and nginx serving
// https with a test CA made by the openssl tool. Skipped where a program is
// missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_proxy/http/adapter.hpp>
#include "internal_http/internal_http.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_config::internal_http;
using koru_common::log::Capture;
using koru_test::accepting;
using koru_common::log::Level;

FetchResult<HttpResponse> run_fetch(std::string url, koru_common::AdapterPtr proxy, bool retry,
                                    Limits limits) {
  asio::io_context io;
  std::optional<FetchResult<HttpResponse>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await fetch(url, {}, proxy, kDefaultMaxBody, retry, limits));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  if (!out) return koru_common::fail(FetchError{false, "test: the fetch did not end"});
  return std::move(*out);
}

Limits short_limits() {
  Limits l;
  l.dial_timeout = std::chrono::milliseconds(10000);
  l.response_timeout = std::chrono::milliseconds(10000);
  return l;
}

std::string body_of(const HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

bool run_ok(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

class InternalHttpPeers : public ::testing::Test {
 protected:
  // nginx on loopback serving `root`: plain http on one port, https with a
  // certificate for 127.0.0.1 and "localhost" from a fresh test CA on another.
  bool start_nginx() {
    auto nginx = dns_test::find_program("nginx");
    if (!nginx) return false;
    const auto d = dir.path();
    std::filesystem::create_directories(d / "root" / "sub");
    std::ofstream(d / "root" / "file.txt") << "served by nginx\n";
    std::ofstream(d / "root" / "sub" / "index.html") << "sub index\n";
    // The worker runs as an unprivileged user: the served tree must be readable.
    namespace fs = std::filesystem;
    for (const auto& p : {d, d / "root", d / "root" / "sub"})
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const std::string ssl = fmt::format(
        "cd '{0}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=koru-test-ca -keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
        "-keyout leaf.key -out leaf.csr && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out leaf.pem && openssl x509 -in ca.pem -outform der -out ca.der",
        d.string());
    if (!run_ok(ssl)) return false;
    http_port = dns_test::free_port();
    https_port = dns_test::free_port();
    const auto conf = dir.write(
        "nginx.conf",
        fmt::format("daemon off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
                    "events {{ worker_connections 64; }}\nhttp {{\n  access_log off;\n"
                    "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
                    "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
                    "  server {{\n    listen 127.0.0.1:{1};\n    listen 127.0.0.1:{2} ssl;\n"
                    "    ssl_certificate {0}/leaf.pem;\n    ssl_certificate_key {0}/leaf.key;\n"
                    "    root {0}/root;\n    location = /moved {{ return 301 /file.txt; }}\n"
                    "    location = /found {{ return 302 https://localhost:{2}/file.txt; }}\n"
                    "    location = /downgrade {{ return 302 http://127.0.0.1:{1}/file.txt; }}\n"
                    "    location = /chunked {{ chunked_transfer_encoding on; return 200 'chunked body'; }}\n"
                    "  }}\n}}\n",
                    d.string(), http_port, https_port));
    std::filesystem::create_directories(d / "tmp");
    nginx_peer = dns_test::Peer::start({*nginx, "-c", conf.string(), "-p", d.string()}, d / "nginx.log");
    if (!nginx_peer || !accepting(http_port) || !accepting(https_port)) return false;
    std::ifstream der(d / "ca.der", std::ios::binary);
    ca_der.assign(std::istreambuf_iterator<char>(der), {});
    return !ca_der.empty();
  }

  dns_test::TempDir dir;
  std::unique_ptr<dns_test::Peer> nginx_peer;
  std::uint16_t http_port = 0, https_port = 0;
  std::vector<std::uint8_t> ca_der;
};

TEST_F(InternalHttpPeers, HttpsFromNginxWithATestCa) {
  KORU_REQUIRE_PEER(start_nginx(), "nginx or openssl is not available");
  Limits limits = short_limits();
  limits.additional_roots = {ca_der};
  struct Case {
    std::string url;
    std::string expected;  // "body:" or the error's start
  };
  const Case cases[] = {
      {fmt::format("https://127.0.0.1:{}/file.txt", https_port), "body:served by nginx\n"},
      {fmt::format("https://localhost:{}/file.txt", https_port), "body:served by nginx\n"},
      {fmt::format("https://127.0.0.1:{}/moved", https_port), "body:served by nginx\n"},
      {fmt::format("http://127.0.0.1:{}/found", http_port), "body:served by nginx\n"},
      {fmt::format("https://127.0.0.1:{}/downgrade", https_port), "redirect from https to http refused"},
      {fmt::format("https://127.0.0.1:{}/missing", https_port), "HTTP 404"},
      {fmt::format("http://127.0.0.1:{}/sub", http_port), "body:sub index\n"},  // 301 to /sub/
      {fmt::format("https://127.0.0.1:{}/chunked", https_port), "body:chunked body"},
      {fmt::format("https://127.0.0.1:{}/", http_port), "TLS handshake to 127.0.0.1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = run_fetch(c.url, nullptr, false, limits);
    if (c.expected.starts_with("body:")) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(body_of(*got), c.expected.substr(5));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text.starts_with(c.expected)) << got.error().text;
    }
  }
  // Without the test CA the certificate is refused.
  auto untrusted =
      run_fetch(fmt::format("https://127.0.0.1:{}/file.txt", https_port), nullptr, false, short_limits());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text.starts_with("TLS handshake to 127.0.0.1: ")) << untrusted.error().text;
}

// tinyproxy as the download proxy; once it is stopped the dial fails, which
// the direct retry covers where the caller allows it.
TEST_F(InternalHttpPeers, ThroughTinyproxyAndTheDirectRetry) {
  auto tinyproxy = dns_test::find_program("tinyproxy");
  KORU_REQUIRE_PEER(tinyproxy, "tinyproxy is not installed");
  KORU_REQUIRE_PEER(start_nginx(), "nginx or openssl is not available");
  const std::uint16_t proxy_port = dns_test::free_port();
  const auto conf =
      dir.write("tinyproxy.conf", fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\n"
                                              "Timeout 60\nAllow 127.0.0.1\nMaxClients 20\nConnectPort {}\n",
                                              proxy_port, https_port));
  auto relay = dns_test::Peer::start({*tinyproxy, "-d", "-c", conf.string()}, dir.path() / "tinyproxy.log");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(accepting(proxy_port));
  auto proxy = std::make_shared<koru_proxy::HttpAdapter>("dl-proxy", "127.0.0.1", proxy_port, std::nullopt,
                                                         false, false, koru_proxy::HttpAdapter::Headers{},
                                                         koru_common::make_plain_tcp_dialer());
  Limits limits = short_limits();
  limits.additional_roots = {ca_der};
  const std::string url = fmt::format("https://127.0.0.1:{}/file.txt", https_port);
  auto via = run_fetch(url, proxy, false, limits);
  ASSERT_TRUE(via) << via.error().text;
  EXPECT_EQ(body_of(*via), "served by nginx\n");

  relay->stop();
  auto refused = run_fetch(url, proxy, false, limits);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().proxy_dial);
  EXPECT_TRUE(refused.error().text.starts_with("dial via proxy 'dl-proxy': ")) << refused.error().text;

  Capture capture;
  auto retried = run_fetch(url, proxy, true, limits);
  ASSERT_TRUE(retried) << retried.error().text;
  EXPECT_EQ(body_of(*retried), "served by nginx\n");
  EXPECT_TRUE(capture.contains(Level::Warn, refused.error().text + "; falling back to a direct fetch"));
}

}  // namespace
