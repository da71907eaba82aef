// `koru-cli run` as a user runs it: the document's mixed port, real curl
// clients over HTTP and SOCKS5, and a loopback HTTP server (tests/data/
// http_peer.py) behind DIRECT. Downloads and uploads arrive whole, chunked and
// Expect: 100-continue uploads pass, a WebSocket upgrade works on the plain
// path, REJECT rules refuse, and the listener's users are asked for.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;

using koru_cli_test::shell;

std::string sha256_of(const std::filesystem::path& file) {
  const std::string line = shell("sha256sum " + file.string());
  return line.substr(0, line.find(' '));
}

constexpr std::size_t kDownloadBytes = 200u << 20;  // 200 MiB
constexpr std::size_t kUploadBytes = 8u << 20;

class MixedPort : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed");
    KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3 is not installed");
    std::filesystem::create_directories(dir_.path() / "www");
    std::filesystem::create_directories(dir_.path() / "home");
    big_ = dir_.path() / "www" / "big.bin";
    {
      std::ifstream random("/dev/urandom", std::ios::binary);
      std::ofstream out(big_, std::ios::binary);
      std::vector<char> block(1 << 20);
      for (std::size_t done = 0; done < kDownloadBytes; done += block.size()) {
        random.read(block.data(), std::streamsize(block.size()));
        out.write(block.data(), std::streamsize(block.size()));
      }
    }
    big_sha_ = sha256_of(big_);
    upload_ = dir_.path() / "upload.bin";
    std::filesystem::copy_file(big_, upload_);
    std::filesystem::resize_file(upload_, kUploadBytes);
    upload_sha_ = sha256_of(upload_);
    const auto port_file = dir_.path() / "http.port";
    server_ = dns_test::Peer::start({"/usr/bin/python3", "data/http_peer.py", port_file.string(),
                                     (dir_.path() / "www").string()},
                                    dir_.path() / "http.log");
    ASSERT_TRUE(server_);
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(port_file)) << read_file(dir_.path() / "http.log");
    http_port_ = std::uint16_t(std::stoi(read_file(port_file)));
  }

  // Starts the core on a document with these extra top-level lines; the
  // mixed port it announced.
  std::optional<std::uint16_t> start(const std::string& extra = "") {
    const auto document = dir_.path() / "core.yaml";
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
{}
rules:
  - DOMAIN-SUFFIX,blocked.test,REJECT
  - MATCH,DIRECT
)",
                                           dns_test::free_port(), extra);
    cli_ = std::make_unique<Cli>(document, dir_.path() / "home", dir_.path() / "cli.log");
    auto port = cli_->wait_announced("mixed tcp");
    EXPECT_TRUE(port) << cli_->output();
    return port;
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", http_port_, path); }

  dns_test::TempDir dir_;
  std::unique_ptr<dns_test::Peer> server_;
  std::unique_ptr<Cli> cli_;
  std::filesystem::path big_, upload_;
  std::string big_sha_, upload_sha_;
  std::uint16_t http_port_ = 0;
};

TEST_F(MixedPort, DownloadsAndUploadsArriveWholeOverBothProtocols) {
  const auto port = start();
  ASSERT_TRUE(port);
  const std::string http = fmt::format("-x http://127.0.0.1:{}", *port);
  const std::string socks = fmt::format("--socks5-hostname 127.0.0.1:{}", *port);
  struct Case {
    const char* what;
    std::string args;
  } cases[] = {
      {"HTTP proxy, plain request", http},
      {"HTTP proxy, CONNECT", http + " -p"},
      {"SOCKS5 with the name", socks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell(fmt::format("curl -sS --max-time 120 {} {} | sha256sum | cut -d' ' -f1", c.args,
                                url("/file/big.bin"))),
              big_sha_);
    // A chunked upload, and a sized one that waits for 100 Continue.
    EXPECT_EQ(shell(fmt::format("curl -sS --max-time 120 {} -H 'Transfer-Encoding: chunked' --data-binary @{} {}",
                                c.args, upload_.string(), url("/sha256"))),
              upload_sha_);
    EXPECT_EQ(shell(fmt::format("curl -sS --max-time 120 {} -H 'Expect: 100-continue' --data-binary @{} {}", c.args,
                                upload_.string(), url("/sha256"))),
              upload_sha_);
  }
  EXPECT_EQ(cli_->terminate(), 0) << cli_->output();
}

