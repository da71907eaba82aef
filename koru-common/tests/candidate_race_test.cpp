// The TCP candidate race, the error preference rule and the dial deadline,
// against scripted candidates (for timing and order) and real loopback peers.

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <gtest/gtest.h>

#include "koru_common/dial.hpp"
#include "koru_common/proxy_error.hpp"
#include "koru_common/runtime.hpp"
#include "koru_common/socket_protect.hpp"
#include "koru_common/time/clock.hpp"
#include "socket_test_util.hpp"

using namespace koru_common;
using namespace koru_common::socket_protect;
using namespace socket_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Scripted candidates ------------------------------------------------
// The port of a scripted candidate says what its connect does.
enum Behaviour : std::uint16_t {
  kRefuse = 1,    // fails at once with the platform's connection-refused error
  kHang = 2,      // never finishes (until cancelled)
  kSoftFail = 3,  // fails at once with an error of the program's own (not raw)
  kConnect = 4,   // connects to the test's accepting peer
};

// The times of a script are on `clock`: the steady clock, or the manual one
// the race under test runs on.
struct Script {
  Script() = default;
  explicit Script(std::shared_ptr<time::TimeSource> c) : clock(std::move(c)) {}
  std::shared_ptr<time::TimeSource> clock = time::steady_time_source();
  Clock::time_point t0 = clock->now();
  std::mutex mu;
  std::vector<std::pair<SocketAddr, Clock::duration>> starts;
  std::vector<std::pair<SocketAddr, Clock::duration>> cancelled;
  std::vector<DialContext> contexts;
  std::optional<SocketAddr> peer;  // where kConnect goes

  std::vector<std::string> start_order() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [a, t] : starts) out.push_back(a.to_string());
    return out;
  }
  Clock::duration start_of(std::size_t i) {
    std::lock_guard lock(mu);
    return starts.at(i).second;
  }
};

asio::awaitable<IoResult<TcpStream>> scripted_connect(std::shared_ptr<Script> s, SocketAddr a) {
  DialContext ctx = co_await current_dial_context();
  {
    std::lock_guard lock(s->mu);
    s->starts.emplace_back(a, s->clock->now() - s->t0);
    s->contexts.push_back(ctx);
  }
  switch (a.port) {
    case kRefuse:
      co_return fail(IoError::from_os(ECONNREFUSED));
    case kSoftFail:
      co_return fail(IoError(IoErrorKind::TimedOut, "direct: connect timed out"));
    case kConnect: {
      IoResult<TcpStream> r = co_await connect_protected(*s->peer);
      co_return std::move(r);
    }
    default:
      break;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(s->mu);
    s->cancelled.emplace_back(a, s->clock->now() - s->t0);
  }
  co_return fail(IoError::from_error_code(ec));
}

CandidateConnect scripted(std::shared_ptr<Script> s) {
  return [s](SocketAddr a) { return scripted_connect(s, a); };
}

SocketAddr v4(int last, Behaviour b) {
  return SocketAddr{asio::ip::make_address(fmt::format("192.0.2.{}", last)), b};
}
SocketAddr v6(int last, Behaviour b) {
  return SocketAddr{asio::ip::make_address(fmt::format("2001:db8::{}", last)), b};
}

// Runs the race under a dial deadline `budget` from now on `clock` (null:
// the steady clock).
asio::awaitable<IoResult<TcpStream>> race_under(Clock::duration budget, std::vector<SocketAddr> c,
                                                CandidateConnect connect,
                                                std::shared_ptr<time::TimeSource> clock = nullptr) {
  const Clock::time_point now = clock ? clock->now() : Clock::now();
  dial::DialDeadline d{now + budget, budget, false, clock};
  IoResult<TcpStream> r = co_await dial::kDialDeadline.scope(
      d, race_tcp_candidates(std::move(c), kCandidateRacing, std::move(connect)));
  co_return std::move(r);
}

