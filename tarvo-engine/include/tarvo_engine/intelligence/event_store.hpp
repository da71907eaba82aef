#pragma once
// The intelligence's in-memory ring of recent events: at most `max` events,
// the oldest dropped first; read back newest first. Nothing of it is saved.

#include <cstddef>
#include <deque>
#include <algorithm>
#include <limits>
#include <vector>

#include "tarvo_engine/intelligence/events.hpp"

namespace tarvo_engine::intelligence {

template <class Event>
class EventStore {
 public:
  explicit EventStore(std::size_t max_len = 1000, std::size_t reserve = 64) : max_len_(max_len) {
    (void)reserve;  // a deque grows in blocks; nothing to reserve
  }

  void push(Event event) {
    if (!events_.empty() && events_.size() >= max_len_) events_.pop_front();
    events_.push_back(std::move(event));
  }
  // Copies of at most `limit` events, newest first.
  std::vector<Event> recent(std::size_t limit) const {
    std::vector<Event> out;
    out.reserve(std::min(limit, events_.size()));
    for (auto it = events_.rbegin(); it != events_.rend() && out.size() < limit; ++it) out.push_back(*it);
    return out;
  }
  // Visits every event, newest first, without copying.
  template <class Fn>
  void for_each_newest_first(Fn&& fn) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) fn(*it);
  }
  std::size_t size() const noexcept { return events_.size(); }
  std::size_t max_len() const noexcept { return max_len_; }

 private:
  std::size_t max_len_;
  std::deque<Event> events_;
};

// The service's ring of intelligence events.
using IntelEventStore = EventStore<IntelEvent>;

}  // namespace tarvo_engine::intelligence
