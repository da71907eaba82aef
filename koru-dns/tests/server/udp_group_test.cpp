// The UDP side of the DNS server on real loopback sockets: which socket of a
// group a client's datagrams reach, how a read takes its datagrams, and how
// a batch of answers leaves. One io_context driven by the test orders every
// wait.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <koru_dns/server.hpp>

#include "server/udp_group.hpp"

namespace koru_dns::server::detail {
namespace {

using Udp = asio::ip::udp;
const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Every datagram queued on `socket`, as text.
std::vector<std::string> drain(Udp::socket& socket) {
  std::vector<std::string> out;
  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return out;
    out.emplace_back(buf.data(), std::size_t(n));
  }
}

// The CPUs this process may run on.
std::vector<unsigned> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<unsigned> cpus;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// The system delivers a loopback datagram on the CPU that sent it, so a
// sender pinned to a CPU stands for a client whose queries arrive there.
// Several source ports stand for one client's several sockets: with the
// system's own choice (by address) they would spread over the group.
TEST(UdpGroup, EachCpusDatagramsReachOneSocketWhateverTheirSourcePorts) {
  asio::io_context io;
  constexpr std::size_t kMembers = 3;
  const std::vector<asio::any_io_executor> executors(kMembers, asio::any_io_executor(io.get_executor()));
  auto group = bind_udp_group(executors, Udp::endpoint(kLoopback, 0));
  ASSERT_TRUE(group) << group.error().message();
  const Udp::endpoint to = group->front()->local_endpoint();

  std::vector<unsigned> cpus = allowed_cpus();
  if (cpus.size() > 8) cpus.resize(8);
  for (const unsigned cpu : cpus) {
    SCOPED_TRACE("cpu " + std::to_string(cpu));
    std::thread sender([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
      asio::io_context own;
      for (int port = 0; port < 6; ++port) {
        Udp::socket client(own, Udp::endpoint(kLoopback, 0));
        client.send_to(asio::buffer(std::to_string(port)), to);
      }
    });
    sender.join();
    for (std::size_t m = 0; m < kMembers; ++m) {
      const std::size_t got = drain(*(*group)[m]).size();
      EXPECT_EQ(got, m == steered_member(cpu, kMembers) ? 6u : 0u) << "member " << m;
    }
  }
}

struct Socket {
  asio::io_context io;
  // The test runs the context in steps: it must not stop when it runs dry.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<Udp::socket> server = std::make_shared<Udp::socket>(io, Udp::endpoint(kLoopback, 0));
  Udp::socket client{io, Udp::endpoint(kLoopback, 0)};
  DatagramReader reader{server};

  void send(const std::string& bytes) { client.send_to(asio::buffer(bytes), server->local_endpoint()); }
  // The texts of one receive; the error text for a datagram that failed.
  std::vector<std::string> receive() {
    auto n = reader.receive();
    EXPECT_TRUE(n) << n.error().message();
    std::vector<std::string> out;
    for (std::size_t i = 0; n && i < *n; ++i) {
      auto d = reader.datagram(i);
      if (!d) {
        out.push_back("error: " + d.error().message());
        continue;
      }
      EXPECT_EQ(d->from, client.local_endpoint());
      out.push_back(text_of(d->bytes));
    }
    return out;
  }
};

TEST(UdpGroup, AReadTakesAWholeBatchThenTheRestThenNothing) {
  Socket s;
  const int batch = int(DatagramReader::kBatch);
  for (int i = 0; i < batch + 3; ++i) s.send(std::to_string(i));
  std::vector<std::string> whole;
  for (int i = 0; i < batch; ++i) whole.push_back(std::to_string(i));
  EXPECT_EQ(s.receive(), whole);
  EXPECT_EQ(s.receive(), (std::vector<std::string>{std::to_string(batch), std::to_string(batch + 1),
                                                   std::to_string(batch + 2)}));
  EXPECT_EQ(s.receive(), std::vector<std::string>{});
}

TEST(UdpGroup, ADatagramTooLongForItsBufferFailsAloneInItsRead) {
  Socket s;
  s.send("a");
  s.send(std::string(DatagramReader::kReceiveBuffer + 1, 'x'));
  s.send("b");
  const auto got = s.receive();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "error: " + koru_common::IoError::from_os(EMSGSIZE).message());
  EXPECT_EQ(got[2], "b");
}

// The wait of a loop whose socket is empty: until a datagram comes, or
// until the loop is cancelled.
TEST(UdpGroup, AWaitEndsWhenADatagramComesOrOnCancellation) {
  Socket s;
  std::optional<asio::error_code> woke;
  asio::co_spawn(s.io, [&]() -> asio::awaitable<void> { woke = co_await s.reader.wait(); }, asio::detached);
  s.io.poll();
  EXPECT_FALSE(woke);
  s.send("q");
  s.io.poll();
  s.io.poll();
  ASSERT_TRUE(woke);
  EXPECT_FALSE(*woke) << woke->message();
  EXPECT_EQ(s.receive(), std::vector<std::string>{"q"});

  asio::cancellation_signal stop;
  std::optional<asio::error_code> cancelled;
  asio::co_spawn(s.io, [&]() -> asio::awaitable<void> { cancelled = co_await s.reader.wait(); },
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  s.io.poll();
  EXPECT_FALSE(cancelled);
  stop.emit(asio::cancellation_type::terminal);
  s.io.poll();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, asio::error::operation_aborted);
}

