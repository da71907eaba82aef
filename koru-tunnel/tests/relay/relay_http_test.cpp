// One plain HTTP request forwarded through the copy loop, with a real
// loopback server behind the outbound and a socket pair in front.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/http_forward.hpp>
#include <koru_common/log.hpp>

#include "koru_tunnel/relay.hpp"
#include "support/fakes.hpp"
#include "support/loopback.hpp"

namespace koru_tunnel::relay {
namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using testing::LoopbackAdapter;
using testing::TcpStream;

// What the loopback server does with the forwarded request.
using ServerScript = std::function<asio::awaitable<void>(TcpStream& server, std::string request_head)>;

struct Outcome {
  std::string upstream_head;  // as the server received it
  std::string client_got;     // everything the client received
  bool client_cut = false;    // the client's reading ended with a reset, not an end of stream
  bool returned = false;
  bool ok = false;
};

asio::awaitable<std::string> read_head(TcpStream& s) {
  std::string head;
  std::array<std::uint8_t, 1> b{};
  while (!head.ends_with("\r\n\r\n")) {
    auto n = co_await s.read(b);
    if (!n || *n == 0) break;
    head.push_back(char(b[0]));
  }
  co_return head;
}

// How the outbound behaves: its dial refused, or its writes failing past a
// number of bytes.
struct Upstream {
  bool refuse = false;
  std::size_t write_budget = SIZE_MAX;
};

// Forwards `head` (+ `early`) to a server running `script`; `client_after`
// runs on the client's end once the relay started.
Outcome forward(std::string head, std::string early, ServerScript script, Upstream upstream = {},
                std::function<asio::awaitable<void>(TcpStream&, const ConnectionGuard&)> client_after = {}) {
  Outcome out;
  EXPECT_TRUE(testing::run_bounded(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
        auto adapter = std::make_shared<LoopbackAdapter>("DIRECT", acc.local_endpoint().port());
        adapter->refuse = upstream.refuse;
        adapter->write_budget = upstream.write_budget;
        auto tunnel = std::make_shared<tunnel::Tunnel>(
            adapter, testing::adapter("REJECT", koru_common::AdapterType::Reject));
        TrackedConnection entry;
        entry.traffic = std::make_shared<ConnCounters>();
        entry.id = new_conn_id();
        ConnectionGuard guard = tunnel->conn_table()->insert(std::move(entry));
        bool server_done = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto [ec, sock] = co_await acc.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
              if (!ec) {
                TcpStream server(std::move(sock));
                out.upstream_head = co_await read_head(server);
                co_await script(server, out.upstream_head);
              }
              server_done = true;
            },
            asio::detached);
        auto [user, near] = co_await testing::socket_pair();
        auto req = koru_common::http_head::parse_request_head(std::string_view(head));
        CO_ASSERT_TRUE(req.has_value());
        SnapshotPtr snapshot;
        koru_common::Metadata m = testing::conn("h", 80);
        std::vector<std::uint8_t> early_bytes(early.begin(), early.end());
        bool ended = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto r = co_await relay_http_single_request(*near, *req, std::move(early_bytes), adapter,
                                                          snapshot, m, "h", 80, guard, *tunnel);
              out.ok = r.has_value();
              near.reset();  // the inbound closes the client when the exchange is over
              ended = true;
            },
            asio::detached);
        if (client_after) co_await client_after(*user, guard);
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          koru_common::IoResult<std::size_t> n = co_await user->read(buf);
          out.client_cut = !n && n.error().kind() == koru_common::IoErrorKind::ConnectionReset;
          if (!n || *n == 0) break;
          out.client_got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        out.returned = co_await testing::yield_until([&] { return ended; });
        if (!upstream.refuse) co_await testing::yield_until([&] { return server_done; });
      },
      std::chrono::seconds(20)));
  return out;
}

std::string_view k502 = koru_common::http_forward::kReply502;

