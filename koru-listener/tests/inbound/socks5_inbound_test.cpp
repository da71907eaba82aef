// The SOCKS5 inbound behind the mixed port, driven byte by byte by a raw
// client: method choice, the username/password exchange, refused requests.

#include <gtest/gtest.h>

#include <fstream>

#include <koru_common/log.hpp>
#include <koru_common/time/clock.hpp>

#include "support/harness.hpp"

namespace koru_listener {
namespace {

using Bytes = std::vector<std::uint8_t>;
using listener_test::MixedHarness;
using listener_test::RawClient;

// Builds an authenticator that knows one user. Clients inside a `skip` prefix need no credentials;
// with the default empty list everyone must log in.
std::shared_ptr<const koru_common::inbound_access::Authenticator> users(
    std::vector<koru_common::inbound_access::IpNet> skip = {}) {
  auto table = std::make_shared<koru_common::inbound_access::UserTable>();
  (*table)["alice"] = "secret";
  return std::make_shared<koru_common::inbound_access::Authenticator>(std::move(skip), table);
}

// Lays out version 1, then the user and the password, each behind a one-byte length: "bob" and
// "secret" give 1, 3, b, o, b, 6 and the six letters. Both must stay within 255 bytes, or the
// length no longer matches what follows.
Bytes sub_negotiation(std::string_view user, std::string_view pass) {
  Bytes b{1, static_cast<std::uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<std::uint8_t>(pass.size()));
  b.insert(b.end(), pass.begin(), pass.end());
  return b;
}

// A greeting is the version, the number of methods and the methods. Without users the listener
// picks 0 wherever it stands in the list, so {5, 2, 2, 0} is answered {5, 0}; if 0 is not offered
// the answer is 0xFF.
TEST(Socks5Inbound, MethodNegotiationWithoutAuthentication) {
  MixedHarness h;
  struct Case {
    const char* what;
    Bytes greeting;
    Bytes reply;
  } cases[] = {
      {"no-auth offered", {5, 1, 0}, {5, 0}},
      {"both offered", {5, 2, 2, 0}, {5, 0}},
      {"only username/password", {5, 1, 2}, {5, 0xFF}},
      {"no methods", {5, 0}, {5, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(h.port());
    client.send(c.greeting);
    EXPECT_EQ(client.read(2), c.reply);
  }
}

TEST(Socks5Inbound, UsernamePassword) {
  MixedHarness h([](auto& c) { c.auth = users(); });
  // A null log marks the one accepted login. An empty reply means that the server closes without
  // sending a byte.
  struct Case {
    const char* what;
    Bytes sub;
    Bytes reply;
    const char* log;
  } cases[] = {
      {"right password", sub_negotiation("alice", "secret"), {1, 0}, nullptr},
      {"wrong password", sub_negotiation("alice", "wrong"), {1, 1}, "SOCKS5 auth failed for user alice"},
      {"unknown user", sub_negotiation("bob", "secret"), {1, 1}, "SOCKS5 auth failed for user bob"},
      {"empty user and password", sub_negotiation("", ""), {1, 1}, "SOCKS5 auth failed for user "},
      {"user not UTF-8", sub_negotiation("\xff", "secret"), {1, 1}, "invalid SOCKS5 username encoding"},
      {"sub-negotiation version 5",
       [] {
         // Starts from a valid login and changes only the version byte, so nothing else can be the
         // cause of the refusal.
         Bytes b = sub_negotiation("alice", "secret");
         b[0] = 5;
         return b;
       }(),
       {},
       "invalid auth sub-negotiation version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    koru_common::log::Capture capture;
    RawClient client(h.port());
    // Offers no-auth as well as username/password: with users configured the listener has to pick
    // 2, even though 0 comes first.
    client.send(Bytes{5, 2, 0, 2});
    ASSERT_EQ(client.read(2), (Bytes{5, 2}));
    client.send(c.sub);
    EXPECT_EQ(client.read(2), c.reply);
    // The accepted client is not checked for a close, since the server then goes on to wait for
    // its request.
    if (c.log) {
      EXPECT_TRUE(client.closed_by_server());
      EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, c.log));
    }
  }
  // A client that offers only no-auth must be turned away at the greeting, before any credentials
  // are exchanged.
  RawClient no_userpass(h.port());
  no_userpass.send(Bytes{5, 1, 0});
  EXPECT_EQ(no_userpass.read(2), (Bytes{5, 0xFF}));
}

TEST(Socks5Inbound, ASkippedPrefixServesWithoutCredentials) {
  MixedHarness h([](auto& c) { c.auth = users({{asio::ip::make_address("127.0.0.0"), 8}}); });
  RawClient client(h.port());
  client.send(Bytes{5, 1, 0});
  EXPECT_EQ(client.read(2), (Bytes{5, 0}));
}

TEST(Socks5Inbound, RefusedRequests) {
  MixedHarness h;
  // A request is version, command, a zero, address type, address and a big-endian port, so 0, 80
  // is port 80. A name carries its length first, as the 3 before "a b". The second reply byte is
  // the failure code: 7 for an unsupported command, 1 for a general failure. An empty reply stands
  // for a close without an answer.
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
    const char* log;
  } cases[] = {
      {"BIND",
       {5, 2, 0, 1, 127, 0, 0, 1, 0, 80},
       {5, 7, 0, 1, 0, 0, 0, 0, 0, 0},
       "unsupported SOCKS5 command: 2"},
      {"address type 5", {5, 1, 0, 5, 1, 2, 3, 4, 0, 80}, {}, "unsupported address type: 5"},
      {"a name with a blank",
       {5, 1, 0, 3, 3, 'a', ' ', 'b', 0, 80},
       {5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
       "SOCKS5 CONNECT to non-hostname a b"},
      {"request version 4", {4, 1, 0, 1, 127, 0, 0, 1, 0, 80}, {}, "invalid SOCKS version in request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    koru_common::log::Capture capture;
    RawClient client(h.port());
    client.send(Bytes{5, 1, 0});
    ASSERT_EQ(client.read(2), (Bytes{5, 0}));
    client.send(c.request);
    // When no reply is expected it still asks for one byte, so that an unexpected answer would
    // show up; asking for none would prove nothing.
    EXPECT_EQ(client.read(c.reply.empty() ? 1 : c.reply.size()), c.reply);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, c.log));
  }
}

// Checks both halves of sniffing: the host name is learnt from the client's first bytes, and those
// same bytes still reach the server, which could not serve the file otherwise.
TEST(Socks5Inbound, ConnectSniffsTheFirstFlightWithoutTakingIt) {
  listener_test::TempDir dir;
  std::ofstream(dir.path() / "s.txt") << "sniffed and served\n";
  listener_test::HttpServer server(dir.path());
  ASSERT_TRUE(server.ready());
  const std::uint16_t port = server.port();
  MixedHarness h([port](auto& c) {
    koru_config::SnifferConfig sc;
    sc.enable = true;
    // Names the port the server was given at run time, which is why the server must be up before
    // the harness is configured.
    sc.http_ports = {port};
    sc.timeout = std::chrono::seconds(5);
    c.sniffer = sniffer::Sniffer::from_config(sc);
  });
  koru_common::log::Capture capture;
  RawClient client(h.port());
  client.send(Bytes{5, 1, 0});
  ASSERT_EQ(client.read(2), (Bytes{5, 0}));
  // The port goes out high byte first: 8080 would be sent as 31, 144.
  client.send(
      Bytes{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  // The success reply has to come before the client sends any payload, so the listener cannot hold
  // it back until it has sniffed something.
  ASSERT_EQ(client.read(10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  client.send("GET /s.txt HTTP/1.0\r\nHost: Files.Test\r\n\r\n");
  const auto reply = client.read_to_end();
  const std::string text(reply.begin(), reply.end());
  EXPECT_NE(text.find("sniffed and served\n"), std::string::npos) << text;
  // The request targets an IP address, so this name can only come from the Host header; it is
  // logged in lower case although sent as Files.Test.
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "→ files.test"));
}

TEST(Socks5Inbound, OneDeadlineCoversTheWholeHandshake) {
  // The deadline runs on the tunnel's clock, which the test moves.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  MixedHarness h([&](auto& c) {
    c.handshake_timeout = std::chrono::milliseconds(100);
    c.tunnel->set_time_source(clock);
  });
  koru_common::log::Capture capture;
  RawClient client(h.port());
  client.send(Bytes{5, 1, 0});
  EXPECT_EQ(client.read(2), (Bytes{5, 0}));
  client.send(Bytes{5, 1});  // the request, cut short
  // The clock may move only once the handshake is waiting on it. Exactly one wait also shows that
  // none is left over from protocol detection.
  ASSERT_TRUE(koru_test::eventually([&] { return clock->waiting() == 1; }));
  // The greeting was already answered, yet 100 ms from the standing clock ends the handshake:
  // finishing one step does not lift the deadline from the next.
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "SOCKS5 handshake timed out"));
}

}  // namespace
}  // namespace koru_listener