asio::awaitable<IoResult<TcpStream>> race_free(std::vector<SocketAddr> c, CandidateConnect connect,
                                               std::chrono::milliseconds limit = kUnscopedRaceLimit,
                                               std::shared_ptr<time::TimeSource> clock = nullptr) {
  IoResult<TcpStream> r =
      co_await race_tcp_candidates(std::move(c), kCandidateRacing, std::move(connect), limit, std::move(clock));
  co_return std::move(r);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Checks a measured time against the expected one. Timers never fire early,
// but on a loaded machine (sanitizers, ctest -j) they fire late: the early
// side stays tight, the late side is wide.
void expect_at(double got_ms, double want_ms, double early_ms, double late_ms, const std::string& what = "") {
  EXPECT_GE(got_ms, want_ms - early_ms) << what;
  EXPECT_LE(got_ms, want_ms + late_ms) << what;
}

// Runs `op` and cancels it as soon as `ready` holds (checked every
// millisecond of `clock`, at most for `limit`); yields whether `op` finished
// by itself.
asio::awaitable<bool> cancel_when(std::function<bool()> ready, asio::awaitable<IoResult<TcpStream>> op,
                                  time::TimeSource& clock, std::chrono::milliseconds limit = 10s) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = [&clock](std::function<bool()> done_yet, std::chrono::milliseconds within) -> asio::awaitable<void> {
    const auto until = clock.now() + within;
    while (!done_yet() && clock.now() < until) co_await time::sleep_until(clock, clock.now() + 1ms);
  };
  auto done = co_await asio::experimental::make_parallel_group(
                  asio::co_spawn(ex, task_detail::as_optional(std::move(op)), asio::experimental::deferred),
                  asio::co_spawn(ex, watch(std::move(ready), limit), asio::experimental::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return std::get<0>(done)[0] == 0;
}

}  // namespace

// ---- The raw-error rule --------------------------------------------------

TEST(PickError, KeepsAnEarlierRawErrorOverALaterOwnError) {
  const IoError refused = IoError::from_os(ECONNREFUSED);
  const IoError unreachable = IoError::from_os(ENETUNREACH);
  const IoError candidate_timeout(IoErrorKind::TimedOut, "TCP candidate timed out");
  const IoError direct_timeout(IoErrorKind::TimedOut, "direct: connect to 192.0.2.1:80 timed out after 1s");
  const IoError oom = IoError::from_kind(IoErrorKind::OutOfMemory);
  struct Case {
    const char* name;
    std::optional<IoError> earlier;
    IoError later;
    IoError expected;
  } cases[] = {
      {"no earlier", std::nullopt, candidate_timeout, candidate_timeout},
      {"raw then own", refused, candidate_timeout, refused},
      {"own then raw", candidate_timeout, refused, refused},
      {"raw then raw", refused, unreachable, unreachable},
      {"own then own", candidate_timeout, direct_timeout, direct_timeout},
      {"out-of-memory counts as raw", oom, direct_timeout, oom},
      {"raw then out-of-memory", refused, oom, oom},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_error(c.earlier, c.later), c.expected) << c.name;
  }
  EXPECT_TRUE(is_raw_error(refused));
  EXPECT_FALSE(is_raw_error(IoError(IoErrorKind::ConnectionRefused, "refused by policy")));
}

// ---- Budgeted race (under a dial deadline) --------------------------------
// The race runs on the dial deadline's clock: these move a manual one.

namespace {
std::shared_ptr<Script> manual_script() {
  return std::make_shared<Script>(std::make_shared<time::ManualTimeSource>());
}
time::ManualTimeSource& manual(const std::shared_ptr<Script>& s) {
  return static_cast<time::ManualTimeSource&>(*s->clock);
}
}  // namespace

TEST(BudgetedRace, AlternatesFamiliesAndStartsTheNextAtOnceAfterARefusal) {
  asio::io_context io;
  auto s = manual_script();
  auto r = run_on_clock(io, manual(s), race_under(3s, {v4(1, kRefuse), v4(2, kRefuse), v6(1, kRefuse)}, scripted(s), s->clock));
  ASSERT_TRUE(r);
  EXPECT_EQ(s->start_order(), (std::vector<std::string>{"192.0.2.1:1", "[2001:db8::1]:1", "192.0.2.2:1"}));
  EXPECT_LT(ms(s->start_of(2)), 200) << "each refusal starts the next candidate at once, not 250 ms later";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().raw_os_error(), ECONNREFUSED) << "the refusal that arrived last";
}

