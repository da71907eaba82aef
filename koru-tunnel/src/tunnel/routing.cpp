// Routing by forced proxy, mode and rules, with the lazy owner and
// destination lookups and the rematch transitions.
#include <cstdio>
#include <unordered_set>

#include <koru_common/log.hpp>
#include <koru_common/process_lookup.hpp>
#include <koru_common/sync/lock.hpp>

#include "koru_tunnel/rule_compiler.hpp"
#include "koru_tunnel/tunnel.hpp"
#include "tunnel/route_hooks.hpp"

namespace koru_tunnel::tunnel {

using koru_common::ConnNotes;
using koru_common::InboundType;
using koru_common::kNoteRouting;

namespace {
constexpr std::string_view kTarget = "koru_tunnel::tunnel";

std::string_view needs_text(bool ip, bool process) {
  if (ip && process) return "the destination IP and the owning process";
  return ip ? "the destination IP" : "the owning process";
}

std::string rule_text(const koru_rules::RuleMatcher& rule) {
  if (rule.payload().empty()) return std::string(rule_ir::keyword(rule.rule_type()));
  return fmt::format("{},{}", rule_ir::keyword(rule.rule_type()), rule.payload());
}
}  // namespace

void fill_process_fields(Metadata& m, const ProcessInfo& info) {
  if (m.process.empty() && !info.name.empty()) m.process = info.name;
  if (m.process_path.empty() && !info.path.empty()) m.process_path = info.path;
  if (!m.uid) m.uid = info.uid;
}

Tunnel::Tunnel(koru_common::AdapterPtr direct, koru_common::AdapterPtr reject, TunnelSettings settings)
    : builtins_{std::move(direct), std::move(reject)},
      settings_(settings),
      snapshot_(RoutingSnapshot::empty()),
      owner_lookup_([](koru_common::NetworkType n, koru_common::SocketAddr s) {
        return koru_common::process_lookup::find_owner(n, s);
      }) {}

void Tunnel::set_direct_resolver(koru_dns::resolver::ResolverPtr resolver) {
  std::unique_lock lock(resolver_mu_);
  direct_resolver_ = std::move(resolver);
}

koru_dns::resolver::ResolverPtr Tunnel::direct_resolver() const {
  std::shared_lock lock(resolver_mu_);
  return direct_resolver_;
}

std::shared_ptr<TrafficTotals> Tunnel::outbound_counters(std::string_view name) {
  if (!full_tracking_.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(outbound_mu_);
  auto it = outbound_counters_.find(name);
  if (it == outbound_counters_.end())
    it = outbound_counters_.emplace(std::string(name), std::make_shared<TrafficTotals>()).first;
  return it->second;
}

void Tunnel::set_time_source(std::shared_ptr<koru_common::time::TimeSource> source) {
  std::lock_guard lock(time_mu_);
  time_source_ = source ? std::move(source) : koru_common::time::steady_time_source();
}

std::shared_ptr<koru_common::time::TimeSource> Tunnel::time_source() const {
  std::lock_guard lock(time_mu_);
  return time_source_;
}

void Tunnel::set_mode(TunnelMode mode) {
  {
    std::unique_lock lock(mode_mu_);
    mode_ = mode;
  }
  koru_common::log::info(kTarget, fmt::format("Tunnel mode set to {}", mode));
}

TunnelMode Tunnel::mode() const {
  std::shared_lock lock(mode_mu_);
  return mode_;
}

void Tunnel::set_resolver(koru_dns::resolver::ResolverPtr resolver) {
  std::unique_lock lock(resolver_mu_);
  resolver_ = std::move(resolver);
}

koru_dns::resolver::ResolverPtr Tunnel::resolver() const {
  std::shared_lock lock(resolver_mu_);
  return resolver_;
}

void Tunnel::set_fake_ip_view(std::shared_ptr<const FakeIpView> view) {
  std::unique_lock lock(resolver_mu_);
  fake_ip_ = std::move(view);
}

std::shared_ptr<const FakeIpView> Tunnel::fake_ip_view() const {
  std::shared_lock lock(resolver_mu_);
  return fake_ip_;
}

void Tunnel::set_owner_lookup(OwnerLookup lookup) { owner_lookup_ = std::move(lookup); }

SnapshotPtr Tunnel::rules_snapshot() const {
  std::shared_lock lock(snapshot_mu_);
  return snapshot_;
}

std::uint64_t Tunnel::generation() const {
  std::shared_lock lock(generation_mu_);
  return generation_;
}

void Tunnel::advance_generation() {
  std::unique_lock lock(generation_mu_);
  ++generation_;
}

bool Tunnel::closed() const {
  std::shared_lock lock(generation_mu_);
  return closed_;
}

void Tunnel::close_all_connections() {
  {
    // A registration holds the read side while it inserts: once the mark
    // is set, every entry that will ever be in the table is in it now.
    std::unique_lock lock(generation_mu_);
    closed_ = true;
  }
  for (const ConnId& id : conn_table_->ids()) conn_table_->remove_by_id(id);
  flush_udp_sessions();
}

void Tunnel::update_proxies(ProxyTable proxies) {
  auto table = std::make_shared<const ProxyTable>(std::move(proxies));
  SnapshotPtr old;
  {
    std::unique_lock lock(snapshot_mu_);
    auto next = std::make_shared<RoutingSnapshot>(*snapshot_);
    next->proxies = std::move(table);
    old = std::exchange(snapshot_, std::move(next));
  }
  old.reset();
  koru_common::log::info(kTarget, "Proxies updated");
}

void Tunnel::update_rules(
    rule_ir::RuleList rules,
    std::optional<std::map<std::string, rule_ir::SharedRuleList, std::less<>>> sub_rules) {
  update_rules(std::make_shared<const rule_ir::RuleList>(std::move(rules)), std::move(sub_rules));
}

void Tunnel::update_rules(
    rule_ir::SharedRuleList list,
    std::optional<std::map<std::string, rule_ir::SharedRuleList, std::less<>>> sub_rules) {
  if (!list) list = std::make_shared<const rule_ir::RuleList>();
  const SnapshotPtr current = rules_snapshot();
  RuleStatsPtr stats = RuleStats::carry_over(current->rules.get(), *list, current->rule_stats.get());
  auto program = std::make_shared<const rule_ir::RuleProgram>(rule_ir::compile_rules(*list, stats.get()));
  std::shared_ptr<const std::map<std::string, CompiledList, std::less<>>> blocks;
  if (sub_rules) {
    auto m = std::make_shared<std::map<std::string, CompiledList, std::less<>>>();
    for (auto& [name, block] : *sub_rules) {
      auto p = std::make_shared<const rule_ir::RuleProgram>(rule_ir::compile_rules(*block));
      m->emplace(name, CompiledList{block, std::move(p)});
    }
    blocks = std::move(m);
  }
  const bool needs_ip = program->needs_ip_resolution;
  const bool needs_process = program->needs_process_lookup;
  SnapshotPtr old;
  {
    std::unique_lock lock(snapshot_mu_);
    auto next = std::make_shared<RoutingSnapshot>();
    next->rule_domain_index = std::make_shared<RuleDomainIndex>(list);
    next->rules = std::move(list);
    next->program = std::move(program);
    next->sub_rule_programs = blocks ? std::move(blocks) : snapshot_->sub_rule_programs;
    next->proxies = snapshot_->proxies;  // a proxy update during compilation is kept
    next->rule_stats = std::move(stats);
    needs_ip_.store(needs_ip, std::memory_order_relaxed);
    old = std::exchange(snapshot_, std::move(next));
  }
  old.reset();
  koru_common::log::info(
      kTarget, fmt::format("Rules updated (needs_ip_resolution={}, needs_process_lookup={})", needs_ip,
                           needs_process));
}

asio::awaitable<std::optional<ProcessInfo>> Tunnel::find_owner(const Metadata& m) {
  if (const auto* settled = m.process_cache->get()) co_return *settled;
  // One lookup per connection: racing routings of it wait here for the first.
  const std::shared_ptr<koru_common::sync::AsyncLock> lock = m.process_cache->lookup_lock();
  const bool held = co_await lock->lock();
  if (!held) co_return std::nullopt;  // cancelled: the routing is over
  koru_common::sync::AsyncLockGuard release(*lock);
  if (const auto* settled = m.process_cache->get()) co_return *settled;
  std::optional<ProcessInfo> found;
  if (m.source_ip && m.source_port != 0) {
    found = co_await owner_lookup_(m.network, koru_common::SocketAddr{*m.source_ip, m.source_port});
  }
  m.process_cache->settle(found);
  // Settled elsewhere meanwhile (without a lookup): that value stands.
  co_return *m.process_cache->get();
}

asio::awaitable<void> Tunnel::fill_process_info(Metadata& m, FindProcessMode mode) {
  if (mode != FindProcessMode::Always) co_return;
  if (m.skip_process_lookup || m.inbound_type == InboundType::Tunnel || !forced_proxy_of(m).empty() ||
      !m.source_ip || m.source_port == 0) {
    m.process_cache->settle(std::nullopt);
    co_return;
  }
  if (!m.process.empty()) {
    m.process_cache->settle(ProcessInfo{m.process, m.process_path, m.uid});
    co_return;
  }
  if (auto info = co_await find_owner(m)) fill_process_fields(m, *info);
}

asio::awaitable<RouteDecision> Tunnel::resolve_route_tcp(Metadata& m) {
  if (mode() == TunnelMode::Rule && forced_proxy_of(m).empty()) {
    co_await fill_process_info(m, settings_.find_process_mode);
    SnapshotPtr snapshot = rules_snapshot();
    PendingHits pending;
    co_return co_await match_rules(std::move(snapshot), m, true, settings_.find_process_mode, true, pending);
  }
  co_return co_await resolve_route(m);
}

asio::awaitable<RouteDecision> Tunnel::resolve_route(Metadata& m) {
  co_return co_await resolve_by_mode(rules_snapshot(), m, true, nullptr);
}

asio::awaitable<RouteDecision> Tunnel::resolve_by_mode(SnapshotPtr snapshot, Metadata& m, bool primary,
                                                       PendingHits* caller_pending) {
  PendingHits own;
  PendingHits& pending = caller_pending != nullptr ? *caller_pending : own;
  const FindProcessMode fp = settings_.find_process_mode;
  const std::shared_ptr<ConnNotes> notes = co_await koru_common::conn_notes::current();
  if (!forced_proxy_of(m).empty()) {
    if (fp == FindProcessMode::Always) m.process_cache->settle(std::nullopt);
    co_return decide_forced_proxy(DecisionContext{builtins_, snapshot, match_stats_, notes}, m, primary,
                                  pending);
  }
  if (primary) co_await fill_process_info(m, fp);
  switch (mode()) {
    case TunnelMode::Direct:
      ConnNotes::push(notes, kNoteRouting, "Direct mode \u2192 DIRECT");
      co_return RouteDecision{"Direct", {}, builtins_.direct, snapshot};
    case TunnelMode::Global: {
      koru_common::AdapterPtr global = snapshot->find_proxy("GLOBAL");
      RouteDecision d = global ? RouteDecision{"Global", {}, global, snapshot}
                               : RouteDecision{"Direct", {}, builtins_.direct, snapshot};
      ConnNotes::push(notes, kNoteRouting, "Global mode \u2192 {}", d.adapter->name());
      co_return d;
    }
    case TunnelMode::Rule:
      break;
  }
  co_return co_await match_rules(std::move(snapshot), m, false, fp, primary, pending);
}

asio::awaitable<RouteDecision> Tunnel::match_rules(SnapshotPtr snapshot, Metadata& m, bool lazy_resolution,
                                                   FindProcessMode fp, bool count_now, PendingHits& pending) {
  const std::shared_ptr<ConnNotes> notes = co_await koru_common::conn_notes::current();
  const DecisionContext ctx{builtins_, snapshot, match_stats_, notes};
  std::string block(listener_block_of(m));
  bool named = !block.empty();
  bool resolution_tried = false;
  std::unordered_set<std::string> visited;

  while (true) {
    std::optional<RuleListSelection> sel = snapshot->select_rule_list(block, named);
    if (!sel) {
      if (named) co_return reject_missing_block(ctx, block, count_now, pending);
      KORU_LOG(Debug, kTarget,
               fmt::format("rematch target-sub-rule '{}' is not a declared block; scanning the main rules",
                           block));
      block.clear();
      sel = snapshot->select_rule_list(block, false);
    }

    // Process fields known from the connection's process cache are tested
    // on a copy; the connection's own metadata keeps what the inbound set.
    std::optional<Metadata> copy;
    if (m.process.empty()) {
      if (const auto* settled = m.process_cache->get(); settled != nullptr && settled->has_value()) {
        copy = m;
        fill_process_fields(*copy, **settled);
      }
    }

    RouteHooks hooks(*snapshot, copy ? *copy : m, sel->named, sel->stats);
    rule_ir::ScanOutcome outcome;
    while (true) {
      const Metadata& subject = copy ? *copy : m;
      hooks.reset(subject);
      const bool may_ip = lazy_resolution && !resolution_tried;
      const bool may_process = fp != FindProcessMode::Off && m.process_cache->get() == nullptr;
      outcome = rule_ir::scan_program(*sel->program, *sel->rules, subject, hooks, may_ip, may_process);
      const auto* needs = std::get_if<rule_ir::ScanNeeds>(&outcome);
      if (needs == nullptr) break;
      if (needs->rule_index < sel->rules->size()) {
        const auto& rule = *(*sel->rules)[needs->rule_index];
        ConnNotes::push(notes, kNoteRouting, "Rule #{} {} needs {}", std::uint64_t(needs->rule_index) + 1,
                        rule_text(rule), needs_text(needs->ip, needs->process));
      }
      if (needs->process) {
        if (!copy) copy = m;
        if (auto info = co_await find_owner(*copy)) {
          fill_process_fields(*copy, *info);
          ConnNotes::push(notes, kNoteRouting, "Owning process: {}", info->name.view());
        } else {
          ConnNotes::push(notes, kNoteRouting, "Owning process not found");
        }
      }
      if (needs->ip) {
        resolution_tried = true;
        const auto started = std::chrono::steady_clock::now();
        const std::string host(m.host.view());
        std::optional<koru_common::IpAddr> addr;
        if (koru_dns::resolver::ResolverPtr r = resolver()) addr = co_await r->lookup_dispatch(host);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        if (addr) {
          KORU_LOG(Debug, kTarget, fmt::format("lazy resolve: {} -> {}", host, addr->to_string()));
          ConnNotes::push(notes, kNoteRouting, "Destination IP for matching: {} ({} ms)", addr->to_string(),
                          std::int64_t(ms));
          m.destination_ip = *addr;
          if (copy) copy->destination_ip = *addr;
        } else {
          ConnNotes::push(notes, kNoteRouting, "No address for {} after {} ms; IP rules cannot match", host,
                          std::int64_t(ms));
        }
      }
    }

    const auto* hit = std::get_if<rule_ir::ScanMatch>(&outcome);
    std::optional<RematchVerdict> verdict = hooks.take_rematch();
    if (verdict && hit == nullptr) {
      std::fprintf(stderr, "a rematch verdict only rides a terminal match\n");
      std::abort();
    }
    if (!verdict) co_return decide_final(ctx, outcome, count_now, sel->stats, copy ? *copy : m, pending);

    if (sel->stats != nullptr) pending.indexes.push_back(hit->rule_index);
    ConnNotes::push(notes, kNoteRouting, "Rematch via '{}' (rule #{}) \u2014 re-entering rule scan",
                    verdict->name, std::uint64_t(hit->rule_index) + 1);
    const bool seen = !visited.insert(verdict->name).second;
    if (seen || visited.size() > kMaxRematchTransitions) {
      koru_common::log::warn(
          kTarget,
          fmt::format("rematch transition loop or depth limit at '{}'; rejecting flow", verdict->name));
      count_decision(match_stats_, pending, {rule_ir::keyword(hit->rule_type), "REJECT"}, count_now,
                     snapshot->rule_stats.get());
      co_return RouteDecision{koru_common::variant_name(hit->rule_type), std::string(hit->payload),
                              builtins_.reject, snapshot};
    }
    if (verdict->rematch_name) m.set_rematch_name(*verdict->rematch_name);
    if (verdict->sub_rule) {
      block = *verdict->sub_rule;
      named = false;
    }
  }
}

}  // namespace koru_tunnel::tunnel
