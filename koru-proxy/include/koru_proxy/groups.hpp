#pragma once
// Proxy groups: outbounds that pass each connection to one of their members.
//
//   select        the member chosen by the user (saved across loads), else the first
//   url-test      the member with the lowest measured delay; it moves only when
//                 another is faster by more than the tolerance
//   fallback      the first member that is alive
//   load-balance  alive members in turn (round-robin), or by the destination's
//                 host (consistent hashing), so one site keeps one member
//   relay         not a choice but a chain: its members are dialled through one
//                 another (see src/groups/relay.hpp)
//
// Members are the group's own list followed by the current lists of its
// providers. A member is alive while its latest health check succeeded (and
// until it has been checked). The probing kinds test all their members in
// rounds, one round at a time per group. A dial never waits for a round: when
// one is due (none made yet, or the last is older than the interval) the dial
// starts it as a task of its own and goes on with the current choice. A dial
// of a probing group whose member fails moves on to the next member (any
// member until the group's first round has ended, the live ones afterwards).
// Until that round has ended, so does a connection whose member accepts but
// does not answer the client in time (FirstAnswerStream,
// src/groups/first_answer.hpp). Each member
// but the last has an equal share of what is left of the dial's deadline. A
// member that failed a TCP dial is marked down at once and a round starts to
// check it again (after the one in progress, if any), without waiting for the
// interval. After the first round a connection whose server sent nothing
// back to the client is not moved on (the silence may be the destination's),
// but the group hears of it when the connection ends (member_went_silent):
// a round checks that member at once, and a failed check marks it down. A
// core that stops ends the rounds in progress (stop_outbounds). A group
// that is not lazy also checks in the background (see
// keep_checking and start_group_checks). Time comes from the injected clock,
// so a test moves it by hand.
//
// Every dial records the member it used in the task's group dial scope. A
// group used as a dialer proxy keeps a chain-health table: members that keep
// failing for one target server are passed over for that target.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/chain_health.hpp>
#include <koru_common/group_scope.hpp>
#include <koru_common/selection_store.hpp>
#include <koru_common/task.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_proxy/health_check.hpp>

