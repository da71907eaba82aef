// The TCP candidate race: one connected stream out of several candidate
// addresses, under the dial deadline when there is one.

#include <atomic>
#include <deque>
#include <list>
#include <random>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "koru_common/dial.hpp"
#include "koru_common/socket_protect.hpp"
#include "koru_common/thread_rng.hpp"

#include "koru_common/time/clock.hpp"

namespace koru_common::socket_protect {

namespace {

using Clock = std::chrono::steady_clock;
using asio::experimental::deferred;
using asio::experimental::make_parallel_group;

// The family a candidate races in: IPv4 for IPv4 and IPv4-mapped addresses.
bool in_ipv4_family(const SocketAddr& addr) noexcept {
  return addr.ip.is_v4() || addr.ip.to_v6().is_v4_mapped();
}

// Splits candidates into the family of the first one and the other family,
// each in input order.
void split_families(std::vector<SocketAddr> candidates, std::vector<SocketAddr>& primary,
                    std::vector<SocketAddr>& secondary) {
  const bool primary_v4 = candidates.empty() || in_ipv4_family(candidates.front());
  for (auto& c : candidates) (in_ipv4_family(c) == primary_v4 ? primary : secondary).push_back(std::move(c));
}

IoError aborted_error() { return IoError::from_error_code(asio::error::operation_aborted); }

// One finished attempt. Default-constructible so that the channel can hand an
// empty one to a cancelled receive.
struct Outcome {
  std::size_t id = 0;
  std::optional<IoResult<TcpStream>> result;
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;

// What AttemptSet::wait saw.
struct WaitResult {
  bool cancelled = false;  // the race itself was cancelled by its caller
};

// Connect attempts running as child tasks of a race. They run on the race's
// executor, so they see its task-local values; each can be cancelled on its
// own; their results come back in completion order. A race drains the set
// (cancels what still runs and waits for it) before it returns, so the
// sockets of losing attempts are closed by then.
class AttemptSet {
 public:
  AttemptSet(asio::any_io_executor ex, time::TimeSource& time)
      : ex_(std::move(ex)), time_(time), shared_(std::make_shared<Shared>(task::plain(ex_))) {}
  AttemptSet(const AttemptSet&) = delete;
  AttemptSet& operator=(const AttemptSet&) = delete;
  // Neither cancels nor waits. A race drains the set before it returns, but
  // a drain cut short by a second cancellation leaves attempts that are
  // signalled and not yet over: they hold the shared channel and their
  // signals, run to their end and drop their outcomes (and streams) at the
  // closed channel. A set destroyed with the runtime's frames goes with its
  // attempts; signalling them then would reach into a reactor that is
  // already gone.
  ~AttemptSet() = default;

  std::size_t running() const noexcept { return running_.size(); }
  bool has_finished() const noexcept { return !finished_.empty(); }

