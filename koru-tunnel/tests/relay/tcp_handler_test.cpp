// The TCP handler end to end on loopback: a client socket pair in front, a
// loopback server behind the outbound.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>

#include "koru_tunnel/relay.hpp"
#include "koru_tunnel/tcp_handler.hpp"
#include "support/fakes.hpp"
#include "support/loopback.hpp"

namespace koru_tunnel::tcp {
namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using testing::LoopbackAdapter;

std::vector<std::string> note_texts(const std::shared_ptr<koru_common::ConnNotes>& notes) {
  std::vector<std::string> out;
  if (notes)
    for (const auto& n : notes->notes()) out.push_back(n.text);
  return out;
}

bool has_prefix(const std::vector<std::string>& notes, std::string_view p) {
  return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(p); });
}

// A group of one member: its dial records the pick and dials the member; it
// keeps the names of the members it heard went silent.
class OneMemberGroup final : public koru_common::OutboundAdapter, public koru_common::GroupOutbound {
 public:
  explicit OneMemberGroup(koru_common::AdapterPtr member) : member_(std::move(member)) {}
  std::string_view name() const noexcept override { return "auto"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::URLTest; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& m) override {
    co_await koru_common::group::record_pick("auto", member_, m);
    co_return co_await member_->dial_tcp(m);
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& m) override {
    co_return co_await member_->dial_udp(m);
  }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::vector<koru_common::AdapterPtr> members() const override { return {member_}; }
  bool member_alive(const koru_common::OutboundAdapter&) const override { return true; }
  void member_went_silent(const koru_common::AdapterPtr& member, const asio::any_io_executor&) override {
    silent.emplace_back(member->name());
  }

  std::vector<std::string> silent;

 private:
  koru_common::AdapterPtr member_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

struct Fixture {
  asio::ip::tcp::acceptor* acceptor = nullptr;
  std::shared_ptr<LoopbackAdapter> direct;
  std::shared_ptr<OneMemberGroup> group;  // set by `grouped`: the tunnel's outbound, around `direct`
  bool grouped = false;
  std::shared_ptr<tunnel::Tunnel> tunnel;
  std::unique_ptr<testing::TcpStream> user;
  bool handler_done = false;
  std::function<void(tunnel::Tunnel&)> configure;  // runs before the handler starts
  std::string node = "DIRECT";                     // the outbound's name
  koru_common::AdapterType node_type = koru_common::AdapterType::Socks5;  // and the protocol it stands for

