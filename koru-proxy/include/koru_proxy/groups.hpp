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
//                 another (see relay.hpp)
//
// Members are the group's own list followed by the current lists of its
// providers. A member is alive while its latest health check succeeded (and
// until it has been checked). The probing kinds check their members when
// they are used and the last check is older than the interval (or none has
// been made); time comes from the injected clock, so a test moves it by hand.
//
// Every dial records the member it used in the task's group dial scope. A
// group used as a dialer proxy keeps a chain-health table: members that keep
// failing for one target server are passed over for that target.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include <koru_proxy/health_check.hpp>

namespace koru_proxy {

// The current members of one provider.
using MemberSource = std::function<std::vector<koru_common::AdapterPtr>()>;

struct GroupSettings {
  std::string name;
  std::vector<koru_common::AdapterPtr> members;
  std::vector<MemberSource> providers;
  health_check::ProbeSettings probe;  // url-test, fallback, load-balance
  std::size_t check_concurrency = 8;  // member tests in flight at once
  std::uint16_t tolerance = 150;      // url-test, milliseconds
  bool consistent_hashing = false;    // load-balance
  koru_common::SelectionHandlePtr selections;  // select: the saved choices
  health_check::NowFn now;                     // empty: steady_clock
  health_check::ProbeTls probe_tls;
  std::string icon;
  bool hidden = false;
};

class GroupAdapter : public koru_common::OutboundAdapter, public koru_common::GroupOutbound {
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

  // Tests every member now (all at once) and records the results in their
  // health. The group must outlive the call.
  asio::awaitable<void> check_members();
  // check_members when the group probes and its last check is due.
  asio::awaitable<void> check_if_due();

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
  koru_common::AdapterPtr pick_for_dial(const koru_common::Metadata& metadata) const;
  asio::awaitable<void> check_member(koru_common::AdapterPtr member);

  koru_common::AdapterType type_;
  GroupSettings settings_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
  mutable koru_common::chain_health::ChainHealth chain_;
  std::mutex check_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;
  bool checking_ = false;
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

}  // namespace koru_proxy
