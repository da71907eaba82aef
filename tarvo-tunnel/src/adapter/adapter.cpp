#include "adapter/adapter.hpp"

#include <optional>
#include <string>
#include <utility>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/sync/lock.hpp>

#include "adapter/linux_driver.hpp"
#include "adapter/transitions.hpp"
#include "tarvo_tunnel/adapter.hpp"

namespace tarvo_tunnel {
namespace {

using koru_common::fail;
constexpr std::string_view kTarget = "tarvo_tunnel::adapter";

// Holds the adapter lock until it goes or is let go early.
class Held {
 public:
  explicit Held(koru_common::sync::AsyncLock& lock) : lock_(&lock) {}
  Held(Held&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  Held& operator=(Held&&) = delete;
  ~Held() { release(); }
  void release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  koru_common::sync::AsyncLock* lock_;
};

class Adapter final : public TunBackend, public std::enable_shared_from_this<Adapter> {
 public:
  Adapter(std::shared_ptr<AdapterDriver> driver, std::shared_ptr<RouteManager> routes)
      : driver_(std::move(driver)),
        routes_(std::move(routes)),
        loaded_(driver_->loaded()),
        driver_version_(loaded_ ? driver_->driver_version() : std::nullopt) {}

  bool is_available() const override { return loaded_; }

  asio::awaitable<TunResult<TunStatus>> create() override {
    auto self = shared_from_this();
    if (!loaded_) co_return fail(TunError::driver_missing());
    auto take = take_lock();
    Held held = co_await std::move(take);
    if (auto v = verdict(state_, AdapterEvent::Create); v != Verdict::Proceed)
      co_return refusal(v, AdapterEvent::Create);
    state_ = AdapterState::Creating;
    auto job = [driver = driver_]() noexcept { return create_addressed(*driver); };
    auto making = koru_common::runtime::run_blocking(std::move(job));
    auto made = co_await std::move(making);
    if (!made) {
      release_all();
      state_ = AdapterState::Failed;
      koru_common::log::warn(kTarget, "adapter create failed", {{"error", made.error().message()}});
      co_return fail(made.error());
    }
    device_ = std::move(*made);
    adapter_name_ = std::string(kAdapterName);
    if (state_ != AdapterState::Creating)
      co_return fail(TunError::invalid_transition(AdapterEvent::CreateSucceeded, state_));
    state_ = AdapterState::Created;
    co_return snapshot();
  }

  asio::awaitable<TunResult<TunStatus>> start() override {
    auto self = shared_from_this();
    auto take = take_lock();
    Held held = co_await std::move(take);
    if (auto v = verdict(state_, AdapterEvent::Start); v != Verdict::Proceed)
      co_return refusal(v, AdapterEvent::Start);
    state_ = AdapterState::Starting;

    TunResult<void> outcome{};
    auto job = [driver = driver_, device = device_]() noexcept {
      return driver->start_session(device, kSessionRingCapacity);
    };
    auto opening = koru_common::runtime::run_blocking(std::move(job));
    auto session = co_await std::move(opening);
    if (!session) {
      outcome =
          fail(TunError::with_text(TunError::Kind::AdapterStartFailed, "start_session: " + session.error()));
    } else {
      auto dns_op = driver_->set_dns_servers(device_, {std::string(kAdapterDnsServer)});
      auto dns = co_await std::move(dns_op);
      if (!dns) {
        outcome = fail(TunError::with_text(TunError::Kind::DnsSetupFailed, dns.error()));
        session->reset();
      } else {
        session_ = std::move(*session);
      }
    }
    held.release();

    if (outcome) {
      auto install = routes_->install_default_route(std::string(kAdapterGateway));
      outcome = co_await std::move(install);
    }

    auto retake = take_lock();
    Held again = co_await std::move(retake);
    if (outcome) {
      if (state_ != AdapterState::Starting)
        co_return fail(TunError::invalid_transition(AdapterEvent::StartSucceeded, state_));
      if (session_ && device_) {
        state_ = AdapterState::Running;
        co_return snapshot();
      }
      // Released by a destroy while the routes were being set: the routes
      // point at an adapter that is gone.
      outcome = fail(TunError::with_text(TunError::Kind::AdapterStartFailed,
                                         "the adapter was released while its routes were set"));
    }
    release_all();
    state_ = AdapterState::Failed;
    again.release();
    koru_common::log::warn(kTarget, "adapter start failed", {{"error", outcome.error().message()}});
    auto remove = routes_->remove_default_route();
    (void)co_await std::move(remove);
    auto restore = routes_->restore_default_routes();
    (void)co_await std::move(restore);
    co_return fail(outcome.error());
  }