TEST(BudgetedRace, IPv4MappedFirstCandidateMakesIPv4ThePrimaryFamily) {
  asio::io_context io;
  auto s = manual_script();
  SocketAddr mapped{asio::ip::make_address("::ffff:192.0.2.1"), kRefuse};
  auto r = run_on_clock(io, manual(s), race_under(3s, {mapped, v4(2, kRefuse), v6(1, kRefuse)}, scripted(s), s->clock));
  ASSERT_TRUE(r);
  EXPECT_EQ(s->start_order(),
            (std::vector<std::string>{"[::ffff:192.0.2.1]:1", "[2001:db8::1]:1", "192.0.2.2:1"}));
}

TEST(BudgetedRace, SharesTheRemainingTimeAmongHangingCandidates) {
  // D = 2 s, [v6a, v4a, v6b, v4b] all hang: v6a at 0 with 1 s of its own;
  // v4a 250 ms later (2 s / 4 capped); v6a is cut at 1 s and v6b starts;
  // v4a (0.875 s of its own) is cut at 1.125 s and v4b, the last, starts;
  // from then on no attempt is cut short and the overall deadline ends it.
  asio::io_context io;
  auto s = manual_script();
  const auto t0 = s->clock->now();
  auto r = run_on_clock(io, manual(s),
                        race_under(2s, {v6(1, kHang), v4(1, kHang), v6(2, kHang), v4(2, kHang)}, scripted(s), s->clock));
  const double elapsed = ms(s->clock->now() - t0);
  ASSERT_TRUE(r);
  ASSERT_EQ(s->start_order(),
            (std::vector<std::string>{"[2001:db8::1]:2", "192.0.2.1:2", "[2001:db8::2]:2", "192.0.2.2:2"}));
  expect_at(ms(s->start_of(1)), 250, 80, 400, "v4a");
  expect_at(ms(s->start_of(2)), 1000, 120, 400, "v6b");
  expect_at(ms(s->start_of(3)), 1125, 120, 400, "v4b");
  expect_at(elapsed, 2000, 250, 600, "the overall deadline");
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(r->error().message(), "TCP candidate timed out");
  EXPECT_EQ(s->cancelled.size(), 4u) << "every attempt ended before the race returned";
}

TEST(BudgetedRace, PauseBetweenStartsIsTheRemainingTimeOverTheQueue) {
  asio::io_context io;
  auto s = manual_script();
  std::vector<SocketAddr> many;
  for (int i = 1; i <= 40; ++i) many.push_back(v4(i, kHang));
  // Cancelled right after the second start, long before the first attempt's
  // own limit (5 s / 20) could start a third.
  auto two_started = [s] {
    std::lock_guard lock(s->mu);
    return s->starts.size() >= 2;
  };
  auto finished =
      run_on_clock(io, manual(s), cancel_when(two_started, race_under(5s, many, scripted(s), s->clock), *s->clock));
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  ASSERT_EQ(s->starts.size(), 2u) << "at most two attempts in flight";
  expect_at(ms(s->start_of(1) - s->start_of(0)), 125, 60, 100, "5 s / 40, not 250 ms");
  EXPECT_EQ(s->cancelled.size(), 2u) << "cancelling the race cancels its attempts";
}

TEST(BudgetedRace, ALoneCandidateIsNeverCutByItsOwnTimer) {
  asio::io_context io;
  auto s = manual_script();
  const auto t0 = s->clock->now();
  auto r = run_on_clock(io, manual(s), race_under(1s, {v4(1, kHang)}, scripted(s), s->clock));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  expect_at(ms(s->clock->now() - t0), 1000, 200, 600);
  EXPECT_EQ(r->error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(r->error().message(), "timed out") << "no failure recorded: the plain timed-out error";
}

TEST(BudgetedRace, ARefusalIsNotReplacedByALaterTimeout) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::vector<SocketAddr> candidates;
  } cases[] = {
      {"refused, then the deadline", {v4(1, kRefuse), v6(1, kHang)}},
      {"own timeout, then refused", {v4(1, kSoftFail), v6(1, kRefuse)}},
      {"refused, then own timeout", {v4(1, kRefuse), v6(1, kSoftFail)}},
  };
  for (const Case& c : cases) {
    auto s = manual_script();
    auto r = run_on_clock(io, manual(s), race_under(800ms, c.candidates, scripted(s), s->clock));
    ASSERT_TRUE(r) << c.name;
    ASSERT_FALSE(*r) << c.name;
    EXPECT_EQ(r->error().raw_os_error(), ECONNREFUSED) << c.name;
  }
}

