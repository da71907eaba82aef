#pragma once
// The intelligence's in-memory ring of recent events: at most `max` events,
// the oldest dropped first; read back newest first. Nothing of it is saved.

#include <cstddef>
#include <deque>
#include <limits>
#include <vector>

#include "intelligence/events.hpp"

namespace tarvo_engine::intelligence {

class EventStore {
 public:
  explicit EventStore(std::size_t max = 1000) : max_(max) {}

  void push(IntelEvent event) {
    if (!events_.empty() && events_.size() >= max_) events_.pop_front();
    events_.push_back(std::move(event));
  }
  // Copies of at most `limit` events, newest first.
  std::vector<IntelEvent> recent(std::size_t limit = std::numeric_limits<std::size_t>::max()) const {
    std::vector<IntelEvent> out;
    out.reserve(std::min(limit, events_.size()));
    for (auto it = events_.rbegin(); it != events_.rend() && out.size() < limit; ++it) out.push_back(*it);
    return out;
  }
  std::size_t size() const noexcept { return events_.size(); }
  std::size_t max() const noexcept { return max_; }

 private:
  std::size_t max_;
  std::deque<IntelEvent> events_;
};

}  // namespace tarvo_engine::intelligence
