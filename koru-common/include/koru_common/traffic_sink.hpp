#pragma once
// The registry's link to the per-name traffic records: given an outbound's
// name, the counters to charge for the traffic it carries, or none.

#include <string_view>

#include "koru_common/stream.hpp"

namespace koru_common {

class TrafficSink {
 public:
  virtual ~TrafficSink() = default;
  virtual TrafficCountersPtr counters_for(std::string_view outbound_name) = 0;
};

}  // namespace koru_common
