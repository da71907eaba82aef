#include "engine/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <koru_common/time/clock.hpp>

#include "koru_test/eventually.hpp"
#include "support/harness.hpp"

namespace tarvo_engine {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A listener that reads the greeting and answers `reply` (nothing when empty),
// then holds the connection until the test ends.
class ScriptedListener {
 public:
  explicit ScriptedListener(std::string reply) : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply] {
      asio::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec) return;
      std::array<char, 3> greeting{};
      asio::read(socket_, asio::buffer(greeting), ec);
      greeted_ = !ec;
      if (!ec && !reply.empty()) asio::write(socket_, asio::buffer(reply), ec);
    });
  }
  ~ScriptedListener() {
    asio::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  tcp::endpoint at() const { return acceptor_.local_endpoint(); }
  // Whether the greeting has come.
  bool greeted() const { return greeted_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_{io_};
  std::atomic<bool> greeted_{false};
  std::thread thread_;
};

TEST(ReadinessProbe, RepliesAndTimeLimits) {
  koru_common::runtime::Runtime rt(1);
  struct Case {
    std::string reply;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {std::string("\x05\x00", 2), std::nullopt},
      {"\x05\xff", "health check unexpected SOCKS5 reply: [5, 255] (expected [0x05, 0x00])"},
      {"", "health check read timeout: deadline has elapsed"},  // accepts, never answers
  };
  // The limits run on the test's clock: a listener that never answers
  // times out when the clock has passed the read limit, not before.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  for (const Case& c : cases) {
    ScriptedListener listener(c.reply);
    auto probing = asio::co_spawn(rt.executor(), readiness::probe(listener.at(), 3000ms, 200ms, clock),
                                  asio::use_future);
    if (c.reply.empty()) {
      ASSERT_TRUE(koru_test::eventually([&] { return listener.greeted() && clock->waiting() == 1; }));
      clock->advance(199ms);
      EXPECT_EQ(probing.wait_for(0s), std::future_status::timeout);
      clock->advance(1ms);
    }
    ASSERT_EQ(probing.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(probing.get(), c.failure) << c.failure.value_or("ready");
  }
  const tcp::endpoint closed(asio::ip::make_address_v4("127.0.0.1"), engine_test::free_port());
  auto refused = engine_test::run(rt, readiness::probe(closed, 3000ms, 200ms));
  ASSERT_TRUE(refused && *refused);
  EXPECT_TRUE((*refused)->starts_with("health check connect failed: ")) << **refused;
}

}  // namespace
}  // namespace tarvo_engine
