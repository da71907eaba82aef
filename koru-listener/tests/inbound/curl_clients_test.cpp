// Real clients through the mixed port: curl as a SOCKS5 and as an HTTP
// proxy client, with and without credentials, to a python3 http.server
// started here, through the tunnel's DIRECT (the loopback outbound).

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/harness.hpp"
#include "koru_test/require_peer.hpp"

namespace koru_listener {
namespace {

using listener_test::MixedHarness;
using listener_test::run_command;

std::shared_ptr<const koru_common::inbound_access::Authenticator> users() {
  auto table = std::make_shared<koru_common::inbound_access::UserTable>();
  (*table)["alice"] = "secret";
  return std::make_shared<koru_common::inbound_access::Authenticator>(
      std::vector<koru_common::inbound_access::IpNet>{}, table);
}

class CurlThroughMixed : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(run_command("which curl").exit_code == 0, "curl is not installed (scripts/setup)");
    std::ofstream(dir_.path() / "hello.txt") << "hello from the test server\n";
    std::mt19937 gen(7);
    std::string big(1 << 20, '\0');
    for (char& c : big) c = static_cast<char>(gen());
    std::ofstream(dir_.path() / "big.bin", std::ios::binary) << big;
    big_sha_ = run_command("sha256sum " + (dir_.path() / "big.bin").string() + " | cut -d' ' -f1").out;
    server_ = std::make_unique<listener_test::HttpServer>(dir_.path());
    ASSERT_TRUE(server_->ready()) << "python3 -m http.server did not start";
  }
  std::string url(const std::string& host, const std::string& file) const {
    return "http://" + host + ":" + std::to_string(server_->port()) + "/" + file;
  }

  listener_test::TempDir dir_;
  std::unique_ptr<listener_test::HttpServer> server_;
  std::string big_sha_;
};

TEST_F(CurlThroughMixed, Socks5WithNamesAndAddresses) {
  MixedHarness h;
  const std::string proxy = "--socks5-hostname 127.0.0.1:" + std::to_string(h.port());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto r = run_command("curl -sS --max-time 10 " + proxy + " " + url(host, "hello.txt"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "hello from the test server\n");
  }
  const auto big = run_command("curl -sS --max-time 20 " + proxy + " " + url("127.0.0.1", "big.bin") +
                               " | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(big.out, big_sha_);
}

TEST_F(CurlThroughMixed, Socks5UsernamePassword) {
  MixedHarness h([](auto& c) { c.auth = users(); });
  const std::string at = "@127.0.0.1:" + std::to_string(h.port());
  const auto ok = run_command("curl -sS --max-time 10 -x socks5h://alice:secret" + at + " " +
                              url("127.0.0.1", "hello.txt"));
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "hello from the test server\n");
  const auto refused = run_command("curl -sS --max-time 10 -x socks5h://alice:wrong" + at + " " +
                                   url("127.0.0.1", "hello.txt"));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
  const auto none =
      run_command("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(h.port()) + " " +
                  url("127.0.0.1", "hello.txt"));
  EXPECT_NE(none.exit_code, 0);
}

TEST_F(CurlThroughMixed, HttpConnect) {
  MixedHarness h;
  const auto r = run_command("curl -sS --max-time 10 -p -x http://127.0.0.1:" + std::to_string(h.port()) +
                             " " + url("127.0.0.1", "hello.txt"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "hello from the test server\n");
  const auto big = run_command("curl -sS --max-time 20 -p -x http://127.0.0.1:" + std::to_string(h.port()) +
                               " " + url("127.0.0.1", "big.bin") + " | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(big.out, big_sha_);
}

TEST_F(CurlThroughMixed, HttpPlainRequests) {
  MixedHarness h;
  const std::string proxy = " -x http://127.0.0.1:" + std::to_string(h.port()) + " ";
  // Two requests in one run: the proxy closes after each, curl opens a second connection.
  const auto r = run_command("curl -sS --max-time 10" + proxy + url("127.0.0.1", "hello.txt") + " " +
                             url("localhost", "hello.txt"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "hello from the test server\nhello from the test server\n");
  const auto big = run_command("curl -sS --max-time 20" + proxy + url("127.0.0.1", "big.bin") +
                               " | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(big.out, big_sha_);
  const auto missing = run_command("curl -s --max-time 10 -o /dev/null -w '%{http_code}'" + proxy +
                                   url("127.0.0.1", "missing.txt"));
  EXPECT_EQ(missing.out, "404");
  // Nothing listens there: the dial fails and the proxy answers 502.
  const auto refused = run_command("curl -s --max-time 10 -o /dev/null -w '%{http_code}'" + proxy +
                                   "http://127.0.0.1:" + std::to_string(listener_test::free_port()) + "/");
  EXPECT_EQ(refused.out, "502");
}

TEST_F(CurlThroughMixed, HttpProxyAuthentication) {
  MixedHarness h([](auto& c) { c.auth = users(); });
  const std::string proxy = " -x http://127.0.0.1:" + std::to_string(h.port()) + " ";
  const auto refused = run_command("curl -s --max-time 10 -p -o /dev/null -w '%{http_connect}'" + proxy +
                                   url("127.0.0.1", "hello.txt"));
  EXPECT_EQ(refused.out, "407");
  const auto wrong = run_command("curl -s --max-time 10 -p -o /dev/null -w '%{http_connect}' -U alice:wrong" +
                                 proxy + url("127.0.0.1", "hello.txt"));
  EXPECT_EQ(wrong.out, "407");
  const auto ok =
      run_command("curl -sS --max-time 10 -p -U alice:secret" + proxy + url("127.0.0.1", "hello.txt"));
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "hello from the test server\n");
  // The same for a forwarded request.
  const auto plain_refused = run_command("curl -s --max-time 10 -o /dev/null -w '%{http_code}'" + proxy +
                                         url("127.0.0.1", "hello.txt"));
  EXPECT_EQ(plain_refused.out, "407");
  const auto plain_ok =
      run_command("curl -sS --max-time 10 -U alice:secret" + proxy + url("127.0.0.1", "hello.txt"));
  EXPECT_EQ(plain_ok.out, "hello from the test server\n");
}

}  // namespace
}  // namespace koru_listener
