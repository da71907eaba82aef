#pragma once
// The tracker of recent probe results: callers record what they measured
// and ask for a verdict. It locks itself; share it between tasks.
//
//   auto monitor = std::make_shared<StabilityMonitor>(data_dir / "stability.json");
//   monitor->record(StabilityEvent::success(230));
//   monitor->record(StabilityEvent::failure());
//   StabilityAssessment a = monitor->assess();   // level, reason, score 0..100, figures
//
// The outcome window keeps the latest 200 successes and failures, the
// latency window the latest 100 latencies; older entries leave only by being
// pushed out. Nothing is saved.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <koru_common/time/clock.hpp>

#include "tarvo_stability/stability_config.hpp"

namespace tarvo_stability {

struct StabilityEvent {
  enum class Kind : std::uint8_t { Success, Failure, Latency };
  Kind kind = Kind::Success;
  std::optional<std::uint64_t> latency_ms;  // Success: optional; Latency: always

  static StabilityEvent success(std::optional<std::uint64_t> latency_ms = std::nullopt) {
    return {Kind::Success, latency_ms};
  }
  // The caller's failure kind is accepted and not kept.
  static StabilityEvent failure(std::uint8_t /*kind*/ = 0) { return {Kind::Failure, std::nullopt}; }
  static StabilityEvent latency(std::uint64_t ms) { return {Kind::Latency, ms}; }
};

enum class HealthLevel : std::uint8_t { Healthy, Warning, Critical };
std::string_view to_string(HealthLevel level) noexcept;  // "healthy", "warning", "critical"

struct StabilityAssessment {
  using Time = std::chrono::system_clock::time_point;
  HealthLevel level = HealthLevel::Healthy;
  std::string_view reason = "healthy";  // "critical_consecutive_failures", ..., "healthy"
  std::uint8_t score = 100;
  double success_rate = 1.0;                    // 1.0 with no outcome
  std::optional<std::uint64_t> avg_latency_ms;  // rounded down; absent with no latency
  std::uint32_t failure_count = 0;
  std::uint32_t consecutive_failures = 0;
  std::optional<Time> last_success;
  std::optional<Time> last_failure;
  friend bool operator==(const StabilityAssessment&, const StabilityAssessment&) = default;
};

class StabilityMonitor {
 public:
  static constexpr std::size_t kOutcomeWindow = 200;
  static constexpr std::size_t kLatencyWindow = 100;

  // Never fails: any problem with the file gives the defaults, silently.
  explicit StabilityMonitor(std::filesystem::path config_path,
                            std::shared_ptr<koru_common::time::TimeSource> clock = koru_common::time::steady_time_source());

  void record(const StabilityEvent& event);
  StabilityAssessment assess() const;

  const StabilityConfig& config() const noexcept { return config_; }
  const StabilityThresholds& thresholds() const noexcept { return thresholds_; }
  const std::filesystem::path& config_path() const noexcept { return path_; }

 private:
  // A fixed-size window: appending to a full one drops the oldest.
  template <class T>
  class Window {
   public:
    explicit Window(std::size_t capacity) : slots_(capacity) {}
    void push(T value) {
      slots_[(first_ + size_) % slots_.size()] = value;
      if (size_ < slots_.size())
        ++size_;
      else
        first_ = (first_ + 1) % slots_.size();
    }
    std::size_t size() const noexcept { return size_; }
    template <class F>
    void each(F&& f) const {
      for (std::size_t i = 0; i < size_; ++i) f(slots_[(first_ + i) % slots_.size()]);
    }

   private:
    std::vector<T> slots_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
  };

  void push_outcome(bool success);

  const std::filesystem::path path_;
  const StabilityConfig config_;
  const StabilityThresholds thresholds_;
  const std::shared_ptr<koru_common::time::TimeSource> clock_;

  mutable std::mutex mu_;                  // everything below
  Window<bool> outcomes_{kOutcomeWindow};  // true: a success
  Window<std::uint64_t> latencies_{kLatencyWindow};
  std::uint32_t failure_count_ = 0;
  std::uint32_t consecutive_failures_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_success_;
  std::optional<std::chrono::system_clock::time_point> last_failure_;
};

}  // namespace tarvo_stability
