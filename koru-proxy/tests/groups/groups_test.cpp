#include <koru_proxy/groups.hpp>

#include <map>
#include <set>

#include <asio/steady_timer.hpp>

#include <koru_common/task.hpp>

#include <gtest/gtest.h>

#include <koru_common/dial.hpp>
#include <koru_common/group_scope.hpp>
#include <koru_common/log.hpp>

#include "support/loopback.hpp"

using namespace group_test;
using namespace koru_proxy;
using koru_common::GroupDialScope;

namespace {

Metadata to(std::string host, std::uint16_t port = 443) {
  Metadata m;
  m.host = koru_common::CompactText(host);
  m.destination_port = port;
  return m;
}

// Dials `group` for `m` inside a group dial scope: the member the group
// used, or the dial's error text.
std::string dial_through(asio::io_context& io, koru_common::OutboundAdapter& group, const Metadata& m) {
  auto scope = std::make_shared<GroupDialScope>();
  auto r = run(io, koru_common::group::dial_in_scope(group.dial_tcp(m), std::string(group.name()), scope));
  if (!r) return "error: " + r.error().message();
  return scope->take_member().value_or("(none)");
}

// Runs `io` until `done()` holds, at most 10 s.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  return done();
}

// A loopback HTTP server that accepts and holds every connection unanswered
// until released, then answers 204: a member whose test hangs for as long as
// the test wants.
class HeldServer {
 public:
  explicit HeldServer(asio::io_context& io)
      : gate_(std::make_shared<Gate>(io)), server_(io, [gate = gate_](asio::ip::tcp::socket s) {
          return hold(gate, std::move(s));
        }) {}
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return gate_->connections; }
  void release() {
    gate_->released = true;
    gate_->timer.cancel();
  }
  // Holds the connections that come from now on, until released again.
  void hold() {
    gate_->released = false;
    gate_->timer.expires_at(std::chrono::steady_clock::time_point::max());
  }

 private:
  struct Gate {
    explicit Gate(asio::io_context& io) : timer(io, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    bool released = false;
    int connections = 0;
  };
  static asio::awaitable<void> hold(std::shared_ptr<Gate> gate, asio::ip::tcp::socket s) {
    ++gate->connections;
    if (!gate->released) {
      asio::error_code ec;
      co_await gate->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await Server::http(204)(std::move(s));
  }
  std::shared_ptr<Gate> gate_;
  Server server_;
};

// The probing kinds, made by name.
std::shared_ptr<GroupAdapter> make_group(const std::string& kind, GroupSettings s) {
  if (kind == "url-test") return std::make_shared<UrlTest>(std::move(s));
  if (kind == "fallback") return std::make_shared<Fallback>(std::move(s));
  return std::make_shared<LoadBalance>(std::move(s));
}

std::size_t probes_of(const LoopbackOutbound& member) {
  std::size_t n = 0;
  for (const auto& t : member.targets()) n += t == "probe.test:80";
  return n;
}

class Groups : public ::testing::Test {
 protected:
  std::shared_ptr<LoopbackOutbound> member(std::string name, std::uint16_t port) {
    auto m = std::make_shared<LoopbackOutbound>(std::move(name), port);
    return m;
  }
  GroupSettings settings(std::string name, std::vector<AdapterPtr> members) {
    GroupSettings s;
    s.name = std::move(name);
    s.members = std::move(members);
    s.time = clock;
    return s;
  }
  // Members "a" and "b", each answered by an HTTP server of its own, in a
  // group of `kind` whose interval (300 s) is far off, after its first round:
  // the member the group chose and the other one.
  struct TwoMembers {
    std::map<std::string, std::unique_ptr<Server>> servers;
    std::shared_ptr<LoopbackOutbound> a, b;
    std::shared_ptr<GroupAdapter> group;
    std::shared_ptr<LoopbackOutbound> chosen, other;
  };
  TwoMembers two_members_after_a_round(const std::string& kind) {
    TwoMembers t;
    t.servers["a"] = std::make_unique<Server>(io, Server::http(204));
    t.servers["b"] = std::make_unique<Server>(io, Server::http(204));
    t.a = member("a", t.servers["a"]->port());
    t.b = member("b", t.servers["b"]->port());
    auto s = settings("auto", {t.a, t.b});
    s.probe.url = "http://probe.test/";
    s.probe.interval = 300s;
    t.group = make_group(kind, s);
    run(io, t.group->check_members());
    t.chosen = std::dynamic_pointer_cast<LoopbackOutbound>(t.group->current_member(to("x.test")));
    t.other = t.chosen == t.a ? t.b : t.a;
    return t;
  }
  std::uint16_t refused_port() {
    Server gone(io, Server::echo());
    return gone.port();
  }

  asio::io_context io;
  std::shared_ptr<koru_common::time::ManualTimeSource> clock = manual_clock();
  Server http{io, Server::http(204)};
};

}  // namespace

