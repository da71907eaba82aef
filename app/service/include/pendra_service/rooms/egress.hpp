#pragma once
// The egress room: the watch over the connected node's way out and what it
// keeps. Once a minute while a node is connected, a SOCKS5 probe through the
// engine's listener to the connectivity-check host; three failures in a row
// switch to the best node, a latency well over the recent baseline and a
// run of foreign hosts going out directly are suggested to the user. Every
// check through a node counts into that node's record in the engine's node
// table (the probe table), which node scoring reads.
//
//   asio::co_spawn(ex, EgressRoom::run_egress_watch(std::shared_ptr<EgressRoom>(svc, &svc->rooms().egress)),
//                  asio::detached);
//   auto kept = svc->rooms().egress.egress_latencies();   // oldest first, at most 12
//   auto [host, port] = svc->rooms().egress.connectivity_check();   // {"connectivitycheck.gstatic.com", 80}
//
// Its lock is a short leaf (nothing else is taken while it is held).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "pendra_service/background.hpp"
#include "pendra_service/locks.hpp"
#include "pendra_service/node_select.hpp"

namespace pendra_service {

class ConnectionController;
class SelectionRoom;
class ConnectionsRoom;

class EgressRoom {
 public:
  // What the watch tells the page: kind, title, detail and the action offered
  // (none when none is).
  using Notice = std::function<void(std::string_view kind, std::string title, std::string detail,
                                    std::optional<std::string> action)>;

  struct Inputs {
    // The watch's times and its probe target (empty host: the settings').
    BackgroundSettings background;
    // The settings' "connectivity_check_host" ("host" or "host:port") as it stands.
    std::function<std::string()> configured_check_host;
    Notice notice;
  };

  // The connection, the selection room and the connections room outlive the room.
  EgressRoom(ConnectionController& connection, SelectionRoom& selection, ConnectionsRoom& connections,
             Inputs inputs);
  EgressRoom(const EgressRoom&) = delete;
  EgressRoom& operator=(const EgressRoom&) = delete;

  // Runs until its io_context stops, a tick per egress interval (the first at once).
  static asio::awaitable<void> run_egress_watch(std::shared_ptr<EgressRoom> self);
  // One tick of the watch: nothing while no node is connected.
  asio::awaitable<void> egress_tick();
  // What the watch keeps: failures in a row and the latest latencies (oldest first).
  std::uint32_t egress_failures() const;
  std::vector<std::uint32_t> egress_latencies() const;

  // ---- the probe table (the engine's node table) ----
  // Every egress check of a node counts into its record. Scoring reads the
  // records: a node with a low success rate scores worse, one whose checks
  // failed more than twice in a row is not chosen.
  asio::awaitable<void> note_probe_outcome(std::string node_id, std::optional<std::uint32_t> latency_ms);
  ProbeSummaries probe_record() const;

  // The host and port the latency test and the egress watch probe.
  std::pair<std::string, std::uint16_t> connectivity_check() const;

 private:
  struct EgressState {
    std::uint32_t failures = 0;
    std::vector<std::uint32_t> latencies;  // oldest first, at most 12
    std::optional<std::chrono::steady_clock::time_point> leak_hint_at;
    std::uint64_t ticks = 0;  // probes made
  };

  ConnectionController& connection_;
  SelectionRoom& selection_;
  ConnectionsRoom& connections_;
  const Inputs in_;

  mutable ShortLock lock_{LockRank::Egress};
  EgressState egress_;
};

}  // namespace pendra_service
