/*
 * Checks how the group kinds pick a member, mostly by dialling through a group and reading back
 * the name that the dial left in its scope. Members are loopback outbounds told apart by name, and
 * many share the fixture's one HTTP server. What a group knows of a member's health sits in that
 * member's history, filled either by real checks or by results the tests push. Settings built by
 * the fixture read its manual clock, so check intervals pass without waiting.
 */
#include <koru_proxy/groups.hpp>

#include <set>

#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <koru_common/group_scope.hpp>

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
  // An asio awaitable starts only when it is awaited, so the dial created here runs inside the
  // scope, where the group can record the member it used. A dial that succeeds with nothing
  // recorded gives "(none)".
  auto r = run(io, koru_common::group::dial_in_scope(group.dial_tcp(m), std::string(group.name()), scope));
  if (!r) return "error: " + r.error().message();
  return scope->take_member().value_or("(none)");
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
    // Groups get the time through this function, so a later change to clock.t is seen by groups
    // that already exist.
    s.now = clock.fn();
    return s;
  }
  std::uint16_t refused_port() {
    // The server is destroyed on return, which leaves a port that refuses connections.
    Server gone(io, Server::echo());
    return gone.port();
  }

  // Comes before http, whose initializer uses it, and is therefore also destroyed after it.
  asio::io_context io;
  ManualClock clock;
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
  // Saved under the group's name by the select call alone: there is one entry, so starting on the
  // default "a" stored nothing.
  EXPECT_EQ(saved->saved, (std::vector<std::pair<std::string, std::string>>{{"pick", "b"}}));

  auto refused = select.select("c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "group 'pick' has no member 'c'");
  // A refused name leaves the earlier choice in force.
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
  // The group holds a function, not a list, so it sees later changes to provided. That vector is
  // captured by reference and is declared before the group so as to outlive it.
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
  // The hooks read fast_takes and slow_takes by reference, so each step below can change what a
  // member's next check will measure.
  fast->on_dial = [&] { clock.t += fast_takes; };
  slow->on_dial = [&] { clock.t += slow_takes; };
  // slow is listed first, so a group that ignored the measured delays would pick it and fail the
  // first check.
  auto s = settings("auto", {slow, fast});
  s.probe.url = "http://probe.test/generate_204";
  s.probe.interval = 300s;
  s.tolerance = 50;
  s.check_concurrency = 1;  // one member at a time: each test alone moves the clock
  UrlTest group(s);

  // The first dial checks the members first.
  EXPECT_EQ(dial_through(io, group, to("x.test")), "fast");
  EXPECT_EQ(group.fastest(), "fast");
  EXPECT_EQ(last_delay(*slow), 300);
  EXPECT_EQ(last_delay(*fast), 20);

  // With a tolerance of 50, 320 against 300 is a gain of 20 and fast stays; 400 against 300 gains
  // 100 and slow takes over; 300 against 10 moves back. A member that timed out is left whatever
  // the tolerance.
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
    clock.t += 100s;
    run(io, group.check_if_due());
    // 100 s and then 200 s make up the 300 s interval, so this second call is the one that runs a
    // check.
    clock.t += 200s;
    run(io, group.check_if_due());
    EXPECT_EQ(group.fastest(), step.want) << step.fast.count() << "/" << step.slow.count();
    EXPECT_EQ(group.current_member(to("x.test"))->name(), step.want);
  }
  EXPECT_FALSE(fast->health_state()->history.alive());
  // One check from the first dial and one for each of the four steps; the calls made too early
  // added nothing.
  EXPECT_EQ(fast->health_state()->history.recent().size(), 5u);
}

TEST_F(Groups, FallbackUsesTheFirstAliveMember) {
  auto bad = member("bad", refused_port());
  auto good = member("good", http.port());
  auto s = settings("fb", {bad, good});
  s.probe.url = "http://probe.test/";
  Fallback group(s);
  // Before any check every member counts as alive.
  EXPECT_EQ(group.current_member(to("x.test")), bad);
  // The test never asks for a check itself: the dial is enough to get past bad and to leave it
  // marked as down.
  EXPECT_EQ(dial_through(io, group, to("x.test")), "good");
  EXPECT_FALSE(bad->health_state()->history.alive());
  // The function takes a shared_ptr but the group lives on the stack, hence the deleter that does
  // nothing. One live member is enough for true.
  EXPECT_TRUE(koru_common::group::alive_members(std::shared_ptr<Fallback>(&group, [](Fallback*) {})));

  // With every member down the first is tried, and its error is the dial's.
  auto s2 = settings("all-down", {bad});
  s2.probe.url = "http://probe.test/";
  Fallback down(s2);
  EXPECT_EQ(dial_through(io, down, to("x.test")).rfind("error: IO error: ", 0), 0u);
  EXPECT_FALSE(koru_common::group::alive_members(std::shared_ptr<Fallback>(&down, [](Fallback*) {})));
}

