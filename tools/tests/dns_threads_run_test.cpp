// `koru-cli run` serving a document's dns.listen on every I/O thread: sixteen
// clients on sockets of their own, each with a window of queries in flight,
// get every answer right (hosts, fake-IP, and names of an unbound on
// loopback), and dig over TCP is answered as before; and one client's
// loop runs beside that client rather than on its CPU.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "dns_core.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/udp_clients.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::shell;
namespace message = koru_dns::message;

TEST(DnsThreadsRun, ManyClientsAtOnceAreAllAnswered) {
  KORU_REQUIRE_PEER(dns_test::find_program("unbound") && dns_test::find_program("dig"),
                    "unbound or dig is not installed");
  dns_test::TempDir dir;
  const std::uint16_t upstream = dns_test::free_port();
  const auto conf = dir.write("unbound.conf", dns_test::unbound_conf(dir.path(), upstream));
  auto unbound = dns_test::Peer::start({*dns_test::find_program("unbound"), "-d", "-c", conf.string()},
                                       dir.path() / "unbound.log");
  ASSERT_TRUE(unbound);
  // One attempt of at most 3 s, so that a lost reply shows up as a wrong output rather than being
  // hidden by a retry.
  const auto dig = [](std::uint16_t port, const char* args) {
    return shell(fmt::format("dig @127.0.0.1 -p {} +time=3 +tries=1 {}", port, args));
  };
  for (int i = 0; i < 100 && dig(upstream, "+short www.test A") != "192.0.2.10"; ++i)
    std::this_thread::sleep_for(50ms);
  const std::uint16_t listen = dns_test::free_port();
  const auto document = dir.write("core.yaml", fmt::format(R"(mode: rule
hosts:
  local.test: 10.9.9.9
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter:
    - www.test
  nameserver:
    - 127.0.0.1:{}
rules:
  - MATCH,DIRECT
)",
                                                           listen, upstream));
  std::filesystem::create_directories(dir.path() / "home");
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  ASSERT_EQ(cli.wait_ready(), listen) << cli.output();

  const dns_test::WindowedLoad load;
  const auto kind = [&](std::uint16_t id) { return (id % load.window) % 3; };
  const dns_test::LoadOutcome outcome = dns_test::ask_in_windows(
      listen, load,
      [&](std::uint16_t id) {
        static constexpr const char* kNames[] = {"local.test", "faked.example", "www.test"};
        return dns_test::encode(message::make_query(
            id, message::Question{dns_test::name(kNames[kind(id)]), message::type::A, message::kClassIn}));
      },
      [&](std::uint16_t id, const message::Message& m) {
        if (m.answers.empty()) return false;
        const auto address = m.answers[0].address();
        if (!address) return false;
        switch (kind(id)) {
          case 0: return address->to_string() == "10.9.9.9";
          // A prefix test: which address of the /16 the name gets is left open, but each one in it
          // starts with 198.18.
          case 1: return address->to_string().rfind("198.18.", 0) == 0;
          default: return address->to_string() == "192.0.2.10";
        }
      });
  // A wrong answer still counts as answered, so both checks are needed: this one finds lost
  // replies, the next one finds replies with the wrong content.
  EXPECT_EQ(outcome.unanswered, 0);
  EXPECT_EQ(outcome.right, load.clients * load.window * load.windows);
  EXPECT_EQ(dig(listen, "+tcp +short www.test A"), "192.0.2.10");
  EXPECT_EQ(cli.terminate(), std::optional<int>(0)) << cli.output();
}

// The CPUs of a "Cpus_allowed_list" line ("0-3,6").
std::set<unsigned> cpu_list(const std::string& text) {
  std::set<unsigned> cpus;
  std::size_t at = 0;
  while (at < text.size()) {
    // After the last comma find gives npos, which is cut to the text's size; `at` then moves past
    // the end and the loop stops. "0-3,6" yields "0-3", then "6".
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, end - at);
    const std::size_t dash = part.find('-');
    // Without a dash the npos length takes the whole part, and `last` equals `first`: "6" adds CPU
    // 6 alone.
    const unsigned first = unsigned(std::stoul(part.substr(0, dash)));
    const unsigned last = dash == std::string::npos ? first : unsigned(std::stoul(part.substr(dash + 1)));
    for (unsigned c = first; c <= last; ++c) cpus.insert(c);
    at = end + 1;
  }
  return cpus;
}

// The CPUs each thread of process `pid` may run on.
std::vector<std::set<unsigned>> thread_cpus(pid_t pid) {
  std::vector<std::set<unsigned>> out;
  std::error_code ec;
  // Each entry under task is one thread. With `ec`, a process that cannot be opened gives an empty
  // list rather than an exception, and a thread that has ended by the time its status is opened
  // adds nothing.
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Cpus_allowed_list:", 0) == 0)
        out.push_back(cpu_list(line.substr(line.find_first_not_of(" \t", 18))));
  }
  return out;
}

// One client sending from one CPU keeps one loop busy; that loop's thread
// then keeps off the client's CPU (the one its queries arrive on), while the
// other threads may still run there.
TEST(DnsThreadsRun, OneClientsLoopRunsOffItsCpu) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // koru-cli inherits this mask when it is started, so the CPUs counted here are also the ones its
  // threads begin with.
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one CPU: no other to run on";
  unsigned client_cpu = 0;
  while (!CPU_ISSET(client_cpu, &mine)) ++client_cpu;
  dns_test::TempDir dir;
  const std::uint16_t listen = dns_test::free_port();
  const auto document = koru_cli_test::write_local_dns_core(dir, listen);
  std::filesystem::create_directories(dir.path() / "home");
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  ASSERT_EQ(cli.wait_ready(), listen) << cli.output();

  // Plain variables are enough: the client thread alone touches them until join, and they are read
  // after it.
  bool kept_off = false;
  bool others_there = false;
  int answered = 0;
  // A thread of its own, because pinning holds for the calling thread only. A failed ASSERT in
  // here leaves just this lambda; `kept_off` then stays false and the test fails after the join.
  std::thread client([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(client_cpu, &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), listen);
    const timeval patience{1, 0};  // a lost reply costs a second, not the test
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::array<std::uint8_t, 512> reply{};
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Ends with the first round after which some thread is off the client's CPU. The 20 s are
    // checked between rounds only, so a round that loses replies can run past them.
    for (std::uint16_t id = 0; !kept_off && std::chrono::steady_clock::now() < until;) {
      for (int i = 0; i < 32; ++i, ++id) {
        const message::Question question{dns_test::name("local.test"), message::type::A, message::kClassIn};
        socket.send_to(asio::buffer(dns_test::encode(message::make_query(id, question))), to);
      }
      // Takes up the round's replies before the next 32 go out, which bounds the queries in
      // flight. Replies are counted, not matched to their ids.
      for (int i = 0; i < 32; ++i)
        if (::recv(socket.native_handle(), reply.data(), reply.size(), 0) > 0) ++answered;
      // Cleared for each look, so both flags describe the same scan of the threads: one round must
      // show a thread that keeps off and another that may still run there.
      kept_off = false;
      others_there = false;
      for (const auto& cpus : thread_cpus(cli.pid())) {
        if (cpus.contains(client_cpu)) {
          others_there = true;
        } else {
          kept_off = true;
        }
      }
    }
  });
  client.join();
  EXPECT_TRUE(kept_off) << "every thread of koru-cli may still run on CPU " << client_cpu;
  EXPECT_TRUE(others_there);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(cli.terminate(), std::optional<int>(0)) << cli.output();
}

}  // namespace
