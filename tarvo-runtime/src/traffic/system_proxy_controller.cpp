#include <koru_common/breakable_lock.hpp>

#include "tarvo_runtime/sysproxy.hpp"
#include "tarvo_runtime/traffic.hpp"

namespace tarvo_runtime {
namespace {

using koru_common::fail;

TrafficError proxy_failed(std::string text) { return {TrafficError::Kind::SystemProxyFailed, std::move(text)}; }

class RegistryProxyController final : public SystemProxyController {
 public:
  explicit RegistryProxyController(RegistryBackend& registry) : registry_(registry) {}

  TrafficResult<void> enable(const std::string& address) override {
    return locked([&](sysproxy::SysProxyState& slot) { return sysproxy::enable(registry_, slot, address); });
  }

  TrafficResult<void> disable_if_owned() override {
    return locked([&](sysproxy::SysProxyState& slot) -> sysproxy::Outcome {
      auto own = sysproxy::is_own_proxy(registry_);
      if (!own) return fail(std::move(own.error()));
      if (*own) return sysproxy::restore(registry_, slot);
      return {};
    });
  }

  TrafficResult<SystemProxyStatus> status() override {
    SystemProxyStatus out;
    auto done = locked([&](sysproxy::SysProxyState&) -> sysproxy::Outcome {
      auto read = sysproxy::read_settings(registry_);
      if (!read) return fail(std::move(read.error()));
      auto own = sysproxy::is_own_proxy(registry_);
      if (!own) return fail(std::move(own.error()));
      out = {read->enabled, *own};
      return {};
    });
    if (!done) return fail(std::move(done.error()));
    return out;
  }

  TrafficResult<void> restore() override {
    return locked([&](sysproxy::SysProxyState& slot) { return sysproxy::restore(registry_, slot); });
  }

 private:
  template <class F>
  TrafficResult<void> locked(F&& work) {
    auto held = slot_.lock();
    if (!held) return fail(proxy_failed(std::string(koru_common::kBrokenLockText)));
    auto done = work(**held);
    if (!done) return fail(proxy_failed(std::move(done.error())));
    return {};
  }

  RegistryBackend& registry_;
  koru_common::BreakableLock<sysproxy::SysProxyState> slot_;
};

}  // namespace

std::shared_ptr<SystemProxyController> make_system_proxy_controller(RegistryBackend& registry) {
  return std::make_shared<RegistryProxyController>(registry);
}

std::shared_ptr<SystemProxyController> make_system_proxy_controller() {
  return make_system_proxy_controller(sysproxy::host_registry());
}

}  // namespace tarvo_runtime
