#pragma once
// What the memory keeps about the user's nodes and network: per-node memory
// with its performance samples and daily facts, connection totals, network
// history and how the user treated recommendations, with their JSON forms.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_engine/intelligence/memory/state_file.hpp"

namespace tarvo_engine::intelligence {

struct NodePerformanceSample {
  Time timestamp;
  std::uint32_t latency_ms = 0;
  std::optional<std::uint32_t> ttfb_ms;
  bool success = false;
  friend bool operator==(const NodePerformanceSample&, const NodePerformanceSample&) = default;
};

struct NodeDailyFact {
  std::chrono::sys_days date{};
  std::uint32_t sample_count = 0;
  float mean_latency = 0;
  std::uint32_t p95_latency = 0;
  float success_rate = 0;
  std::uint32_t degradation_events = 0;
  friend bool operator==(const NodeDailyFact&, const NodeDailyFact&) = default;
};

struct NodeMemory {
  std::string node_id;
  std::vector<NodePerformanceSample> samples;
  std::vector<NodeDailyFact> daily_facts;
  std::uint32_t degradation_count = 0;
  std::uint32_t recovery_count = 0;
  Time first_seen;
  Time last_seen;
  friend bool operator==(const NodeMemory&, const NodeMemory&) = default;
};

struct NodeConnectionStats {
  std::uint64_t success_count = 0;
  std::uint64_t failure_count = 0;
  std::optional<Time> last_success_at;
  std::optional<Time> last_failure_at;
  friend bool operator==(const NodeConnectionStats&, const NodeConnectionStats&) = default;
};

struct ConnectionMemory {
  std::uint64_t total_connections = 0;
  std::uint64_t total_successes = 0;
  std::uint64_t total_failures = 0;
  std::map<std::string, NodeConnectionStats> per_node;
  friend bool operator==(const ConnectionMemory&, const ConnectionMemory&) = default;
};

struct NetworkMemory {
  std::uint64_t dns_failure_count = 0;
  std::uint64_t dns_recovery_count = 0;
  std::uint64_t internet_outage_count = 0;
  std::uint64_t internet_recovery_count = 0;
  std::uint64_t total_outage_duration_secs = 0;
  std::optional<Time> last_outage_at;
  friend bool operator==(const NetworkMemory&, const NetworkMemory&) = default;
};

struct UserBehaviorMemory {
  std::uint64_t recommendations_accepted = 0;
  std::uint64_t recommendations_rejected = 0;
  std::uint64_t recommendations_dismissed = 0;
  std::uint64_t actions_executed = 0;
  std::uint64_t actions_failed = 0;
  std::map<std::string, std::uint64_t> per_action_type;
  friend bool operator==(const UserBehaviorMemory&, const UserBehaviorMemory&) = default;
};

// The 95th-percentile of the latencies by nearest rank: the value at rank
// ceil(0.95 n) of the sorted list (n = 20 gives the 19th, n = 21 the 20th).
// The list must not be empty.
std::uint32_t p95_nearest_rank(std::vector<std::uint32_t> latencies);

// Rolls the samples older than 30 days (strictly before now - 2,592,000 s)
// into one fact per UTC day, drops facts dated before today - 365 days and
// sorts the rest by date.
void compact_node_memory(NodeMemory& node, const Time& now);

}  // namespace tarvo_engine::intelligence

namespace tarvo_profile::json_record {

// A calendar date as "YYYY-MM-DD".
template <>
struct Codec<std::chrono::sys_days> {
  static Read<std::chrono::sys_days> read(Value v);
  static void write(Writer& w, const std::chrono::sys_days& d);
};

template <>
struct Record<tarvo_engine::intelligence::NodePerformanceSample> {
  using T = tarvo_engine::intelligence::NodePerformanceSample;
  static constexpr std::string_view expecting = "a node performance sample";
  static constexpr auto fields =
      std::make_tuple(required("timestamp", &T::timestamp), required("latency_ms", &T::latency_ms),
                      optional("ttfb_ms", &T::ttfb_ms), required("success", &T::success));
};

template <>
struct Record<tarvo_engine::intelligence::NodeDailyFact> {
  using T = tarvo_engine::intelligence::NodeDailyFact;
  static constexpr std::string_view expecting = "a node daily fact";
  static constexpr auto fields = std::make_tuple(
      required("date", &T::date), required("sample_count", &T::sample_count),
      required("mean_latency", &T::mean_latency), required("p95_latency", &T::p95_latency),
      required("success_rate", &T::success_rate), required("degradation_events", &T::degradation_events));
};

template <>
struct Record<tarvo_engine::intelligence::NodeMemory> {
  using T = tarvo_engine::intelligence::NodeMemory;
  static constexpr std::string_view expecting = "a node memory";
  static constexpr auto fields = std::make_tuple(
      required("node_id", &T::node_id), required("samples", &T::samples),
      required("daily_facts", &T::daily_facts), required("degradation_count", &T::degradation_count),
      required("recovery_count", &T::recovery_count), required("first_seen", &T::first_seen),
      required("last_seen", &T::last_seen));
};

template <>
struct Record<tarvo_engine::intelligence::NodeConnectionStats> {
  using T = tarvo_engine::intelligence::NodeConnectionStats;
  static constexpr std::string_view expecting = "the connection figures of a node";
  static constexpr auto fields = std::make_tuple(
      required("success_count", &T::success_count), required("failure_count", &T::failure_count),
      optional("last_success_at", &T::last_success_at), optional("last_failure_at", &T::last_failure_at));
};

template <>
struct Record<tarvo_engine::intelligence::ConnectionMemory> {
  using T = tarvo_engine::intelligence::ConnectionMemory;
  static constexpr std::string_view expecting = "the connection memory";
  static constexpr auto fields = std::make_tuple(
      required("total_connections", &T::total_connections), required("total_successes", &T::total_successes),
      required("total_failures", &T::total_failures), required("per_node", &T::per_node));
};

template <>
struct Record<tarvo_engine::intelligence::NetworkMemory> {
  using T = tarvo_engine::intelligence::NetworkMemory;
  static constexpr std::string_view expecting = "the network memory";
  static constexpr auto fields =
      std::make_tuple(required("dns_failure_count", &T::dns_failure_count),
                      required("dns_recovery_count", &T::dns_recovery_count),
                      required("internet_outage_count", &T::internet_outage_count),
                      required("internet_recovery_count", &T::internet_recovery_count),
                      required("total_outage_duration_secs", &T::total_outage_duration_secs),
                      optional("last_outage_at", &T::last_outage_at));
};

template <>
struct Record<tarvo_engine::intelligence::UserBehaviorMemory> {
  using T = tarvo_engine::intelligence::UserBehaviorMemory;
  static constexpr std::string_view expecting = "the user behaviour memory";
  static constexpr auto fields = std::make_tuple(
      required("recommendations_accepted", &T::recommendations_accepted),
      required("recommendations_rejected", &T::recommendations_rejected),
      required("recommendations_dismissed", &T::recommendations_dismissed),
      required("actions_executed", &T::actions_executed), required("actions_failed", &T::actions_failed),
      required("per_action_type", &T::per_action_type));
};

}  // namespace tarvo_profile::json_record
