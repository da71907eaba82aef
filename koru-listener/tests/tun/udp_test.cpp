// The TUN UDP road: the NAT task and its flows relaying through the tunnel's
// DIRECT (the loopback outbound) to real UDP peers on 127.0.0.1, the flow
// table's bookkeeping, and the destination filter. The tunnel's clock is a
// ManualTimeSource, so idle ends are driven, never slept on.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_dns/answer_hook.hpp>
#include <koru_dns/message.hpp>
#include <koru_tunnel/udp.hpp>

#include "support/dns_hosts.hpp"
#include "support/harness.hpp"
#include "tun/udp.hpp"
#include "tun/udp_table.hpp"

namespace koru_listener::tun {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using koru_common::log::Capture;
using koru_common::log::Level;
using Tunnel = koru_tunnel::tunnel::Tunnel;

Payload bytes(std::string_view s) { return Payload(s.begin(), s.end()); }

using koru_test::eventually;

// The stack's UDP socket as the test drives it.
class FakeTunSocket final : public TunUdpSocket {
 public:
  // 1024 is far more than a test here feeds, so a refused push means the NAT task is not draining
  // its input.
  FakeTunSocket() {
    auto [tx, rx] = make_queue<TunDatagram>(1024);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  // ASSERT_EQ only returns from feed() itself: a refused push marks the test as failed, but the
  // calling test body runs on.
  void feed(udp::endpoint from, udp::endpoint to, std::string_view payload) {
    ASSERT_EQ(tx_.try_push(TunDatagram{bytes(payload), from, to}), QueueOffer::Queued);
  }
  // Assigning an empty sender drops the only one. receive() then yields nullopt once the queue is
  // drained, which is how the tests make run_udp_nat return.
  void end_input() { tx_ = {}; }

  asio::awaitable<std::optional<TunDatagram>> receive() override { co_return co_await rx_.pop(); }
  // Runs on a runtime thread while the test polls sent(), hence the lock. The span belongs to the
  // caller, so the bytes are copied into an owned Payload. It reports success each time, so a
  // failed send is not exercised here.
  koru_common::IoResult<void> send_to(std::span<const std::uint8_t> payload, const udp::endpoint& source,
                                      const udp::endpoint& destination) override {
    std::lock_guard lock(mu_);
    sent_.push_back(ReplyDatagram{Payload(payload.begin(), payload.end()), source, destination});
    return {};
  }
  // Returns a copy, so the caller can index it without the lock. Each call is a new snapshot: take
  // one and keep it when several checks must agree.
  std::vector<ReplyDatagram> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  QueueSender<TunDatagram> tx_;
  QueueReceiver<TunDatagram> rx_;
  mutable std::mutex mu_;
  std::vector<ReplyDatagram> sent_;
};

// A UDP echo server on 127.0.0.1.
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, which endpoint() reads back, so parallel runs do not
  // collide on a fixed number.
  EchoServer() : socket_(io_, {asio::ip::address_v4::loopback(), 0}) {
    // 50,000 µs: an idle server thread looks at stop_ again after at most about 50 ms, which also
    // bounds how long the destructor's join waits.
    timeval tv{0, 50000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] {
      std::uint8_t buf[2048];
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        // The plain call: its wait ends with SO_RCVTIMEO, so the stop flag is seen.
        const ssize_t n = ::recvfrom(socket_.native_handle(), buf, sizeof(buf), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        // A timeout gives -1 and is skipped. An empty datagram gives 0 and is still echoed.
        if (n >= 0)
          (void)::sendto(socket_.native_handle(), buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
      }
    });
  }
  // The thread uses socket_ and stop_, so it has to be joined before the members are destroyed.
  // Destroying a joinable std::thread would also terminate the process.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  // Never run: it only gives the socket its context, since the I/O goes through plain system
  // calls. It is declared before socket_ so that it outlives it.
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback peer the test answers from by hand.
struct ManualPeer {
  asio::io_context io;
  udp::socket socket{io, {asio::ip::address_v4::loopback(), 0}};
  // Written by receive() and read by reply(), so a test has to receive a datagram before it can
  // answer. After a timeout it still holds the previous sender.
  udp::endpoint last_sender;
  ManualPeer() {
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  // The next datagram, or "" after 5 s.
  std::string receive() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(socket.native_handle(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram also yields "", so callers that expect text cannot tell it from the
    // timeout.
    if (n < 0) return {};
    // sockaddr_in is enough because the socket is bound to an IPv4 address. asio takes address and
    // port in host byte order, hence ntohl and ntohs.
    last_sender = udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    return std::string(buf, std::size_t(n));
  }
  void reply(std::string_view s) { socket.send_to(asio::buffer(s.data(), s.size()), last_sender); }
};

// A fake-IP pool of fixed entries: "" marks an address without a mapping.
class FixedFakeIps final : public koru_tunnel::tunnel::FakeIpView {
 public:
  std::map<koru_common::IpAddr, std::string> pool;
  bool is_fake_ip(const koru_common::IpAddr& ip) const override { return pool.contains(ip); }
  // Both an address outside the pool and one with an empty name give nullopt. is_fake_ip() tells
  // them apart: true with no name means an unmapped fake IP, which must not be dialed.
  std::optional<std::string> reverse_lookup(const koru_common::IpAddr& ip) const override {
    auto it = pool.find(ip);
    if (it == pool.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
};

// An outbound whose UDP dial never completes.
class HangingOutbound final : public koru_common::OutboundAdapter {
 public:
  std::string_view name() const noexcept override { return "HANG"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Direct; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata&) override {
    co_return koru_common::fail(koru_common::ProxyError::proxy("no TCP here"));
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata&) override {
    // Set before the wait starts: a test that sees it true knows the flow has entered the dial and
    // has no packet connection yet.
    dialing = true;
    // The Notify is local and nothing signals it, so the wait can end only by cancellation of the
    // coroutine that awaits the dial.
    koru_common::sync::Notify never;
    co_await never.wait();  // until cancelled
    co_return koru_common::fail(koru_common::ProxyError::proxy("dial cancelled"));
  }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::atomic<bool> dialing{false};

 private:
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

const udp::endpoint kClient(make_address("198.18.0.1"), 40000);
// A TUN prefix that holds none of the tests' destinations.
const TunPrefixes kPrefixes{asio::ip::make_address_v4("172.19.0.1"), 30, std::nullopt, 0};

// Base of the NAT and single-flow tests. The test body runs on its own thread and meets the
// coroutines on rt only through queues, atomics, futures and polling with eventually().
struct TunUdpTest : ::testing::Test {
  koru_common::runtime::Runtime rt{2};
  std::shared_ptr<koru_common::time::ManualTimeSource> clock =
      std::make_shared<koru_common::time::ManualTimeSource>();
  std::shared_ptr<Tunnel> tunnel = listener_test::make_direct_tunnel();
  // The clock is set before any flow starts, so idle deadlines are measured on it from the first
  // datagram and move only when a test calls advance().
  TunUdpTest() { tunnel->set_time_source(clock); }
  // This body runs before the members are destroyed, so the runtime is stopped while the tunnel
  // and the clock still exist.
  ~TunUdpTest() override { rt.stop(); }

  // A NAT task over a socket the test feeds.
  struct Nat {
    std::shared_ptr<FakeTunSocket> socket = std::make_shared<FakeTunSocket>();
    // Shared with the NAT's flow table, which counts its flows in it. The test holds its own
    // reference and can read the value after the task has ended.
    std::shared_ptr<std::atomic<std::uint64_t>> live = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::future<void> done;
  };
  Nat start_nat(TunPrefixes prefixes, bool dns_hijack) {
    Nat nat;
    // The fields are filled by position, so their order must match the struct. The 30 s is the
    // idle timeout that the tests step over with the manual clock.
    UdpNatInputs in{rt.executor(), "tun-test", 30s,     std::nullopt, tunnel,
                    nat.live,      nat.socket, nullptr, prefixes,     dns_hijack};
    // The strand keeps the steps of the task from running at the same time on different runtime
    // threads. The future becomes ready when run_udp_nat returns, and its get() rethrows an
    // exception that left the task.
    nat.done = asio::co_spawn(asio::make_strand(rt.executor()), run_udp_nat(std::move(in)), asio::use_future);
    return nat;
  }

  // One flow task on its own, with the reply queue the test holds.
  std::future<koru_common::Result<void, std::string>> start_flow(
      udp::endpoint destination, QueueReceiver<Payload> uplink, ReplySender replies,
      FlowActivity activity = nullptr, std::shared_ptr<const sniffer::Sniffer> sniffer = nullptr) {
    // A caller that does not care about activity passes nothing and gets a throwaway counter, so
    // the flow has a valid one to write to.
    if (!activity) activity = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The receiving end of the uplink moves into the flow. The test keeps the sending end, and
    // dropping it tells the flow that no more datagrams will come.
    UdpFlowContext ctx{
        rt.executor(),
        kClient,
        destination,
        "tun-test",
        30s,
        std::move(uplink),
        std::move(replies),
        std::move(activity),
        std::make_shared<const TunUdpListener>(TunUdpListener{tunnel, std::move(sniffer), std::nullopt})};
    return asio::co_spawn(asio::make_strand(rt.executor()), handle_tun_udp_flow(std::move(ctx)),
                          asio::use_future);
  }
};

// ---- The NAT task end to end ------------------------------------------------------

TEST_F(TunUdpTest, NatRelaysFlowsFiltersDestinationsAndEndsIdleFlows) {
  Capture capture;
  EchoServer echo;
  Nat nat = start_nat(TunPrefixes{asio::ip::make_address_v4("198.18.0.1"), 16, std::nullopt, 0}, true);
  auto& socket = nat.socket;
  auto& live = nat.live;

  // Never routed: broadcast, multicast, the TUN's own prefix.
  for (const char* dst : {"255.255.255.255", "224.0.0.251", "198.18.9.9"})
    socket->feed(kClient, udp::endpoint(make_address(dst), 5353), "x");
  // The filtered datagrams were queued before these two, so once the echoes are back, the drops
  // have been handled and their log lines can be counted without polling.
  socket->feed(kClient, echo.endpoint(), "one");
  socket->feed(kClient, echo.endpoint(), "two");
  ASSERT_TRUE(eventually([&] { return socket->sent().size() >= 2; }));
  auto sent = socket->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].source, echo.endpoint());  // as if the peer had answered the client itself
    EXPECT_EQ(sent[i].destination, kClient);
  }
  EXPECT_EQ(sent[0].payload, bytes("one"));
  EXPECT_EQ(sent[1].payload, bytes("two"));
  EXPECT_EQ(capture.count(Level::Debug, "tun UDP: dropping non-routable dst"), 3u);
  // Both datagrams had the same client and destination, so they share one flow.
  EXPECT_EQ(live->load(), 1u);
  EXPECT_TRUE(
      capture.contains(Level::Info, "UDP 198.18.0.1:40000 --> " + echo.endpoint().address().to_string()));

  // The flow is a tracked connection that counts its traffic.
  auto conns = tunnel->conn_table()->snapshot_all();
  ASSERT_EQ(conns.size(), 1u);
  // "one" and "two" are 3 payload bytes each: 3 + 3 = 6 sent, and the same 6 come back as echoes.
  // Headers are not counted.
  EXPECT_EQ(conns[0].upload, 6);
  EXPECT_EQ(conns[0].download, 6);

  // Idle for the whole timeout: the flow ends and leaves both tables.
  clock->advance(31s);
  // The flow count and the connection table are polled together, so the test assumes nothing about
  // which one is cleared first.
  ASSERT_TRUE(eventually([&] { return live->load() == 0 && tunnel->conn_table()->size() == 0; }));

  // The next datagram of the pair starts a new flow.
  socket->feed(kClient, echo.endpoint(), "three");
  ASSERT_TRUE(eventually([&] { return socket->sent().size() == 3; }));
  EXPECT_EQ(socket->sent()[2].payload, bytes("three"));
  EXPECT_EQ(live->load(), 1u);

  socket->end_input();
  ASSERT_EQ(nat.done.wait_for(5s), std::future_status::ready);
  nat.done.get();
  EXPECT_EQ(live->load(), 0u);
  // The flow count must be 0 as soon as the NAT is done, but the connection entry is polled for
  // and may go a little later.
  EXPECT_TRUE(eventually([&] { return tunnel->conn_table()->size() == 0; }));
}

TEST_F(TunUdpTest, PortFiftyThreeIsRoutedOnlyWithoutDnsHijack) {
  // The tunnel has no DNS resolver: a hijacked query gets no answer.
  for (const bool hijack : {false, true}) {
    SCOPED_TRACE(hijack);
    EchoServer echo;
    Nat nat = start_nat(kPrefixes, hijack);
    auto& socket = nat.socket;
    socket->feed(kClient, udp::endpoint(make_address("127.0.0.1"), 53), "query");
    socket->feed(kClient, echo.endpoint(), "after");  // processed after the query
    ASSERT_TRUE(eventually([&] { return !socket->sent().empty(); }));
    EXPECT_EQ(nat.live->load(), hijack ? 1u : 2u);
    socket->end_input();
    ASSERT_EQ(nat.done.wait_for(5s), std::future_status::ready);
  }
}

// A hosts answer to a hijacked query waits for the answer hook, which runs
// on the blocking pool; the NAT that ends meanwhile waits for the hook too,
// so no pool thread is left touching its reply queue once it is gone.
TEST_F(TunUdpTest, AHijackedHostsAnswerWaitsForTheHookAndTheEndWaitsForBoth) {
  namespace msg = koru_dns::message;
  tunnel->set_resolver(listener_test::hosts_resolver("hooked.test", "10.6.6.6"));
  // `entered` tells the test that the hook is running, and `release` lets the hook go on. Together
  // they hold the answer at a known point without sleeping.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  koru_dns::answer_hook::install(std::make_shared<koru_dns::answer_hook::Hook>(
      [&entered, released](std::string_view, const asio::ip::address&, std::chrono::nanoseconds) {
        // A promise can be set only once and a second call throws, so this test must cause exactly
        // one answer.
        entered.set_value();
        released.wait();
      }));
  // Declared after the promises, so it is destroyed before them: the hook refers to `entered` and
  // must be uninstalled first. As a destructor it also runs when an ASSERT returns early, so the
  // hook does not leak into later tests.
  struct Uninstall {
    ~Uninstall() { koru_dns::answer_hook::install(nullptr); }
  } uninstall;