namespace koru_proxy {

// The current members of one provider.
using MemberSource = std::function<std::vector<koru_common::AdapterPtr>()>;

struct GroupSettings {
  std::string name;
  std::vector<koru_common::AdapterPtr> members;
  std::vector<MemberSource> providers;
  health_check::ProbeSettings probe;           // url-test, fallback, load-balance
  std::size_t check_concurrency = 8;           // member tests in flight at once
  std::uint16_t tolerance = 150;               // url-test, milliseconds
  bool consistent_hashing = false;             // load-balance
  koru_common::SelectionHandlePtr selections;  // select: the saved choices
  std::shared_ptr<koru_common::time::TimeSource> time;  // null: the steady clock
  health_check::ProbeTls probe_tls;
  std::string icon;
  bool hidden = false;
};

class GroupAdapter : public koru_common::OutboundAdapter,
                     public koru_common::GroupOutbound,
                     public std::enable_shared_from_this<GroupAdapter> {
 public:
  GroupAdapter(koru_common::AdapterType type, GroupSettings settings);

  std::string_view name() const noexcept override { return settings_.name; }
  koru_common::AdapterType adapter_type() const noexcept override { return type_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  koru_common::AdapterPtr current_member(const koru_common::Metadata& metadata) const override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  std::vector<koru_common::AdapterPtr> members() const override;
  bool member_alive(const koru_common::OutboundAdapter& member) const override;
  koru_common::chain_health::ChainHealth* chain_health() const noexcept override { return &chain_; }
  // After the first round, a live member's silence starts a round on
  // `executor` at once (after the one in progress, if any). The silence
  // alone marks nothing: the check decides, and one that fails marks the
  // member down with a warning naming the group and the member. One
  // member's silences start one check at a time, and none within
  // kSilenceSpacing of the last one they started (on the group's clock), so
  // that many silent destinations do not make many rounds.
  void member_went_silent(const koru_common::AdapterPtr& member, const asio::any_io_executor& executor) override;
  static constexpr std::chrono::seconds kSilenceSpacing{5};

  // Tests every member now (all at once) and records the results in their
  // health: a round, run as a task of its own, awaited here; when a round is
  // already running, awaits that one instead. A group held by a shared_ptr is
  // kept alive by its round; any other must outlive it.
  asio::awaitable<void> check_members();
  // check_members when the group probes and its last check is due.
  asio::awaitable<void> check_if_due();
  // Starts a round on `executor` when one is due, without waiting for it;
  // true when this call started it. This is what a dial does.
  bool start_check_if_due(const asio::any_io_executor& executor);
  // Whether the group checks in the background: it probes, is not lazy and
  // has an interval.
  bool checks_in_background() const noexcept;
  // Ends the round in progress, if any: its member tests stop at once and
  // record nothing, and the round counts as not made (a later dial or check
  // starts one again). Returns at once; round_ended waits for the end.
  void reset() override;
  // Completes when no round is in progress (at once when none is).
  asio::awaitable<void> round_ended();

  // The background checks of a group that checks_in_background: a round at
  // once, then one each time the interval has passed on the group's clock,
  // until the group is gone or the task is cancelled (a round in progress
  // then ends by itself). Returns at once for a group that does not check in
  // the background.
  static asio::awaitable<void> keep_checking(std::weak_ptr<GroupAdapter> group);

  const GroupSettings& settings() const noexcept { return settings_; }
  std::chrono::steady_clock::time_point now() const;

 protected:
  // The member to use for `metadata` among `members` (not empty); `advance`
  // is set for a dial (load-balance moves on), clear for a query.
  virtual koru_common::AdapterPtr choose(const std::vector<koru_common::AdapterPtr>& members,
                                         const koru_common::Metadata& metadata, bool advance) const = 0;
  // After a check of all members.
  virtual void checked(const std::vector<koru_common::AdapterPtr>& members) { (void)members; }
  bool probes() const noexcept { return !settings_.probe.url.empty(); }

 private:
  // The members a dial tries, in order: the choice, then (before the first
  // round has ended, for a group that probes) the others after it.
  std::vector<koru_common::AdapterPtr> dial_order(const koru_common::Metadata& metadata) const;
  // Claims the round and runs it as a task on `executor`; false when one is
  // running already. `ended` (may be empty) runs once the round, this one or
  // the one running, is over.
  bool start_round(const asio::any_io_executor& executor, std::function<void()> ended);
  bool round_due_locked() const;  // check_mu_ held
  bool first_round_ended() const;  // always true for a group that does not probe
  // A member that could not carry a connection: marked down, and checked
  // again by a round started on `executor` (or after the running one).
  void member_failed(const koru_common::AdapterPtr& member, const asio::any_io_executor& executor,
                     std::string_view why);
  // The warning of a member marked down.
  void warn_passed_over(const koru_common::OutboundAdapter& member, std::string_view why) const;
  // What a dial tells of its failed members (empty for a group that does not probe).
  std::function<void(const koru_common::AdapterPtr&, std::string_view)> failure_reporter(
      const asio::any_io_executor& executor);
  struct Round;
  asio::awaitable<void> run_round(std::shared_ptr<Round> round);
  asio::awaitable<void> check_member(koru_common::AdapterPtr member, const Round& round);

  koru_common::AdapterType type_;
  GroupSettings settings_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
  mutable koru_common::chain_health::ChainHealth chain_;
  mutable std::mutex check_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;
  bool checking_ = false;
  bool check_again_ = false;  // a member failed during the round in progress
  // The checks members' silences asked for, by member name: when the last
  // one was asked for, and whether no test has answered it yet.
  struct SilenceCheck {
    std::chrono::steady_clock::time_point asked;
    bool pending = false;
  };
  std::map<std::string, SilenceCheck, std::less<>> silences_;  // check_mu_ held
  std::shared_ptr<Round> round_;  // the round in progress
  std::vector<std::function<void()>> round_waiters_;
};

class Selector final : public GroupAdapter {
 public:
  explicit Selector(GroupSettings settings);
  // Makes `member` the choice and saves it. Error: "group '<g>' has no member '<m>'".
  koru_common::Result<void, std::string> select(std::string_view member);
  // The name of the choice in force.
  std::string selected() const;

 protected:
  koru_common::AdapterPtr choose(const std::vector<koru_common::AdapterPtr>& members,
                                 const koru_common::Metadata& metadata, bool advance) const override;

 private:
  mutable std::mutex mu_;
  std::string selected_;
};

class UrlTest final : public GroupAdapter {
 public:
  explicit UrlTest(GroupSettings settings);
  // The name of the member in use (empty before the first check).
  std::string fastest() const;

 protected:
  koru_common::AdapterPtr choose(const std::vector<koru_common::AdapterPtr>& members,
                                 const koru_common::Metadata& metadata, bool advance) const override;
  void checked(const std::vector<koru_common::AdapterPtr>& members) override;

 private:
  mutable std::mutex mu_;
  std::string fastest_;
};

class Fallback final : public GroupAdapter {
 public:
  explicit Fallback(GroupSettings settings);

 protected:
  koru_common::AdapterPtr choose(const std::vector<koru_common::AdapterPtr>& members,
                                 const koru_common::Metadata& metadata, bool advance) const override;
};

class LoadBalance final : public GroupAdapter {
 public:
  explicit LoadBalance(GroupSettings settings);

 protected:
  koru_common::AdapterPtr choose(const std::vector<koru_common::AdapterPtr>& members,
                                 const koru_common::Metadata& metadata, bool advance) const override;

 private:
  mutable std::atomic<std::uint64_t> next_{0};
};

// A relay group: its members are the hops of one chain, outermost first.
class RelayGroup final : public koru_common::OutboundAdapter, public koru_common::GroupOutbound {
 public:
  // Error: "relay group '<name>' needs at least 2 hops (<n>)".
  static koru_common::Result<std::shared_ptr<RelayGroup>, std::string> create(
      std::string name, std::vector<koru_common::AdapterPtr> hops);

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Relay; }
  bool support_udp() const override { return false; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  // Refused: UDP does not travel through a relay chain.
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  std::vector<koru_common::AdapterPtr> members() const override { return hops_; }
  bool member_alive(const koru_common::OutboundAdapter& member) const override;
  const std::vector<koru_common::AdapterPtr>& hops() const noexcept { return hops_; }

 private:
  RelayGroup(std::string name, std::vector<koru_common::AdapterPtr> hops)
      : name_(std::move(name)), hops_(std::move(hops)) {}
  std::string name_;
  std::vector<koru_common::AdapterPtr> hops_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// The delay of a member's latest health check; none before any check or
// when it failed.
std::optional<std::uint16_t> last_delay(const koru_common::OutboundAdapter& member);

// Starts the background checks of the groups among `outbounds` that
// checks_in_background (each group once): one task each on `executor`,
// running keep_checking on the group's clock. The caller starts them once the
// configuration's outbounds are built, keeps the handles while that
// configuration runs, and aborts them (and may join them) at stop; the tasks
// hold their groups weakly, so a dropped group also ends its task at the next
// wake.
std::vector<koru_common::task::TaskPtr> start_group_checks(const std::vector<koru_common::AdapterPtr>& outbounds,
                                                           const asio::any_io_executor& executor);

// Ends what the outbounds run by themselves, for a core that stops: first the
// health round of every group in progress (reset; waited for at most
// `wait`), so that no test opens a session afterwards, then the pooled
// sessions and idle connections of every outbound (reset). The groups'
// members are reached through the groups, each outbound is handled once.
// True when every round ended in time. `wait` runs on `time`.
asio::awaitable<bool> stop_outbounds(std::vector<koru_common::AdapterPtr> outbounds,
                                     std::chrono::milliseconds wait,
                                     koru_common::time::TimeSource& time = *koru_common::time::steady_time_source());

}  // namespace koru_proxy