  void start(std::size_t id, asio::awaitable<IoResult<TcpStream>> op) {
    auto& signal = shared_->signals.emplace_back();
    running_.emplace_back(id, &signal);
    asio::co_spawn(ex_, deliver(shared_, id, std::move(op)),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }

  // The oldest finished attempt not taken yet; the lowest id first among
  // those that finished together.
  Outcome take_finished() {
    auto it = std::min_element(finished_.begin(), finished_.end(),
                               [](const Outcome& a, const Outcome& b) { return a.id < b.id; });
    Outcome out = std::move(*it);
    finished_.erase(it);
    return out;
  }

  // Waits until an attempt finishes, `until` passes on the race's clock, or
  // the caller cancels.
  asio::awaitable<WaitResult> wait(Clock::time_point until) {
    collect_ready();
    if (!finished_.empty() || until <= time_.now()) co_return WaitResult{};
    auto pause = asio::co_spawn(ex_, time::sleep_until(time_, until), deferred);
    auto group = make_parallel_group(shared_->channel.async_receive(deferred), std::move(pause));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto done = co_await std::move(waiting);
    asio::error_code receive_ec = std::get<1>(done);
    if (!receive_ec) on_received(std::move(std::get<2>(done)));
    collect_ready();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    WaitResult w;
    w.cancelled = state.cancelled() != asio::cancellation_type::none;
    co_return w;
  }

  // Cancels every running attempt and waits until all have finished; their
  // results (and sockets) are dropped.
  asio::awaitable<void> drain() {
    cancel_all();
    finished_.clear();
    co_await asio::this_coro::reset_cancellation_state();
    while (!running_.empty()) {
      asio::error_code ec;
      auto receiving = shared_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      Outcome o = co_await std::move(receiving);
      if (ec) {
        // Cancelled again by the caller: the attempts end on their own, and
        // with the channel closed their outcomes (and sockets) are dropped
        // then instead of waiting for a receiver that is gone.
        shared_->channel.close();
        break;
      }
      forget(o.id);
    }
  }

 private:
  struct Shared {
    // Unbuffered: a finished attempt waits until the race takes its outcome.
    explicit Shared(const asio::any_io_executor& ex) : channel(ex, 0) {}
    OutcomeChannel channel;
    // Signals live as long as any attempt that may still be bound to them.
    std::list<asio::cancellation_signal> signals;
  };

  static asio::awaitable<void> deliver(std::shared_ptr<Shared> shared, std::size_t id,
                                       asio::awaitable<IoResult<TcpStream>> op) {
    Outcome out{id, std::nullopt};
    try {
      IoResult<TcpStream> r = co_await std::move(op);
      out.result.emplace(std::move(r));
    } catch (...) {
      out.result.emplace(fail(IoError(IoErrorKind::Other, "connect attempt failed")));
    }
    // The outcome is always handed over, also after a cancellation: the race
    // counts on it to know the attempt (and its socket) is gone.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::error_code ec;
    auto sending = shared->channel.async_send(
        asio::error_code{}, std::move(out),
        asio::bind_cancellation_slot(asio::cancellation_slot(),
                                     asio::redirect_error(asio::use_awaitable, ec)));
    co_await std::move(sending);
  }

  void collect_ready() {
    while (shared_->channel.ready()) {
      bool got = shared_->channel.try_receive([this](asio::error_code ec, Outcome o) {
        if (!ec) on_received(std::move(o));
      });
      if (!got) break;
    }
  }

  void on_received(Outcome o) {
    if (!o.result) return;
    if (!forget(o.id)) return;  // not ours any more
    finished_.push_back(std::move(o));
  }

  bool forget(std::size_t id) {
    auto it = std::find_if(running_.begin(), running_.end(), [id](const auto& r) { return r.first == id; });
    if (it == running_.end()) return false;
    running_.erase(it);
    return true;
  }

  void cancel_all() {
    for (auto& [id, signal] : running_) signal->emit(asio::cancellation_type::terminal);
  }

  asio::any_io_executor ex_;
  time::TimeSource& time_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::pair<std::size_t, asio::cancellation_signal*>> running_;
  std::deque<Outcome> finished_;
};

// Decides, per completion inside one attempt, whether the other operation is
// cancelled: the connect finishing stops the pause; the pause reaching its
// moment cuts the connect short unless every candidate has started by then.
struct AttemptCondition {
  const std::atomic<bool>* all_started;
  bool* cut_short;
  bool* connected;  // the connect finished first
  time::TimeSource* time;
  Clock::time_point own_deadline;