namespace {
// Connects at once (kConnect) or fails with a refusal (any other port), and
// reports either only at `at` on `clock`: attempts that finish together.
asio::awaitable<IoResult<TcpStream>> finish_at(SocketAddr a, SocketAddr peer, Clock::time_point at,
                                               std::shared_ptr<time::TimeSource> clock) {
  std::optional<IoResult<TcpStream>> r;
  if (a.port == kConnect) {
    IoResult<TcpStream> connected = co_await connect_protected(peer);
    r.emplace(std::move(connected));
  } else {
    r.emplace(fail(IoError::from_os(ECONNREFUSED)));
  }
  co_await time::sleep_until(*clock, at);
  co_return std::move(*r);
}
}  // namespace

TEST(BudgetedRace, AStreamFinishingTogetherWithTheLastFailureWins) {
  asio::io_context io;
  AcceptingPeer peer(false);
  auto clock = std::make_shared<time::ManualTimeSource>();
  const Clock::time_point together = clock->now() + 400ms;
  CandidateConnect connect = [peer = peer.addr, together, clock](SocketAddr a) {
    return finish_at(a, peer, together, clock);
  };
  auto r = run_on_clock(io, *clock, race_under(5s, {v4(1, kRefuse), v4(2, kConnect)}, connect, clock));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << "the refusal taken first hides the stream: " << r->error().message();
}

// A lone candidate under the deadline of the dial around it: its connect's
// own outcome, or the dial's timeout with the connect cancelled.
TEST(BudgetedRace, ALoneCandidateUnderItsDialsDeadline) {
  struct Case {
    Behaviour behaviour;
    bool stream;
    std::string message;  // of the error, when no stream
  };
  const Case cases[] = {
      {kConnect, true, ""},
      {kRefuse, false, IoError::from_os(ECONNREFUSED).message()},
      {kSoftFail, false, "direct: connect timed out"},
      {kHang, false, "dial via lone exceeded the 1s deadline"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    AcceptingPeer peer(false);
    auto s = manual_script();
    s->peer = peer.addr;
    const dial::DialDeadline outer{s->clock->now() + 500ms, 500ms, false, s->clock};
    auto r = run_on_clock(io, manual(s), dial::kDialDeadline.scope(
                         outer, dial::dial_via("lone", race_tcp_candidates({v4(1, c.behaviour)}, kCandidateRacing,
                                                                           scripted(s)))));
    ASSERT_TRUE(r) << c.behaviour;
    EXPECT_EQ(r->has_value(), c.stream) << c.behaviour;
    if (!*r) {
      EXPECT_EQ(r->error().message(), c.message) << c.behaviour;
    }
    EXPECT_EQ(s->start_order().size(), 1u) << c.behaviour;
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->cancelled.size(), c.behaviour == kHang ? 1u : 0u) << c.behaviour;
  }
  // A deadline already passed: no connect is started.
  asio::io_context io;
  auto s = manual_script();
  const dial::DialDeadline passed{s->clock->now() - 1ms, 1ms, true, s->clock};
  auto r = run_on_clock(io, manual(s), dial::kDialDeadline.scope(
                       passed, race_tcp_candidates({v4(1, kConnect)}, kCandidateRacing, scripted(s))));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind(), IoErrorKind::TimedOut);
  EXPECT_TRUE(s->start_order().empty());
}

