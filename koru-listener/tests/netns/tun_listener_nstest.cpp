// The TUN listener end to end, in this program's own network namespace: the
// kernel's sockets send through the listener's device, the userspace stack
// hands the connections to the tunnel, and a test outbound carries them to
// echo servers on loopback.

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <koru_common/adapter.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/task.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/client_stream.hpp"
#include "koru_listener/tun.hpp"
#include "koru_test/netns_process.hpp"
#include "support/kernel_client.hpp"
#include "support/redirect_outbound.hpp"

namespace {

using namespace std::chrono_literals;
using koru_common::fail;
using koru_common::ProxyError;
namespace tun = koru_listener::tun;

asio::awaitable<void> echo_tcp_session(asio::ip::tcp::socket s) {
  std::array<std::uint8_t, 16384> buf;
  asio::error_code ec;
  for (;;) {
    const std::size_t n =
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> echo_tcp(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    asio::error_code ec;
    auto s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), echo_tcp_session(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> echo_udp(std::shared_ptr<asio::ip::udp::socket> socket) {
  std::array<std::uint8_t, 2048> buf;
  for (;;) {
    asio::error_code ec;
    asio::ip::udp::endpoint from;
    const std::size_t n = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await socket->async_send_to(asio::buffer(buf.data(), n), from,
                                   asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool interface_exists(const char* name) { return ::if_nametoindex(name) != 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TunListener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    tcp_acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(
        rt_.context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp_echo_ = std::make_shared<asio::ip::udp::socket>(
        rt_.context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(rt_.executor(), echo_tcp(tcp_acceptor_), asio::detached);
    asio::co_spawn(rt_.executor(), echo_udp(udp_echo_), asio::detached);
    auto out = listener_test::make_redirect_outbound(tcp_acceptor_->local_endpoint(),
                                                     udp_echo_->local_endpoint(), seen_);
    koru_tunnel::tunnel::TunnelSettings settings;
    settings.find_process_mode = koru_common::FindProcessMode::Off;
    tunnel_ = std::make_shared<koru_tunnel::tunnel::Tunnel>(out, out, settings);
    tunnel_->set_mode(koru_common::TunnelMode::Direct);

    config_.name = "koru-tun";
    config_.tunnel = tunnel_;
    config_.options.inet4 = {asio::ip::make_address("198.18.0.1"), 30};
    config_.options.mtu = 1500;
    config_.options.auto_route = true;  // the fake-IP kind: only the range below is routed
    config_.options.max_connections = 0;
    config_.fake_ip = tun::FakeIpSettings{asio::ip::make_address("198.18.0.1"),
                                          tun::IpNet{asio::ip::make_address("10.77.0.0"), 16}, std::nullopt};
    config_.resolv_conf_path = "/etc/resolv.conf";
    config_.resolv_backup_path = koru_test::private_resolv_backup();
  }

  void TearDown() override {
    stop();
    asio::error_code ec;
    if (tcp_acceptor_) tcp_acceptor_->close(ec);
    if (udp_echo_) udp_echo_->close(ec);
  }

  // Starts the listener and waits for its readiness value.
  std::optional<tun::ReadyReceiver::Value> start() {
    auto [notifier, ready] = tun::ReadyNotifier::make(rt_.executor());
    auto ended = ended_;
    auto body = [](const tun::TunListenerConfig* config, tun::ReadyNotifier n,
                   std::shared_ptr<std::promise<std::string>> out) -> asio::awaitable<void> {
      auto e = co_await tun::start(*config, n, std::nullopt);
      if (n.armed()) n.fail(e.message());
      out->set_value(e.message());
    };
    ended_ = std::make_shared<std::promise<std::string>>();
    ended_text_ = ended_->get_future().share();
    task_ = koru_common::task::spawn(rt_.executor(), body(&config_, std::move(notifier), ended_));
    auto got = asio::co_spawn(rt_.executor(), ready->wait(20s), asio::use_future);
    if (got.wait_for(25s) != std::future_status::ready) return std::nullopt;
    auto value = got.get();
    if (value && value->index() == 0) teardown_ = std::get<0>(*value).stack_teardown;
    return value;
  }

  void stop() {
    if (!task_) return;
    task_->abort();
    auto joined = asio::co_spawn(rt_.executor(), task_->join(), asio::use_future);
    ASSERT_EQ(joined.wait_for(20s), std::future_status::ready) << "the listener task did not end";
    task_.reset();
    // The stack's core ends on its own once the pumps are gone.
    if (teardown_) {
      auto gone = asio::co_spawn(rt_.executor(), teardown_->wait(10s), asio::use_future);
      ASSERT_EQ(gone.wait_for(15s), std::future_status::ready);
      EXPECT_TRUE(gone.get()) << "the stack's teardown did not finish";
      teardown_.reset();
    }
  }

  koru_common::runtime::Runtime rt_{4};
  std::shared_ptr<listener_test::Seen> seen_ = std::make_shared<listener_test::Seen>();
  std::shared_ptr<asio::ip::tcp::acceptor> tcp_acceptor_;
  std::shared_ptr<asio::ip::udp::socket> udp_echo_;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel_;
  tun::TunListenerConfig config_;
  koru_common::task::TaskPtr task_;
  std::optional<koru_lwip::TeardownSignal> teardown_;
  std::shared_ptr<std::promise<std::string>> ended_;
  std::shared_future<std::string> ended_text_;
};

TEST_F(TunListener, TcpAndUdpGoThroughTheTunnelAndEverythingGoesAtTheEnd) {
  auto ready = start();
  ASSERT_TRUE(ready) << "no readiness value";
  ASSERT_EQ(ready->index(), 0u) << std::get<1>(*ready);
  EXPECT_TRUE(interface_exists("koru-tun"));
  auto teardown = std::get<0>(*ready).stack_teardown;
  ASSERT_FALSE(teardown.done()) << "the listener ended: "
                                << (ended_text_.wait_for(1s) == std::future_status::ready ? ended_text_.get()
                                                                                          : "?");

  // TCP: a few hundred kilobytes each way through the stack, bytes intact.
  const int fd = listener_test::connect_kernel_tcp("10.77.0.1", 7, 10);
  ASSERT_GE(fd, 0) << "connect through the device failed: " << std::strerror(errno);
  std::vector<std::uint8_t> out(300 * 1024);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i * 131 + (i >> 9));
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += std::size_t(n);
    }
  });
  std::vector<std::uint8_t> back(out.size());
  std::size_t got = 0;
  while (got < back.size()) {
    const ssize_t n = ::recv(fd, back.data() + got, back.size() - got, 0);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  writer.join();
  ::close(fd);
  ASSERT_EQ(got, out.size());
  EXPECT_TRUE(back == out);
  {
    std::lock_guard lock(seen_->mu);
    ASSERT_EQ(seen_->tcp.size(), 1u);
    const auto& m = seen_->tcp[0];
    EXPECT_EQ(m.inbound_type, koru_common::InboundType::Tun);
    EXPECT_EQ(m.inbound_name.view(), "koru-tun");
    ASSERT_TRUE(m.destination_ip);
    EXPECT_EQ(m.destination_ip->to_string(), "10.77.0.1");
    EXPECT_EQ(m.destination_port, 7);
    ASSERT_TRUE(m.source_ip);
    EXPECT_EQ(m.source_ip->to_string(), "198.18.0.1");
  }

  // UDP: the reply comes back from the address the client sent to.
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  const char ping[] = "koru udp ping";
  ASSERT_EQ(::sendto(u, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(sizeof ping));
  char reply[64] = {};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t rn = ::recvfrom(u, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ::close(u);
  ASSERT_EQ(rn, ssize_t(sizeof ping)) << "no UDP reply: " << std::strerror(errno);
  EXPECT_STREQ(reply, ping);
  char from_text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
  EXPECT_STREQ(from_text, "10.77.0.2");
  EXPECT_EQ(ntohs(from.sin_port), 9999);

  // Abort: device, routes and stack are given back, and a new start works.
  stop();  // also waits for the stack's teardown
  EXPECT_TRUE(teardown.done());
  EXPECT_FALSE(interface_exists("koru-tun"));
  auto again = start();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->index(), 0u) << std::get<1>(*again);
}

// An aborted listener reports its end only once its device is gone, also
// while the thread of the acknowledgement writer (the runtime's second
// context) is held up, so that a listener started next finds the name free.
TEST_F(TunListener, AnAbortedListenerEndsOnlyOnceItsDeviceIsGone) {
  auto ready = start();
  ASSERT_TRUE(ready) << "no readiness value";
  ASSERT_EQ(ready->index(), 0u) << std::get<1>(*ready);
  auto teardown = std::get<0>(*ready).stack_teardown;
  const auto contexts = koru_common::runtime::io_executors(rt_.executor());
  ASSERT_EQ(contexts.size(), 4u);
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(contexts[1], [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();

  task_->abort();
  auto joined = asio::co_spawn(rt_.executor(), task_->join(), asio::use_future);
  // The stack ends with the device's reader, which does not wait for the
  // writer: by then the listener may only have ended if the device is gone.
  auto gone = asio::co_spawn(rt_.executor(), teardown.wait(10s), asio::use_future);
  ASSERT_EQ(gone.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  if (task_->finished()) {
    EXPECT_FALSE(interface_exists("koru-tun")) << "ended with its device still there";
  }

  release.set_value();
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready) << "the listener task did not end";
  task_.reset();
  teardown_.reset();
  EXPECT_FALSE(interface_exists("koru-tun"));
  auto again = start();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->index(), 0u) << std::get<1>(*again);
  EXPECT_TRUE(interface_exists("koru-tun")) << "the next start did not get the name back";
}

TEST_F(TunListener, AFailedStartRollsBackAndReportsItsText) {
  config_.options.mtu = 1000;  // the device takes it; the stack refuses
  auto ready = start();
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->index(), 1u);
  EXPECT_EQ(std::get<1>(*ready), "lwIP netstack: MTU 1000 is below the IPv6 minimum 1280");
  ASSERT_EQ(ended_text_.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(interface_exists("koru-tun"));
}

TEST_F(TunListener, DnsHijackPointsTheResolverFileAtLoopbackUntilTheEnd) {
  const std::string before = read_file("/etc/resolv.conf");
  config_.options.dns_hijack = true;
  auto ready = start();
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->index(), 0u) << std::get<1>(*ready);
  EXPECT_NE(read_file("/etc/resolv.conf").find("nameserver 127.0.0.1"), std::string::npos);
  stop();
  EXPECT_EQ(read_file("/etc/resolv.conf"), before);
  EXPECT_NE(::access("/etc/resolv.conf.koru-backup", F_OK), 0) << "a copy was left in the host's /etc";
}

}  // namespace

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Without IPv6 loopback the start goes on without [::1]:53 and says so; a
// port 53 that another socket holds still fails it.
TEST_F(TunListener, MissingIpv6LoopbackSkipsItsDnsSocketButATakenPortFails) {
  config_.options.dns_hijack = true;
  {
    ASSERT_TRUE(run("ip -6 addr del ::1/128 dev lo")) << "cannot remove ::1 from lo";
    koru_common::log::Capture capture;
    auto ready = start();
    ASSERT_TRUE(run("ip -6 addr add ::1/128 dev lo"));
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->index(), 0u) << std::get<1>(*ready);
    EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn, "no IPv6 loopback, [::1]:53 is not served"));
    EXPECT_TRUE(capture.contains(koru_common::log::Level::Info, "tun local-dns: serving on 127.0.0.1:53"));
    EXPECT_EQ(read_file("/etc/resolv.conf").find("nameserver ::1"), std::string::npos);
    stop();
  }
  asio::ip::udp::socket taken(rt_.context(), asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 53));
  auto ready = start();
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->index(), 1u);
  EXPECT_EQ(std::get<1>(*ready).rfind("loopback DNS server startup failed: bind [::1]:53: ", 0), 0u)
      << std::get<1>(*ready);
}

