#pragma once
// The flow table of the TUN UDP NAT task: one entry per (client, original
// destination) pair, with the flow's uplink queue, its activity cell and the
// id of its task; and the index from task ids back to flows. Used by the NAT
// task only, so neither needs a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include <asio/ip/udp.hpp>

#include "tun/udp.hpp"

namespace koru_listener::tun {

struct FlowKey {
  asio::ip::udp::endpoint client;
  asio::ip::udp::endpoint destination;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// Keyed with a random value drawn once per process.
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const noexcept;
};

struct FlowEntry {
  QueueSender<Payload> uplink;
  FlowActivity activity;
  std::uint64_t task_id = 0;
};

using TaskFlowIndex = std::unordered_map<std::uint64_t, std::pair<FlowKey, FlowActivity>>;

class UdpFlowTable {
 public:
  // `live` counts the entries, for the listener.
  explicit UdpFlowTable(std::shared_ptr<std::atomic<std::uint64_t>> live);
  ~UdpFlowTable();  // every uplink closes; the counter drops by what was left
  UdpFlowTable(const UdpFlowTable&) = delete;
  UdpFlowTable& operator=(const UdpFlowTable&) = delete;

  FlowEntry* find(const FlowKey& key);
  // Replaces an entry under the same key; counts only a new key.
  void insert(FlowKey key, FlowEntry entry);
  void remove(const FlowKey& key);
  std::size_t size() const noexcept { return flows_.size(); }

  // Removes every flow whose uplink is closed, and their tasks from `index`.
  void remove_closed(TaskFlowIndex& index);
  // Makes room for one more flow: the closed flows go, and when the table is
  // still full the least recently active one.
  void evict_for_insert(TaskFlowIndex& index);
  // The task `id` ended: its flow goes, unless a newer flow took its key.
  void remove_task_flow(TaskFlowIndex& index, std::uint64_t id);

 private:
  std::unordered_map<FlowKey, FlowEntry, FlowKeyHash> flows_;
  std::shared_ptr<std::atomic<std::uint64_t>> live_;
};

}  // namespace koru_listener::tun