  // Starts the handler for a client connection from 127.0.0.1:5000 to
  // `host`:443 with `prefix`.
  asio::awaitable<void> start(asio::ip::tcp::acceptor& acc, std::string host, std::string prefix,
                              bool notes = true, bool refuse = false, bool hang = false) {
    acceptor = &acc;
    direct = std::make_shared<LoopbackAdapter>(node, acc.local_endpoint().port());
    direct->type = node_type;
    direct->refuse = refuse;
    direct->hang = hang;
    koru_common::AdapterPtr outbound = direct;
    if (grouped) outbound = group = std::make_shared<OneMemberGroup>(direct);
    tunnel = std::make_shared<tunnel::Tunnel>(outbound,
                                              testing::adapter("REJECT", koru_common::AdapterType::Reject));
    tunnel->set_mode(koru_common::TunnelMode::Direct);
    tunnel->set_conn_notes(notes);
    if (configure) configure(*tunnel);
    auto [u, near] = co_await testing::socket_pair();
    user = std::move(u);
    koru_common::Metadata m = testing::conn(host, 443);
    m.inbound_type = koru_common::InboundType::Socks5;
    m.source_ip = asio::ip::make_address("127.0.0.1");
    m.source_port = 5000;
    koru_common::ProxyStreamPtr client = std::move(near);
    std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_handler(this, std::move(m), std::move(client), std::move(bytes)), asio::detached);
  }
  // A named coroutine, not a capturing lambda: its parameters live in its frame.
  static asio::awaitable<void> run_handler(Fixture* f, koru_common::Metadata m,
                                           koru_common::ProxyStreamPtr client,
                                           std::vector<std::uint8_t> prefix) {
    co_await conn_notes::with_scope(std::move(m), f->tunnel, std::move(client), std::move(prefix));
    f->handler_done = true;
  }
  asio::awaitable<std::unique_ptr<testing::TcpStream>> accept() {
    asio::ip::tcp::socket s = co_await acceptor->async_accept(asio::use_awaitable);
    co_return std::make_unique<testing::TcpStream>(std::move(s));
  }
  // The client sends "ping"; the server reads it.
  asio::awaitable<void> ping(testing::TcpStream& server) {
    const std::string ping = "ping";
    auto sent =
        koru_common::write_all(*user, std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
    (void)co_await std::move(sent);
    EXPECT_EQ(co_await testing::read_n(server, 4), "ping");
  }
  // The server closes without a word; the client reads the end and ends its side.
  asio::awaitable<void> server_closes(testing::TcpStream& server) {
    server.socket().close();
    EXPECT_EQ(co_await testing::read_all(*user), "");
    (void)co_await user->shutdown();
  }
  // The server answers "pong" and ends; the client reads it and ends its side.
  asio::awaitable<void> server_answers(testing::TcpStream& server) {
    co_await testing::send_and_shut(server, "pong");
    EXPECT_EQ(co_await testing::read_all(*user), "pong");
    (void)co_await user->shutdown();
  }
  std::vector<std::string> closed_notes() const {
    auto h = tunnel->conn_table()->history();
    return h.empty() ? std::vector<std::string>{} : note_texts(h.back().entry.traffic->notes);
  }
};

TEST(TcpHandler, RelaysThePrefixFirstCountsItAndLeavesTheTable) {
  Capture log;
  ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    Fixture f;
    co_await f.start(acc, "example.com", "HELLO ");
    auto server = co_await f.accept();
    EXPECT_EQ(f.tunnel->conn_table()->size(), 1u);
    co_await testing::send_and_shut(*f.user, "body");
    EXPECT_EQ(co_await testing::read_all(*server), "HELLO body");
    co_await testing::send_and_shut(*server, "pong");
    EXPECT_EQ(co_await testing::read_all(*f.user), "pong");
    EXPECT_TRUE(co_await testing::yield_until([&] { return f.handler_done; }));
    EXPECT_EQ(f.tunnel->conn_table()->size(), 0u);
    const auto h = f.tunnel->conn_table()->history();
    CO_ASSERT_TRUE(h.size() == 1u);
    EXPECT_EQ(h[0].entry.traffic->upload.load(), 10);  // the prefix counts as upload
    EXPECT_EQ(h[0].entry.traffic->download.load(), 4);
    EXPECT_EQ(f.tunnel->statistics().upload.load(), 10u);
    // Its final totals wait for the application, once.
    const auto closed = f.tunnel->conn_table()->closed_totals()->drain();
    CO_ASSERT_TRUE(closed.size() == 1u);
    EXPECT_EQ(closed[0].id, to_string(h[0].entry.id));
    EXPECT_EQ(closed[0].upload, 10);
    EXPECT_EQ(closed[0].download, 4);
    EXPECT_EQ(closed[0].metadata->host.view(), "example.com");
    EXPECT_TRUE(f.tunnel->conn_table()->closed_totals()->drain().empty());
    const auto notes = f.closed_notes();
    EXPECT_EQ(notes.front(), "TCP 127.0.0.1:5000 \u2192 example.com:443 via the Socks5 inbound");
    EXPECT_TRUE(has_prefix(notes, "Dialing example.com:443 via DIRECT (Socks5)"));
    EXPECT_TRUE(has_prefix(notes, "Connected in "));
    EXPECT_TRUE(has_prefix(notes, "Closed: 4 B up, 4 B down"));  // the relay's own totals
    EXPECT_FALSE(has_prefix(notes, "Closed by the API"));
  }));
  EXPECT_TRUE(
      log.contains(Level::Info, "127.0.0.1:5000 --> example.com:443 match Direct(DIRECT) using DIRECT"));
  EXPECT_TRUE(log.contains(Level::Debug, "Socks5 example.com:443 relay closed: up=4 down=4"));
}

TEST(TcpHandler, ClosingFromOutsideEndsItWhileRelayingOrDialing) {
  for (bool while_dialing : {false, true}) {
    SCOPED_TRACE(while_dialing ? "while dialing" : "while relaying");
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
      Fixture f;
      co_await f.start(acc, "example.com", "", true, false, while_dialing);
      std::unique_ptr<testing::TcpStream> server;
      if (while_dialing) {
        EXPECT_TRUE(co_await testing::yield_until([&] { return f.direct->dials.load() == 1; }));
      } else {
        server = co_await f.accept();
      }
      auto table = f.tunnel->conn_table();
      CO_ASSERT_TRUE(table->ids().size() == 1u);
      table->remove_by_id(table->ids()[0]);
      EXPECT_TRUE(co_await testing::yield_until([&] { return f.handler_done; }));
      EXPECT_EQ(co_await testing::read_all(*f.user), "");  // the client's connection is closed
      const auto notes = f.closed_notes();
      EXPECT_TRUE(has_prefix(notes, "Closed by the API or a config reload"));
      EXPECT_FALSE(has_prefix(notes, "Failed after"));
      EXPECT_FALSE(has_prefix(notes, "Closed: "));
    }));
  }
}