TEST_F(Groups, SelectSwitchesAtRunTimeAndKeepsTheChoice) {
  auto a = member("a", http.port());
  auto b = member("b", http.port());
  auto saved = std::make_shared<MemorySelections>();
  auto s = settings("pick", {a, b});
  s.selections = saved;
  Selector select(s);
  EXPECT_EQ(select.selected(), "a");
  EXPECT_EQ(select.current_member(to("x.test")), a);
  EXPECT_EQ(dial_through(io, select, to("x.test")), "a");

  ASSERT_TRUE(select.select("b").has_value());
  EXPECT_EQ(select.current_member(to("x.test")), b);
  EXPECT_EQ(dial_through(io, select, to("x.test")), "b");
  EXPECT_EQ(b->targets(), std::vector<std::string>{"x.test:443"});
  // UDP goes to the same member.
  auto udp = run(io, select.dial_udp(to("x.test")));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().message(), "Not supported: udp b");
  EXPECT_EQ(saved->saved, (std::vector<std::pair<std::string, std::string>>{{"pick", "b"}}));

  auto refused = select.select("c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "group 'pick' has no member 'c'");
  EXPECT_EQ(select.selected(), "b");

  // A new group of the same name starts from the saved choice; a saved name
  // that is no longer a member is passed over.
  Selector again(s);
  EXPECT_EQ(again.selected(), "b");
  saved->save("pick", "gone");
  Selector stale(s);
  EXPECT_EQ(stale.selected(), "a");
}

TEST_F(Groups, SelectTakesProviderMembers) {
  auto a = member("a", http.port());
  auto p = member("from-provider", http.port());
  auto s = settings("pick", {a});
  std::vector<AdapterPtr> provided{p};
  s.providers.push_back([&provided] { return provided; });
  Selector select(s);
  EXPECT_EQ(select.members().size(), 2u);
  ASSERT_TRUE(select.select("from-provider").has_value());
  EXPECT_EQ(dial_through(io, select, to("x.test")), "from-provider");
  provided.clear();  // the provider dropped it: the group falls back to its first member
  EXPECT_EQ(select.current_member(to("x.test")), a);
}

TEST_F(Groups, UrlTestMovesToTheFasterMemberBeyondTheTolerance) {
  Server http2(io, Server::http(204));
  auto fast = member("fast", http.port());
  auto slow = member("slow", http2.port());
  std::chrono::milliseconds fast_takes = 20ms, slow_takes = 300ms;
  fast->on_dial = [&] { clock->advance(fast_takes); };
  slow->on_dial = [&] { clock->advance(slow_takes); };
  auto s = settings("auto", {slow, fast});
  s.probe.url = "http://probe.test/generate_204";
  s.probe.interval = 300s;
  s.tolerance = 50;
  s.check_concurrency = 1;  // one member at a time: each test alone moves the clock
  auto shared = std::make_shared<UrlTest>(s);
  UrlTest& group = *shared;

  // Before the first round the first member is the choice.
  EXPECT_EQ(group.current_member(to("x.test")), slow);
  run(io, group.check_members());
  EXPECT_EQ(group.fastest(), "fast");
  EXPECT_EQ(last_delay(*slow), 300);
  EXPECT_EQ(last_delay(*fast), 20);
  EXPECT_EQ(dial_through(io, group, to("x.test")), "fast");

  struct Step {
    std::chrono::milliseconds fast, slow;
    std::string want;
  } steps[] = {
      {320ms, 300ms, "fast"},  // slow is faster, but by less than the tolerance
      {400ms, 300ms, "slow"},  // now by more
      {10ms, 300ms, "fast"},
      {6000ms, 300ms, "slow"},  // the member in use timed out
  };
  for (const auto& step : steps) {
    fast_takes = step.fast;
    slow_takes = step.slow;
    // Not due yet: no new check.
    clock->advance(100s);
    run(io, group.check_if_due());
    clock->advance(200s);
    run(io, group.check_if_due());
    EXPECT_EQ(group.fastest(), step.want) << step.fast.count() << "/" << step.slow.count();
    EXPECT_EQ(group.current_member(to("x.test"))->name(), step.want);
  }
  EXPECT_FALSE(fast->health_state()->history.alive());
  EXPECT_EQ(fast->health_state()->history.recent().size(), 5u);
}