TEST(Race, EmptyCandidateLists) {
  asio::io_context io;
  auto s = std::make_shared<Script>();
  auto under = run(io, race_under(1s, {}, scripted(s)));
  ASSERT_TRUE(under && !*under);
  EXPECT_EQ(under->error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(under->error().message(), "no TCP candidate addresses");
  auto free = run(io, race_free({}, scripted(s)));
  ASSERT_TRUE(free && !*free);
  EXPECT_EQ(free->error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(free->error().message(), "connect_tcp_host: no addresses resolved");
}

TEST(Race, AttemptsSeeTheDialContextOfTheirCaller) {
  asio::io_context io;
  auto s = std::make_shared<Script>();
  DialContext ctx;
  ctx.ip_version = IpVersion::Ipv6Prefer;
  ctx.interface_name = std::make_shared<const std::string>("eth9");
  auto r = run(io, with_dial_context(ctx, race_under(1s, {v4(1, kRefuse), v6(1, kRefuse)}, scripted(s))));
  ASSERT_TRUE(r);
  ASSERT_EQ(s->contexts.size(), 2u);
  for (const DialContext& seen : s->contexts) EXPECT_EQ(seen, ctx);
}

// ---- Family race (no dial deadline) --------------------------------------
// The race runs on the clock it is given: these move a manual one.

TEST(FamilyRace, SecondFamilyStartsAfterTheHeadStartAndTheWinnerCancelsTheRest) {
  asio::io_context io;
  AcceptingPeer peer(true);
  auto s = manual_script();
  s->peer = peer.addr;
  auto r = run_on_clock(io, manual(s),
                        race_free({v4(1, kHang), v4(2, kRefuse), v6(1, kConnect)}, scripted(s), kUnscopedRaceLimit, s->clock));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  ASSERT_EQ(s->start_order(), (std::vector<std::string>{"192.0.2.1:2", "[2001:db8::1]:4"}))
      << "the primary family strictly in order; v4b never tried";
  expect_at(ms(s->start_of(1)), 250, 80, 400);
  ASSERT_EQ(s->cancelled.size(), 1u) << "the hanging primary attempt was cancelled before the result";
}

TEST(FamilyRace, PrimaryFailingEarlyStartsTheOtherFamilyAtOnce) {
  asio::io_context io;
  auto s = manual_script();
  auto r = run_on_clock(io, manual(s),
                        race_free({v4(1, kRefuse), v4(2, kSoftFail), v6(1, kSoftFail)}, scripted(s), kUnscopedRaceLimit, s->clock));
  ASSERT_TRUE(r);
  ASSERT_EQ(s->starts.size(), 3u);
  EXPECT_LT(ms(s->start_of(2)), 200) << "at once, not after the 250 ms head start";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().raw_os_error(), ECONNREFUSED) << "P's refusal beats S's own error";
}

TEST(FamilyRace, PrimaryConnectingFirstNeverTriesTheOtherFamily) {
  asio::io_context io;
  AcceptingPeer peer(false);
  auto s = manual_script();
  s->peer = peer.addr;
  auto r = run_on_clock(io, manual(s), race_free({v4(1, kConnect), v6(1, kHang)}, scripted(s), kUnscopedRaceLimit, s->clock));
  ASSERT_TRUE(r && *r);
  manual(s).advance(400ms);
  io.poll();
  EXPECT_EQ(s->starts.size(), 1u);
}

TEST(FamilyRace, EndsByItselfEvenWhenEveryConnectHangs) {
  // Without a dial deadline connects that never finish must not hold the
  // caller for ever: the race gives up after its limit, kUnscopedRaceLimit
  // unless the caller sets one. Here the limit is 500 ms, past the other
  // family's head start, so that both families are waiting when it ends.
  static_assert(kUnscopedRaceLimit == std::chrono::seconds(30));
  constexpr std::chrono::milliseconds kLimit{500};
  asio::io_context io;
  auto s = manual_script();
  const auto t0 = s->clock->now();
  auto r = run_on_clock(io, manual(s), race_free({v4(1, kHang), v6(1, kHang)}, scripted(s), kLimit, s->clock), 10s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  expect_at(ms(s->clock->now() - t0), ms(kLimit), 50, 600);
  EXPECT_EQ(r->error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(r->error().message(), "TCP connect timed out after 0.5s");
  EXPECT_EQ(s->start_order(), (std::vector<std::string>{"192.0.2.1:2", "[2001:db8::1]:2"}));
  EXPECT_EQ(s->cancelled.size(), 2u);
}

// ---- Real loopback peers --------------------------------------------------

TEST(RaceOverLoopback, RefusedAndSilentPeersOfBothFamilies) {
  struct Case {
    const char* name;
    bool silent_v6;
  } cases[] = {{"silent ::1, refusing 127.0.0.1", true}, {"silent 127.0.0.1, refusing ::1", false}};
  for (const Case& c : cases) {
    const int fds_before = count_open_fds();
    {
      asio::io_context io;
      HangingPeer silent(c.silent_v6);
      RefusingPeer refusing(!c.silent_v6);
      const auto t0 = Clock::now();
      auto r = run(io, race_under(1500ms, {silent.addr, refusing.addr},
                                  [](SocketAddr a) { return connect_protected(a); }));
      ASSERT_TRUE(r) << c.name;
      ASSERT_FALSE(*r) << c.name;
      EXPECT_EQ(r->error().raw_os_error(), ECONNREFUSED) << c.name;
      expect_at(ms(Clock::now() - t0), 1500, 300, 800,
                std::string(c.name) + ": the silent peer holds until the deadline");
    }
    EXPECT_EQ(count_open_fds(), fds_before) << c.name;
  }
}

namespace {
asio::awaitable<int> race_and_count(bool deadline, std::vector<SocketAddr> cands) {
  CandidateConnect connect = [](SocketAddr a) { return connect_protected(a); };
  IoResult<TcpStream> r = fail(IoError::from_kind(IoErrorKind::Other));
  if (deadline) {
    r = co_await race_under(3s, cands, connect);
  } else {
    r = co_await race_free(cands, connect);
  }
  const int open_now = count_open_fds();
  co_return r ? open_now : -1;
}
}  // namespace

TEST(RaceOverLoopback, TheWinnerLeavesNoLosingSocketOpen) {
  runtime::Runtime rt(4);
  HangingPeer silent(true);
  AcceptingPeer accepting(false);
  struct Case {
    const char* name;
    bool deadline;
  } cases[] = {{"warm-up", false}, {"family race", false}, {"budgeted race", true}};
  int fds_before = -1;
  for (const Case& c : cases) {
    std::this_thread::sleep_for(50ms);
    if (fds_before < 0) fds_before = count_open_fds();
    std::promise<int> fds_with_winner;
    auto done = fds_with_winner.get_future();
    asio::co_spawn(rt.executor(), race_and_count(c.deadline, {silent.addr, accepting.addr}),
                   [&](std::exception_ptr, int n) { fds_with_winner.set_value(n); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
    const int with_winner = done.get();
    if (c.name == std::string("warm-up")) {
      // The runtime's reactor opens its own descriptors on first use.
      std::this_thread::sleep_for(50ms);
      fds_before = count_open_fds();
      continue;
    }
    EXPECT_EQ(with_winner, fds_before + 1) << c.name << ": only the winning stream is open";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_open_fds(), fds_before) << c.name;
  }
}

namespace {
// Connects, then holds its stream until cancelled, and after that takes
// another 200 ms to end: an attempt slow to go away.
asio::awaitable<IoResult<TcpStream>> slow_to_end(SocketAddr peer) {
  IoResult<TcpStream> stream = co_await connect_protected(peer);
  co_await sleep_for(1h);
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(200ms);
  co_return std::move(stream);
}
}  // namespace

TEST(RaceOverLoopback, ARaceCancelledTwiceStillClosesItsAttemptsStreams) {
  asio::io_context io;
  AcceptingPeer peer(false);
  asio::steady_timer warm_up(io);  // the reactor's own descriptors
  const int fds_before = count_open_fds();
  CandidateConnect connect = [p = peer.addr](SocketAddr) { return slow_to_end(p); };
  asio::cancellation_signal cancel;
  bool returned = false;
  asio::co_spawn(
      io, task_detail::as_optional(race_free({peer.addr}, connect)),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { returned = true; }));
  auto run_until_fds = [&](int n) {
    const auto until = Clock::now() + 5s;
    while (count_open_fds() != n && Clock::now() < until) io.run_one_for(10ms);
    return count_open_fds();
  };
  EXPECT_EQ(run_until_fds(fds_before + 1), fds_before + 1) << "the attempt holds its stream";
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(50ms);
  cancel.emit(asio::cancellation_type::terminal);  // while the race waits for its attempt to end
  const auto until = Clock::now() + 5s;
  while (!returned && Clock::now() < until) io.run_one_for(50ms);
  ASSERT_TRUE(returned);
  EXPECT_EQ(run_until_fds(fds_before), fds_before) << "the late attempt's stream is closed, not parked";
}

TEST(RaceOverLoopback, ConnectHostPortReachesALiteralOfEitherFamily) {
  for (bool v6 : {false, true}) {
    asio::io_context io;
    AcceptingPeer peer(v6);
    auto r = run(io, connect_host_port(peer.addr.ip.to_string(), peer.addr.port));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message();
    asio::error_code ec;
    EXPECT_EQ((*r)->remote_endpoint(ec), asio::ip::tcp::endpoint(peer.addr.ip, peer.addr.port));
  }
}

// ---- Dial deadline ---------------------------------------------------------

namespace {

// Sleeps until cancelled and then claims success: a late result that must
// not be taken once the deadline has passed.
asio::awaitable<IoResult<int>> hang_forever() {
  co_await sleep_for(1h);
  co_return 1;
}

asio::awaitable<IoResult<int>> report_deadline(std::optional<Clock::time_point>* seen) {
  *seen = co_await dial::current_deadline();
  co_return 7;
}

asio::awaitable<IoResult<int>> refused_dial() { co_return fail(IoError::from_os(ECONNREFUSED)); }


}  // namespace

// The dial deadline runs on the clock the dial is given (the steady one by
// default): the tests below move a manual clock to it.
TEST(DialVia, PassesTheDialsOwnResultAndPublishesTheDeadline) {
  asio::io_context io;
  auto clock = std::make_shared<time::ManualTimeSource>();
  std::optional<Clock::time_point> seen;
  const auto t0 = clock->now();
  auto ok = run(io, dial::dial_via("node", report_deadline(&seen), clock));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, 7);
  ASSERT_TRUE(seen);
  expect_at(ms(*seen - t0), 5000, 100, 600);
  auto outside = run(io, dial::current_deadline());
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside) << "the deadline is gone after the dial";
  auto refused = run(io, dial::dial_via("node", refused_dial()));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().raw_os_error(), ECONNREFUSED);
}

