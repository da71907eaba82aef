#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "koru_common/group_scope.hpp"

using namespace koru_common;
using namespace std::chrono_literals;

namespace {

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  if (!out) ADD_FAILURE() << "the operation did not finish";
  return std::move(*out);
}

// A leaf that answers its dials with a stream-less success or a fixed error.
class Leaf : public OutboundAdapter {
 public:
  Leaf(std::string name, bool ok) : name_(std::move(name)), ok_(ok) {}
  std::string_view name() const noexcept override { return name_; }
  AdapterType adapter_type() const noexcept override { return AdapterType::Socks5; }
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(const Metadata&) override {
    if (!ok_) co_return fail(ProxyError::proxy(name_ + " refused"));
    co_return ProxyStreamPtr{};
  }
  asio::awaitable<Result<PacketConnPtr, ProxyError>> dial_udp(const Metadata&) override {
    co_return fail(ProxyError::not_supported("udp"));
  }
  std::shared_ptr<AdapterHealth> health_state() const override { return health_; }

  bool alive = true;

 private:
  std::string name_;
  bool ok_;
  std::shared_ptr<AdapterHealth> health_ = std::make_shared<AdapterHealth>();
};

// A group that dials its first member and records the pick.
class FirstOf : public OutboundAdapter, public GroupOutbound {
 public:
  FirstOf(std::string name, std::vector<AdapterPtr> members, chain_health::ChainHealth* health = nullptr)
      : name_(std::move(name)), members_(std::move(members)), health_table_(health) {}
  std::string_view name() const noexcept override { return name_; }
  AdapterType adapter_type() const noexcept override { return AdapterType::Selector; }
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(const Metadata& m) override {
    co_await group::record_pick(name_, members_.front(), m);
    co_return co_await members_.front()->dial_tcp(m);
  }
  asio::awaitable<Result<PacketConnPtr, ProxyError>> dial_udp(const Metadata&) override {
    co_return fail(ProxyError::not_supported("udp"));
  }
  std::shared_ptr<AdapterHealth> health_state() const override { return health_; }
  std::vector<AdapterPtr> members() const override { return members_; }
  bool member_alive(const OutboundAdapter& member) const override {
    const auto* leaf = dynamic_cast<const Leaf*>(&member);
    return leaf == nullptr || leaf->alive;
  }
  chain_health::ChainHealth* chain_health() const noexcept override { return health_table_; }
  void member_went_silent(const AdapterPtr& member, const asio::any_io_executor&) override {
    silences.emplace_back(member->name());
  }

  std::vector<std::string> silences;  // the members it heard were silent

 private:
  std::string name_;
  std::vector<AdapterPtr> members_;
  chain_health::ChainHealth* health_table_;
  std::shared_ptr<AdapterHealth> health_ = std::make_shared<AdapterHealth>();
};

Metadata to(std::string host, std::uint16_t port) {
  Metadata m;
  m.host = CompactText(host);
  m.destination_port = port;
  return m;
}

}  // namespace

