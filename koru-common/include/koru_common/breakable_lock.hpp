#pragma once
// A value behind a mutex that breaks when its holder fails: a guard that is
// released while an exception unwinds its scope marks the lock broken, and
// every later lock() is refused. The value may have been left half-changed,
// so nobody reads it again.
//
//   koru_common::BreakableLock<std::optional<Settings>> slot;
//   auto held = slot.lock();
//   if (!held) return fail(std::string(koru_common::kBrokenLockText));
//   **held = settings;

#include <exception>
#include <mutex>
#include <string_view>

#include "koru_common/result.hpp"

namespace koru_common {

inline constexpr std::string_view kBrokenLockText = "broken lock: another task failed inside";

struct BrokenLock {
  std::string_view message() const noexcept { return kBrokenLockText; }
};

template <class T>
class BreakableLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), unwinding_(other.unwinding_) { other.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > unwinding_) owner_->broken_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class BreakableLock;
    explicit Guard(BreakableLock* owner) noexcept : owner_(owner), unwinding_(std::uncaught_exceptions()) {}
    BreakableLock* owner_;
    int unwinding_;
  };

  BreakableLock() = default;
  explicit BreakableLock(T value) : value_(std::move(value)) {}
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  // Waits for the lock; refused once a holder has failed.
  Result<Guard, BrokenLock> lock() {
    mutex_.lock();
    if (broken_) {
      mutex_.unlock();
      return fail(BrokenLock{});
    }
    return Guard(this);
  }

  bool broken() const {
    std::lock_guard held(mutex_);
    return broken_;
  }

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace koru_common
