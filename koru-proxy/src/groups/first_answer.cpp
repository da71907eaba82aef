/*
 * Carries one client connection over a group member's stream, and swaps that stream for another
 * while no answer has come. Writes record the accepted bytes and start the answer deadline, and
 * reads race the member against it. The move runs inside a read, so without a pending read nothing
 * is swapped. Two locks share the work: `writes_` is held across awaits, so writes, flushes,
 * shutdowns and the move take turns, while `mu_` guards the fields briefly and is released before
 * any `co_await`.
 */
#include "groups/first_answer.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/dial.hpp>
#include <koru_common/log.hpp>

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

constexpr std::string_view kTarget = "koru_proxy::groups";

// What a call gives whose wait for the write turn was cancelled.
IoError cancelled() { return IoError::from_error_code(asio::error::operation_aborted); }

}  // namespace

FirstAnswerStream::FirstAnswerStream(const asio::any_io_executor& executor, koru_common::ProxyStreamPtr inner,
                                     Redial redial, std::chrono::steady_clock::duration budget, std::string group,
                                     std::string member, std::shared_ptr<koru_common::time::TimeSource> time)
    : redial_(std::move(redial)),
      budget_(budget),
      group_(std::move(group)),
      member_(std::move(member)),
      time_(time ? std::move(time) : koru_common::time::steady_time_source()),
      inner_(std::move(inner)) {}

// Hands out a counted copy, so the stream outlives a move that resets `inner_` while the caller
// still awaits on it.
std::shared_ptr<koru_common::ProxyStream> FirstAnswerStream::current() {
  std::lock_guard lock(mu_);
  return inner_;
}

asio::awaitable<void> FirstAnswerStream::overdue() {
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> due;
    {
      std::lock_guard lock(mu_);
      if (!passing_) due = deadline_;
      // Checked and marked under one lock, so a write cannot drop the kept bytes between the
      // deadline passing and the move taking its turn.
      if (due && time_->now() >= *due) {
        moving_ = true;  // no write may stop the keeping now
        co_return;
      }
    }
    if (!due) {
      co_await armed_.wait();  // the client's first bytes, or the end of keeping
      continue;
    }
    // Wakes at the deadline or on a notify; either way the loop reads the state afresh, so an
    // early wake decides nothing.
    co_await time_->wait_until(*due, armed_);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return;  // cancelled: the read came first and this result is dropped
  }
}

asio::awaitable<IoResult<std::size_t>> FirstAnswerStream::read(std::span<std::uint8_t> buf) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    std::shared_ptr<koru_common::ProxyStream> inner;
    bool passing = false;
    {
      std::lock_guard lock(mu_);
      inner = inner_;
      passing = passing_;
    }
    if (!inner) co_return fail(IoError(IoErrorKind::NotConnected, "no member carries the connection"));
    if (passing) co_return co_await inner->read(buf);
    // Whichever side finishes first cancels the other: index 0 is the read's result, index 1 an
    // overdue answer.
    auto raced = co_await (inner->read(buf) || overdue());
    std::string why;
    if (raced.index() == 0) {
      IoResult<std::size_t> n = std::move(std::get<0>(raced));
      const bool ended = n && *n == 0;
      // Only these two error kinds count as a member that left without answering. Any other error
      // goes to the caller and ends the keeping.
      const bool closed =
          !n && (n.error().kind() == IoErrorKind::ConnectionReset || n.error().kind() == IoErrorKind::UnexpectedEof);
      if (!ended && !closed) {
        // An answer (or an error that is one): the member stays.
        std::lock_guard lock(mu_);
        passing_ = true;
        kept_ = {};
        co_return n;
      }
      why = ended ? "closed the connection before any reply" : "reset the connection before any reply";
    } else {
      why = fmt::format("sent nothing back within {}s", koru_common::dial::format_seconds(budget_));
    }
    // After a successful move `passing_` is set, so the next turn of the loop reads straight from
    // the new stream.
    if (auto moved = co_await move_on(std::move(why)); !moved) co_return fail(std::move(moved.error()));
  }
}