  asio::cancellation_type_t operator()(const std::exception_ptr&,
                                       const std::optional<IoResult<TcpStream>>&) const noexcept {
    *connected = true;
    return asio::cancellation_type::terminal;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&) const noexcept {
    // The pause was cancelled (its moment not reached, or the connect first).
    if (*connected || time->now() < own_deadline) return asio::cancellation_type::none;
    if (all_started->load()) return asio::cancellation_type::none;
    *cut_short = true;
    return asio::cancellation_type::terminal;
  }
};

// One attempt of the budgeted race: the connect under its own timer.
asio::awaitable<IoResult<TcpStream>> run_attempt(CandidateConnect connect, SocketAddr candidate,
                                                 Clock::time_point own_deadline,
                                                 std::shared_ptr<const std::atomic<bool>> all_started,
                                                 time::TimeSource& time) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  bool cut_short = false, connected = false;
  asio::awaitable<IoResult<TcpStream>> op = connect(candidate);
  auto spawned = asio::co_spawn(ex, task_detail::as_optional(std::move(op)), deferred);
  auto pause = asio::co_spawn(ex, time::sleep_until(time, own_deadline), deferred);
  auto group = make_parallel_group(std::move(spawned), std::move(pause));
  auto waiting = group.async_wait(AttemptCondition{all_started.get(), &cut_short, &connected, &time, own_deadline},
                                  asio::use_awaitable);
  auto done = co_await std::move(waiting);
  std::optional<IoResult<TcpStream>>& result = std::get<2>(done);
  if (result && result->has_value()) co_return std::move(*result);  // a stream always wins
  if (cut_short) co_return fail(IoError(IoErrorKind::TimedOut, "TCP candidate timed out"));
  if (!result) co_return fail(IoError(IoErrorKind::Other, "connect attempt failed"));
  co_return std::move(*result);
}

// The order of the candidate queue: families alternate, primary first.
std::deque<SocketAddr> interleave(std::vector<SocketAddr> candidates) {
  std::vector<SocketAddr> primary, secondary;
  split_families(std::move(candidates), primary, secondary);
  std::deque<SocketAddr> queue;
  for (std::size_t i = 0; i < std::max(primary.size(), secondary.size()); ++i) {
    if (i < primary.size()) queue.push_back(primary[i]);
    if (i < secondary.size()) queue.push_back(secondary[i]);
  }
  return queue;
}

// A uniformly drawn start position for examining three ready events.
unsigned random_start() {
  return std::uniform_int_distribution<unsigned>(0, 2)(thread_rng());
}

IoError deadline_failure(std::optional<IoError>& last_error) {
  if (last_error) return std::move(*last_error);
  return IoError::from_kind(IoErrorKind::TimedOut);
}

// `time` is the dial deadline's clock, which the race's pauses run on.
asio::awaitable<IoResult<TcpStream>> budgeted_race(std::vector<SocketAddr> candidates,
                                                   CandidateConnect connect, Clock::time_point deadline,
                                                   std::shared_ptr<time::TimeSource> time) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::deque<SocketAddr> queue = interleave(std::move(candidates));
  AttemptSet attempts(ex, *time);
  auto all_started = std::make_shared<std::atomic<bool>>(false);
  std::optional<IoError> last_error;
  Clock::time_point next_start = time->now();
  std::size_t next_id = 0;

