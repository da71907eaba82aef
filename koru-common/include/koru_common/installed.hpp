#pragma once
// A process-wide implementation of an interface that a later layer installs.
// Until one is installed (or after it is removed again with nullptr) a
// stand-in of type `StandIn` answers, made on first use.
//
//   Installed<DnsFactory, MissingFactory> g_factory;
//   g_factory.get()->bootstrap(...);

#include <memory>
#include <mutex>

namespace koru_common {

template <class Interface, class StandIn>
class Installed {
 public:
  std::shared_ptr<Interface> get() {
    std::lock_guard lock(mu_);
    if (!current_) current_ = std::make_shared<StandIn>();
    return current_;
  }
  void set(std::shared_ptr<Interface> implementation) {
    std::lock_guard lock(mu_);
    current_ = std::move(implementation);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Interface> current_;
};

}  // namespace koru_common