TEST_F(Groups, BackgroundChecksFollowTheInterval) {
  auto a = member("a", http.port());
  auto s = settings("bg", {a});
  s.probe.url = "http://probe.test/";
  s.probe.interval = 60s;
  auto group = std::make_shared<Fallback>(s);
  const auto checks = [&] { return a->health_state()->history.recent().size(); };
  bool ended = false;
  const auto keep = [&](std::weak_ptr<GroupAdapter> g) {
    ended = false;
    asio::co_spawn(
        io,
        [&ended, g]() -> asio::awaitable<void> {
          co_await GroupAdapter::keep_checking(g);
          ended = true;
        },
        asio::detached);
  };
  // A round at once, then one each time the interval has passed on the
  // group's clock, and none before.
  keep(group);
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(run_until(io, [&] { return checks() == round && clock->waiting() == 1; })) << round;
    clock->advance(59s);
    io.restart();
    io.poll();
    EXPECT_EQ(checks(), round);
    clock->advance(1s);
  }
  ASSERT_TRUE(run_until(io, [&] { return checks() == 4 && clock->waiting() == 1; }));
  // A group that is gone ends the checks at the next wake.
  group.reset();
  clock->advance(60s);
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_EQ(checks(), 4u);

  // A lazy group, or one without an interval, checks only when it is used.
  for (auto change :
       {+[](GroupSettings& g) { g.probe.lazy = true; }, +[](GroupSettings& g) { g.probe.interval = 0s; }}) {
    auto quiet = s;
    change(quiet);
    auto idle = std::make_shared<Fallback>(quiet);
    keep(idle);
    ASSERT_TRUE(run_until(io, [&] { return ended; }));
    EXPECT_EQ(checks(), 4u);
  }
  // So does a group gone before its checks start.
  keep(std::weak_ptr<GroupAdapter>());
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
}

TEST_F(Groups, FallbackUsesTheFirstAliveMember) {
  auto bad = member("bad", refused_port());
  auto good = member("good", http.port());
  auto s = settings("fb", {bad, good});
  s.probe.url = "http://probe.test/";
  auto group = std::make_shared<Fallback>(s);
  // Before any check every member counts as alive.
  EXPECT_EQ(group->current_member(to("x.test")), bad);
  run(io, group->check_members());
  EXPECT_FALSE(bad->health_state()->history.alive());
  EXPECT_EQ(group->current_member(to("x.test")), good);
  EXPECT_EQ(dial_through(io, *group, to("x.test")), "good");
  EXPECT_TRUE(koru_common::group::alive_members(group));

  // With every member down the first is tried, and its error is the dial's.
  auto s2 = settings("all-down", {bad});
  s2.probe.url = "http://probe.test/";
  auto down = std::make_shared<Fallback>(s2);
  run(io, down->check_members());
  EXPECT_EQ(dial_through(io, *down, to("x.test")).rfind("error: IO error: ", 0), 0u);
  EXPECT_FALSE(koru_common::group::alive_members(down));
}

// A member whose test hangs holds neither the first dial nor the member the
// dial uses: the dial returns once its member has connected, while the round
// it started goes on beside it.
TEST_F(Groups, ADialNeverWaitsForTheRound) {
  struct Case {
    const char* kind;
    bool silent_first;
  } cases[] = {{"url-test", false}, {"url-test", true}, {"fallback", false}, {"fallback", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.silent_first ? ", silent first" : ", silent second"));
    HeldServer held(io);
    auto good = member("good", http.port());
    auto silent = member("silent", held.port());
    auto s = settings("auto", c.silent_first ? std::vector<AdapterPtr>{silent, good}
                                             : std::vector<AdapterPtr>{good, silent});
    s.probe.url = "http://probe.test/";
    s.probe.interval = 1s;
    s.probe.timeout = 30s;  // far beyond the test: only the release ends the silent test
    auto group = make_group(c.kind, s);

    EXPECT_EQ(dial_through(io, *group, to("x.test")), c.silent_first ? "silent" : "good");
    ASSERT_TRUE(run_until(io, [&] { return probes_of(*silent) == 1 && !good->health_state()->history.recent().empty(); }));
    // The round has tested the good member and is still waiting on the silent one.
    EXPECT_TRUE(silent->health_state()->history.recent().empty());
    // With the interval long past, dials go on at once and start no second round.
    clock->advance(10s);
    for (int i = 0; i < 3; ++i) EXPECT_NE(dial_through(io, *group, to("x.test")).rfind("error", 0), 0u);
    EXPECT_EQ(probes_of(*silent), 1u);
    EXPECT_EQ(probes_of(*good), 1u);

    held.release();
    run(io, group->check_members());  // joins the round in progress
    EXPECT_EQ(silent->health_state()->history.recent().size(), 1u);
    EXPECT_EQ(probes_of(*silent), 1u);
  }
}

