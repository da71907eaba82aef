// The JLS client against a JLS server written from the protocol
// (data/jls_server.py): data both ways for both suites, ChangeCipherSpec
// records, key updates and a ticket behind the Finished; the server that does
// not prove itself; and a table of bad server flights and data-phase records
// of the TLS 1.3 driver with their texts. Option checks and the option reader.

#include <regex>

#include <gtest/gtest.h>

#include "koru_transport/jls.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

struct JlsServer {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
  explicit JlsServer(const std::string& mode) {
    process = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "data/jls_server.py", "user", "secret", mode}, "READY ");
    std::smatch m;
    const std::string& out = process->output();
    if (std::regex_search(out, m, std::regex("READY (\\d+)")))
      port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
};

jls::JlsConfig config() {
  jls::JlsConfig c;
  c.server_name = "jls.test";
  c.user_name = {'u', 's', 'e', 'r'};
  c.password = {'s', 'e', 'c', 'r', 'e', 't'};
  c.alpn = {"h2"};
  c.skip_cert_verify = true;  // a server that does not prove itself is then judged by its CertificateVerify
  return c;
}

// Connects and exchanges two messages; the replies joined with ';' or the
// first error ("EOF" for a clean end).
std::string exchange(const JlsServer& server, const jls::JlsConfig& c = config()) {
  std::string out;
  const bool done = run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(server.port);
    if (!tcp) co_return;
    auto s = co_await jls::connect(std::move(*tcp), c);
    if (!s) {
      out = s.error().message();
      co_return;
    }
    for (std::string_view msg : {"hello", "again"}) {
      auto w = co_await (*s)->write(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
      if (!w) {
        out += w.error().message();
        co_return;
      }
      std::uint8_t buf[256];
      auto r = co_await (*s)->read(buf);
      if (!r) {
        out += r.error().message();
        co_return;
      }
      if (*r == 0) {
        out += "EOF";
        co_return;
      }
      out += std::string(reinterpret_cast<char*>(buf), *r) + ";";
    }
    (void)co_await (*s)->shutdown();
  });
  EXPECT_TRUE(done);
  return out;
}

class JlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::have_python_modules("cryptography"),
                      "python3-cryptography is needed for the JLS test server");
  }
};

TEST_F(JlsTest, CarriesDataBothWays) {
  for (const char* mode : {"ok", "aes256", "ccs32", "keyupdate", "nst-leftover"}) {
    SCOPED_TRACE(mode);
    JlsServer server(mode);
    ASSERT_NE(server.port, 0) << server.process->output();
    EXPECT_EQ(exchange(server), "echo:hello;echo:again;");
  }
}

TEST_F(JlsTest, BadServerBytesFailWithTheirTexts) {
  struct Case {
    const char* mode;
    const char* text;
  } cases[] = {
      {"noauth", "tls handshake: jls: authentication failed"},
      {"noauth,cv0401", "tls handshake: restls: CV scheme 0x0401 unoffered or illegal in TLS 1.3"},
      {"noauth,bad-cv", "tls handshake: tls13: CertificateVerify mismatch"},
      {"ccs33", "tls handshake: restls: too many CCS records in server flight"},
      {"bad-finished", "tls handshake: tls13: server Finished mismatch"},
      {"no-cert", "tls handshake: tls13: Finished before complete server flight"},
      {"plain-after-sh", "tls handshake: tls13: unexpected record type 22 in server flight"},
      {"cert-first", "tls handshake: tls13: unexpected Certificate"},
      {"dup-ee", "tls handshake: tls13: duplicate EE"},
      {"cr-after-cert", "tls handshake: restls: unexpected CR"},
      {"hrr", "tls handshake: tls13: HelloRetryRequest is not supported"},
      {"no-echo", "tls handshake: tls13: server did not echo the session_id"},
      {"unoffered-suite", "tls handshake: tls13: server chose an unoffered cipher suite 0x1303"},
      {"eof-flight", "tls handshake: tls13: EOF in server flight"},
      {"early-appdata", "tls handshake: tls13: unexpected mid-flight record"},
      {"alert-after", "tls handshake: jls: TLS alert: [2, 40]"},
      {"close-after", "EOF"},
      {"useless33", "jls: too many useless records"},
      {"big-record", "jls: record too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    JlsServer server(c.mode);
    ASSERT_NE(server.port, 0) << server.process->output();
    EXPECT_EQ(exchange(server), c.text);
  }
}

// Random changes to the encrypted server flight (the client's parsers of
// EncryptedExtensions, Certificate, CertificateVerify and Finished) end in
// values, never a crash or a hang; the server hangs up after the flight.
TEST_F(JlsTest, MutatedServerFlightsEndInValues) {
  JlsServer server("mutate");
  ASSERT_NE(server.port, 0) << server.process->output();
  std::size_t handshake_failures = 0;
  for (int i = 0; i < 80; ++i) {
    SCOPED_TRACE(i);
    const std::string out = exchange(server);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find("echo:"), std::string::npos);
    if (out.starts_with("tls handshake: ")) ++handshake_failures;
  }
  EXPECT_GT(handshake_failures, 40u);
}

TEST_F(JlsTest, AWrongPasswordIsRefusedByTheServer) {
  JlsServer server("ok");
  ASSERT_NE(server.port, 0);
  auto c = config();
  c.password = {'w', 'r', 'o', 'n', 'g'};
  // The server hangs up on a client random that does not open.
  EXPECT_EQ(exchange(server, c), "tls handshake: tls13: EOF reading ServerHello");
}

TEST(JlsConnect, RequiredOptionsAreCheckedInOrder) {
  struct Case {
    std::function<void(jls::JlsConfig&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {[](jls::JlsConfig& c) {
         c.server_name.clear();
         c.user_name.clear();
       },
       "invalid config: jls: server name is required"},
      {[](jls::JlsConfig& c) { c.user_name.clear(); }, "invalid config: jls: username is required"},
      {[](jls::JlsConfig& c) { c.password.clear(); }, "invalid config: jls: password is required"},
  };
  for (const Case& c : cases) {
    auto cfg = config();
    c.change(cfg);
    std::string text;
    run_bounded([&]() -> asio::awaitable<void> {
      auto r = co_await jls::connect(std::make_unique<ScriptedStream>(), cfg);
      if (!r) text = r.error().message();
    });
    EXPECT_EQ(text, c.text);
  }
}

// A name that passes the SNI bound still makes a ClientHello too large for
// one record.
TEST(JlsConnect, AHugeServerNameFailsAtTheClientHelloRecord) {
  auto cfg = config();
  cfg.server_name = std::string(65400, 'a');
  std::string text;
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await jls::connect(std::make_unique<ScriptedStream>(), cfg);
    if (!r) text = r.error().message();
  });
  EXPECT_EQ(text, "tls handshake: tls13: record payload too large");
}

TEST(JlsOptions, ReadsThePluginOptions) {
  const auto c =
      jls_plugin::options("host=cover.example;username=u;password=p;alpn=h2,http/1.1;skip-cert-verify=true");
  EXPECT_EQ(c.server_name, "cover.example");
  EXPECT_EQ(c.user_name, (std::vector<std::uint8_t>{'u'}));
  EXPECT_EQ(c.password, (std::vector<std::uint8_t>{'p'}));
  EXPECT_EQ(c.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(c.skip_cert_verify);
}

}  // namespace