  asio::awaitable<TunResult<TunStatus>> stop() override {
    auto self = shared_from_this();
    auto take = take_lock();
    Held held = co_await std::move(take);
    if (auto v = verdict(state_, AdapterEvent::Stop); v != Verdict::Proceed)
      co_return refusal(v, AdapterEvent::Stop);
    state_ = AdapterState::Stopping;
    session_.reset();
    held.release();

    auto remove = routes_->remove_default_route();
    auto removed = co_await std::move(remove);
    auto restore = routes_->restore_default_routes();
    auto restored = co_await std::move(restore);

    auto retake = take_lock();
    Held again = co_await std::move(retake);
    device_.reset();
    adapter_name_.reset();
    if (!removed) {
      state_ = AdapterState::Failed;
      co_return fail(removed.error());
    }
    if (!restored) {
      state_ = AdapterState::Failed;
      co_return fail(restored.error());
    }
    if (state_ != AdapterState::Stopping)
      co_return fail(TunError::invalid_transition(AdapterEvent::StopSucceeded, state_));
    state_ = AdapterState::Inactive;
    co_return snapshot();
  }

  asio::awaitable<TunStatus> status() override {
    auto self = shared_from_this();
    auto take = take_lock();
    Held held = co_await std::move(take);
    co_return snapshot();
  }

  asio::awaitable<TunResult<void>> destroy() override {
    auto self = shared_from_this();
    auto take = take_lock();
    Held held = co_await std::move(take);
    release_all();
    if (verdict(state_, AdapterEvent::Destroy) != Verdict::Proceed)
      co_return fail(TunError::invalid_transition(AdapterEvent::Destroy, state_));
    state_ = AdapterState::Inactive;
    co_return TunResult<void>{};
  }

 private:
  // Creates the device and applies the addressing in order; a failed step
  // releases the device again.
  static TunResult<std::shared_ptr<AdapterDevice>> create_addressed(AdapterDriver& driver) {
    auto created = driver.create_device(kAdapterName);
    if (!created) return fail(TunError::with_text(TunError::Kind::AdapterCreateFailed, created.error()));
    AdapterDevice& device = **created;
    auto step = [](std::string_view prefix, StepResult r) -> TunResult<void> {
      if (r) return {};
      return fail(TunError::with_text(TunError::Kind::AdapterCreateFailed, std::string(prefix) + r.error()));
    };
    TunResult<void> done = step("set_mtu: ", device.set_mtu(kAdapterMtu));
    if (done) done = step("set_address: ", device.set_address(kAdapterAddress));
    if (done) done = step("set_netmask: ", device.set_netmask(kAdapterNetmask));
    if (done) done = step("set_gateway: ", device.set_gateway(kAdapterGateway));
    if (!done) return fail(done.error());
    return std::move(*created);
  }

  // Under the adapter lock. The session goes before the device it runs on.
  void release_all() {
    session_.reset();
    device_.reset();
    adapter_name_.reset();
  }

  asio::awaitable<Held> take_lock() {
    auto locking = lock_.lock_uncancelled();
    co_await std::move(locking);
    co_return Held(lock_);
  }

  // Under the adapter lock: what an operation that does not proceed gives.
  TunResult<TunStatus> refusal(Verdict v, AdapterEvent event) const {
    if (v == Verdict::Status) return snapshot();
    return fail(TunError::invalid_transition(event, state_));
  }

  // Under the adapter lock.
  TunStatus snapshot() const { return TunStatus{driver_version_, adapter_name_, loaded_, state_}; }

  const std::shared_ptr<AdapterDriver> driver_;
  const std::shared_ptr<RouteManager> routes_;
  const bool loaded_;
  const std::optional<std::string> driver_version_;

  koru_common::sync::AsyncLock lock_;  // the adapter lock: everything below
  std::optional<std::string> adapter_name_;
  std::shared_ptr<AdapterDevice> device_;
  std::unique_ptr<AdapterSession> session_;
  AdapterState state_ = AdapterState::Inactive;
};

}  // namespace

std::shared_ptr<TunBackend> make_adapter(std::shared_ptr<AdapterDriver> driver,
                                         std::shared_ptr<RouteManager> routes) {
  return std::make_shared<Adapter>(std::move(driver), std::move(routes));
}

std::shared_ptr<TunBackend> make_tun_adapter(std::optional<std::string> control_device) {
  auto runner = std::make_shared<SystemCommandRunner>();
  LinuxDriverOptions options;
  if (control_device) options.control_device = std::move(*control_device);
  options.runner = runner;
  auto routes = std::make_shared<RouteManager>(runner, std::string(kAdapterName));
  return make_adapter(make_linux_driver(std::move(options)), std::move(routes));
}

}  // namespace tarvo_tunnel
