#pragma once
// The proxy registry of one configuration load: proxy name -> outbound,
// behind a reader-writer lock, reached by later users through a weak handle
// so that a replaced load is noticed instead of used.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "koru_common/adapter.hpp"
#include "koru_common/proxy_error.hpp"
#include "koru_common/result.hpp"

namespace koru_common {

// Given an outbound's name, the traffic counters to charge for it; defined
// with the counters. The registry only holds it.
class TrafficSink;

class ProxyRegistry {
 public:
  void insert(std::string name, AdapterPtr adapter) {
    std::unique_lock lock(mu_);
    by_name_[std::move(name)] = std::move(adapter);
  }
  void erase(std::string_view name) {
    std::unique_lock lock(mu_);
    if (auto it = by_name_.find(name); it != by_name_.end()) by_name_.erase(it);
  }
  AdapterPtr find(std::string_view name) const {
    std::shared_lock lock(mu_);
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

  void set_traffic_sink(std::shared_ptr<TrafficSink> sink) {
    std::unique_lock lock(mu_);
    sink_ = std::move(sink);
  }
  std::shared_ptr<TrafficSink> traffic_sink() const {
    std::shared_lock lock(mu_);
    return sink_;
  }
  // The adapter and the sink under one read lock.
  std::pair<AdapterPtr, std::shared_ptr<TrafficSink>> find_with_sink(std::string_view name) const {
    std::shared_lock lock(mu_);
    const auto it = by_name_.find(name);
    return {it == by_name_.end() ? nullptr : it->second, sink_};
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, AdapterPtr, std::less<>> by_name_;
  std::shared_ptr<TrafficSink> sink_;
};

// The adapter registered under `name`, or (Config errors)
// "dialer-proxy '<name>' is not in the proxy registry" and
// "dialer-proxy '<name>': registry generation dropped (config reloaded mid-dial)".
Result<AdapterPtr, ProxyError> proxy_registry_lookup(const std::weak_ptr<const ProxyRegistry>& registry,
                                                     std::string_view name);

}  // namespace koru_common
