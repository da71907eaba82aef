/*
 * Ties the TCP idle list to the generic pool by stamping connections with the network generation
 * and the list's epoch, and handing the pool the current pair to compare.
 */
#include "client/transport.hpp"

namespace koru_dns::client {

TcpIdleList::TcpIdleList() : pool_(kMaxIdle, kIdleLimit) {}

TcpIdleList::Stamp TcpIdleList::current() const { return {network_generation(), epoch_}; }

std::optional<TcpIdleList::Taken> TcpIdleList::take(std::vector<koru_common::ProxyStreamPtr>& evicted) {
  auto idle = pool_.take(current(), evicted);
  if (!idle) return std::nullopt;
  return Taken{std::move(idle->item), idle->stamp.first, idle->stamp.second};
}

void TcpIdleList::give_back(Taken taken) {
  // A refused connection closes here, outside the pool's lock.
  (void)pool_.put(std::move(taken.conn), Stamp{taken.generation, taken.epoch}, current());
}

// The connection may be null: tcp_exchange_pooled takes the stamp first and fills it in after the
// dial.
TcpIdleList::Taken TcpIdleList::fresh(koru_common::ProxyStreamPtr conn) const {
  const Stamp now = current();
  return Taken{std::move(conn), now.first, now.second};
}

}  // namespace koru_dns::client