TEST(GroupDialScope, DialRecordsTheMembersTheSelectionsWentThrough) {
  auto leaf = std::make_shared<Leaf>("leaf", true);
  auto inner = std::make_shared<FirstOf>("inner", std::vector<AdapterPtr>{leaf});
  auto outer = std::make_shared<FirstOf>("outer", std::vector<AdapterPtr>{inner});
  const Metadata m = to("example.com", 443);

  auto scope = std::make_shared<GroupDialScope>();
  auto r = run([&]() -> asio::awaitable<Result<ProxyStreamPtr, ProxyError>> {
    co_return co_await group::dial_in_scope(outer->dial_tcp(m), std::string(outer->name()), scope);
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(scope->chain(), (std::vector<std::string>{"inner", "leaf"}));
  EXPECT_EQ(scope->dialled(), "outer");
  EXPECT_EQ(scope->take_member(), "inner");
  EXPECT_EQ(scope->take_member(), std::nullopt);  // taken out

  // A leaf dialled alone records nothing; outside any scope nothing is seen.
  auto plain = std::make_shared<GroupDialScope>();
  auto alone = run([&]() -> asio::awaitable<Result<ProxyStreamPtr, ProxyError>> {
    co_return co_await group::dial_in_scope(leaf->dial_tcp(m), "leaf", plain);
  }());
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(plain->take_member(), std::nullopt);
  EXPECT_EQ(run(group::current_scope()), nullptr);

  // The dial's own error passes through unchanged.
  auto bad = std::make_shared<Leaf>("bad", false);
  auto failed = run([&]() -> asio::awaitable<Result<ProxyStreamPtr, ProxyError>> {
    co_return co_await group::dial_in_scope(bad->dial_tcp(m), "bad");
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Proxy error: bad refused");
}

// A silent ending is told to the innermost group that picked, found by
// following the picks down from the dialled adapter; picks that do not lead
// down from it tell no one.
TEST(GroupDialScope, ASilenceIsToldToTheInnermostGroupThatPicked) {
  auto leaf = std::make_shared<Leaf>("leaf", true);
  auto inner = std::make_shared<FirstOf>("inner", std::vector<AdapterPtr>{leaf});
  auto outer = std::make_shared<FirstOf>("outer", std::vector<AdapterPtr>{inner});
  const Metadata m = to("example.com", 443);
  asio::io_context io;
  const asio::any_io_executor ex = io.get_executor();

  auto scope = std::make_shared<GroupDialScope>();
  ASSERT_TRUE(run(group::dial_in_scope(outer->dial_tcp(m), "outer", scope)).has_value());
  group::tell_member_silent(outer, *scope, ex);
  EXPECT_EQ(inner->silences, (std::vector<std::string>{"leaf"}));
  EXPECT_TRUE(outer->silences.empty());

  // A lone group's pick is its own.
  auto lone = std::make_shared<GroupDialScope>();
  ASSERT_TRUE(run(group::dial_in_scope(inner->dial_tcp(m), "inner", lone)).has_value());
  group::tell_member_silent(inner, *lone, ex);
  EXPECT_EQ(inner->silences, (std::vector<std::string>{"leaf", "leaf"}));

  // Picks made under an adapter that is not the one they name (a chain's
  // hops), no picks at all, a plain leaf: nobody hears.
  group::tell_member_silent(leaf, *scope, ex);
  group::tell_member_silent(outer, GroupDialScope{}, ex);
  group::tell_member_silent(leaf, GroupDialScope{}, ex);
  GroupDialScope stray;
  stray.record_pick("inner", "leaf", std::nullopt, leaf);
  group::tell_member_silent(outer, stray, ex);
  EXPECT_EQ(inner->silences.size(), 2u);
  EXPECT_TRUE(outer->silences.empty());
}

TEST(GroupDialScope, ChainTargetKeys) {
  Metadata by_ip;
  by_ip.destination_ip = asio::ip::make_address("192.0.2.7");
  by_ip.destination_port = 8443;
  EXPECT_EQ(
      chain_target_of(by_ip),
      (chain_health::ChainTargetKey{chain_health::SocketTarget{by_ip.destination_ip.value(), 8443, 0}}));
  EXPECT_EQ(chain_target_of(to("[::1]", 80)),
            (chain_health::ChainTargetKey{chain_health::SocketTarget{asio::ip::make_address("::1"), 80, 0}}));
  EXPECT_EQ(chain_target_of(to("server.example", 443)),
            (chain_health::ChainTargetKey{chain_health::HostTarget{"server.example", 443}}));
  EXPECT_EQ(chain_target_of(Metadata{}), std::nullopt);
}

TEST(GroupDialScope, ChainResultIsRecordedAgainstThePickedMember) {
  chain_health::ChainHealth health(true);
  auto member = std::make_shared<Leaf>("m1", false);
  auto g = std::make_shared<FirstOf>("g", std::vector<AdapterPtr>{member}, &health);
  auto untracked = std::make_shared<FirstOf>("u", std::vector<AdapterPtr>{member});
  const Metadata server = to("server.example", 443);
  const chain_health::ChainTargetKey key = chain_health::HostTarget{"server.example", 443};

  struct Seen {
    bool recorded_g = false, recorded_untracked = false, recorded_leaf = false, failed = false;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    Seen s;
    auto inside = [&]() -> asio::awaitable<Result<ProxyStreamPtr, ProxyError>> {
      auto r = co_await g->dial_tcp(server);
      (void)co_await untracked->dial_tcp(server);
      s.recorded_g = co_await group::record_chain_result(g);
      s.recorded_untracked = co_await group::record_chain_result(untracked);
      s.recorded_leaf = co_await group::record_chain_result(member);
      if (group::alive_members(g)) co_await group::mark_scope_failed();
      co_return r;
    };
    auto scope = std::make_shared<GroupDialScope>();
    (void)co_await group::dial_in_scope(inside(), "node", scope);
    s.failed = scope->failed();
    co_return s;
  }());
  EXPECT_TRUE(seen.recorded_g);
  EXPECT_FALSE(seen.recorded_untracked);  // no chain-health table
  EXPECT_FALSE(seen.recorded_leaf);       // not a group
  EXPECT_TRUE(seen.failed);
  // A first failure is counted, a second marks the member down for the target.
  EXPECT_FALSE(health.is_member_down(key, "m1"));
  run([&]() -> asio::awaitable<bool> {
    auto again = [&]() -> asio::awaitable<bool> {
      (void)co_await g->dial_tcp(server);
      co_return co_await group::record_chain_result(g);
    };
    co_return co_await group::kGroupDialScope.scope(std::make_shared<GroupDialScope>(), again());
  }());
  EXPECT_TRUE(health.is_member_down(key, "m1"));

  // Outside a scope nothing is recorded.
  EXPECT_FALSE(run(group::record_chain_result(g)));
}

TEST(GroupDialScope, AliveMembers) {
  auto a = std::make_shared<Leaf>("a", true);
  auto b = std::make_shared<Leaf>("b", true);
  auto g = std::make_shared<FirstOf>("g", std::vector<AdapterPtr>{a, b});
  EXPECT_TRUE(group::alive_members(g));
  a->alive = false;
  EXPECT_TRUE(group::alive_members(g));
  b->alive = false;
  EXPECT_FALSE(group::alive_members(g));
  EXPECT_FALSE(group::alive_members(a));
  EXPECT_FALSE(group::alive_members(nullptr));
}

TEST(GroupDialScope, DialerLookupRecordsTheOutbound) {
  auto registry = std::make_shared<ProxyRegistry>();
  auto hop = std::make_shared<Leaf>("hop", true);
  registry->insert("hop", hop);
  std::weak_ptr<const ProxyRegistry> weak = registry;

  auto scope = std::make_shared<GroupDialScope>();
  auto found = run([&]() -> asio::awaitable<IoResult<group::DialerPick>> {
    co_return co_await group::kGroupDialScope.scope(scope, group::with_dial_scope(weak, "hop"));
  }());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->outbound, hop);
  EXPECT_EQ(found->sink, nullptr);
  EXPECT_EQ(scope->outbound(), hop);

  // Without a scope the lookup still answers.
  EXPECT_TRUE(run(group::with_dial_scope(weak, "hop")).has_value());

  struct Case {
    std::string name;
    bool drop;
    std::string text;
  } cases[] = {
      {"nope", false, "dialer-proxy 'nope' is not in the proxy registry"},
      {"hop", true, "dialer-proxy 'hop': registry generation dropped (config reloaded mid-dial)"},
  };
  for (const auto& c : cases) {
    if (c.drop) registry.reset();
    auto r = run(group::with_dial_scope(weak, c.name));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(r.error().message(), c.text);
  }
}
