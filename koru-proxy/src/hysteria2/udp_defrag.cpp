#include "hysteria2/udp_defrag.hpp"

#include <algorithm>

namespace koru_proxy::hysteria2 {

void UdpDefragger::erase(std::unordered_map<std::uint16_t, FragmentSet>::iterator it) {
  bytes_ -= it->second.bytes;
  sets_.erase(it);
}

bool UdpDefragger::trim(std::uint16_t keep, std::atomic<std::uint64_t>& drops) {
  bool kept = true;
  while (!sets_.empty() && (sets_.size() > kMaxFragmentSets || bytes_ > kMaxFragmentBytes)) {
    auto oldest = std::min_element(sets_.begin(), sets_.end(), [](const auto& a, const auto& b) {
      return a.second.created != b.second.created ? a.second.created < b.second.created
                                                  : a.second.order < b.second.order;
    });
    if (oldest->first == keep) kept = false;
    erase(oldest);
    log_udp_drop(drops, "UDP fragment sets over limit");
  }
  return kept;
}

koru_common::Result<std::optional<UdpMessage>, std::string_view> UdpDefragger::feed(
    UdpMessage message, std::atomic<std::uint64_t>& drops, TimePoint now) {
  for (auto it = sets_.begin(); it != sets_.end();) {
    auto next = std::next(it);
    if (now - it->second.created > kFragmentSetLifetime) erase(it);
    it = next;
  }
  if (message.frag_count < 2) return std::optional<UdpMessage>(std::move(message));
  if (message.frag_id >= message.frag_count) {
    log_udp_drop(drops, "out-of-range UDP fragment");
    return std::optional<UdpMessage>();
  }
  const std::uint16_t id = message.packet_id;
  auto [it, fresh] = sets_.try_emplace(id);
  FragmentSet& set = it->second;
  if (fresh || set.slots.size() != message.frag_count) {
    bytes_ -= set.bytes;
    set.slots.assign(message.frag_count, std::nullopt);
    set.received = 0;
    set.bytes = 0;
    set.created = now;
    set.order = next_order_++;
  }
  auto& slot = set.slots[message.frag_id];
  if (slot) {
    log_udp_drop(drops, "duplicate UDP fragment");
    return std::optional<UdpMessage>();
  }
  set.bytes += message.payload.size();
  bytes_ += message.payload.size();
  slot.emplace(std::move(message));
  ++set.received;
  if (set.received < set.slots.size()) {
    (void)trim(id, drops);
    return std::optional<UdpMessage>();
  }

  FragmentSet done = std::move(set);
  bytes_ -= done.bytes;
  sets_.erase(it);
  if (done.slots.empty()) return koru_common::fail(std::string_view("empty UDP fragment set"));
  std::size_t total = 0;
  for (const auto& s : done.slots) {
    if (!s) return koru_common::fail(std::string_view("incomplete UDP fragments"));
    total += s->payload.size();
  }
  if (total > kMaxUdpPayload)
    return koru_common::fail(std::string_view("reassembled UDP payload is too large"));
  UdpMessage whole = std::move(*done.slots[0]);
  whole.payload.reserve(total);
  for (std::size_t i = 1; i < done.slots.size(); ++i)
    whole.payload.insert(whole.payload.end(), done.slots[i]->payload.begin(), done.slots[i]->payload.end());
  whole.frag_id = 0;
  whole.frag_count = 1;
  return std::optional<UdpMessage>(std::move(whole));
}

}  // namespace koru_proxy::hysteria2