asio::awaitable<IoResult<void>> FirstAnswerStream::move_on(std::string why) {
  // With the write turn held, no write sits between reaching the old member and being added to
  // `kept_`, so the replay is complete. Writes that queue up meanwhile pick up the new stream once
  // the move ends.
  const bool turn = co_await writes_.lock();
  if (!turn) co_return fail(cancelled());
  koru_common::sync::AsyncLockGuard held(writes_);
  std::vector<std::uint8_t> kept;
  bool shut = false;
  {
    std::lock_guard lock(mu_);
    kept = std::move(kept_);
    kept_ = {};
    shut = shut_;
    inner_.reset();  // closes the silent member's connection
  }
  koru_common::log::warn(kTarget, fmt::format("group '{}': member '{}' {}; the connection moves on to the next member",
                                              group_, member_, why));
  auto next = co_await redial_();
  IoResult<void> replayed = IoResult<void>{};
  if (!next) {
    replayed = fail(next.error().carry_in_io_error(IoErrorKind::ConnectionAborted));
  } else {
    if (!kept.empty()) replayed = co_await koru_common::write_all(**next, kept);
    // Flushed even when nothing was kept, as the client's earlier flushes reached only the old
    // member.
    if (replayed) replayed = co_await (*next)->flush();
    if (replayed && shut) replayed = co_await (*next)->shutdown();
  }
  std::lock_guard lock(mu_);
  passing_ = true;  // the next members' stream watches for itself
  moving_ = false;
  // If the redial or the replay failed, `inner_` stays null: later reads, writes and flushes give
  // NotConnected.
  if (next && replayed) inner_ = std::shared_ptr<koru_common::ProxyStream>(std::move(*next));
  co_return replayed;
}

asio::awaitable<IoResult<std::size_t>> FirstAnswerStream::write(std::span<const std::uint8_t> data) {
  const bool turn = co_await writes_.lock();
  if (!turn) co_return fail(cancelled());
  koru_common::sync::AsyncLockGuard held(writes_);
  std::shared_ptr<koru_common::ProxyStream> inner;
  bool keeping = false;
  {
    std::lock_guard lock(mu_);
    inner = inner_;
    if (!inner) co_return fail(IoError(IoErrorKind::NotConnected, "no member carries the connection"));
    keeping = !passing_;
    // With 65,000 bytes kept, a write of 1,000 makes 66,000, over the 65,536 limit, so keeping
    // ends; a sum of exactly 65,536 is still kept. Once a move has begun the limit no longer
    // applies, since the replay needs every byte.
    if (keeping && !moving_ && kept_.size() + data.size() > kMaxKept) {
      // Too much to replay: this member keeps the connection.
      passing_ = true;
      kept_ = {};
      keeping = false;
      armed_.notify();
    } else if (keeping && !data.empty() && !deadline_) {
      // Set once, by the first non-empty write: with a budget of 5 s and first bytes at 10 s it is
      // due at 15 s, and a write at 12 s does not push it back.
      deadline_ = koru_common::time::deadline_after(time_->now(), budget_);
      armed_.notify();
    }
  }
  IoResult<std::size_t> n = co_await inner->write(data);
  if (keeping && n) {
    std::lock_guard lock(mu_);
    // Looked at again because a read may have seen the answer during the write, which emptied
    // `kept_` for good. Only the `*n` bytes the member took are added; the caller sends the rest
    // again.
    if (!passing_) kept_.insert(kept_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return n;
}

// Waits for its turn, so a flush asked for during a move reaches the new stream.
asio::awaitable<IoResult<void>> FirstAnswerStream::flush() {
  const bool turn = co_await writes_.lock();
  if (!turn) co_return fail(cancelled());
  koru_common::sync::AsyncLockGuard held(writes_);
  std::shared_ptr<koru_common::ProxyStream> inner = current();
  if (!inner) co_return fail(IoError(IoErrorKind::NotConnected, "no member carries the connection"));
  co_return co_await inner->flush();
}

asio::awaitable<IoResult<void>> FirstAnswerStream::shutdown() {
  const bool turn = co_await writes_.lock();
  if (!turn) co_return fail(cancelled());
  koru_common::sync::AsyncLockGuard held(writes_);
  std::shared_ptr<koru_common::ProxyStream> inner;
  {
    std::lock_guard lock(mu_);
    shut_ = true;  // a move shuts the next member's stream down after the replay
    inner = inner_;
  }
  // After a failed move there is no stream left to shut down, which counts as success.
  if (!inner) co_return IoResult<void>{};
  co_return co_await inner->shutdown();
}

}  // namespace koru_proxy
