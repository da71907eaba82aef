#pragma once
// Marks a connection desynchronised when an operation that was reading or
// writing a frame ends early (an error, or the awaiting task abandoned it);
// the operation disarms it once the frame is complete.

#include <atomic>

namespace koru_proxy {

class DesyncGuard {
 public:
  explicit DesyncGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  ~DesyncGuard() {
    if (flag_) flag_->store(true);
  }
  DesyncGuard(const DesyncGuard&) = delete;
  DesyncGuard& operator=(const DesyncGuard&) = delete;
  void disarm() { flag_ = nullptr; }

 private:
  std::atomic<bool>* flag_;
};

}  // namespace koru_proxy