TEST_F(Groups, MembersAreCheckedTogether) {
  // The server answers only once both members' tests are connected: checked
  // one after the other, the first test would wait for its timeout.
  struct Gate {
    int open = 0;
    // Optional because a steady_timer can't be made without an executor; it is filled in once the
    // gate exists.
    std::optional<asio::steady_timer> both;
  };
  auto gate = std::make_shared<Gate>();
  // An expiry this far away means the wait ends by cancel and not by time.
  gate->both.emplace(io, std::chrono::steady_clock::time_point::max());
  Server gated(io, [gate, reply = Server::http(204)](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    // The second connection wakes the first. No suspension lies between the first one's count and
    // its wait, so the cancel can't slip in between and be lost.
    if (++gate->open == 2) gate->both->cancel();
    if (gate->open < 2) {
      asio::error_code ec;
      // The cancelled wait reports operation_aborted; redirect_error stores that in ec, so it
      // isn't thrown and the reply still goes out.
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
  // The newest result decides whether a member counts as alive, so one pushed 0 takes b out of the
  // rotation.
  b->health_state()->history.push(0);  // b's check failed
  seen.clear();
  for (int i = 0; i < 4; ++i) seen.push_back(dial_through(io, rr, to("x.test")));
  for (const auto& name : seen) EXPECT_NE(name, "b");

  auto s = settings("hash", {a, b, c});
  s.consistent_hashing = true;
  a->health_state()->history.push(1);
  // Brings b back after the failure pushed above, so the hashing part starts with three usable
  // members.
  b->health_state()->history.push(1);
  LoadBalance hashed(s);
  std::map<std::string, std::string> first;
  std::set<std::string> used;
  for (int i = 0; i < 30; ++i) {
    const std::string host = fmt::format("site{}.test", i);
    first[host] = dial_through(io, hashed, to(host));
    used.insert(first[host]);
    // Dialled on port 80 where the first dial used 443, which shows that the port has no part in
    // the choice.
    EXPECT_EQ(dial_through(io, hashed, to(host, 80)), first[host]) << host;  // same host, same member
  }
  // Thirty hosts have to reach each of the three members at least once; otherwise the check on c
  // below could pass without testing anything.
  EXPECT_EQ(used.size(), 3u);
  // A member going down moves only its own destinations.
  c->health_state()->history.push(0);
  for (const auto& [host, was] : first) {
    const std::string now = dial_through(io, hashed, to(host));
    // Plain hash-modulo-count would fail here: a hash of 3 gives 3 % 3 = 0 with three members but
    // 3 % 2 = 1 with two, moving a host whose member is still up.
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
  // Host and port must match those of the dialled Metadata, since the mark applies to this target
  // and not to the member as a whole.
  const koru_common::chain_health::ChainTargetKey key =
      koru_common::chain_health::HostTarget{"server.test", 8443};
  group.chain_health()->mark_down(key, "a", std::chrono::seconds(300), "test");
  // a is still the selected member; it is skipped for this dial because of the mark, and its own
  // history isn't touched.
  EXPECT_EQ(dial_through(io, group, server), "b");
  EXPECT_EQ(dial_through(io, group, to("other.test")), "a");  // other targets keep the choice
}

TEST_F(Groups, RelayGroup) {
  auto a = member("a", http.port());
  auto b = member("b", http.port());
  // The hop count is checked at creation, so a chain that is too short gives an error text instead
  // of a group.
  auto one = RelayGroup::create("r", {a});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "relay group 'r' needs at least 2 hops (1)");
  auto chain = RelayGroup::create("r", {a, b});
  ASSERT_TRUE(chain.has_value());
  EXPECT_FALSE((*chain)->support_udp());
  // No single member stands for a chain, so callers of current_member have to expect null.
  EXPECT_EQ((*chain)->current_member(to("x.test")), nullptr);
  // Dialling UDP anyway gives an error of its own kind, so a caller can tell this refusal from a
  // network failure.
  auto udp = run(io, (*chain)->dial_udp(to("x.test")));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().kind(), koru_common::ProxyErrorKind::UdpNotSupportedByRelay);
}