// The stop of a core ends the groups' rounds in progress at once: their tests
// stop and record nothing, the round counts as not made (the next dial
// starts one), and then every outbound reached through the groups is reset
// once, whatever the groups that hold it.
TEST_F(Groups, StopOutboundsEndsTheRoundInProgressThenResetsEveryMember) {
  HeldServer held(io);
  auto good = member("good", http.port());
  auto silent = member("silent", held.port());
  auto shared = member("shared", http.port());
  auto inner = std::make_shared<Selector>(settings("inner", {shared}));
  auto s = settings("auto", {good, silent, inner, shared});
  s.probe.url = "http://probe.test/";
  s.probe.timeout = 30s;  // far beyond the test: only the stop ends the silent test
  auto group = std::make_shared<UrlTest>(s);
  ASSERT_TRUE(group->start_check_if_due(io.get_executor()));
  ASSERT_TRUE(run_until(io, [&] { return held.connections() == 1; }));

  EXPECT_TRUE(run(io, stop_outbounds({group, inner}, 5s)));
  EXPECT_TRUE(silent->health_state()->history.recent().empty());
  EXPECT_EQ(group->fastest(), "");
  EXPECT_TRUE(group->start_check_if_due(io.get_executor()));
  for (const auto& m : {good, silent, shared}) EXPECT_EQ(m->resets(), 1) << m->name();
  held.release();
  run(io, group->round_ended());
}

// Until the first round has ended, a dial whose member fails goes on to the
// next one, and the dial scope names only the member that carried it; once
// the round has ended a member it found down is not tried. A select group,
// which does not probe, never moves on.
TEST_F(Groups, FirstMemberFailingLeadsToTheNext) {
  for (const std::string kind : {"url-test", "fallback", "load-balance"}) {
    SCOPED_TRACE(kind);
    HeldServer held(io);
    auto bad = member("bad", refused_port());
    auto good = member("good", held.port());
    auto inner = std::make_shared<Selector>(settings("inner", {bad}));
    auto s = settings("outer", {inner, good});
    s.probe.url = "http://probe.test/";
    auto group = make_group(kind, s);

    auto scope = std::make_shared<GroupDialScope>();
    auto dialled = run(io, koru_common::group::dial_in_scope(group->dial_tcp(to("x.test")), "outer", scope));
    ASSERT_TRUE(dialled.has_value()) << dialled.error().message();
    EXPECT_EQ(scope->chain(), std::vector<std::string>{"good"});
    EXPECT_EQ(scope->take_member(), "good");

    held.release();
    run(io, group->check_members());
    const std::size_t bad_dials = bad->targets().size();
    EXPECT_EQ(dial_through(io, *group, to("x.test")), "good");
    EXPECT_EQ(bad->targets().size(), bad_dials);  // the member known down is not tried
  }
  auto bad = member("bad", refused_port());
  auto good = member("good", http.port());
  Selector pick(settings("pick", {bad, good}));
  EXPECT_EQ(dial_through(io, pick, to("x.test")).rfind("error: IO error: ", 0), 0u);
  EXPECT_TRUE(good->targets().empty());
}