  for (;;) {
    Clock::time_point now = time->now();
    if (now >= deadline) {
      co_await attempts.drain();
      co_return fail(deadline_failure(last_error));
    }

    // An outcome already in hand (another attempt finished together with the
    // one just taken) is looked at before anything new starts or the race
    // gives up.
    const bool start = !attempts.has_finished() &&
                       (attempts.running() == 0 || (attempts.running() == 1 && now >= next_start));
    if (start && queue.empty() && attempts.running() == 0) {
      if (last_error) co_return fail(std::move(*last_error));
      co_return fail(IoError(IoErrorKind::InvalidInput, "no TCP candidate addresses"));
    }
    if (start && !queue.empty()) {
      const std::size_t q = queue.size();
      const std::size_t f = attempts.running();
      const Clock::duration remaining = deadline - now;
      const SocketAddr candidate = queue.front();
      queue.pop_front();
      const std::size_t shares = std::max<std::size_t>(1, (q + f + 1) / 2);
      const Clock::duration limit =
          std::min<Clock::duration>(remaining / static_cast<Clock::rep>(shares), kAttemptLimitCap);
      const Clock::time_point own_deadline = std::min(now + limit, deadline);
      all_started->store(queue.empty());
      attempts.start(next_id++, run_attempt(connect, candidate, own_deadline, all_started, *time));
      const Clock::duration pause =
          std::min<Clock::duration>(remaining / static_cast<Clock::rep>(q), kConnectionAttemptDelay);
      next_start = now + pause;
    }

    const bool start_armed = attempts.running() < 2 && !queue.empty();
    const Clock::time_point wake = start_armed ? std::min(deadline, next_start) : deadline;
    WaitResult waited = co_await attempts.wait(wake);
    if (waited.cancelled) {
      co_await attempts.drain();
      co_return fail(aborted_error());
    }

    now = time->now();
    const bool ready[3] = {now >= deadline, attempts.has_finished(), start_armed && now >= next_start};
    const unsigned first = random_start();
    for (unsigned k = 0; k < 3; ++k) {
      const unsigned event = (first + k) % 3;
      if (!ready[event]) continue;
      if (event == 0) {
        co_await attempts.drain();
        co_return fail(deadline_failure(last_error));
      }
      if (event == 1) {
        Outcome o = attempts.take_finished();
        if (o.result->has_value()) {
          co_await attempts.drain();
          co_return std::move(*o.result);
        }
        last_error = pick_error(std::move(last_error), std::move(o.result->error()));
        next_start = time->now();  // the next candidate starts at once
      }
      break;  // event 2 (next start) only goes round the loop again
    }
  }
}

IoError unscoped_timeout(std::chrono::milliseconds limit) {
  return IoError(IoErrorKind::TimedOut,
                 fmt::format("TCP connect timed out after {}s", dial::format_seconds(limit)));
}

// Without a dial deadline: the primary family strictly in order, the other
// family from 250 ms on (or once the primary one has failed). The whole race
// still ends after `limit`, so that it cannot hang on connects that never
// finish.
asio::awaitable<IoResult<TcpStream>> family_race(std::vector<SocketAddr> candidates, CandidateConnect connect,
                                                 std::chrono::milliseconds limit,
                                                 std::shared_ptr<time::TimeSource> time) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Clock::time_point bound = time::deadline_after(time->now(), limit);
  std::vector<SocketAddr> primary, secondary;
  split_families(std::move(candidates), primary, secondary);

  AttemptSet attempts(ex, *time);
  attempts.start(0, connect_tcp_host(std::move(primary), connect));
  const bool has_secondary = !secondary.empty();
  bool secondary_started = false;
  const Clock::time_point head_start = time->now() + kConnectionAttemptDelay;
  std::optional<IoError> first_failure;

  auto start_secondary = [&] {
    attempts.start(1, connect_tcp_host(std::move(secondary), connect));
    secondary_started = true;
  };

  for (;;) {
    const bool waiting_for_head_start = has_secondary && !secondary_started;
    const Clock::time_point wake = waiting_for_head_start ? std::min(head_start, bound) : bound;
    WaitResult waited = co_await attempts.wait(wake);
    if (waited.cancelled) {
      co_await attempts.drain();
      co_return fail(aborted_error());
    }
    if (attempts.has_finished()) {
      Outcome o = attempts.take_finished();
      if (o.result->has_value()) {
        co_await attempts.drain();
        co_return std::move(*o.result);
      }
      IoError error = std::move(o.result->error());
      if (o.id == 0 && has_secondary && !secondary_started) {
        first_failure = std::move(error);
        start_secondary();
        continue;
      }
      if (attempts.running() == 0 && !attempts.has_finished()) {
        co_return fail(pick_error(std::move(first_failure), std::move(error)));
      }
      first_failure = pick_error(std::move(first_failure), std::move(error));
      continue;
    }
    const Clock::time_point now = time->now();
    if (now >= bound) {
      co_await attempts.drain();
      co_return fail(pick_error(std::move(first_failure), unscoped_timeout(limit)));
    }
    if (waiting_for_head_start && now >= head_start) start_secondary();
  }
}

// A lone candidate under a deadline that its dial enforces: nothing to race
// and no timer to arm, since the dial cancels the connect at the deadline.
// It ends as the budgeted race would end with that candidate alone.
asio::awaitable<IoResult<TcpStream>> lone_attempt(CandidateConnect connect, SocketAddr candidate,
                                                  Clock::time_point deadline, time::TimeSource& time) {
  if (time.now() >= deadline) co_return fail(IoError::from_kind(IoErrorKind::TimedOut));
  std::optional<IoResult<TcpStream>> r;
  try {
    asio::awaitable<IoResult<TcpStream>> op = connect(candidate);
    r.emplace(co_await std::move(op));
  } catch (...) {
  }
  // A race cancelled by its caller reports the cancellation, whatever its
  // attempt ended with (a stream is closed with it).
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return fail(aborted_error());
  if (!r) co_return fail(IoError(IoErrorKind::Other, "connect attempt failed"));
  co_return std::move(*r);
}

// Runs a race in a task of its own (inheriting the caller's task-local
// values), so that its handling of cancellation stays its own.
asio::awaitable<IoResult<TcpStream>> run_race(asio::awaitable<IoResult<TcpStream>> race) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto spawned = asio::co_spawn(ex, task_detail::as_optional(std::move(race)), asio::use_awaitable);
  std::optional<IoResult<TcpStream>> r = co_await std::move(spawned);
  co_return std::move(*r);
}

}  // namespace

