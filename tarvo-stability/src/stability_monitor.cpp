#include "tarvo_stability/stability_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo_stability {
namespace {

StabilityConfig loaded_or_default(const std::filesystem::path& path) {
  auto config = StabilityConfig::load(path);
  return config ? *config : StabilityConfig{};
}

}  // namespace

std::string_view to_string(HealthLevel level) noexcept {
  switch (level) {
    case HealthLevel::Healthy:
      return "healthy";
    case HealthLevel::Warning:
      return "warning";
    case HealthLevel::Critical:
      return "critical";
  }
  return "healthy";
}

StabilityMonitor::StabilityMonitor(std::filesystem::path config_path,
                                   std::shared_ptr<koru_common::time::TimeSource> clock)
    : path_(std::move(config_path)),
      config_(loaded_or_default(path_)),
      thresholds_(StabilityThresholds::from(config_)),
      clock_(std::move(clock)) {}

void StabilityMonitor::push_outcome(bool success) {
  outcomes_.push(success);
  std::uint32_t failures = 0;
  outcomes_.each([&](bool ok) { failures += ok ? 0 : 1; });
  failure_count_ = failures;
}

void StabilityMonitor::record(const StabilityEvent& event) {
  const auto now = clock_->wall_now();
  std::lock_guard g(mu_);
  switch (event.kind) {
    case StabilityEvent::Kind::Success:
      push_outcome(true);
      if (event.latency_ms) latencies_.push(*event.latency_ms);
      consecutive_failures_ = 0;
      last_success_ = now;
      break;
    case StabilityEvent::Kind::Failure:
      push_outcome(false);
      if (consecutive_failures_ != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures_;
      last_failure_ = now;
      break;
    case StabilityEvent::Kind::Latency:
      if (event.latency_ms) latencies_.push(*event.latency_ms);
      break;
  }
}

StabilityAssessment StabilityMonitor::assess() const {
  std::lock_guard g(mu_);
  StabilityAssessment a;
  if (outcomes_.size() != 0) {
    std::size_t successes = 0;
    outcomes_.each([&](bool ok) { successes += ok ? 1 : 0; });
    a.success_rate = static_cast<double>(successes) / static_cast<double>(outcomes_.size());
  }
  if (latencies_.size() != 0) {
    unsigned __int128 sum = 0;
    latencies_.each([&](std::uint64_t ms) { sum += ms; });
    a.avg_latency_ms = static_cast<std::uint64_t>(sum / latencies_.size());
  }
  const std::uint64_t latency = a.avg_latency_ms.value_or(0);
  const StabilityThresholds& t = thresholds_;

  using L = HealthLevel;
  if (consecutive_failures_ >= t.critical_consecutive_failures) {
    a.level = L::Critical, a.reason = "critical_consecutive_failures";
  } else if (failure_count_ >= t.critical_failure_count) {
    a.level = L::Critical, a.reason = "critical_failure_count";
  } else if (latency >= t.critical_latency_ms) {
    a.level = L::Critical, a.reason = "critical_latency";
  } else if (a.success_rate < t.critical_success_rate) {
    a.level = L::Critical, a.reason = "critical_success_rate";
  } else if (consecutive_failures_ >= t.warning_consecutive_failures) {
    a.level = L::Warning, a.reason = "warning_consecutive_failures";
  } else if (a.success_rate < t.warning_success_rate) {
    a.level = L::Warning, a.reason = "warning_success_rate";
  } else if (latency >= t.warning_latency_ms) {
    a.level = L::Warning, a.reason = "warning_latency";
  } else {
    a.level = L::Healthy, a.reason = "healthy";
  }

  long score = std::lround(100.0 * a.success_rate);  // halves away from zero
  if (latency >= t.critical_latency_ms)
    score -= 30;
  else if (latency >= t.warning_latency_ms)
    score -= 10;
  a.score = static_cast<std::uint8_t>(std::clamp(score, 0L, 100L));

  a.failure_count = failure_count_;
  a.consecutive_failures = consecutive_failures_;
  a.last_success = last_success_;
  a.last_failure = last_failure_;
  return a;
}

}  // namespace tarvo_stability