// The core's stop: closing all of the tunnel's connections ends a live relay
// on both sides, as the API's close does, and one handed over afterwards is
// refused before it dials.
TEST(TcpHandler, ClosingAllEndsBothSidesAndRefusesLaterOnes) {
  ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    Fixture f;
    co_await f.start(acc, "example.com", "");
    std::unique_ptr<testing::TcpStream> server = co_await f.accept();
    CO_ASSERT_TRUE(f.tunnel->conn_table()->size() == 1u);
    f.tunnel->close_all_connections();
    EXPECT_TRUE(co_await testing::yield_until([&] { return f.handler_done; }));
    EXPECT_EQ(co_await testing::read_all(*f.user), "");  // the client's side
    EXPECT_EQ(co_await testing::read_all(*server), "");  // and the server's
    EXPECT_TRUE(has_prefix(f.closed_notes(), "Closed by the API or a config reload"));

    // The same tunnel, a second connection afterwards.
    auto [u, near] = co_await testing::socket_pair();
    f.handler_done = false;
    asio::co_spawn(ex, Fixture::run_handler(&f, testing::conn("example.com", 443), std::move(near), {}),
                   asio::detached);
    EXPECT_TRUE(co_await testing::yield_until([&] { return f.handler_done; }));
    EXPECT_EQ(co_await testing::read_all(*u), "");
    EXPECT_EQ(f.direct->dials.load(), 1);
    EXPECT_EQ(f.tunnel->conn_table()->size(), 0u);
  }));
}

TEST(TcpHandler, DialFailuresAndDroppedConnectionsLeaveNothingBehind) {
  Capture log;
  ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    Fixture f;
    co_await f.start(acc, "example.com", "", true, true);
    EXPECT_TRUE(co_await testing::yield_until([&] { return f.handler_done; }));
    EXPECT_EQ(co_await testing::read_all(*f.user), "");
    EXPECT_EQ(f.tunnel->conn_table()->size(), 0u);
    EXPECT_TRUE(has_prefix(f.closed_notes(), "Failed after "));

    Fixture dropped;  // not a host name: pre-handling drops it, no route, no entry
    co_await dropped.start(acc, "bad host!", "", false);
    EXPECT_TRUE(co_await testing::yield_until([&] { return dropped.handler_done; }));
    EXPECT_EQ(dropped.direct->dials.load(), 0);
    EXPECT_TRUE(dropped.tunnel->conn_table()->history().empty());
  }));
  EXPECT_TRUE(log.contains(Level::Warn,
                           "Socks5 example.com:443 dial error using DIRECT: Proxy error: refused by test"));
  EXPECT_FALSE(log.contains(Level::Info, "bad host!"));
}