TEST(DialVia, ADialThatNeverFinishesTimesOutAfterFiveSeconds) {
  asio::io_context io;
  auto clock = std::make_shared<time::ManualTimeSource>();
  const auto t0 = clock->now();
  auto r = run_on_clock(io, *clock, dial::dial_via("slow-node", hang_forever(), clock));
  ASSERT_TRUE(r && !*r);
  expect_at(ms(clock->now() - t0), 5000, 300, 1000);
  EXPECT_EQ(r->error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(r->error().message(), "dial via slow-node exceeded the 5s deadline");
}

TEST(DialVia, ANestedDialKeepsTheOuterDeadlineAndNamesIt) {
  asio::io_context io;
  auto clock = std::make_shared<time::ManualTimeSource>();
  const auto t0 = clock->now();
  dial::DialDeadline outer{clock->now() + 1500ms, 1500ms, false, clock};
  auto r = run_on_clock(io, *clock, dial::kDialDeadline.scope(outer, dial::dial_via("inner", hang_forever())));
  ASSERT_TRUE(r && !*r);
  expect_at(ms(clock->now() - t0), 1500, 300, 800);
  EXPECT_EQ(r->error().message(), "dial via inner exceeded the 2s deadline")
      << "the message names the deadline that applied (in whole seconds), not the default";
}

TEST(DialVia, WorksWithTheOutboundErrorType) {
  asio::io_context io;
  auto clock = std::make_shared<time::ManualTimeSource>();
  auto r = run_on_clock(io, *clock,
                        dial::dial_via("node",
                                       []() -> asio::awaitable<Result<int, ProxyError>> {
                                         co_await sleep_for(1h);
                                         co_return 1;
                                       }(),
                                       clock),
                        10s);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind(), ProxyErrorKind::Io);
  EXPECT_EQ(r->error().message(), "IO error: dial via node exceeded the 5s deadline");
}