// A resolver file that cannot be written: no guard, no "DNS set", and
// nothing left behind.
TEST_F(TunListener, ReadOnlyResolverFileLeavesTheGuardInactive) {
  const std::string before = read_file("/etc/resolv.conf");
  ASSERT_TRUE(run("mount -o remount,bind,ro /etc/resolv.conf")) << "cannot make the resolver file read-only";
  config_.options.dns_hijack = true;
  koru_common::log::Capture capture;
  auto ready = start();
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->index(), 0u) << std::get<1>(*ready);
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn, "tun dns-guard: failed to set DNS"));
  EXPECT_FALSE(capture.contains(koru_common::log::Level::Debug, "DNS set to 127.0.0.1"));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Info, "(active: false)"));
  EXPECT_FALSE(capture.contains(koru_common::log::Level::Info, "(active: true)"));
  EXPECT_NE(::access(config_.resolv_backup_path->c_str(), F_OK), 0) << "a backup of an unchanged file stayed";
  stop();
  ASSERT_TRUE(run("mount -o remount,bind,rw /etc/resolv.conf"));
  EXPECT_EQ(read_file("/etc/resolv.conf"), before);
  EXPECT_NE(::access("/etc/resolv.conf.koru-backup", F_OK), 0);
}

// A start aborted after the guard rewrote the file (it waits for the stack
// of a listener still running) has put the file back when its task ends.
TEST_F(TunListener, AbortDuringStartRestoresTheResolverFileBeforeTheTaskEnds) {
  const std::string before = read_file("/etc/resolv.conf");
  auto first = start();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->index(), 0u) << std::get<1>(*first);

  tun::TunListenerConfig second = config_;
  second.name = "koru-tun2";
  second.options.device_name = "koru-tun2";
  second.options.inet4 = {asio::ip::make_address("198.19.0.1"), 30};
  second.options.dns_hijack = true;
  second.fake_ip = tun::FakeIpSettings{asio::ip::make_address("198.19.0.1"),
                                       tun::IpNet{asio::ip::make_address("10.78.0.0"), 16}, std::nullopt};
  auto [notifier, ready] = tun::ReadyNotifier::make(rt_.executor());
  auto body = [](const tun::TunListenerConfig* config, tun::ReadyNotifier n) -> asio::awaitable<void> {
    (void)co_await tun::start(*config, n, std::nullopt);
  };
  koru_common::log::Capture capture;
  auto task = koru_common::task::spawn(rt_.executor(), body(&second, std::move(notifier)));
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (read_file("/etc/resolv.conf").find("nameserver 127.0.0.1") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(read_file("/etc/resolv.conf").find("nameserver 127.0.0.1"), std::string::npos)
      << "the second start never set the DNS";
  EXPECT_FALSE(task->finished()) << "the second start did not wait for the first stack";
  task->abort();
  auto joined = asio::co_spawn(rt_.executor(), task->join(), asio::use_future);
  ASSERT_EQ(joined.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(joined.get().outcome, koru_common::task::JoinResult::Outcome::Aborted);
  EXPECT_EQ(read_file("/etc/resolv.conf"), before) << "the file was not back when the task ended";
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Info, "tun dns-guard: DNS settings restored"));
  EXPECT_NE(::access(config_.resolv_backup_path->c_str(), F_OK), 0);
  EXPECT_FALSE(interface_exists("koru-tun2"));
}

}  // namespace