// Before the first round has told the members apart, a member that accepts
// but does not answer what the client sent within the dial's budget, or
// ends the connection before any reply, hands the connection on to the
// members after it: the bytes sent so far are replayed there and the dial
// scope names the member that answered. One that answers keeps it.
TEST_F(Groups, AMemberThatDoesNotAnswerHandsTheConnectionOn) {
  HeldServer held(io);  // accepts and never answers: only the test's end releases it
  Server closes(io, [](asio::ip::tcp::socket) -> asio::awaitable<void> { co_return; });
  Server echo(io, Server::echo());
  struct Case {
    const char* what;
    std::uint16_t first;
    std::uint16_t second;
    const char* carried_by;
    std::string answer;  // what the client reads back, or the start of the read's error
    bool silent;         // the first member says nothing: the budget has to pass
  };
  const Case cases[] = {
      {"silent past the budget", held.port(), echo.port(), "second", "ping", true},
      {"closes before any reply", closes.port(), echo.port(), "second", "ping", false},
      {"answers", echo.port(), held.port(), "first", "ping", false},
      {"silent, and the next one refuses", held.port(), refused_port(), "second", "error: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    koru_common::log::Capture log;
    auto s = settings("auto", {member("first", c.first), member("second", c.second)});
    s.probe.url = "http://probe.test/";
    s.probe.timeout = 30s;  // no round ends during the case
    auto group = make_group("url-test", s);
    auto scope = std::make_shared<GroupDialScope>("auto");
    // The limit the test sets: a dial budget of 200 ms, on the test's clock,
    // which the wait for the answer runs on.
    const koru_common::dial::DialDeadline budget{clock->now() + 200ms, 200ms, false, clock};
    const Metadata m = to("x.test");
    auto dial = koru_common::group::dial_in_scope(
        koru_common::dial::kDialDeadline.scope(budget, group->dial_tcp(m)), "auto", scope);
    auto stream = run(io, std::move(dial));
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    std::optional<std::string> read;
    asio::co_spawn(
        io,
        [](ProxyStreamPtr& st, std::optional<std::string>& out) -> asio::awaitable<void> {
          const std::string ping = "ping";
          auto w = co_await koru_common::write_all(*st, {reinterpret_cast<const std::uint8_t*>(ping.data()), 4});
          if (!w) {
            out = "error: " + w.error().message();
            co_return;
          }
          std::array<std::uint8_t, 16> buf{};
          auto n = co_await st->read(buf);
          out = n ? std::string(reinterpret_cast<const char*>(buf.data()), *n) : "error: " + n.error().message();
        }(*stream, read),
        asio::detached);
    if (c.silent) {
      // A tick short of the budget the silent member still holds the connection.
      ASSERT_TRUE(run_until(io, [&] { return clock->waiting() > 0; }));
      clock->advance(199ms);
      io.restart();
      io.poll();
      EXPECT_FALSE(read.has_value());
      clock->advance(1ms);
    }
    ASSERT_TRUE(run_until(io, [&] { return read.has_value(); }));
    const std::string got = *read;
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer);
    EXPECT_EQ(scope->take_member(), c.carried_by);
    EXPECT_EQ(log.contains(koru_common::log::Level::Warn, "group 'auto': member 'first'"),
              std::string_view(c.carried_by) == "second");
  }
  held.release();
}

// An outbound whose dial never completes (until cancelled): a server that
// takes the connection and never answers its handshake.
class HangingOutbound final : public koru_common::OutboundAdapter {
 public:
  explicit HangingOutbound(std::string name) : name_(std::move(name)) {}
  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Trojan; }
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(const Metadata& m) override {
    if (koru_common::Destination::of(m).to_string() != "probe.test:80") ++dials;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    asio::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return koru_common::fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
  }
  asio::awaitable<Result<koru_common::PacketConnPtr, ProxyError>> dial_udp(const Metadata&) override {
    co_return koru_common::fail(ProxyError::not_supported("udp " + name_));
  }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  int dials = 0;  // not counting the health checks

 private:
  std::string name_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// A member whose dial hangs has its share of the dial's deadline, the members
