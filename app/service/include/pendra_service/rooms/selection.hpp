#pragma once
// The node-selection room: choosing the node (select, the latency test,
// scoring, auto-select, the automatic switch and its periodic run) with what
// it needs to choose: the stability monitor over "stability.json" (its state
// file, made at the first use) and the latency test's settings. The
// operations are node_select.hpp's, with the room as their host. It is given
// the connection (the engine, node look-ups, the connect, whether it is up),
// the profile store under its lock, and Inputs: the settings reader, where
// the egress watch probes and its probe table, the clocks.
//
//   auto ms = co_await svc->rooms().selection.test_latency("node-7");   // milliseconds, or the page's text
//   auto best = co_await svc->rooms().selection.auto_select();          // {id, name, score}
//   asio::co_spawn(ex, SelectionRoom::run_url_test(std::shared_ptr<SelectionRoom>(svc, &svc->rooms().selection)),
//                  asio::detached);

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

#include "pendra_service/app_settings.hpp"
#include "pendra_service/background.hpp"
#include "pendra_service/connection_controller.hpp"
#include "pendra_service/node_select.hpp"
#include "pendra_service/service.hpp"

namespace pendra_service {

class SelectionRoom {
 public:
  // Where the latency test and the egress watch probe: host and port.
  using CheckTarget = std::function<std::pair<std::string, std::uint16_t>()>;

  struct Inputs {
    // The stability monitor's state file.
    std::filesystem::path stability_file;
    // The stability monitor's clock and the latency test's.
    std::shared_ptr<koru_common::time::TimeSource> clock;
    CheckTarget check_target;
    // The egress watch's probe table (the engine's node table) as it stands.
    std::function<ProbeSummaries()> probe_record;
    // A copy of the application settings as they stand: the latency test's
    // URL, the periodic test's switch, interval and tolerance.
    std::function<AppSettings()> settings;
    // The periodic test's clock and how often it looks (`time`, `url_test_wake`).
    BackgroundSettings background;
  };

  // The connection and the profile store outlive the room.
  SelectionRoom(ConnectionController& connection, ProfileStoreHandle profiles, Inputs inputs);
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

  // The periodic latency test: every `url_test_wake` a look whether
  // "url_test_enabled" is on, the connection is up and at least
  // "test_interval_minutes" (0 counts as 1) have passed since the last run;
  // then the automatic switch within "test_tolerance_ms". Runs until its
  // io_context stops; `self` keeps the room alive (an aliasing pointer of
  // its owner's).
  static asio::awaitable<void> run_url_test(std::shared_ptr<SelectionRoom> self);

  // The tracker of probe results (made at the first use).
  tarvo_stability::StabilityMonitor& stability();
  // The latency test's limits, port and connectivity-check host; what is
  // left empty is filled at each use (the check target, the settings' test
  // URL, the service's clock).
  void set_latency_settings(LatencySettings settings);
  LatencySettings latency_settings() const;

 private:
  ConnectionController& connection_;
  const ProfileStoreHandle profiles_;
  const Inputs in_;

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
