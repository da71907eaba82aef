#pragma once
// The group dial scope: a task-local record set up around the dial of one
// outbound. While the dial runs, every group that picks a member records the
// pick here, and a dialer-proxy dial records the outbound it looked up and,
// after a failure, marks the scope failed. The caller reads the picks back
// after the dial: the member the dialled group really used and the chain of
// members the selections went through.
//
//   auto scope = std::make_shared<GroupDialScope>();
//   auto stream = co_await group::dial_in_scope(adapter->dial_tcp(m), adapter->name(), scope);
//   std::optional<std::string> used = scope->take_member();
//
// A group dial scope entered inside another one (a dialer-proxy dial inside the
// tunnel's dial) shadows it for the inner operation only.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "koru_common/adapter.hpp"
#include "koru_common/chain_health.hpp"
#include "koru_common/dial.hpp"
#include "koru_common/io_error.hpp"
#include "koru_common/proxy_registry.hpp"
#include "koru_common/result.hpp"
#include "koru_common/task_local.hpp"

namespace koru_common {

// What the groups offer beyond OutboundAdapter: their members now, whether a
// member counts as alive, the chain-health table of a group that is used
// as a dialer proxy (nullptr for one that keeps none), and what it does when
// a connection through one of its members got nothing back from the server.
// Every group adapter derives from both.
class GroupOutbound {
 public:
  virtual ~GroupOutbound() = default;
  virtual std::vector<AdapterPtr> members() const = 0;
  virtual bool member_alive(const OutboundAdapter& member) const = 0;
  virtual chain_health::ChainHealth* chain_health() const noexcept { return nullptr; }
  // A connection this group dialled through `member` ended with the server
  // silent: the client sent bytes and none came back. The silence may be
  // the destination's as well as the member's; a group that checks its
  // members may check this one again on `executor`. Called once a
  // connection has ended, never while it relays; nothing by default.
  virtual void member_went_silent(const AdapterPtr& member, const asio::any_io_executor& executor) {
    (void)member;
    (void)executor;
  }
};

// The group side of an adapter, or nullptr when it is not a group.
const GroupOutbound* as_group(const OutboundAdapter* adapter) noexcept;
GroupOutbound* as_group(OutboundAdapter* adapter) noexcept;

// The chain-health key of a dial's destination: a socket address for an IP
// literal or an address-only destination, else host and port; none when the
// metadata names no destination.
std::optional<chain_health::ChainTargetKey> chain_target_of(const Metadata& metadata);

class GroupDialScope {
 public:
  // One pick: a group chose a member for a destination.
  struct Pick {
    std::string group;
    std::string member;
    std::optional<chain_health::ChainTargetKey> target;
    AdapterPtr outbound;  // the member itself, when the group recorded it
  };

  GroupDialScope() = default;
  explicit GroupDialScope(std::string dialled) : dialled_(std::move(dialled)) {}

  // The name of the adapter whose dial the scope surrounds (empty when unknown).
  std::string dialled() const;
  void set_dialled(std::string name);

  // A group records the member it dials.
  void record_pick(std::string_view group, std::string_view member,
                   std::optional<chain_health::ChainTargetKey> target, AdapterPtr outbound = nullptr);
  // The picks so far, in the order they were made (outermost group first).
  std::vector<Pick> picks() const;
  // The newest pick of `group`, if any.
  std::optional<Pick> last_pick_of(std::string_view group) const;
  // The names of the members picked, in order: the selection chain.
  std::vector<std::string> chain() const;
  // How many picks there are so far, and taking back the picks made since
  // such a count: a group that moves on from a member whose dial failed
  // drops that member's picks (and those of the groups under it).
  std::size_t pick_count() const;
  void drop_picks_from(std::size_t count);
  // The member the dialled adapter picked (the first pick when no pick is by
  // the dialled adapter); none when no group picked one. Clears the record.
  std::optional<std::string> take_member();

  // The outbound a dialer-proxy dial looked up inside this scope.
  void record_outbound(AdapterPtr outbound);
  AdapterPtr outbound() const;

  // Set by a dialer-proxy dial that failed through a group with live members.
  void mark_failed();
  bool failed() const;

 private:
  mutable std::mutex mu_;
  std::string dialled_;
  std::vector<Pick> picks_;
  AdapterPtr outbound_;
  bool failed_ = false;
};

using GroupDialScopePtr = std::shared_ptr<GroupDialScope>;

namespace group {

// The slot of the scope in force.
inline const TaskLocal<GroupDialScopePtr> kGroupDialScope;

// The scope of the running task, or nullptr.
asio::awaitable<GroupDialScope*> current_scope();

// Runs `dial` (an outbound's dial, labelled with the adapter's name) inside a
// group dial scope and under the dial deadline of dial::dial_via, and yields
// what dial_via yields. The caller passes the scope to read the picks after
// the dial; without one a fresh scope is used and dropped.
template <class T, class E>
asio::awaitable<Result<T, E>> dial_in_scope(asio::awaitable<Result<T, E>> dial, std::string name,
                                            GroupDialScopePtr scope = nullptr) {
  if (!scope)
    scope = std::make_shared<GroupDialScope>(name);
  else if (scope->dialled().empty())
    scope->set_dialled(name);
  co_return co_await kGroupDialScope.scope(std::move(scope),
                                           dial::dial_via(std::move(name), std::move(dial)));
}

// Records a group's pick in the scope of the running task, when there is one.
asio::awaitable<void> record_pick(std::string_view group, std::string_view member, const Metadata& metadata);
asio::awaitable<void> record_pick(std::string_view group, const AdapterPtr& member, const Metadata& metadata);

// Whether `outbound` is a group with at least one member that counts as alive.
bool alive_members(const AdapterPtr& outbound);

// After a failed dialer-proxy dial through `outbound`: when it is a group with
// a chain-health table and the scope in force holds its pick for a known
// destination, the failure is recorded against that member and destination
// (and the member marked down unless the destination is the likelier fault).
// True when something was recorded.
asio::awaitable<bool> record_chain_result(const AdapterPtr& outbound);

// After a connection dialled through `dialled` inside `scope` ended with the
// server silent (the client sent bytes, none came back): the innermost group
// that picked, following the picks down from `dialled` through the groups
// they name, hears of its member's silence (member_went_silent). Nothing
// when no group picked, or when the picks do not lead down from `dialled`
// (a relay chain's hops pick under the chain, which names no member).
void tell_member_silent(const AdapterPtr& dialled, const GroupDialScope& scope,
                        const asio::any_io_executor& executor);

// Marks the scope in force failed; nothing without one.
asio::awaitable<void> mark_scope_failed();

// The outbound a dialer proxy dials through, with the registry's traffic sink.
struct DialerPick {
  AdapterPtr outbound;
  std::shared_ptr<TrafficSink> sink;
};

// Looks `proxy_name` up in the registry (proxy_registry_lookup), records the
// outbound in the task's group dial scope when one is active, and returns it
// with the registry's traffic sink; a failed lookup is an I/O error of kind
// Other with the lookup's text.
asio::awaitable<IoResult<DialerPick>> with_dial_scope(const std::weak_ptr<const ProxyRegistry>& registry,
                                                      std::string_view proxy_name);

}  // namespace group
}  // namespace koru_common