// after it the rest: the connection goes through the next one, and the
// member is marked down at once. As the last member it has all that is left,
// and the dial's own deadline ends the group's dial.
TEST_F(Groups, AMemberWhoseDialHangsLeavesTheNextOneItsShare) {
  struct Case {
    const char* kind;
    bool hanging_last;
    const char* carried_by;  // or the start of the dial's error
  } cases[] = {{"url-test", false, "good"}, {"fallback", false, "good"}, {"load-balance", false, "good"},
               {"fallback", true, "error: IO error: dial via auto exceeded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.hanging_last ? ", hanging last" : ""));
    auto hang = std::make_shared<HangingOutbound>("hang");
    auto good = c.hanging_last ? nullptr : member("good", http.port());
    std::vector<AdapterPtr> members{hang};
    if (good) members.push_back(good);
    auto s = settings("auto", members);
    s.probe.url = "http://probe.test/";
    s.probe.timeout = 30s;  // no round ends during the case
    auto group = make_group(c.kind, s);
    auto scope = std::make_shared<GroupDialScope>("auto");
    const Metadata m = to("x.test");
    // The limit the test sets: a dial budget of 400 ms, as the tunnel's dial sets it.
    auto dial = koru_common::group::dial_in_scope(
        koru_common::dial::kDialDeadline.scope(
            koru_common::dial::DialDeadline{std::chrono::steady_clock::now() + 400ms, 400ms, false},
            koru_common::dial::dial_via(std::string("auto"), group->dial_tcp(m))),
        "auto", scope);
    auto dialled = run(io, std::move(dial));
    const std::string got = dialled ? scope->take_member().value_or("(none)") : "error: " + dialled.error().message();
    EXPECT_EQ(got.substr(0, std::string_view(c.carried_by).size()), c.carried_by);
    EXPECT_EQ(hang->dials, 1);
    EXPECT_EQ(hang->health_state()->history.alive(), c.hanging_last);
  }
}

// After the first round, the member in use dies: the next dial goes through
// another live member, the dead one is marked down at once and a round checks
// it again with the interval far from over; dials then leave it alone.
TEST_F(Groups, AChosenMemberThatDiesAfterTheRoundIsPassedOverAndCheckedAgain) {
  for (const std::string kind : {"url-test", "fallback", "load-balance"}) {
    SCOPED_TRACE(kind);
    auto [servers, a, b, group, chosen, other] = two_members_after_a_round(kind);
    ASSERT_TRUE(a->health_state()->history.alive() && b->health_state()->history.alive());
    servers.erase(std::string(chosen->name()));  // refused from now on

    EXPECT_EQ(dial_through(io, *group, to("x.test")), other->name());
    EXPECT_FALSE(chosen->health_state()->history.alive());
    // The check again: a round of its own, the clock not moved.
    ASSERT_TRUE(run_until(io, [&] { return probes_of(*chosen) == 2 && probes_of(*other) == 2; }));
    run(io, group->round_ended());
    EXPECT_FALSE(chosen->health_state()->history.alive());
    const std::size_t dials = chosen->targets().size();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dial_through(io, *group, to("x.test")), other->name());
    EXPECT_EQ(chosen->targets().size(), dials);
    EXPECT_EQ(probes_of(*chosen), 2u);  // a member already down starts no further round
  }
}

// After the first round, a member's silence starts a round at once; more
// silences of it start none while that check waits for its answer, nor
// within the spacing after it started (on the group's clock), and one
// after the spacing starts the next. A check that answers marks nothing.
TEST_F(Groups, ASilentMembersCheckStartsOnceAtATimeAndNotAgainWithinTheSpacing) {
  koru_common::log::Capture log;
  HeldServer held(io);
  held.release();
  auto a = member("a", held.port());
  auto b = member("b", http.port());
  auto s = settings("auto", {a, b});
  s.probe.url = "http://probe.test/";
  s.probe.interval = 300s;
  s.probe.timeout = 60s;  // the clock moves past the spacing while a test is held
  auto group = make_group("fallback", s);
  const asio::any_io_executor ex = io.get_executor();

  // Before the first round a silence asks for nothing.
  group->member_went_silent(a, ex);
  run(io, group->round_ended());
  EXPECT_EQ(probes_of(*a), 0u);

  run(io, group->check_members());
  ASSERT_EQ(probes_of(*a), 1u);
  held.hold();
  group->member_went_silent(a, ex);
  ASSERT_TRUE(run_until(io, [&] { return held.connections() == 2; }));
  // Its check waits for the answer: more silences, even past the spacing, ask
  // for no other.
  group->member_went_silent(a, ex);
  clock->advance(GroupAdapter::kSilenceSpacing + 1s);
  group->member_went_silent(a, ex);
  held.release();
  run(io, group->round_ended());
  run(io, group->round_ended());  // would wait for a round asked for meanwhile
  EXPECT_EQ(probes_of(*a), 2u);
  EXPECT_TRUE(a->health_state()->history.alive());

  // The spacing runs from the start of the last check it asked for.
  group->member_went_silent(a, ex);
  run(io, group->round_ended());
  EXPECT_EQ(probes_of(*a), 3u);
  clock->advance(GroupAdapter::kSilenceSpacing - 1s);
  group->member_went_silent(a, ex);
  run(io, group->round_ended());
  EXPECT_EQ(probes_of(*a), 3u);
  clock->advance(1s);
  group->member_went_silent(a, ex);
  run(io, group->round_ended());
  EXPECT_EQ(probes_of(*a), 4u);
  EXPECT_EQ(probes_of(*b), 4u);  // the checks are rounds
  EXPECT_TRUE(a->health_state()->history.alive());
  EXPECT_FALSE(log.contains(koru_common::log::Level::Warn, "group 'auto'"));
}

