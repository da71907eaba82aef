#pragma once
// The stream of a group member dialled before the group's first health
// round has told its members apart, while later members remain to try.
//
// A dial that needs no answer from the server (Shadowsocks is connected once
// its request is written) succeeds on a member that accepts and never
// answers, so the group's failover never sees the fault. This stream keeps
// what the client sends until the first byte comes back. When none has come
// within the answer budget (the dial's deadline budget, counted from the
// client's first bytes), or the member ends or resets the connection before
// any reply, it dials the next members (`redial`: the group's own dial of
// the rest of its order, under a dial deadline of its own), replays what it
// kept there and goes on as that stream. Once an answer has come, or the
// client has sent more than kMaxKept bytes unanswered, it only passes bytes
// through.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <koru_common/proxy_error.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_proxy {

class FirstAnswerStream final : public koru_common::ProxyStream {
 public:
  // What the client may send before the answer and still be replayed.
  static constexpr std::size_t kMaxKept = 64 * 1024;

  using Redial =
      std::function<asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>>()>;

  // `group` and `member` name the dial in the log line of a move. The
  // answer's budget runs on `time` (null: the steady clock).
  FirstAnswerStream(const asio::any_io_executor& executor, koru_common::ProxyStreamPtr inner, Redial redial,
                    std::chrono::steady_clock::duration budget, std::string group, std::string member,
                    std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;
  bool carrier_proven() const noexcept override {
    std::lock_guard lock(mu_);
    return inner_ && inner_->carrier_proven();
  }
  // The member's stream keeps it (a move on drops it with that stream).
  bool hold_while_setting_up(std::shared_ptr<void> hold) noexcept override {
    std::lock_guard lock(mu_);
    return inner_ && inner_->hold_while_setting_up(std::move(hold));
  }

 private:
  // Completes once the answer is overdue: the client has sent something,
  // the budget since has passed and the stream still watches; then a move
  // has begun. Otherwise it waits until cancelled (the read came first).
  asio::awaitable<void> overdue();
  // The next members' stream in place of the current one, with the kept
  // bytes replayed; the stream passes everything through from then on.
  asio::awaitable<koru_common::IoResult<void>> move_on(std::string why);
  std::shared_ptr<koru_common::ProxyStream> current();

  Redial redial_;
  const std::chrono::steady_clock::duration budget_;
  const std::string group_;
  const std::string member_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  koru_common::sync::Notify armed_;      // the answer deadline was set, or keeping ended
  koru_common::sync::AsyncLock writes_;  // a write in flight, or the move

  mutable std::mutex mu_;
  std::shared_ptr<koru_common::ProxyStream> inner_;
  bool passing_ = false;  // answered, or past keeping: no move any more
  bool moving_ = false;   // the answer is overdue and the move has begun
  bool shut_ = false;
  std::vector<std::uint8_t> kept_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace koru_proxy