TEST_F(MixedPort, RejectRulesRefuseOnBothProtocols) {
  const auto port = start();
  ASSERT_TRUE(port);
  // The plain request gets the inbound's 502; SOCKS5 and CONNECT clients see the connection end.
  EXPECT_EQ(shell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 20 -x http://127.0.0.1:{} "
                              "http://ads.blocked.test/",
                              *port)),
            "502");
  for (const std::string& args : {fmt::format("--socks5-hostname 127.0.0.1:{}", *port),
                                 fmt::format("-p -x http://127.0.0.1:{}", *port)}) {
    SCOPED_TRACE(args);
    EXPECT_NE(shell(fmt::format("curl -s --max-time 20 {} http://ads.blocked.test/ >/dev/null; echo $?", args)),
              "0");
  }
  // Everything else still goes DIRECT.
  EXPECT_EQ(shell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 20 --socks5-hostname "
                              "127.0.0.1:{} {}",
                              *port, url("/file/missing"))),
            "404");
}

TEST_F(MixedPort, AWebSocketUpgradeWorksOnThePlainPath) {
  const auto port = start();
  ASSERT_TRUE(port);
  const std::string payload = "frames are opaque to the proxy";
  const struct {
    const char* what;
    bool ends_first;  // the payload (if any) and the client's end follow the request before the answer
    bool carries = true;  // the client sends the payload
  } cases[] = {
      {"bytes after the switch", false},
      {"bytes and the client's end before the answer", true},
      {"the client's end alone before the answer", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(*port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        url("/ws"), http_port_);
    const std::string sent = c.carries ? payload : "";
    if (c.ends_first) request += sent;
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    if (c.ends_first) {
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    }
    std::string head;
    char ch = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    // After the switch the connection carries bytes both ways.
    if (!c.ends_first) {
      ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), ssize_t(sent.size()));
    }
    std::string echoed(sent.size(), '\0');
    std::size_t got = 0;
    while (got < echoed.size()) {
      const ssize_t n = ::recv(fd, echoed.data() + got, echoed.size() - got, 0);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    EXPECT_EQ(echoed, sent);
    // The client's end followed its bytes (or came alone) to the server,
    // which then ended too.
    if (c.ends_first) {
      EXPECT_EQ(::recv(fd, &ch, 1, 0), 0);
    }
    ::close(fd);
  }
}

TEST_F(MixedPort, TheListenersUsersAreAskedForOnBothProtocols) {
  const auto port = start("authentication:\n  - \"alice:secret\"\n");
  ASSERT_TRUE(port);
  // Clients on 127.0.0.1 never need credentials (a built-in skip prefix),
  // so curl speaks from 127.0.0.2.
  const std::string target = "--interface 127.0.0.2 " + url("/file/missing");
  struct Case {
    const char* what;
    std::string args;
    std::string want;
  } cases[] = {
      {"HTTP without credentials", fmt::format("-x http://127.0.0.1:{}", *port), "407"},
      {"HTTP with a wrong password", fmt::format("-x http://alice:wrong@127.0.0.1:{}", *port), "407"},
      {"HTTP with the user", fmt::format("-x http://alice:secret@127.0.0.1:{}", *port), "404"},
      {"SOCKS5 with a wrong password", fmt::format("--socks5-hostname alice:wrong@127.0.0.1:{}", *port), "000"},
      {"SOCKS5 with the user", fmt::format("--socks5-hostname alice:secret@127.0.0.1:{}", *port), "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 20 {} {}", c.args, target)),
              c.want);
  }
}

}  // namespace