// The chosen member goes silent after the first round (it refuses from then
// on, so its check fails): the silence marks nothing by itself, the check
// it starts marks the member down with the group's warning, and the next
// dials go to the other member, the interval far from over.
TEST_F(Groups, ASilentMemberWhoseCheckFailsIsPassedOver) {
  for (const std::string kind : {"url-test", "fallback"}) {
    SCOPED_TRACE(kind);
    koru_common::log::Capture log;
    auto [servers, a, b, group, chosen, other] = two_members_after_a_round(kind);
    servers.erase(std::string(chosen->name()));

    group->member_went_silent(chosen, io.get_executor());
    EXPECT_TRUE(chosen->health_state()->history.alive());
    run(io, group->round_ended());
    EXPECT_FALSE(chosen->health_state()->history.alive());
    EXPECT_TRUE(log.contains(koru_common::log::Level::Warn,
                             fmt::format("group 'auto': member '{}' failed (it sent nothing back, then its health "
                                         "check failed",
                                         chosen->name())));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(dial_through(io, *group, to("x.test")), other->name());
    // Down already: its silences ask for nothing more.
    const std::size_t probes = probes_of(*chosen);
    clock->advance(GroupAdapter::kSilenceSpacing);
    group->member_went_silent(chosen, io.get_executor());
    run(io, group->round_ended());
    EXPECT_EQ(probes_of(*chosen), probes);
  }
}

// Many dials at once while a round is due start one round between them; the
// next starts once the interval has passed again.
TEST_F(Groups, ADueRoundStartsOnceForManyDials) {
  HeldServer held(io);
  auto a = member("a", held.port());
  auto b = member("b", held.port());
  auto s = settings("auto", {a, b});
  s.probe.url = "http://probe.test/";
  s.probe.interval = 300s;
  auto group = std::make_shared<UrlTest>(s);

  const auto dial_many = [&] {
    int ended = 0;
    for (int i = 0; i < 16; ++i) {
      auto one = [](std::shared_ptr<UrlTest> g, int* count) -> asio::awaitable<void> {
        const Metadata m = to("x.test");
        auto dial = koru_common::group::dial_in_scope(g->dial_tcp(m), "auto");
        auto dialled = co_await std::move(dial);
        EXPECT_TRUE(dialled.has_value());
        ++*count;
      };
      asio::co_spawn(io, one(group, &ended), asio::detached);
    }
    return run_until(io, [&] { return ended == 16; });
  };
  ASSERT_TRUE(dial_many());
  ASSERT_TRUE(run_until(io, [&] { return probes_of(*a) + probes_of(*b) == 2; }));
  held.release();
  ASSERT_TRUE(run_until(io, [&] { return !group->fastest().empty(); }));
  EXPECT_EQ(probes_of(*a), 1u);
  EXPECT_EQ(probes_of(*b), 1u);

  clock->advance(299s);  // not due yet
  ASSERT_TRUE(dial_many());
  clock->advance(1s);
  ASSERT_TRUE(dial_many());
  ASSERT_TRUE(run_until(io, [&] { return a->health_state()->history.recent().size() == 2 &&
                                         b->health_state()->history.recent().size() == 2; }));
  EXPECT_EQ(probes_of(*a), 2u);
  EXPECT_EQ(probes_of(*b), 2u);
}

// The checks the running configuration starts: one task for each group that
// checks in the background (not lazy, with an interval), a round at once, and
// none for lazy groups, select groups or proxies.
TEST_F(Groups, StartGroupChecksRunsTheBackgroundGroupsOnly) {
  auto lazy_member = member("lazy-member", http.port());
  auto eager_member = member("eager-member", http.port());
  auto lazy_settings = settings("lazy", {lazy_member});
  lazy_settings.probe.url = "http://probe.test/";
  lazy_settings.probe.interval = 60s;
  lazy_settings.probe.lazy = true;
  auto eager_settings = settings("eager", {eager_member});
  eager_settings.probe.url = "http://probe.test/";
  eager_settings.probe.interval = 60s;
  auto lazy = std::make_shared<UrlTest>(lazy_settings);
  auto eager = std::make_shared<Fallback>(eager_settings);
  auto pick = std::make_shared<Selector>(settings("pick", {lazy_member}));
  const std::vector<AdapterPtr> outbounds{lazy_member, lazy, eager, pick, eager};

  auto tasks = start_group_checks(outbounds, io.get_executor());
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(run_until(io, [&] { return !eager_member->health_state()->history.recent().empty(); }));
  EXPECT_EQ(probes_of(*eager_member), 1u);
  EXPECT_TRUE(lazy_member->targets().empty());

  tasks.front()->abort();
  const auto end = run(io, tasks.front()->join());
  EXPECT_EQ(end.outcome, koru_common::task::JoinResult::Outcome::Aborted);
  EXPECT_EQ(probes_of(*eager_member), 1u);
}

