// FirstAnswerStream's write turn: a write whose wait for the turn is
// cancelled leaves without it, and the write holding the turn keeps it, so
// the member's stream never sees two writes at once.

#include "groups/first_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/sync/wake.hpp>

namespace {

using koru_common::IoResult;

// A member's stream whose writes stay in flight until the gate opens; it
// counts how many are in flight at once.
class GatedStream final : public koru_common::ProxyStream {
 public:
  struct Seen {
    int in_flight = 0;
    int most_in_flight = 0;
    std::vector<std::string> written;
  };
  GatedStream(koru_common::sync::Event& gate, Seen& seen) : gate_(&gate), seen_(&seen) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    seen_->most_in_flight = std::max(seen_->most_in_flight, ++seen_->in_flight);
    co_await gate_->wait();
    --seen_->in_flight;
    seen_->written.emplace_back(data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  koru_common::sync::Event* gate_;
  Seen* seen_;
};

asio::awaitable<IoResult<std::size_t>> write_text(koru_proxy::FirstAnswerStream& s, std::string text,
                                                  bool throws_if_cancelled) {
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  co_return co_await s.write(bytes);
}

TEST(FirstAnswerStream, AWriteCancelledWaitingForItsTurnLeavesTheTurnToItsHolder) {
  // A coroutine that throws once cancelled, and one that goes on (as the
  // relay's copy loops do).
  for (const bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "throws once cancelled" : "goes on once cancelled");
    asio::io_context io;
    koru_common::sync::Event gate(io.get_executor());
    GatedStream::Seen seen;
    auto redial = []() -> asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> {
      co_return koru_common::fail(koru_common::ProxyError::not_supported("redial"));
    };
    koru_proxy::FirstAnswerStream stream(io.get_executor(), std::make_unique<GatedStream>(gate, seen), redial,
                                         std::chrono::hours(1), "g", "m");

    std::optional<IoResult<std::size_t>> first, cancelled, third;
    bool cancelled_threw = false;
    auto keep = [](std::optional<IoResult<std::size_t>>& into) {
      return [&into](std::exception_ptr e, IoResult<std::size_t> r) {
        if (!e) into = std::move(r);
      };
    };
    asio::co_spawn(io, write_text(stream, "first", throws), keep(first));
    io.poll();
    ASSERT_EQ(seen.in_flight, 1);

    asio::cancellation_signal cancel;
    asio::co_spawn(io, write_text(stream, "cancelled", throws),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, IoResult<std::size_t> r) {
                     if (e) cancelled_threw = true;
                     else cancelled = std::move(r);
                   }));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(cancelled || cancelled_threw);
    if (cancelled) {
      ASSERT_FALSE(*cancelled);
      EXPECT_EQ(cancelled->error(), koru_common::IoError::from_error_code(asio::error::operation_aborted));
    }

    // The first write still holds the turn: a third one waits for it.
    asio::co_spawn(io, write_text(stream, "third", throws), keep(third));
    io.poll();
    EXPECT_EQ(seen.in_flight, 1);

    gate.set();
    io.run();
    EXPECT_EQ(seen.most_in_flight, 1);
    EXPECT_EQ(seen.written, (std::vector<std::string>{"first", "third"}));
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(third && *third);
  }
}

}  // namespace