  Nat nat = start_nat(kPrefixes, true);
  const auto q = *msg::encode(
      msg::make_query(9, msg::Question{*msg::Name::from_ascii("hooked.test"), msg::type::A, msg::kClassIn}));
  nat.socket->feed(kClient, udp::endpoint(make_address("127.0.0.1"), 53), std::string(q.begin(), q.end()));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // The hook is still blocked on `released` here, so a reply that was already sent could not have
  // waited for it.
  EXPECT_TRUE(nat.socket->sent().empty()) << "the reply left before the hook returned";

  nat.socket->end_input();
  // This is 50 ms of real time, not of the manual clock. The hook is held until release is set
  // below, so the NAT has to stay pending however long the wait is.
  EXPECT_NE(nat.done.wait_for(50ms), std::future_status::ready) << "the NAT ended under a running hook";
  release.set_value();
  ASSERT_EQ(nat.done.wait_for(5s), std::future_status::ready);
  nat.done.get();
}

TEST_F(TunUdpTest, UnmappedFakeIpCreatesNoFlow) {
  Capture capture;
  auto fake = std::make_shared<FixedFakeIps>();
  fake->pool[make_address("198.18.0.9")] = "";
  tunnel->set_fake_ip_view(fake);
  EchoServer echo;
  Nat nat = start_nat(kPrefixes, false);
  auto& socket = nat.socket;
  socket->feed(kClient, udp::endpoint(make_address("198.18.0.9"), 443), "a");
  socket->feed(kClient, udp::endpoint(make_address("198.18.0.9"), 443), "b");
  // Serves as a marker: its echo shows that the NAT has already handled "a" and "b".
  socket->feed(kClient, echo.endpoint(), "c");
  ASSERT_TRUE(eventually([&] { return !socket->sent().empty(); }));
  // Only the echo flow counts. The drop comes before a flow is created, and "b" is judged afresh,
  // which is why the message is logged twice.
  EXPECT_EQ(nat.live->load(), 1u);
  EXPECT_EQ(capture.count(Level::Debug, "tun udp: drop datagram to unmapped fake-ip 198.18.0.9:443"), 2u);
  socket->end_input();
  ASSERT_EQ(nat.done.wait_for(5s), std::future_status::ready);
}

// ---- One flow --------------------------------------------------------------------

TEST_F(TunUdpTest, FlowEndsWithTheErrorOfItsDestination) {
  auto fake = std::make_shared<FixedFakeIps>();
  fake->pool[make_address("198.18.0.9")] = "";
  fake->pool[make_address("198.18.0.10")] = "nowhere.invalid";
  tunnel->set_fake_ip_view(fake);
  const struct {
    const char* ip;
    std::string error;
  } cases[] = {
      {"198.18.0.9", "unmapped fake-ip destination"},
      // The name has no address and the tunnel no resolver.
      {"198.18.0.10", "dst_ip not resolved for nowhere.invalid:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // The sender stays alive until the end of the round, so the flow cannot end because its uplink
    // closed: only the destination error can end it.
    auto [uplink_tx, uplink_rx] = make_queue<Payload>(kUplinkQueueLen);
    auto [reply_tx, reply_rx] = make_queue<ReplyDatagram>(8);
    (void)uplink_tx.try_push(bytes("x"));
    auto flow = start_flow(udp::endpoint(make_address(c.ip), 9), std::move(uplink_rx), reply_tx);
    ASSERT_EQ(flow.wait_for(5s), std::future_status::ready);
    auto r = flow.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Checked without polling: a flow that failed on its destination must have no connection entry
    // once its result is ready.
    EXPECT_EQ(tunnel->conn_table()->size(), 0u);
  }
}

TEST_F(TunUdpTest, OnlyAcceptedRepliesKeepAFlowAlive) {
  for (const bool queue_full : {true, false}) {
    SCOPED_TRACE(queue_full);
    Capture capture;
    ManualPeer peer;
    const std::uint64_t start_ms = koru_tunnel::udp::clock_ms(*clock);
    auto [uplink_tx, uplink_rx] = make_queue<Payload>(kUplinkQueueLen);
    // Capacity 1, filled at once by a dummy entry that is never popped, makes the queue refuse
    // each reply. With capacity 8 every reply fits.
    auto [reply_tx, reply_rx] = make_queue<ReplyDatagram>(queue_full ? 1 : 8);
    if (queue_full) (void)reply_tx.try_push(ReplyDatagram{});
    // 7 is a marker that no clock value of this test should match. If it is still 7 later, neither
    // the sent "hello" nor the refused replies have touched the activity.
    auto activity = std::make_shared<std::atomic<std::uint64_t>>(7);
    (void)uplink_tx.try_push(bytes("hello"));
    auto flow = start_flow(peer.socket.local_endpoint(), std::move(uplink_rx), reply_tx, activity);
    ASSERT_EQ(peer.receive(), "hello");  // sent at 0 s: idle at 30 s
    // A reply at 0 s: once the flow has handled it, it is done with the send.
    peer.reply("r0");
    if (queue_full) {
      ASSERT_TRUE(eventually([&] { return capture.count(Level::Debug, "tun UDP reply queue full") == 1; }));
    } else {
      // Popping r0 here leaves the queue empty, so the next entry taken below has to be r1.
      ASSERT_TRUE(eventually([&] { return reply_rx.try_pop().has_value(); }));
    }

    clock->advance(20s);
    peer.reply("r1");
    if (queue_full) {
      // The count is cumulative within the round: r0 made it 1, r1 makes it 2.
      ASSERT_TRUE(eventually([&] { return capture.count(Level::Debug, "tun UDP reply queue full") == 2; }));
      EXPECT_TRUE(capture.contains(Level::Debug, "dropping reply to 198.18.0.1:40000 (from 127.0.0.1:"));
      EXPECT_EQ(activity->load(), 7u);
    } else {
      // The activity takes the clock's time at the accepted reply, 20,000 ms after the start.
      // Waiting for it first allows a single try_pop below, which relies on the reply being queued
      // before the activity is updated.
      ASSERT_TRUE(eventually([&] { return activity->load() == start_ms + 20000; }));
      std::optional<ReplyDatagram> r1 = reply_rx.try_pop();
      ASSERT_TRUE(r1);
      EXPECT_EQ(r1->payload, bytes("r1"));
      EXPECT_EQ(r1->source, peer.socket.local_endpoint());
      EXPECT_EQ(r1->destination, kClient);
    }

    clock->advance(11s);  // 31 s: past the deadline the send set
    // The refused replies at 0 s and 20 s did not extend the deadline, so the flow ends now. An
    // idle end is a success, not an error.
    if (queue_full) {
      ASSERT_EQ(flow.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(flow.get());
      continue;
    }
    // An accepted reply at 20 s moved the deadline to 50 s.
    EXPECT_EQ(flow.wait_for(100ms), std::future_status::timeout);
    // 31 s + 20 s = 51 s, past the extended deadline of 50 s.
    clock->advance(20s);
    ASSERT_EQ(flow.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(flow.get());
  }
}

TEST_F(TunUdpTest, FlushOfUdpSessionsEndsAFlowQuietly) {
  // The dialing round has to come last: it replaces the fixture's tunnel with one that can only
  // hang, and the plain round needs the working one.
  for (const bool while_dialing : {false, true}) {
    SCOPED_TRACE(while_dialing);
    auto hanging = std::make_shared<HangingOutbound>();
    if (while_dialing) {
      koru_tunnel::tunnel::TunnelSettings settings;
      settings.find_process_mode = koru_common::FindProcessMode::Off;
      tunnel = std::make_shared<Tunnel>(hanging, hanging, settings);
      tunnel->set_mode(koru_common::TunnelMode::Direct);
      // The fixture's constructor set the clock on the tunnel it made, so the replacement needs it
      // set again.
      tunnel->set_time_source(clock);
    }
    ManualPeer peer;
    auto [uplink_tx, uplink_rx] = make_queue<Payload>(kUplinkQueueLen);
    auto [reply_tx, reply_rx] = make_queue<ReplyDatagram>(8);
    (void)uplink_tx.try_push(bytes("hello"));
    auto flow = start_flow(peer.socket.local_endpoint(), std::move(uplink_rx), reply_tx);
    if (while_dialing) {
      ASSERT_TRUE(eventually([&] { return hanging->dialing.load(); }));
    } else {
      ASSERT_EQ(peer.receive(), "hello");
      ASSERT_EQ(tunnel->conn_table()->size(), 1u);
    }
    // In one round the flow is relaying, in the other it is still inside dial_udp. The flush has
    // to reach both, and in the second it must cancel the pending dial.
    tunnel->flush_udp_sessions();
    ASSERT_EQ(flow.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(flow.get());
    // Read right after the result, without polling: the flow must have dropped its entry before it
    // reports its end.
    EXPECT_EQ(tunnel->conn_table()->size(), 0u);
  }
}

// Turns a hex text file into bytes: white space is removed first, so "c3 ff" gives 0xc3, 0xff. A
// file that cannot be opened gives an empty Payload, which the caller's size check catches. The
// path is relative to the working directory.
Payload read_hex(const char* path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  Payload out;
  // Stops before an unpaired last digit, which is ignored. std::stoi throws on a pair that does
  // not start with a number.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(TunUdpTest, QuicSniffingNamesTheFlowAndKeepsItsDatagramsInOrder) {
  const Payload initial = read_hex("data/quic/rfc9001_client_initial.hex");  // names example.com
  // QUIC requires a client to pad a datagram with an Initial packet to at least 1200 bytes. The
  // check also catches a missing or cut data file before the cases run.
  ASSERT_EQ(initial.size(), 1200u);
  const struct {
    const char* what;
    Payload first;
    std::string shown_host;
  } cases[] = {
      {"QUIC Initial", initial, "example.com"},
      {"not QUIC", bytes("plain"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture;
    ManualPeer peer;
    koru_config::SnifferConfig config;
    config.enable = true;
    // The peer's port is chosen by the kernel in each round, so the sniffer has to be configured
    // with it rather than with a fixed port.
    config.quic_ports = {peer.socket.local_endpoint().port()};
    config.override_destination = true;
    auto [uplink_tx, uplink_rx] = make_queue<Payload>(kUplinkQueueLen);
    auto [reply_tx, reply_rx] = make_queue<ReplyDatagram>(8);
    (void)uplink_tx.try_push(c.first);
    (void)uplink_tx.try_push(bytes("second"));
    // Both datagrams are already queued when the flow starts. Whatever the sniffer does with the
    // first one, "second" must not overtake it.
    auto flow = start_flow(peer.socket.local_endpoint(), std::move(uplink_rx), reply_tx, nullptr,
                           sniffer::Sniffer::from_config(config));
    // The sniffed datagram still has to reach the peer whole, although the flow is now shown under
    // the name found in it. The name changes what is logged, not where this direct flow sends.
    EXPECT_EQ(peer.receive(), std::string(c.first.begin(), c.first.end()));
    EXPECT_EQ(peer.receive(), "second");
    EXPECT_TRUE(capture.contains(
        Level::Info, fmt::format("--> {}:{} match", c.shown_host, peer.socket.local_endpoint().port())));
    uplink_tx = {};  // the flow table forgets the flow
    ASSERT_EQ(flow.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(flow.get());
  }
}

// ---- The flow table ----------------------------------------------------------------

struct FlowTableTest : ::testing::Test {
  std::shared_ptr<std::atomic<std::uint64_t>> live = std::make_shared<std::atomic<std::uint64_t>>(0);
  UdpFlowTable table{live};
  // Maps a task id to its flow key and activity. It is kept outside the table and passed into the
  // calls that evict or remove, so both have to be filled in step, as add() does.
  TaskFlowIndex index;
  // Holding a receiver keeps its flow open in the table's eyes. Positions follow the order of the
  // add() calls, not the flow number n.
  std::vector<QueueReceiver<Payload>> uplinks;  // the flows' ends
  std::uint64_t next_id = 1;

  static FlowKey key(int n) {
    return {udp::endpoint(make_address("198.18.0.1"), static_cast<std::uint16_t>(10000 + n)),
            udp::endpoint(make_address("127.0.0.1"), 9)};
  }
  // Every call takes a new task id, also when the key is already there. The table entry is then
  // replaced, while the index row of the earlier task stays, just as when an old task has not
  // ended yet.
  FlowActivity add(int n, std::uint64_t at) {
    auto [tx, rx] = make_queue<Payload>(kUplinkQueueLen);
    uplinks.push_back(std::move(rx));
    auto activity = std::make_shared<std::atomic<std::uint64_t>>(at);
    const std::uint64_t id = next_id++;
    index.insert_or_assign(id, std::make_pair(key(n), activity));
    table.insert(key(n), FlowEntry{std::move(tx), activity, id});
    return activity;
  }
};

TEST_F(FlowTableTest, FullTableEvictsTheLeastRecentlyActiveFlow) {
  Capture capture;
  // The multiplication scatters the activity values, so their order does not follow the insertion
  // order. For n = 0 the result is 1000 + 0, the lowest value the formula can give.
  for (int n = 0; n < int(kMaxUdpFlows); ++n) add(n, 1000 + std::uint64_t((n * 7919) % kMaxUdpFlows));
  // Flow 0 has the smallest value (1000); make another one older still.
  add(500, 5);  // replaces flow 500 under the same key
  // The size is unchanged because the second flow 500 took the place of the first. It is now the
  // newest entry with the oldest activity, 5, so evicting by age of insertion would pick the wrong
  // flow.
  ASSERT_EQ(table.size(), kMaxUdpFlows);
  EXPECT_EQ(live->load(), kMaxUdpFlows);

  table.evict_for_insert(index);
  EXPECT_EQ(table.size(), kMaxUdpFlows - 1);
  EXPECT_EQ(live->load(), kMaxUdpFlows - 1);
  EXPECT_EQ(table.find(key(500)), nullptr);
  EXPECT_NE(table.find(key(0)), nullptr);
  EXPECT_TRUE(capture.contains(Level::Debug,
                               "tun UDP flow table full: evicting LRU flow (198.18.0.1:10500, 127.0.0.1:9)"));
}

TEST_F(FlowTableTest, ClosedFlowsGoBeforeAnyEviction) {
  Capture capture;
  for (int n = 0; n < int(kMaxUdpFlows); ++n) add(n, 100 + std::uint64_t(n));
  // The flows were added from 0 upwards, so position 10 is flow 10. Dropping the receiver closes
  // the queue, and the table can see that from the sender it holds.
  uplinks[10].reset();  // those flows' tasks ended
  uplinks[20].reset();
  table.evict_for_insert(index);
  EXPECT_EQ(table.size(), kMaxUdpFlows - 2);
  EXPECT_EQ(live->load(), kMaxUdpFlows - 2);
  // Flow 0 has the lowest activity, 100, and would be the one evicted if clearing the two closed
  // flows had not already made room.
  EXPECT_NE(table.find(key(0)), nullptr);  // the oldest stays
  EXPECT_EQ(index.size(), kMaxUdpFlows - 2);
  EXPECT_FALSE(capture.contains(Level::Debug, "evicting LRU flow"));
}

TEST_F(FlowTableTest, AnEndedTaskRemovesOnlyItsOwnFlow) {
  add(1, 10);  // task 1
  add(1, 20);  // task 2, a newer flow under the same key
  EXPECT_EQ(live->load(), 1u);
  // The index still knows task 1 under this key, but the table entry now carries task id 2. The
  // ids differ, so the entry stays: a late end of an old task must not cut off the flow that
  // replaced it.
  table.remove_task_flow(index, 1);
  ASSERT_NE(table.find(key(1)), nullptr);
  EXPECT_EQ(table.find(key(1))->task_id, 2u);
  table.remove_task_flow(index, 2);
  EXPECT_EQ(table.find(key(1)), nullptr);
  EXPECT_EQ(live->load(), 0u);
  table.remove(key(1));  // gone already: the counter stays at 0
  EXPECT_EQ(live->load(), 0u);
}

// ---- Helpers --------------------------------------------------------------------------

TEST(TunUdpHelpers, NonRoutableDestinations) {
  const TunPrefixes p{asio::ip::make_address_v4("198.18.0.1"), 16,
                      asio::ip::make_address_v6("fdfe:dcba:9876::1"), 126};
  const struct {
    const char* ip;
    bool dropped;
  } cases[] = {
      {"255.255.255.255", true},    {"224.0.0.251", true},    {"239.255.255.250", true},
      {"198.18.0.0", true},         {"198.18.255.255", true}, {"198.19.0.0", false},
      {"8.8.8.8", false},           {"ff02::fb", true},       {"fdfe:dcba:9876::3", true},
      {"fdfe:dcba:9876::4", false}, {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_non_routable_dst(make_address(c.ip), p), c.dropped) << c.ip;

  // A /0 covers every IPv4 address. It is an edge case for mask arithmetic, since shifting a
  // 32-bit value by 32 is undefined in C++.
  TunPrefixes all{asio::ip::make_address_v4("10.0.0.1"), 0, std::nullopt, 0};
  EXPECT_TRUE(is_non_routable_dst(make_address("1.2.3.4"), all));
  EXPECT_FALSE(is_non_routable_dst(make_address("2001:db8::1"), all));  // no IPv6 prefix
  // The other end of the range: a /32 matches only the address itself.
  TunPrefixes one{asio::ip::make_address_v4("10.0.0.1"), 32, std::nullopt, 0};
  EXPECT_TRUE(is_non_routable_dst(make_address("10.0.0.1"), one));
  EXPECT_FALSE(is_non_routable_dst(make_address("10.0.0.2"), one));
}

TEST(TunUdpHelpers, DnsSaturationWarnsAtPowersOfTwo) {
  Capture capture;
  std::atomic<std::uint64_t> dropped{0};
  // Each call adds one to the counter and warns when the new value is a power of two. Nine calls
  // pass 1, 2, 4 and 8, hence four warnings, and the ninth stays silent.
  for (int i = 0; i < 9; ++i) warn_dns_hijack_saturated(dropped);
  EXPECT_EQ(dropped.load(), 9u);
  EXPECT_EQ(capture.count(Level::Warn, "tun dns-hijack saturated:"), 4u);
  for (const char* n : {"1", "2", "4", "8"}) {
    EXPECT_TRUE(capture.contains(
        Level::Warn,
        fmt::format("tun dns-hijack saturated: {} responses dropped (64 in-flight cap or reply queue full)",
                    n)));
  }
}

}  // namespace
}  // namespace koru_listener::tun