bool is_raw_error(const IoError& error) noexcept {
  return error.has_os_error() || error.kind() == IoErrorKind::OutOfMemory;
}

IoError pick_error(std::optional<IoError> earlier, IoError later) {
  if (!earlier) return later;
  if (is_raw_error(*earlier) && !is_raw_error(later)) return std::move(*earlier);
  return later;
}

asio::awaitable<IoResult<TcpStream>> connect_tcp_host(std::vector<SocketAddr> addresses,
                                                      CandidateConnect connect) {
  if (addresses.empty()) {
    co_return fail(IoError(IoErrorKind::InvalidInput, "connect_tcp_host: no addresses resolved"));
  }
  std::optional<IoError> last_error;
  for (const SocketAddr& address : addresses) {
    asio::awaitable<IoResult<TcpStream>> attempt = connect(address);
    IoResult<TcpStream> r = co_await std::move(attempt);
    if (r) co_return std::move(r);
    last_error = pick_error(std::move(last_error), std::move(r.error()));
  }
  co_return fail(std::move(*last_error));
}

asio::awaitable<IoResult<TcpStream>> race_tcp_candidates(std::vector<SocketAddr> candidates, bool racing,
                                                         CandidateConnect connect,
                                                         std::chrono::milliseconds unscoped_limit,
                                                         std::shared_ptr<time::TimeSource> unscoped_time) {
  if (!racing) {
    auto sequential = connect_tcp_host(std::move(candidates), std::move(connect));
    IoResult<TcpStream> r = co_await std::move(sequential);
    co_return std::move(r);
  }
  const dial::DialDeadline* scope = co_await dial::kDialDeadline.get();
  if (scope != nullptr) {
    const Clock::time_point deadline = scope->at;
    const std::shared_ptr<time::TimeSource> time = scope->time ? scope->time : time::steady_time_source();
    if (candidates.size() == 1 && scope->enforced) {
      auto lone = lone_attempt(std::move(connect), candidates.front(), deadline, *time);
      IoResult<TcpStream> r = co_await std::move(lone);
      co_return std::move(r);
    }
    auto race = run_race(budgeted_race(std::move(candidates), std::move(connect), deadline, time));
    IoResult<TcpStream> r = co_await std::move(race);
    co_return std::move(r);
  }
  if (!unscoped_time) unscoped_time = time::steady_time_source();
  auto race =
      run_race(family_race(std::move(candidates), std::move(connect), unscoped_limit, std::move(unscoped_time)));
  IoResult<TcpStream> r = co_await std::move(race);
  co_return std::move(r);
}

asio::awaitable<IoResult<TcpStream>> connect_host_port(std::string host, std::uint16_t port) {
  auto resolving = resolve(std::move(host), port);
  IoResult<std::vector<SocketAddr>> resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto race = race_tcp_candidates(std::move(*resolved), kCandidateRacing,
                                  [](SocketAddr a) { return connect_protected(a); });
  IoResult<TcpStream> r = co_await std::move(race);
  co_return std::move(r);
}

}  // namespace koru_common::socket_protect
