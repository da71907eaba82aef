#pragma once
// The three ways routing ends: the final decision after a rule scan, a
// listener's forced proxy, and the rejection of a listener block that the
// snapshot does not hold. Each returns a complete RouteDecision and records
// its rule hits (at once with count-now, else left pending for the caller).
// None of them fails: unknown targets end in the built-in REJECT adapter.

#include <memory>
#include <string>
#include <string_view>

#include <koru_common/adapter.hpp>
#include <koru_common/conn_notes.hpp>
#include <koru_common/metadata.hpp>

#include "koru_tunnel/match_stats.hpp"
#include "koru_tunnel/routing_snapshot.hpp"
#include "koru_tunnel/rule_scan.hpp"

namespace koru_tunnel::tunnel {

struct RouteDecision {
  std::string_view
      rule;  // constant text: "Final", "ListenerProxy", "Direct", "Global" or a rule's variant name
  std::string payload;
  koru_common::AdapterPtr adapter;
  SnapshotPtr snapshot;
};

// The tunnel's own DIRECT and REJECT outbounds.
struct BuiltinAdapters {
  koru_common::AdapterPtr direct;
  koru_common::AdapterPtr reject;
};

// What the decisions share: the built-ins, the snapshot, the decision
// counters and the connection's notes (null outside a notes scope).
struct DecisionContext {
  const BuiltinAdapters& builtins;
  const SnapshotPtr& snapshot;
  MatchStats& match_stats;
  const std::shared_ptr<koru_common::ConnNotes>& notes;
};

// "DIRECT" for Direct and Compatible, "REJECT" for Reject, RejectDrop and
// PassRule, "PROXY" for the rest.
std::string_view outcome_class(koru_common::AdapterType type) noexcept;

// `outcome` is not Needs. `stats` is the selection's (null for a block).
RouteDecision decide_final(const DecisionContext& ctx, const rule_ir::ScanOutcome& outcome, bool count_now,
                           RuleStats* stats, const koru_common::Metadata& m, PendingHits& pending);

RouteDecision decide_forced_proxy(const DecisionContext& ctx, const koru_common::Metadata& m, bool count_now,
                                  PendingHits& pending);

RouteDecision reject_missing_block(const DecisionContext& ctx, std::string_view block, bool count_now,
                                   PendingHits& pending);

// Stores the pair; with count-now flushes the pending indexes into `stats`
// and counts the pair.
void count_decision(MatchStats& match_stats, PendingHits& pending, HitPair pair, bool count_now,
                    RuleStats* stats);

// The forced proxy of the metadata's listener, or empty.
std::string_view forced_proxy_of(const koru_common::Metadata& m) noexcept;
// The sub-rules block of the metadata's listener, or empty.
std::string_view listener_block_of(const koru_common::Metadata& m) noexcept;

}  // namespace koru_tunnel::tunnel
