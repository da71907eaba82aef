#pragma once
// The node-selection room: choosing the node (select, the latency test,
// scoring, auto-select and the automatic switch) with what it needs to
// choose: the stability monitor over "stability.json" (its state file, made
// at the first use) and the latency test's settings. The operations are
// node_select.hpp's, with the room as their host: the profile store, the
// engine and the connect are reached through the service's connection.
//
//   auto ms = co_await svc->rooms().selection.test_latency("node-7");   // milliseconds, or the page's text
//   auto best = co_await svc->rooms().selection.auto_select();          // {id, name, score}

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_stability/stability_monitor.hpp>

#include "pendra_service/node_select.hpp"
#include "pendra_service/service.hpp"

namespace pendra_service {

class SelectionRoom {
 public:
  // Where the latency test and the egress watch probe: host and port.
  using CheckTarget = std::function<std::pair<std::string, std::uint16_t>()>;

  // `svc` owns the room and outlives it.
  SelectionRoom(PendraService& svc, std::filesystem::path stability_file,
                std::shared_ptr<koru_common::time::TimeSource> clock, CheckTarget check_target);
  SelectionRoom(const SelectionRoom&) = delete;
  SelectionRoom& operator=(const SelectionRoom&) = delete;
  ~SelectionRoom();

  // Makes the node the active node of its profile and, while the engine
  // runs, connects through it.
  asio::awaitable<Done> select_node(std::string node_id);
  // Every node of every profile tested and ranked, best first; never empty.
  asio::awaitable<koru_common::Result<std::vector<ScoredNode>, std::string>> score_nodes();
  // The best of score_nodes, selected.
  asio::awaitable<koru_common::Result<ScoredNode, std::string>> auto_select();
  // The automatic switch: the best of score_nodes selected, unless
  // `keep_within` is given and the current node is within that many
  // milliseconds of it.
  asio::awaitable<koru_common::Result<Switch, std::string>> switch_to_best(
      std::optional<std::uint32_t> keep_within);
  // The node's latency in whole milliseconds, or the text for the page.
  asio::awaitable<koru_common::Result<std::uint32_t, std::string>> test_latency(std::string node_id);

  // The tracker of probe results (made at the first use).
  tarvo_stability::StabilityMonitor& stability();
  // The latency test's limits, port and connectivity-check host; what is
  // left empty is filled at each use (the check target, the settings' test
  // URL, the service's clock).
  void set_latency_settings(LatencySettings settings);
  LatencySettings latency_settings() const;

 private:
  PendraService& svc_;
  const std::filesystem::path stability_file_;
  const std::shared_ptr<koru_common::time::TimeSource> clock_;
  const CheckTarget check_target_;

  // Leaf locks: nothing else is taken while they are held.
  std::once_flag stability_once_;
  std::unique_ptr<tarvo_stability::StabilityMonitor> stability_;
  mutable std::mutex latency_mu_;
  LatencySettings latency_settings_ = [] {
    LatencySettings s;
    s.exchange = true;
    return s;
  }();
};

}  // namespace pendra_service