TEST(DialVia, RealSilentPeerEndsAtTheDeadlineWithNothingLeftOpen) {
  const int fds_before = count_open_fds();
  {
    asio::io_context io;
    auto clock = std::make_shared<time::ManualTimeSource>();
    HangingPeer silent(false);
    const auto t0 = clock->now();
    auto r = run_on_clock(io, *clock,
                          dial::dial_via("direct", connect_host_port("127.0.0.1", silent.addr.port), clock), 15s);
    ASSERT_TRUE(r && !*r);
    expect_at(ms(clock->now() - t0), 5000, 400, 1000);
    EXPECT_EQ(r->error().kind(), IoErrorKind::TimedOut);
  }
  EXPECT_EQ(count_open_fds(), fds_before);
}

// ---- A platform lookup that hangs ------------------------------------------

namespace {

// A gate that blocking jobs wait at until the test opens it, at most kHold.
class ThreadGate {
 public:
  static constexpr auto kHold = 5s;
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    opened_.wait_for(lock, kHold, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Replaces the platform lookup with one that answers only once the test is
// over: TearDown opens its gate. The lookup's copies (held by the jobs on the
// blocking pool) keep `alive` referenced until the last job is over, and
// TearDown waits for that.
struct HungPlatformLookup : ::testing::Test {
  void SetUp() override {
    alive_ = std::make_shared<int>(0);
    previous_ =
        set_platform_lookup([alive = alive_, returned = returned, gate = gate_](
                                const std::string&, std::uint16_t port) -> IoResult<std::vector<SocketAddr>> {
          gate->wait();
          returned->store(true);
          return std::vector<SocketAddr>{SocketAddr{asio::ip::address_v4::loopback(), port}};
        });
  }

  void TearDown() override {
    set_platform_lookup(std::move(previous_));
    gate_->open();
    std::weak_ptr<int> job = std::exchange(alive_, nullptr);
    const auto until = Clock::now() + 5s;
    while (!job.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(job.expired()) << "the abandoned lookup ends on the pool";
    EXPECT_TRUE(returned->load());
  }

  // Runs `op` on `rt` and waits for it at most 5 s; the error it ended with.
  static std::optional<IoError> run_on(runtime::Runtime& rt, asio::awaitable<IoResult<TcpStream>> op) {
    auto ended = std::make_shared<std::promise<std::optional<IoError>>>();
    auto future = ended->get_future();
    asio::co_spawn(
        rt.executor(),
        [](asio::awaitable<IoResult<TcpStream>> task,
           std::shared_ptr<std::promise<std::optional<IoError>>> outcome) -> asio::awaitable<void> {
          IoResult<TcpStream> r = co_await std::move(task);
          outcome->set_value(r ? std::nullopt : std::optional<IoError>(r.error()));
        }(std::move(op), ended),
        asio::detached);
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not end";
      return IoError(IoErrorKind::Other, "did not end");
    }
    return future.get();
  }

  std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);

 private:
  std::shared_ptr<ThreadGate> gate_ = std::make_shared<ThreadGate>();
  std::shared_ptr<int> alive_;
  PlatformLookup previous_;
};

}  // namespace

TEST_F(HungPlatformLookup, TheDialDeadlineEndsTheDialWithoutWaitingForTheLookup) {
  const auto t0 = Clock::now();
  {
    runtime::Runtime rt(2);
    const dial::DialDeadline deadline{Clock::now() + 300ms, 300ms};
    asio::awaitable<IoResult<TcpStream>> dialing =
        dial::dial_via("slow-dns", connect_host_port("hung.test", 443));
    std::optional<IoError> error = run_on(rt, dial::kDialDeadline.scope(deadline, std::move(dialing)));
    const double elapsed = ms(Clock::now() - t0);
    ASSERT_TRUE(error) << "a dial that cannot resolve has no stream";
    EXPECT_EQ(error->kind(), IoErrorKind::TimedOut);
    const std::regex message(R"(dial via slow-dns exceeded the 1s deadline)");
    EXPECT_TRUE(std::regex_match(error->message(), message)) << error->message();
    expect_at(elapsed, 300, 50, 700, "the deadline, not the lookup's end");
    EXPECT_FALSE(returned->load()) << "the lookup still runs";
  }
  EXPECT_LT(ms(Clock::now() - t0), 2000) << "the runtime does not wait for a lookup nobody waits for";
  EXPECT_FALSE(returned->load());
}

TEST_F(HungPlatformLookup, ARaceWonByAnotherCandidateDoesNotWaitForTheLookup) {
  AcceptingPeer peer(true);
  // The IPv4 candidate resolves a name first (and hangs there); the IPv6 one
  // connects to the peer 250 ms later and wins.
  CandidateConnect connect = [p = peer.addr](SocketAddr a) -> asio::awaitable<IoResult<TcpStream>> {
    if (a.ip.is_v6()) return connect_protected(p);
    return connect_host_port("hung.test", a.port);
  };
  const auto t0 = Clock::now();
  {
    runtime::Runtime rt(2);
    std::optional<IoError> error = run_on(rt, race_under(3s, {v4(1, kHang), v6(1, kConnect)}, connect));
    EXPECT_FALSE(error) << error->message();
    expect_at(ms(Clock::now() - t0), 250, 50, 700, "the winner's start, not the lookup's end");
    EXPECT_FALSE(returned->load()) << "the lookup still runs";
  }
  EXPECT_FALSE(returned->load());
}
