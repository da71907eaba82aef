// pendra_clipboard_read against a real X server (Xvfb) and a CLIPBOARD
// owner of the test's, on a driven clock: the call is taken on the main
// loop, which goes on serving while the read waits for the owner; the read
// asks five times, 100 ms for each answer and 20 ms between them, and
// answers the text of the attempt the owner answers, or "剪贴板正被其他程序占用"
// when it answers none.

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <koru_common/runtime.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_test/require_peer.hpp"
#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"
#include "rooms/rooms.hpp"
#include "support/clipboard_owner.hpp"
#include "support/command_call.hpp"
#include "support/desktop.hpp"
#include "support/pendra_process.hpp"

namespace {

using namespace std::chrono_literals;
using pendra_app::Answer;

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::find_program("Xvfb"), "Xvfb is not installed (scripts/setup)");
    x = pendra_test::Xvfb::start(dir.path());
    ASSERT_TRUE(x);
    if (const char* before = std::getenv("DISPLAY")) saved = before;
    ::setenv("DISPLAY", x->display.c_str(), 1);
    app.main_loop = loop.get_executor();
    app.tasks = rt.executor();
    app.time = time;
    pendra_app::rooms::desktop::register_commands(table);
    main_thread = std::thread([this] { loop.run(); });
  }
  void TearDown() override {
    work.reset();
    if (main_thread.joinable()) main_thread.join();
    if (saved)
      ::setenv("DISPLAY", saved->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }

  // The call as the door makes it, on the main loop; the answer is kept.
  void read_on_main_loop() {
    asio::post(loop, [this] {
      table.invoke(app, "pendra_clipboard_read", std::optional<nlohmann::json>(nlohmann::json::object()),
                   [this](Answer a) {
                     std::lock_guard g(mu);
                     answer = pendra_app_test::read(std::move(a));
                   });
    });
  }
  bool answered() {
    std::lock_guard g(mu);
    return answer.has_value();
  }
  // A handler posted to the main loop runs (within 10 s of real time).
  bool main_loop_serves() {
    std::promise<void> ran;
    auto done = ran.get_future();
    asio::post(loop, [&ran] { ran.set_value(); });
    return done.wait_for(10s) == std::future_status::ready;
  }
  // The read is parked on the clock; then the clock moves by `d`.
  void advance(std::chrono::milliseconds d) {
    ASSERT_TRUE(pendra_test::eventually([&] { return time->waiting() == 1; }, 10s));
    time->advance(d);
  }

  koru_test::TempDir dir;
  std::unique_ptr<pendra_test::Xvfb> x;
  std::optional<std::string> saved;
  koru_common::runtime::Runtime rt{1};
  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::thread main_thread;
  std::shared_ptr<koru_common::time::ManualTimeSource> time =
      std::make_shared<koru_common::time::ManualTimeSource>();
  pendra_app::App app;
  pendra_app::CommandTable table;
  std::mutex mu;
  std::optional<pendra_app_test::Answered> answer;
};

TEST_F(Clipboard, WaitsForTheOwnerOffTheMainLoop) {
  struct Case {
    const char* what;
    int answers_at;  // the attempt the owner answers; 0: none
    std::string text;
  };
  const Case cases[] = {
      {"the first attempt", 1, "héllo"},
      {"the third attempt", 3, "third time"},
      {"an owner that never answers", 0, ""},
  };
  // One owner for every case: each read's requests are all taken before
  // the next read starts.
  auto owner = pendra_test::ClipboardOwner::take(x->display);
  ASSERT_TRUE(owner);
  int asked_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard g(mu);
      answer.reset();
    }
    asked_before = owner->requests();
    read_on_main_loop();
    for (int attempt = 1; attempt <= 5; ++attempt) {
      ASSERT_TRUE(owner->next_request(10s)) << "attempt " << attempt;
      if (attempt == c.answers_at) {
        owner->answer_last(c.text);
        break;
      }
      // The owner is silent and the clock stands: the read waits, the main
      // loop serves.
      EXPECT_TRUE(main_loop_serves()) << "attempt " << attempt;
      EXPECT_FALSE(answered()) << "attempt " << attempt;
      advance(99ms);
      EXPECT_FALSE(answered()) << "attempt " << attempt;
      advance(1ms);  // its answer's bound
      if (attempt < 5) advance(20ms);  // the pause before the next
    }
    ASSERT_TRUE(pendra_test::eventually([&] { return answered(); }, 10s));
    std::lock_guard g(mu);
    if (c.answers_at == 0) {
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error(), "剪贴板正被其他程序占用");
      EXPECT_EQ(owner->requests() - asked_before, 5);
    } else {
      ASSERT_TRUE(*answer) << answer->error();
      EXPECT_EQ(**answer, nlohmann::json(c.text));
      EXPECT_EQ(owner->requests() - asked_before, c.answers_at);
    }
  }
}

}  // namespace
