/*
 * Follows a name through the table until addresses, a missing name or the budget ends the chain.
 */
#include "hosts.hpp"

#include <koru_common/log.hpp>

namespace koru_dns::hosts {

HostsMatch follow_alias_chain(const koru_trie::HostsTable& table, std::string_view host) {
  const koru_trie::HostsTarget* entry = table.search(host);
  if (entry == nullptr) return NoEntry{};
  int budget = kAliasBudget;
  for (;;) {
    if (!entry->is_alias()) return &entry->addresses();
    // 63 aliases before an address entry pass; the 64th brings the budget to 0, as does a loop.
    if (--budget <= 0) {
      koru_common::log::error("koru_dns::resolver", "hosts alias chain exceeded 64 entries",
                              {{"host", host}});
      return NoEntry{};
    }
    const koru_trie::HostsTarget* next = table.search(entry->alias());
    if (next == nullptr) return DanglingName{entry->alias()};
    entry = next;
  }
}

}  // namespace koru_dns::hosts
