// The stability monitor's verdicts over recorded events (a table of event
// runs and what they give), its bounded windows, and the thresholds file:
// what a missing, partial or broken "stability.json" gives.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <koru_common/time/clock.hpp>

#include "tarvo_stability/stability_monitor.hpp"
#include "koru_test/peer_process.hpp"

namespace tarvo_stability {
namespace {

using Event = StabilityEvent;
using L = HealthLevel;
using Time = std::chrono::system_clock::time_point;

std::vector<Event> repeat(std::size_t n, Event e) { return std::vector<Event>(n, e); }
std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Event S = Event::success();
const Event F = Event::failure();

using koru_test::TempDir;

// The monitor's file in `dir`, holding `content`.
std::filesystem::path stability_file(const TempDir& dir, const std::string& content) {
  return dir.write("stability.json", content);
}

TEST(StabilityMonitor, VerdictsOfEventRuns) {
  struct Row {
    std::string what;
    std::vector<Event> events;
    L level;
    std::string reason;
    int score;
  };
  // Five failures, none next to another, among 200 outcomes.
  std::vector<Event> spread;
  for (int i = 0; i < 5; ++i) spread = spread + std::vector<Event>{F} + repeat(39, S);
  const std::vector<Row> rows = {
      {"nothing recorded", {}, L::Healthy, "healthy", 100},
      {"ten at 600 ms", repeat(10, Event::success(600)), L::Warning, "warning_latency", 90},
      {"ten at 1000 ms", repeat(10, Event::success(1000)), L::Critical, "critical_latency", 70},
      {"ten at 499 ms", repeat(10, Event::success(499)), L::Healthy, "healthy", 100},
      {"two failures after successes", repeat(5, S) + repeat(2, F), L::Warning,
       "warning_consecutive_failures", 71},
      {"four failures, slow and rare successes", repeat(3, Event::success(2000)) + repeat(4, F), L::Critical,
       "critical_consecutive_failures", 13},
      {"five failures spread out", spread, L::Critical, "critical_failure_count", 98},
      {"rate below the critical rate", {S, F, S, F, F}, L::Critical, "critical_success_rate", 40},
      {"rate below the warning rate", {F, S, F, S, S, S, S}, L::Warning, "warning_success_rate", 71},
      {"rate exactly 0.8 is not below it", {F, S, S, S, S, F, S, S, S, S}, L::Healthy, "healthy", 80},
      {"97 of 100, last a success", repeat(3, F) + repeat(97, S), L::Healthy, "healthy", 97},
      {"a half rounds away from zero", std::vector<Event>{F} + repeat(199, S), L::Healthy, "healthy", 100},
      {"the score stops at 0", std::vector<Event>{Event::latency(5000)} + repeat(4, F), L::Critical,
       "critical_consecutive_failures", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    StabilityMonitor m("/nonexistent/stability.json");
    for (const Event& e : r.events) m.record(e);
    const StabilityAssessment a = m.assess();
    EXPECT_EQ(a.level, r.level);
    EXPECT_EQ(a.reason, r.reason);
    EXPECT_EQ(a.score, r.score);
  }
}

TEST(StabilityMonitor, FiguresCountersAndTimes) {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>(Time(std::chrono::seconds(1'700'000'000)));
  StabilityMonitor m("/nonexistent/stability.json", clock);
  EXPECT_EQ(m.assess(), StabilityAssessment{});
  EXPECT_EQ(to_string(m.assess().level), "healthy");

  for (int i = 0; i < 3; ++i) m.record(F);
  const Time failed_at = clock->wall_now();
  clock->advance(std::chrono::seconds(5));
  m.record(Event::success(300));
  StabilityAssessment a = m.assess();
  EXPECT_EQ(a.consecutive_failures, 0u);
  EXPECT_EQ(a.failure_count, 3u);
  EXPECT_DOUBLE_EQ(a.success_rate, 0.25);
  EXPECT_EQ(a.avg_latency_ms, 300u);
  EXPECT_EQ(a.last_failure, failed_at);
  EXPECT_EQ(a.last_success, clock->wall_now());

  // A latency sample touches only the latencies; a success without one
  // touches only the outcomes. The mean is rounded down.
  clock->advance(std::chrono::seconds(5));
  m.record(Event::latency(301));
  a = m.assess();
  EXPECT_EQ(a.avg_latency_ms, 300u);
  EXPECT_DOUBLE_EQ(a.success_rate, 0.25);
  EXPECT_EQ(a.last_success, clock->wall_now() - std::chrono::seconds(5));
  m.record(S);
  a = m.assess();
  EXPECT_EQ(a.avg_latency_ms, 300u);
  EXPECT_DOUBLE_EQ(a.success_rate, 0.4);

  // The failures stop counting once 200 newer outcomes have pushed them out.
  for (int i = 0; i < 197; ++i) m.record(S);
  EXPECT_EQ(m.assess().failure_count, 1u);
  m.record(S);
  EXPECT_EQ(m.assess().failure_count, 0u);
  EXPECT_DOUBLE_EQ(m.assess().success_rate, 1.0);
}

TEST(StabilityMonitor, LatencyWindowKeepsTheLatestHundred) {
  StabilityMonitor m("/nonexistent/stability.json");
  m.record(Event::latency(100'000));
  for (int i = 0; i < 99; ++i) m.record(Event::latency(10));
  EXPECT_EQ(m.assess().avg_latency_ms, (100'000u + 99u * 10u) / 100u);
  m.record(Event::latency(10));  // the 101st pushes the first out
  EXPECT_EQ(m.assess().avg_latency_ms, 10u);
  // A failure kind from the caller is not kept anywhere.
  m.record(Event::failure(7));
  EXPECT_EQ(m.assess().consecutive_failures, 1u);
}

TEST(StabilityConfig, FilesThatGiveTheDefaultsWholeAndWhy) {
  struct Row {
    std::string content;
    StabilityError::Kind kind;
    std::string message;
  };
  using K = StabilityError::Kind;
  const std::vector<Row> rows = {
      {R"({"max_retry": 0})", K::RuleBroken, "max_retry must be > 0"},
      {R"({"cooldown_secs": 0, "max_retry": 0})", K::RuleBroken, "max_retry must be > 0"},
      {R"({"max_retry": 9, "schema_version": 2})", K::UnsupportedSchema, "unsupported schema version 2"},
      {R"({"warning_latency_ms": 700, "critical_latency_ms": 700})", K::RuleBroken,
       "critical_latency_ms must be > warning_latency_ms"},
      {R"({"warning_success_rate": 0.5})", K::RuleBroken,
       "critical_success_rate must be < warning_success_rate"},
      {R"({"warning_success_rate": 1.5})", K::RuleBroken, "success rates must be in [0,1]"},
      {R"({"critical_success_rate": -0.1})", K::RuleBroken, "success rates must be in [0,1]"},
      {R"({"tun_protection": "block"})", K::InvalidConfig,
       "unknown variant `block`, expected one of `keep_tunnel`, `temporary_block`, `direct_fallback` at line "
       "1 "
       "column 26"},
      {R"({"max_retry": 5,})", K::InvalidConfig, "key must be a string at line 1 column 17"},
      {R"({"max_retry": 5, "max_retry": 6})", K::InvalidConfig,
       "duplicate field `max_retry` at line 1 column 28"},
      {R"({"max_retry": -1})", K::InvalidConfig,
       "invalid value: integer `-1`, expected a 32-bit unsigned integer at line 1 column 16"},
      {R"({"cooldown_secs": 1.5})", K::InvalidConfig,
       "invalid type: floating point `1.5`, expected a 64-bit unsigned integer at line 1 column 21"},
      {"[1, true, 3, 30, \"keep_tunnel\", 500, 1000, 0.8, 0.5, 7]", K::InvalidConfig,
       "trailing characters at line 1 column 54"},
      {"\"stability\"", K::InvalidConfig,
       "invalid type: string \"stability\", expected struct StabilityConfig at line 1 column 11"},
      {"{\"max_retry\": 5, \"note\": \"\xff\"}", K::Unreadable, "stream did not contain valid UTF-8"},
  };
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content);
    const auto path = stability_file(dir, r.content);
    auto loaded = StabilityConfig::load(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, r.kind);
    EXPECT_EQ(loaded.error().message, r.message);
    // The monitor runs on the whole set of defaults, not a mix.
    StabilityMonitor m(path);
    EXPECT_EQ(m.config(), StabilityConfig{});
    EXPECT_EQ(m.config_path(), path);
  }
  // A folder in the file's place cannot be read.
  auto folder = StabilityConfig::load(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, StabilityError::Kind::Unreadable);
}

TEST(StabilityConfig, WhatAReadableFileGives) {
  StabilityConfig latencies;
  latencies.warning_latency_ms = 200;
  latencies.critical_latency_ms = 400;
  StabilityConfig whole_rate;
  whole_rate.warning_success_rate = 1.0;
  StabilityConfig short_array;
  short_array.auto_reconnect_enabled = false;
  short_array.max_retry = 7;
  StabilityConfig every;
  every = {1, false, 5, 60, TunProtection::DirectFallback, 100, 300, 0.9, 0.2};
  struct Row {
    std::string content;
    StabilityConfig config;
  };
  const std::vector<Row> rows = {
      {R"( {"warning_latency_ms": 200, "critical_latency_ms": 400, "unknown": [1, {"x": null}]} )",
       latencies},
      {R"({"warning_success_rate": 1})", whole_rate},
      {"[1, false, 7]", short_array},
      {"{}", StabilityConfig{}},
      {R"({"schema_version": 1, "auto_reconnect_enabled": false, "max_retry": 5, "cooldown_secs": 60,
           "tun_protection": "direct_fallback", "warning_latency_ms": 100, "critical_latency_ms": 300,
           "warning_success_rate": 0.9, "critical_success_rate": 0.2})",
       every},
  };
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content);
    auto loaded = StabilityConfig::load(stability_file(dir, r.content));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, r.config);
  }
  // No file: the defaults, and nothing is written.
  const auto absent = dir.path() / "absent" / "stability.json";
  auto defaults = StabilityConfig::load(absent);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (StabilityConfig{1, true, 3, 30, TunProtection::KeepTunnel, 500, 1000, 0.8, 0.5}));
  EXPECT_FALSE(std::filesystem::exists(absent));

  // The file's latencies are the monitor's thresholds.
  StabilityMonitor m(stability_file(dir, R"({"warning_latency_ms": 200, "critical_latency_ms": 400})"));
  EXPECT_EQ(m.thresholds().warning_latency_ms, 200u);
  for (int i = 0; i < 3; ++i) m.record(Event::success(250));
  EXPECT_EQ(m.assess().reason, "warning_latency");
  m.record(Event::latency(1000));
  EXPECT_EQ(m.assess().reason, "critical_latency");
}

}  // namespace
}  // namespace tarvo_stability