asio::awaitable<void> send(TcpStream& s, std::string_view data) {
  (void)co_await koru_common::write_all(
      s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

TEST(HttpSingleRequest, ForwardsTheRewrittenHeadAndTheRewrittenResponse) {
  const auto o =
      forward("GET http://h:81/x?y=1 HTTP/1.1\r\nHost: other\r\nProxy-Connection: keep-alive\r\n\r\n", "",
              [](TcpStream& s, std::string) -> asio::awaitable<void> {
                co_await send(s,
                              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nKeep-Alive: 1\r\n"
                              "Content-Length: 2\r\n\r\nok");
                co_await s.shutdown();
              });
  EXPECT_TRUE(o.returned);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.upstream_head, "GET /x?y=1 HTTP/1.1\r\nHost: h:81\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(
      o.client_got,
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST(HttpSingleRequest, BodyIsBoundedAndPipelinedBytesAreDropped) {
  std::string got_body;
  const auto o = forward(
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "he",
      [&](TcpStream& s, std::string) -> asio::awaitable<void> {
        got_body = co_await testing::read_n(s, 5);
        co_await send(s, "HTTP/1.1 204 No Content\r\n\r\n");
        co_await s.shutdown();
      },
      {},
      [](TcpStream& user, const ConnectionGuard&) -> asio::awaitable<void> {
        co_await send(user, "lloGET /second HTTP/1.1\r\n\r\n");
      });
  EXPECT_EQ(got_body, "hello");
  EXPECT_EQ(o.client_got, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

TEST(HttpSingleRequest, UpgradeReplaysEarlyBytesAfterThe101) {
  std::string upstream_saw, client_saw;
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n";
  forward(
      "GET /chat HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "EARLY",
      [&](TcpStream& s, std::string) -> asio::awaitable<void> {
        co_await testing::yield(20);  // the client's next bytes wait for the answer
        co_await send(s,
                      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\n\r\n");
        upstream_saw = co_await testing::read_n(s, 10);
        co_await send(s, "BACK");
        co_await s.shutdown();
      },
      {},
      [&](TcpStream& user, const ConnectionGuard&) -> asio::awaitable<void> {
        co_await send(user, "LATER");
        client_saw = co_await testing::read_n(user, switched.size() + 4);
        co_await user.shutdown();
      });
  EXPECT_EQ(upstream_saw, "EARLYLATER");
  EXPECT_EQ(client_saw, switched + "BACK");
}

// A client that sends bytes behind its upgrade request (or none) and ends
// its side before the answer: after a 101 the server gets those bytes whole
// and then the client's end, while the server's own bytes still reach the
// client; a refusal drops them, and the client gets the answer whole.
TEST(HttpSingleRequest, TheClientsEndBehindHeldBytesWaitsForTheUpgradeAnswer) {
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n";
  const struct {
    const char* name;
    std::string answer;  // sent once the client has ended its side
    std::string tail;    // sent last, before the server ends its side
    bool reads_first;    // the server reads to the client's end before its tail
    std::string server_got;
    std::string client_got;
    std::string early = "EARLY";  // sent with the request
    std::string held = "HELD";    // sent after it, before the client's end
  } cases[] = {
      {"switched, the server reads to the end first", switching, "BACK", true, "EARLYHELD", switched + "BACK"},
      {"switched, the server ends its side first", switching, "BACK", false, "EARLYHELD", switched + "BACK"},
      {"switched, nothing held, the server reads to the end first", switching, "BACK", true, "", switched + "BACK",
       "", ""},
      {"refused with a 200, the server ends its side first", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno", "",
       false, "", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno"},
      {"refused with a 400, the server reads to the end first",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "", true, "",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"refused with a 400, nothing held, the server reads to the end first",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "", true, "",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool client_ended = false;
    std::string server_read;
    const auto o = forward(
        "GET /chat HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", c.early,
        [&](TcpStream& s, std::string) -> asio::awaitable<void> {
          co_await testing::yield_until([&] { return client_ended; });
          co_await testing::yield(20);  // the relay has read the client's bytes and its end
          co_await send(s, c.answer);
          if (c.reads_first) server_read = co_await testing::read_all(s);
          co_await send(s, c.tail);
          co_await s.shutdown();
          if (!c.reads_first) server_read = co_await testing::read_all(s);
        },
        {},
        [&](TcpStream& user, const ConnectionGuard&) -> asio::awaitable<void> {
          if (!c.held.empty()) co_await send(user, c.held);
          co_await user.shutdown();
          client_ended = true;
        });
    EXPECT_TRUE(o.returned);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(server_read, c.server_got);
    EXPECT_EQ(o.client_got, c.client_got);
  }
}

// A server that, as an HTTP/2 handler does, ends its answer only once the
// request has ended: the end it is waiting for is the client's own, passed
// on once the client has ended its side behind the whole request, and not
// before, however long the client keeps its connection open.
TEST(HttpSingleRequest, TheClientsEndReachesTheServerOnlyOnceTheClientHasEnded) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const struct {
    const char* name;
    bool reads_first;  // the client reads the whole response before it ends its side
  } cases[] = {
      {"the client ends its side after the response", true},
      {"the client ends its side right after the request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool client_ended = false;
    std::optional<bool> ended_when_server_saw_the_end;
    std::string server_read, client_read;
    const auto o = forward(
        "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", "abc",
        [&](TcpStream& s, std::string) -> asio::awaitable<void> {
          co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          server_read = co_await testing::read_all(s);
          ended_when_server_saw_the_end = client_ended;
          co_await s.shutdown();
        },
        {},
        [&](TcpStream& user, const ConnectionGuard&) -> asio::awaitable<void> {
          if (c.reads_first) {
            client_read = co_await testing::read_n(user, response.size());
            co_await testing::yield(50);  // the connection stays open a while after its answer
          }
          client_ended = true;
          co_await user.shutdown();
        });
    EXPECT_TRUE(o.returned);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(server_read, "abc");
    EXPECT_EQ(client_read + o.client_got, response);
    EXPECT_EQ(ended_when_server_saw_the_end, std::optional<bool>(true));
  }
}

TEST(HttpSingleRequest, BadGatewayOnlyBeforeAnyResponseByte) {
  Capture log;
  struct Case {
    const char* name;
    Upstream upstream;
    ServerScript script;
    std::string expect;
    bool cut = false;  // the client sees its connection reset after `expect`
  };
  const ServerScript nothing = [](TcpStream&, std::string) -> asio::awaitable<void> { co_return; };
  const std::vector<Case> cases = {
      {"dial refused", {.refuse = true}, {}, std::string(k502)},
      {"the request could not be sent", {.write_budget = 0}, nothing, std::string(k502)},
      {"closed without a byte of an answer",
       {},
       [](TcpStream& s, std::string) -> asio::awaitable<void> { co_await s.shutdown(); },
       std::string(k502)},
      {"half a status line, then closed",
       {},
       [](TcpStream& s, std::string) -> asio::awaitable<void> {
         co_await send(s, "HTTP/1.1 2");
         co_await s.shutdown();
       },
       std::string(k502)},
      {"reset after the head reached the client",
       {},
       [](TcpStream& s, std::string) -> asio::awaitable<void> {
         co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart");
         co_await testing::yield(20);
         s.socket().set_option(asio::socket_base::linger(true, 0));
         s.socket().close();
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\npart", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = forward("GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "", c.script, c.upstream);
    EXPECT_TRUE(o.returned);
    EXPECT_EQ(o.client_got, c.expect);
    EXPECT_EQ(o.client_cut, c.cut);
  }
  EXPECT_TRUE(log.contains(Level::Warn, "h:80 HTTP dial error: Proxy error: refused by test"));
  EXPECT_TRUE(log.contains(Level::Warn, "h:80 HTTP relay error using DIRECT: the request could not be sent: "));
  // The server's closing is its failure, named as such; half a status line
  // is an answer cut short.
  EXPECT_EQ(log.count(Level::Warn,
                      "h:80 HTTP relay error using DIRECT: the server closed the connection before "
                      "sending anything back (after "),
            1u);
  EXPECT_TRUE(log.contains(Level::Debug, "HTTP single-request relay error: "));
  EXPECT_EQ(k502.size(), 66u);
}

TEST(HttpSingleRequest, HttpsTargetsAreRefusedAndTheCloseSignalEndsTheExchange) {
  bool dialed = false;
  auto o = forward("GET https://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "",
                   [&](TcpStream&, std::string) -> asio::awaitable<void> {
                     dialed = true;
                     co_return;
                   });
  EXPECT_EQ(o.client_got, koru_common::http_forward::kReply400);
  EXPECT_FALSE(dialed);

  o = forward(
      "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "",
      [](TcpStream& s, std::string) -> asio::awaitable<void> {
        co_await testing::read_all(s);  // never answers
      },
      {},
      [](TcpStream&, const ConnectionGuard& g) -> asio::awaitable<void> {
        co_await testing::yield(50);
        g.counters()->close();
      });
  EXPECT_TRUE(o.returned);
  EXPECT_EQ(o.client_got, "");  // no reply
}

}  // namespace
}  // namespace koru_tunnel::relay