// A connection that the outbound's side ends (its server closes or resets
// without answering) logs one warning naming the node and the cause; ends
// of the client's own and normal exchanges stay at debug. The likely reason
// follows only where the server closed before any reply and its protocol
// has no other way to refuse; a server that closed by itself may also have
// failed to reach the destination, which is named beside it.
TEST(TcpHandler, OutboundSideEndsWarnOnceNamingTheNode) {
  using koru_common::AdapterType;
  enum class End {
    ServerClosesSilently,
    ClientEndsThenServerCloses,
    ServerResets,
    ClientResetsWhileServerSilent,
    NormalExchange
  };
  struct Case {
    const char* what;
    AdapterType type;
    End end;
    const char* warning;  // nullptr: no warning
    bool hinted;          // it names the likely reason
  };
  const Case cases[] = {
      {"the server closes without answering", AdapterType::Shadowsocks, End::ServerClosesSilently,
       "Socks5 example.com:443 relay error using node: the server closed the connection before sending "
       "anything back (after 4 B from the client): wrong password or cipher, or the server cannot reach "
       "example.com:443? (up=4 down=0)",
       true},
      {"the server answers nothing until the client ends", AdapterType::Shadowsocks,
       End::ClientEndsThenServerCloses,
       "Socks5 example.com:443 relay error using node: the server closed the connection before sending "
       "anything back (after 4 B from the client): wrong password or cipher? (up=4 down=0)",
       true},
      {"the server resets", AdapterType::Vmess, End::ServerResets,
       "Socks5 example.com:443 relay error using node: proxy-to-client: ", true},
      {"a SOCKS5 server, which can refuse in its reply, closes", AdapterType::Socks5, End::ServerClosesSilently,
       "Socks5 example.com:443 relay error using node: the server closed the connection before sending "
       "anything back (after 4 B from the client) (up=4 down=0)",
       false},
      {"REJECT ends it, which is no server's failure", AdapterType::Reject, End::ServerClosesSilently, nullptr,
       false},
      {"the client resets", AdapterType::Shadowsocks, End::ClientResetsWhileServerSilent, nullptr, false},
      {"a normal exchange", AdapterType::Shadowsocks, End::NormalExchange, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture log;
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
      Fixture f;
      f.node = "node";
      f.node_type = c.type;
      co_await f.start(acc, "example.com", "");
      auto server = co_await f.accept();
      co_await f.ping(*server);
      const auto reset = [](testing::TcpStream& s) {
        s.socket().set_option(asio::socket_base::linger(true, 0));
        s.socket().close();
      };
      switch (c.end) {
        case End::ServerClosesSilently:
          co_await f.server_closes(*server);
          break;
        case End::ClientEndsThenServerCloses:
          (void)co_await f.user->shutdown();
          EXPECT_EQ(co_await testing::read_all(*server), "");
          server->socket().close();
          EXPECT_EQ(co_await testing::read_all(*f.user), "");
          break;
        case End::ServerResets: {
          reset(*server);
          // The client sees the cut, not a clean end.
          std::array<std::uint8_t, 64> buf{};
          const auto got = co_await f.user->read(buf);
          CO_ASSERT_TRUE(!got);
          EXPECT_EQ(got.error().kind(), koru_common::IoErrorKind::ConnectionReset) << got.error().message();
          break;
        }
        case End::ClientResetsWhileServerSilent:
          reset(*f.user);
          break;
        case End::NormalExchange:
          co_await f.server_answers(*server);
          break;
      }
      EXPECT_TRUE(co_await testing::yield_until([&] { return f.handler_done; }));
    }));
    if (c.warning) {
      EXPECT_EQ(log.count(Level::Warn, c.warning), 1u);
    } else {
      EXPECT_FALSE(log.contains(Level::Warn, "using node"));
      EXPECT_TRUE(log.contains(Level::Debug, "Socks5 example.com:443 relay"));
    }
    EXPECT_EQ(log.count(Level::Warn, "relay error"), c.warning ? 1u : 0u);
    EXPECT_EQ(log.contains(Level::Warn, "wrong password or cipher"), c.hinted);
  }
}

// The group that picked the member hears of a connection that ended with
// the client's bytes sent and none of the server's back, however it ended;
// not of one the server answered, nor of one the client sent nothing on,
// nor when the member is REJECT.
TEST(TcpHandler, ASilentServersEndingIsToldToTheGroupThatPickedTheMember) {
  using koru_common::AdapterType;
  enum class End { ClientResets, ServerCloses, Answered, ClientSendsNothing };
  struct Case {
    const char* what;
    AdapterType type;
    End end;
    bool heard;
  };
  const Case cases[] = {
      {"the client gives up with a reset", AdapterType::Shadowsocks, End::ClientResets, true},
      {"the server closes without a word", AdapterType::Shadowsocks, End::ServerCloses, true},
      {"the server answers", AdapterType::Shadowsocks, End::Answered, false},
      {"the client sends nothing", AdapterType::Shadowsocks, End::ClientSendsNothing, false},
      {"a REJECT member", AdapterType::Reject, End::ServerCloses, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> heard;
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
      Fixture f;
      f.node = "node";
      f.node_type = c.type;
      f.grouped = true;
      co_await f.start(acc, "example.com", "");
      auto server = co_await f.accept();
      if (c.end != End::ClientSendsNothing) {
        co_await f.ping(*server);
      }
      switch (c.end) {
        case End::ClientResets:
        case End::ClientSendsNothing:
          f.user->socket().set_option(asio::socket_base::linger(true, 0));
          f.user->socket().close();
          break;
        case End::ServerCloses:
          co_await f.server_closes(*server);
          break;
        case End::Answered:
          co_await f.server_answers(*server);
          break;
      }
      EXPECT_TRUE(co_await testing::yield_until([&] { return f.handler_done; }));
      heard = f.group->silent;
    }));
    EXPECT_EQ(heard, c.heard ? std::vector<std::string>{"node"} : std::vector<std::string>{});
  }
}

