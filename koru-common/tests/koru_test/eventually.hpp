#pragma once
// A test's bounded wait for a condition another thread or process brings
// about (a child's file, a port, a counter): polled every few milliseconds,
// at most `limit`, then asked once more.

#include <chrono>
#include <functional>
#include <thread>

namespace koru_test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace koru_test