// A reply the system refuses (here: to port 0) is given up alone; the
// replies before and after it in the batch still leave, and the slots keep
// serving the next batch.
TEST(UdpGroup, ASendErrorMidBatchCostsOnlyThatReply) {
  Socket s;
  Udp::socket other(s.io, Udp::endpoint(kLoopback, 0));
  ReplyBatch batch;
  std::atomic<std::uint64_t> dropped{0};
  const auto add = [&](const std::string& text, const Udp::endpoint& to) {
    Bytes& slot = batch.next();
    slot.assign(text.begin(), text.end());
    batch.commit(to);
  };
  add("one", s.client.local_endpoint());
  add("lost", Udp::endpoint(kLoopback, 0));
  add("two", other.local_endpoint());
  add("three", s.client.local_endpoint());
  EXPECT_EQ(batch.size(), 4u);
  batch.send(*s.server, dropped);
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(drain(s.client), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(drain(other), std::vector<std::string>{"two"});
  EXPECT_EQ(dropped.load(), 0u);

  batch.next().assign({'x'});  // not committed: the slot is written again
  add("four", other.local_endpoint());
  batch.send(*s.server, dropped);
  EXPECT_EQ(drain(other), std::vector<std::string>{"four"});
  EXPECT_EQ(drain(s.client), std::vector<std::string>{});
}

// The CPUs the calling thread may run on.
std::vector<unsigned> thread_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof set, &set), 0);
  std::vector<unsigned> cpus;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// A loop's thread, on a thread of the test's own: while few loops of the
// group are busy it keeps off the CPUs whose datagrams reach its socket;
// once many are it may run anywhere again, in between it stays as it is; a
// loop counts as busy for a while after it last took datagrams; and the
// thread gets its CPUs back at the end. The clock is the test's.
TEST(UdpGroup, ALoopKeepsOffItsClientsCpusWhileFewLoopsAreBusy) {
  const std::vector<unsigned> cpus = allowed_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: no other to keep to";
  constexpr std::size_t kMembers = 12;
  // Twenty-four CPUs' worth: away while at most 3 loops are busy, anywhere
  // past 4.
  const auto pace = std::make_shared<GroupPace>(kMembers, 24);
  ASSERT_EQ(pace->roomy, 3u);
  ASSERT_EQ(pace->crowded, 4u);
  const std::size_t member = steered_member(cpus.front(), kMembers);
  std::vector<unsigned> away;
  for (const unsigned c : cpus)
    if (steered_member(c, kMembers) != member) away.push_back(c);
  if (away.empty()) GTEST_SKIP() << "every CPU reaches one member";

  using Clock = GroupPace::Clock;
  const Clock::time_point t0{std::chrono::seconds(1000)};
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  struct Step {
    int at_ms;
    int others;  // other members that take datagrams at the same moment
    bool away;
  };
  const Step steps[] = {
      {0, 0, true},    // alone: off its clients' CPUs
      {1, 3, true},    // four busy: between the two counts, it stays
      {2, 4, false},   // five: anywhere
      {2, 0, false},   // within the moment of its last look: no new look
      {3, 0, false},   // the five still count
      {13, 0, true},   // the others' last datagrams are past: alone again
  };
  std::thread loop([&] {
    const std::vector<unsigned> before = thread_cpus();
    {
      LoopPlacement placement(pace, member);
      EXPECT_FALSE(placement.away());
      EXPECT_EQ(thread_cpus(), before);
      for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
        for (int i = 1; i <= step.others; ++i) pace->took((member + std::size_t(i)) % kMembers, ms(step.at_ms));
        placement.follow(ms(step.at_ms));
        EXPECT_EQ(placement.away(), step.away);
        EXPECT_EQ(thread_cpus(), step.away ? away : before);
      }
      ASSERT_TRUE(placement.away());
    }
    EXPECT_EQ(thread_cpus(), before);
  });
  loop.join();
}

// No pace (a lone socket, a group not steered by CPU), or a member whose
// clients' CPUs are none of the thread's: the thread stays as it is.
TEST(UdpGroup, APlacementWithNothingToKeepOffLeavesTheThread) {
  const std::vector<unsigned> cpus = allowed_cpus();
  const auto now = GroupPace::Clock::now();
  std::thread loop([&] {
    const std::vector<unsigned> before = thread_cpus();
    LoopPlacement lone(nullptr, 0);
    lone.follow(now);
    EXPECT_FALSE(lone.away());
    // A member no allowed CPU steers to: one past the highest allowed CPU.
    const std::size_t members = std::size_t(cpus.back()) + 2;
    LoopPlacement spare(std::make_shared<GroupPace>(members, cpus.size()), members - 1);
    spare.follow(now);
    EXPECT_FALSE(spare.away());
    EXPECT_EQ(thread_cpus(), before);
  });
  loop.join();
}

}  // namespace
}  // namespace koru_dns::server::detail
