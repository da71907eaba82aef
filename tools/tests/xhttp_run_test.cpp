// `koru-cli run` with a VLESS node over XHTTP, as a new user would write it:
// curl downloads a file through the mixed port, the rule sends it to the
// node, the transport tests' HTTP/2 peer (python3-h2, cleartext) ends the
// XHTTP stream and hands its bytes to Debian's v2ray, whose bare VLESS
// inbound fetches the file from a loopback HTTP server; the bytes arrive
// whole.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::shell;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::size_t kBytes = 16u << 20;  // 16 MiB
constexpr const char* kH2Peer = "../../koru-transport/tests/data/h2_server.py";

// The HTTP/2 peer in its forward mode. It serves until its standard input
// closes, so it runs behind a pipe that the object holds; the port comes
// from its "PORT <port> READY" line.
class XhttpPeer {
 public:
  XhttpPeer(std::uint16_t target, const std::filesystem::path& log) : log_(log) {
    const std::string command =
        fmt::format("exec /usr/bin/python3 {} forward:{} >{} 2>&1", kH2Peer, target, log.string());
    pipe_ = ::popen(command.c_str(), "w");
    const std::regex ready("PORT ([0-9]+) READY");
    for (int i = 0; pipe_ != nullptr && i < 400 && port_ == 0; ++i) {
      std::smatch m;
      const std::string out = read_file(log_);
      if (std::regex_search(out, m, ready))
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      else
        std::this_thread::sleep_for(25ms);
    }
  }
  ~XhttpPeer() {
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  XhttpPeer(const XhttpPeer&) = delete;
  XhttpPeer& operator=(const XhttpPeer&) = delete;
  std::uint16_t port() const { return port_; }
  std::string output() const { return read_file(log_); }

 private:
  std::filesystem::path log_;
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
};

class XhttpRun : public ::testing::TestWithParam<koru_cli_test::Door> {};

TEST_P(XhttpRun, CurlDownloadsThroughAVlessNodeOverXhttp) {
  KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed");
  KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"),
                        "v2ray is not installed (scripts/setup installs it)");
  KORU_REQUIRE_PEER(std::system("/usr/bin/python3 -c 'import h2' >/dev/null 2>&1") == 0,
                        "python3-h2 is not installed (scripts/setup installs it)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "www");
  std::filesystem::create_directories(dir.path() / "home");
  const std::string sha = koru_cli_test::write_random_file(dir.path() / "www" / "big.bin", kBytes);
  const auto port_file = dir.path() / "http.port";
  auto http = dns_test::Peer::start(
      {"/usr/bin/python3", "data/http_peer.py", port_file.string(), (dir.path() / "www").string()},
      dir.path() / "http.log");
  ASSERT_TRUE(http);
  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(port_file));
  const auto http_port = std::stoi(read_file(port_file));

  const std::uint16_t vless_port = dns_test::free_port();
  const auto v2conf = dir.path() / "v2ray.json";
  std::ofstream(v2conf) << fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
      "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}}}
  ],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                       vless_port, kUuid);
  auto v2ray =
      dns_test::Peer::start({"/usr/bin/v2ray", "-config", v2conf.string()}, dir.path() / "v2ray.log");
  ASSERT_TRUE(v2ray);
  ASSERT_TRUE(dns_test::accepting(vless_port)) << read_file(dir.path() / "v2ray.log");
  XhttpPeer xhttp(vless_port, dir.path() / "xhttp.log");
  ASSERT_NE(xhttp.port(), 0) << xhttp.output();

  const auto document = dir.path() / "core.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - name: xh
    type: vless
    server: 127.0.0.1
    port: {}
    uuid: {}
    network: xhttp
    xhttp-opts: {{path: /tunnel, x-padding-bytes: 16-64}}
rules:
  - MATCH,xh
)",
                                         dns_test::free_port(), xhttp.port(), kUuid);
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log", GetParam().program);
  auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  EXPECT_EQ(
      shell(fmt::format("curl -sS --max-time 120 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin | "
                        "sha256sum | cut -d' ' -f1",
                        *port, http_port)),
      sha)
      << cli.output() << xhttp.output() << read_file(dir.path() / "v2ray.log");
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

INSTANTIATE_TEST_SUITE_P(BothDoors, XhttpRun, ::testing::ValuesIn(koru_cli_test::kDoors), koru_cli_test::door_name);

}  // namespace
