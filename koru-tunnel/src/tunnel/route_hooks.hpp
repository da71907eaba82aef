#pragma once
// The tunnel's answers to the match engine: what a matched rule's target
// means for this connection (accept, skip, fail closed, pass, rematch), the
// PASS-RULE filter of SUB-RULE blocks and the enabled test.

#include <optional>
#include <string_view>

#include "koru_tunnel/routing_snapshot.hpp"
#include "koru_tunnel/rule_scan.hpp"
#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel::tunnel {

// Groups are followed at most this many members deep.
inline constexpr int kMaxUnwrapHops = 16;

// Whether the adapter, or a member it currently delegates to, has the kind.
bool probe_unwrap_chain(const Metadata& m, const koru_common::AdapterPtr& adapter,
                        koru_common::AdapterType wanted);

class RouteHooks final : public rule_ir::RouteHooks {
 public:
  RouteHooks(const RoutingSnapshot& snapshot, const Metadata& m, bool named, const RuleStats* stats)
      : snapshot_(snapshot), m_(&m), named_(named), stats_(stats) {}

  void reset(const Metadata& m) {
    m_ = &m;
    verdict_.reset();
  }
  std::optional<RematchVerdict> take_rematch() { return std::exchange(verdict_, std::nullopt); }

  rule_ir::Verdict target_verdict(std::string_view target) override;
  bool is_pass_rule_target(std::string_view target) override;
  bool is_enabled(std::uint32_t rule_index) override { return RuleStats::is_enabled(stats_, rule_index); }

 private:
  const RoutingSnapshot& snapshot_;
  const Metadata* m_;
  bool named_;
  const RuleStats* stats_;
  std::optional<RematchVerdict> verdict_;
};

}  // namespace koru_tunnel::tunnel