TEST_F(Groups, MembersAreCheckedTogether) {
  // The server answers only once both members' tests are connected: checked
  // one after the other, the first test would wait for its timeout.
  struct Gate {
    int open = 0;
    std::optional<asio::steady_timer> both;
  };
  auto gate = std::make_shared<Gate>();
  gate->both.emplace(io, std::chrono::steady_clock::time_point::max());
  Server gated(io, [gate, reply = Server::http(204)](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    if (++gate->open == 2) gate->both->cancel();
    if (gate->open < 2) {
      asio::error_code ec;
      co_await gate->both->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await reply(std::move(s));
  });
  auto a = member("a", gated.port());
  auto b = member("b", gated.port());
  auto s = settings("both", {a, b});
  s.probe.url = "http://probe.test/";
  s.probe.timeout = 3000ms;
  auto group = std::make_shared<Fallback>(s);
  run(io, group->check_members());
  EXPECT_EQ(gate->open, 2);
  EXPECT_TRUE(a->health_state()->history.alive());
  EXPECT_TRUE(b->health_state()->history.alive());
  EXPECT_EQ(a->health_state()->history.recent().size(), 1u);
}

TEST_F(Groups, LoadBalanceRoundRobinAndConsistentHashing) {
  auto a = member("a", http.port());
  auto b = member("b", http.port());
  auto c = member("c", http.port());
  LoadBalance rr(settings("lb", {a, b, c}));
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(dial_through(io, rr, to("x.test")));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  b->health_state()->history.push(0);  // b's check failed
  seen.clear();
  for (int i = 0; i < 4; ++i) seen.push_back(dial_through(io, rr, to("x.test")));
  for (const auto& name : seen) EXPECT_NE(name, "b");

  auto s = settings("hash", {a, b, c});
  s.consistent_hashing = true;
  a->health_state()->history.push(1);
  b->health_state()->history.push(1);
  LoadBalance hashed(s);
  std::map<std::string, std::string> first;
  std::set<std::string> used;
  for (int i = 0; i < 30; ++i) {
    const std::string host = fmt::format("site{}.test", i);
    first[host] = dial_through(io, hashed, to(host));
    used.insert(first[host]);
    EXPECT_EQ(dial_through(io, hashed, to(host, 80)), first[host]) << host;  // same host, same member
  }
  EXPECT_EQ(used.size(), 3u);
  // A member going down moves only its own destinations.
  c->health_state()->history.push(0);
  for (const auto& [host, was] : first) {
    const std::string now = dial_through(io, hashed, to(host));
    if (was != "c") {
      EXPECT_EQ(now, was) << host;
    }
    EXPECT_NE(now, "c") << host;
  }
}

TEST_F(Groups, ChainHealthPassesOverAMemberDownForTheTarget) {
  auto a = member("a", http.port());
  auto b = member("b", http.port());
  Selector group(settings("chain", {a, b}));
  const Metadata server = to("server.test", 8443);
  const koru_common::chain_health::ChainTargetKey key =
      koru_common::chain_health::HostTarget{"server.test", 8443};
  group.chain_health()->mark_down(key, "a", std::chrono::seconds(300), "test");
  EXPECT_EQ(dial_through(io, group, server), "b");
  EXPECT_EQ(dial_through(io, group, to("other.test")), "a");  // other targets keep the choice
}

TEST_F(Groups, RelayGroup) {
  auto a = member("a", http.port());
  auto b = member("b", http.port());
  auto one = RelayGroup::create("r", {a});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "relay group 'r' needs at least 2 hops (1)");
  auto chain = RelayGroup::create("r", {a, b});
  ASSERT_TRUE(chain.has_value());
  EXPECT_FALSE((*chain)->support_udp());
  EXPECT_EQ((*chain)->current_member(to("x.test")), nullptr);
  auto udp = run(io, (*chain)->dial_udp(to("x.test")));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().kind(), koru_common::ProxyErrorKind::UdpNotSupportedByRelay);
}
