// Target verdicts along group delegation chains.
#include "tunnel/route_hooks.hpp"

#include <koru_common/log.hpp>

namespace koru_tunnel::tunnel {

using koru_common::AdapterType;
using rule_ir::Verdict;

namespace {
constexpr std::string_view kTarget = "koru_tunnel::tunnel";
}

bool probe_unwrap_chain(const Metadata& m, const koru_common::AdapterPtr& adapter, AdapterType wanted) {
  koru_common::AdapterPtr cur = adapter;
  for (int hop = 0; cur; ++hop) {
    if (cur->adapter_type() == wanted) return true;
    if (hop >= kMaxUnwrapHops) {
      koru_common::log::warn(kTarget, fmt::format("{}: unwrap chain exceeded {} hops probing for {}",
                                                  adapter->name(), kMaxUnwrapHops, wanted));
      return false;
    }
    cur = cur->current_member(m);
  }
  return false;
}

Verdict RouteHooks::target_verdict(std::string_view target) {
  if (target == "DIRECT") return Verdict::Accept;
  const koru_common::AdapterPtr adapter = snapshot_.find_proxy(target);
  // A name the registry lacks (a typo, an entry the load dropped) is still
  // this rule's match: the final decision rejects it rather than letting the
  // connection slide on to a later rule and out DIRECT.
  if (!adapter) return Verdict::Accept;
  if (probe_unwrap_chain(*m_, adapter, AdapterType::Pass)) return Verdict::Pass;
  koru_common::AdapterPtr cur = adapter;
  for (int hop = 0; cur; ++hop) {
    if (auto r = cur->rematch_target()) {
      RematchVerdict v{std::string(cur->name()), {}, {}};
      if (r->first) v.rematch_name = std::string(r->first->view());
      if (r->second) v.sub_rule = std::string(r->second->view());
      verdict_ = std::move(v);
      return Verdict::Rematch;
    }
    if (hop >= kMaxUnwrapHops) {
      koru_common::log::warn(kTarget, fmt::format("{}: unwrap chain exceeded {} hops probing for rematch",
                                                  adapter->name(), kMaxUnwrapHops));
      break;
    }
    cur = cur->current_member(*m_);
  }
  if (m_->network == koru_common::NetworkType::Udp && !adapter->support_udp()) {
    return adapter->udp_fail_closed(false) || named_ ? Verdict::FailClosed : Verdict::Skip;
  }
  return Verdict::Accept;
}

bool RouteHooks::is_pass_rule_target(std::string_view target) {
  const koru_common::AdapterPtr adapter = snapshot_.find_proxy(target);
  return adapter && probe_unwrap_chain(*m_, adapter, AdapterType::PassRule);
}

}  // namespace koru_tunnel::tunnel
