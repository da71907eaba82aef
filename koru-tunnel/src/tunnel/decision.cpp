// The final decision, the listener's forced proxy and the missing block.
#include "koru_tunnel/decision.hpp"

#include <koru_common/log.hpp>

namespace koru_tunnel::tunnel {

using koru_common::AdapterType;
using koru_common::ConnNotes;
using koru_common::kNoteRouting;
using koru_common::NetworkType;

namespace {
constexpr std::string_view kTarget = "koru_tunnel::tunnel";
constexpr std::string_view kDirect = "DIRECT";
constexpr std::string_view kReject = "REJECT";
constexpr std::string_view kListenerProxy = "ListenerProxy";
}  // namespace

std::string_view outcome_class(AdapterType type) noexcept {
  switch (type) {
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::PassRule:
      return kReject;
    case AdapterType::Direct:
    case AdapterType::Compatible:
      return kDirect;
    default:
      return "PROXY";
  }
}

std::string_view forced_proxy_of(const koru_common::Metadata& m) noexcept {
  const auto* r = m.listener_route();
  return r && r->first ? r->first->view() : std::string_view();
}

std::string_view listener_block_of(const koru_common::Metadata& m) noexcept {
  const auto* r = m.listener_route();
  return r && r->second ? r->second->view() : std::string_view();
}

void count_decision(MatchStats& match_stats, PendingHits& pending, HitPair pair, bool count_now,
                    RuleStats* stats) {
  pending.pair = pair;
  if (count_now) match_stats.flush_pending(pending, stats);
}

RouteDecision decide_final(const DecisionContext& ctx, const rule_ir::ScanOutcome& outcome, bool count_now,
                           RuleStats* stats, const koru_common::Metadata& m, PendingHits& pending) {
  RuleStats* main_stats = ctx.snapshot ? ctx.snapshot->rule_stats.get() : nullptr;
  const auto* hit = std::get_if<rule_ir::ScanMatch>(&outcome);
  if (hit == nullptr) {
    ConnNotes::push(ctx.notes, kNoteRouting, "No rule matched \u2192 DIRECT");
    count_decision(ctx.match_stats, pending, {"Final", kDirect}, count_now, main_stats);
    return RouteDecision{"Final", {}, ctx.builtins.direct, ctx.snapshot};
  }
  const std::string_view target = hit->target;
  koru_common::AdapterPtr adapter = ctx.snapshot->find_proxy(target);
  std::string_view cls = target == kDirect ? kDirect
                         : adapter         ? outcome_class(adapter->adapter_type())
                                           : "PROXY";
  if (adapter) {
    if (stats == nullptr && m.network == NetworkType::Udp && !adapter->support_udp()) {
      adapter = ctx.builtins.reject;
      cls = kReject;
    }
  } else if (target == kDirect) {
    adapter = ctx.builtins.direct;
    cls = kDirect;
  } else {
    koru_common::log::warn(kTarget,
                           fmt::format("rule {} matched target '{}' which is not in the registry; rejecting",
                                       rule_ir::keyword(hit->rule_type), target));
    adapter = ctx.builtins.reject;
    cls = kReject;
  }
  if (stats != nullptr) pending.indexes.push_back(hit->rule_index);
  count_decision(ctx.match_stats, pending, {rule_ir::keyword(hit->rule_type), cls}, count_now, main_stats);
  if (ctx.notes) {
    const std::string rule = hit->payload.empty()
                                 ? std::string(rule_ir::keyword(hit->rule_type))
                                 : fmt::format("{},{}", rule_ir::keyword(hit->rule_type), hit->payload);
    ConnNotes::push(ctx.notes, kNoteRouting, "Matched rule #{} {} \u2192 {}",
                    std::uint64_t(hit->rule_index) + 1, rule, target);
  }
  return RouteDecision{koru_common::variant_name(hit->rule_type), std::string(hit->payload),
                       std::move(adapter), ctx.snapshot};
}

RouteDecision decide_forced_proxy(const DecisionContext& ctx, const koru_common::Metadata& m, bool count_now,
                                  PendingHits& pending) {
  const std::string_view name = forced_proxy_of(m);
  koru_common::AdapterPtr adapter = ctx.snapshot->find_proxy(name);
  std::string_view cls;
  if (adapter) {
    if (m.network == NetworkType::Udp && !adapter->support_udp()) {
      koru_common::log::warn(
          kTarget, fmt::format("listener '{}': forced proxy does not support UDP; rejecting flow", name));
      adapter = ctx.builtins.reject;
      cls = kReject;
    } else {
      cls = outcome_class(adapter->adapter_type());
    }
  } else if (name == kDirect) {
    adapter = ctx.builtins.direct;
    cls = kDirect;
  } else {
    koru_common::log::warn(
        kTarget, fmt::format("listener forced proxy '{}' is not in the route table; rejecting flow", name));
    adapter = ctx.builtins.reject;
    cls = kReject;
  }
  count_decision(ctx.match_stats, pending, {kListenerProxy, cls}, count_now, ctx.snapshot->rule_stats.get());
  return RouteDecision{kListenerProxy, std::string(name), std::move(adapter), ctx.snapshot};
}

RouteDecision reject_missing_block(const DecisionContext& ctx, std::string_view block, bool count_now,
                                   PendingHits& pending) {
  koru_common::log::warn(
      kTarget, fmt::format("listener sub-rules block '{}' is not in the route table; rejecting flow", block));
  count_decision(ctx.match_stats, pending, {kListenerProxy, kReject}, count_now,
                 ctx.snapshot->rule_stats.get());
  return RouteDecision{kListenerProxy, std::string(block), ctx.builtins.reject, ctx.snapshot};
}

}  // namespace koru_tunnel::tunnel