// The refusal hint follows only a server that closed or reset the
// connection before anything worked on it: not a stream of a session that
// had carried the server's answers, not a server that is still open.
TEST(TcpHandler, TheRefusalHintFollowsOnlyAServerThatClosedBeforeAnythingWorked) {
  using koru_common::IoError;
  using koru_common::IoErrorKind;
  using relay::RelayEnding;
  using relay::RelayTotals;
  constexpr std::string_view kHint = ": wrong password or cipher?";
  const koru_common::IoResult<RelayTotals> ended = RelayTotals{4, 0, false};
  const auto failed = [](IoErrorKind kind, const char* text) -> koru_common::IoResult<RelayTotals> {
    return koru_common::fail(IoError(kind, text));
  };
  const std::string closed =
      "the server closed the connection before sending anything back (after 4 B from the client)";
  struct Case {
    const char* what;
    koru_common::IoResult<RelayTotals> result;
    RelayEnding ending;
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {"closed, nothing back",
       ended,
       {RelayEnding::Failed::None, true, 4, 0, false, false},
       closed + std::string(kHint)},
      {"a stream closed on a session that had worked",
       ended,
       {RelayEnding::Failed::None, true, 4, 0, false, true},
       closed},
      {"reset, nothing back",
       failed(IoErrorKind::ConnectionReset, "reset"),
       {RelayEnding::Failed::Upstream, false, 4, 0, false, false},
       "reset" + std::string(kHint)},
      {"a stream reset on a session that had worked",
       failed(IoErrorKind::ConnectionReset, "reset"),
       {RelayEnding::Failed::Upstream, false, 4, 0, false, true},
       "reset"},
      {"a stream of a session that ended on its own",
       failed(IoErrorKind::UnexpectedEof, "session closed"),
       {RelayEnding::Failed::Upstream, false, 4, 0, false, true},
       "session closed"},
      {"a server still open that failed otherwise",
       failed(IoErrorKind::TimedOut, "timed out"),
       {RelayEnding::Failed::Upstream, false, 4, 0, false, false},
       "timed out"},
      {"a server still open and quiet",
       ended,
       {RelayEnding::Failed::None, false, 4, 0, false, false},
       "the server sent nothing back (after 4 B from the client)"},
      {"closed after an answer",
       RelayTotals{4, 9, false},
       {RelayEnding::Failed::None, true, 4, 9, false, false},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(relay::outbound_failure(c.result, c.ending, kHint), c.cause);
  }
}

// A resolver whose lookup is the moment a cold reload lands: after the
// handler took the generation, before it registers the connection.
class ReloadingResolver : public testing::FakeResolver {
 public:
  std::weak_ptr<tunnel::Tunnel> tunnel;
  asio::awaitable<koru_common::IoResult<asio::ip::address>> lookup_first(std::string host) override {
    if (auto t = tunnel.lock()) t->advance_generation();
    co_return co_await testing::FakeResolver::lookup_first(std::move(host));
  }
};

TEST(TcpHandler, AColdReloadBetweenRoutingAndRegistrationEndsItUndialled) {
  Capture log;
  ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    auto resolver = std::make_shared<ReloadingResolver>();
    resolver->answers["example.com"] = asio::ip::make_address("10.1.2.3");
    Fixture f;
    f.configure = [&](tunnel::Tunnel& t) {
      t.set_mode(koru_common::TunnelMode::Rule);
      t.update_rules(testing::parse_rules({"IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,REJECT"}));
      t.set_resolver(resolver);
      resolver->tunnel = f.tunnel;
    };
    co_await f.start(acc, "example.com", "early");
    EXPECT_TRUE(co_await testing::yield_until([&] { return f.handler_done; }));
    EXPECT_EQ(resolver->lookups.load(), 1);
    EXPECT_EQ(f.direct->dials.load(), 0) << "nothing is dialled for a configuration that is gone";
    EXPECT_EQ(f.tunnel->conn_table()->size(), 0u);
    EXPECT_TRUE(f.tunnel->conn_table()->history().empty()) << "an unregistered connection leaves no record";
    EXPECT_EQ(co_await testing::read_all(*f.user), "");  // the client's connection is closed
  }));
  // The route itself was decided, with the address the lookup gave.
  EXPECT_TRUE(
      log.contains(Level::Info, "127.0.0.1:5000 --> example.com:443 match IPCIDR(10.0.0.0/8) using DIRECT"));
}

}  // namespace
}  // namespace koru_tunnel::tcp
