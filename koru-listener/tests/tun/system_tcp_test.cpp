// The system-stack TCP path over a loopback listener standing in for the
// system stack's, with a test port map: the client's first bytes are peeked,
// not taken, so the server still gets them in order; a client that leaves
// before its first byte is dropped with its text; on every way out the
// port map's entry is marked closed and the connection permit comes back.

#include <gtest/gtest.h>

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <koru_common/log.hpp>
#include <koru_common/task.hpp>

#include "support/harness.hpp"
#include "tun/system_tcp.hpp"

namespace koru_listener::tun {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using koru_dns::server::QueryPermits;
using listener_test::echo_one;
using listener_test::read_n;

class TestPortMap final : public SystemPortMap {
 public:
  void mark_closed(std::uint16_t local_port, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu_);
    closed_.push_back(local_port);
  }
  std::vector<std::uint16_t> closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint16_t> closed_;
};

TEST(TunSystemTcp, PeekedFirstBytesReachTheServerAndEveryEndMarksThePortClosed) {
  struct Case {
    const char* name;
    bool client_sends;  // else it closes before sending anything
  };
  for (const Case& c : {Case{"payload", true}, Case{"closed before payload", false}}) {
    SCOPED_TRACE(c.name);
    koru_common::log::Capture capture;
    koru_common::runtime::Runtime rt(2);
    auto map = std::make_shared<TestPortMap>();
    auto limit = QueryPermits::create(rt.executor(), 1);
    auto op = [&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor upstream(ex, {asio::ip::address_v4::loopback(), 0});
      asio::co_spawn(ex, echo_one(upstream), asio::detached);
      // The stand-in of the system stack's listener.
      tcp::acceptor front(ex, {asio::ip::address_v4::loopback(), 0});
      tcp::socket client(ex);
      co_await client.async_connect(front.local_endpoint(), asio::use_awaitable);
      tcp::socket accepted = co_await front.async_accept(asio::use_awaitable);
      SystemTcpInputs in;
      in.source = accepted.remote_endpoint();
      in.destination = upstream.local_endpoint();
      in.stream = std::make_unique<ClientStream>(std::move(accepted));
      in.port_map = map;
      in.local_port = 40123;
      in.permit = limit->try_acquire();
      in.listener_name = "tun-test";
      in.dns_permits = QueryPermits::create(ex, 64);
      in.tunnel = listener_test::make_direct_tunnel();
      auto task = koru_common::task::spawn(ex, handle_system_tcp(std::move(in)));
      if (c.client_sends) {
        const Bytes hello(300, 'h');
        co_await asio::async_write(client, asio::buffer(hello), asio::use_awaitable);
        EXPECT_EQ(co_await read_n(client, hello.size()), hello);
        EXPECT_TRUE(map->closed().empty());  // open while the connection lives
        EXPECT_FALSE(limit->try_acquire());
        client.shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE((co_await read_n(client, 1)).empty());
      } else {
        client.close();
      }
      co_await task->join();
      co_return bool(limit->try_acquire());
    };
    EXPECT_TRUE(listener_test::run_for(rt, op()).value_or(false)) << "the permit did not come back";
    EXPECT_EQ(map->closed(), std::vector<std::uint16_t>{40123});
    EXPECT_EQ(capture.contains(koru_common::log::Level::Debug, ": closed before payload"), !c.client_sends);
  }
}

}  // namespace
}  // namespace koru_listener::tun
