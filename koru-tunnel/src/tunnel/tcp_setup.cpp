// Registering routed TCP connections.
#include "koru_tunnel/tcp_setup.hpp"

#include <koru_common/log.hpp>

namespace koru_tunnel::tcp {

namespace {
// Registers a routed TCP connection in the tunnel's connection table and hands back its guard. The
// generation lock is held from the checks through the insert, so a close or reload that takes the
// same lock cannot slip in between. The entry records the chain of adapter names, the matched
// rule, fresh counters and the metadata, either borrowed or copied.
constexpr std::string_view kTarget = "koru_tunnel::tcp";
}

// Walks from the rule's target down the selected members, then reverses: target A selecting B
// selecting C gives C, B, A. A null target gives an empty chain.
std::vector<std::string> record_chain(const koru_common::AdapterPtr& target, const koru_common::Metadata& m) {
  std::vector<std::string> chain;
  if (!target) return chain;
  chain.emplace_back(target->name());
  koru_common::AdapterPtr cur = target->current_member(m);
  while (cur) {
    // Bounds the walk should selections form a loop. The names gathered so far are kept, at most
    // kMaxChainHops + 1 with the target.
    if (chain.size() > kMaxChainHops) {
      KORU_LOG(Debug, kTarget,
               fmt::format("{}: unwrap chain exceeded {} hops recording connection chain", target->name(),
                           kMaxChainHops));
      break;
    }
    chain.emplace_back(cur->name());
    cur = cur->current_member(m);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::optional<ConnectionGuard> setup_routing(const tunnel::Tunnel& tunnel, std::uint64_t generation,
                                             const koru_common::Metadata& m,
                                             const tunnel::RouteDecision& decision,
                                             const std::shared_ptr<koru_common::ConnNotes>& notes,
                                             MetadataHold hold) {
  const auto lock = tunnel.lock_generation();
  if (tunnel.closed_unlocked()) {
    KORU_LOG(Debug, kTarget, "TCP routing setup refused: the tunnel's connections were closed");
    return std::nullopt;
  }
  if (tunnel.generation_unlocked() != generation) {
    KORU_LOG(Debug, kTarget, "TCP routing setup invalidated by cold reload");
    return std::nullopt;
  }
  TrackedConnection entry;
  entry.chains = record_chain(decision.adapter, m);
  if (entry.chains.size() >= 2) {
    std::string path;
    // Read backwards so that the target is shown first: C, B, A is noted as A, B, C.
    for (auto it = entry.chains.rbegin(); it != entry.chains.rend(); ++it) {
      if (!path.empty()) path += " \u2192 ";
      path += *it;
    }
    koru_common::ConnNotes::push(notes, koru_common::kNoteRouting, "Policy path: {}", path);
  }
  if (hold == MetadataHold::Lend) {
    // Only a pointer is stored, so the caller's metadata must outlive the entry's use of it.
    entry.lent = &m;
  } else {
    entry.metadata = std::make_shared<const koru_common::Metadata>(m.tracking_copy());
  }
  entry.traffic = std::make_shared<ConnCounters>();
  entry.traffic->notes = notes;
  entry.id = new_conn_id();
  entry.start = start_text(std::chrono::system_clock::now());
  entry.rule = std::string(decision.rule);
  entry.rule_payload = decision.payload;
  return tunnel.conn_table()->insert(std::move(entry));
}

}  // namespace koru_tunnel::tcp
