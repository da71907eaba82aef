#include <exception>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <tarvo_tunnel/adapter.hpp>

#include "tarvo_runtime/traffic.hpp"

namespace tarvo_runtime {
namespace {

using koru_common::fail;
using tarvo_tunnel::AdapterState;
using tarvo_tunnel::TunError;
using tarvo_tunnel::TunStatus;

// Runs `op` to its end on this thread's own single-threaded executor. An
// exception that escapes the adapter's work comes back as its Internal error.
template <class T>
tarvo_tunnel::TunResult<T> run_here(asio::awaitable<tarvo_tunnel::TunResult<T>> op) {
  thread_local asio::io_context context(1);
  std::optional<tarvo_tunnel::TunResult<T>> out;
  auto done = [&out](std::exception_ptr error, tarvo_tunnel::TunResult<T> result) {
    if (!error) {
      out.emplace(std::move(result));
      return;
    }
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    out.emplace(fail(TunError::with_text(TunError::Kind::Internal, std::move(what))));
  };
  asio::co_spawn(context, std::move(op), std::move(done));
  context.restart();
  context.run();
  if (!out) return fail(TunError::with_text(TunError::Kind::Internal, "the adapter's work did not finish"));
  return std::move(*out);
}

asio::awaitable<tarvo_tunnel::TunResult<TunStatus>> status_of(std::shared_ptr<tarvo_tunnel::TunBackend> backend) {
  auto op = backend->status();
  TunStatus st = co_await std::move(op);
  co_return st;
}

std::string_view state_name(AdapterState state) noexcept {
  switch (state) {
    case AdapterState::Inactive: return "inactive";
    case AdapterState::Creating: return "creating";
    case AdapterState::Created: return "created";
    case AdapterState::Starting: return "starting";
    case AdapterState::Running: return "running";
    case AdapterState::Stopping: return "stopping";
    case AdapterState::Failed: break;
  }
  return "failed";
}

TrafficError::Kind kind_of(TunError::Kind kind) noexcept {
  using K = TunError::Kind;
  switch (kind) {
    case K::AdapterCreateFailed:
    case K::AdapterStartFailed:
    case K::RouteOperationFailed:
    case K::DnsSetupFailed: return TrafficError::Kind::ActivationFailed;
    case K::AdapterStopFailed: return TrafficError::Kind::DeactivationFailed;
    case K::PermissionDenied: return TrafficError::Kind::PermissionDenied;
    case K::InvalidTransition: return TrafficError::Kind::InvalidTransition;
    case K::Unavailable:
    case K::DriverMissing:
    case K::InvalidPacket:
    case K::Io:
    case K::Dns:
    case K::Internal: break;
  }
  return TrafficError::Kind::TunUnavailable;
}

class AdapterTunController final : public TunController {
 public:
  explicit AdapterTunController(std::shared_ptr<tarvo_tunnel::TunBackend> backend)
      : backend_(std::move(backend)), state_(backend_->is_available() ? TunState::Inactive : TunState::Unavailable) {}

  TunState state() const override {
    std::lock_guard held(mutex_);
    return state_;
  }

  bool is_available() const override { return backend_->is_available(); }

  TrafficResult<void> activate() override {
    if (!backend_->is_available())
      return fail(TrafficError{TrafficError::Kind::TunUnavailable, "no Wintun driver found; TUN cannot start"});
    auto created = run_here(backend_->create());
    if (!created) return failed(created.error());
    set_state(tun_state_of(created->state));
    auto started = run_here(backend_->start());
    if (!started) return failed(started.error());
    set_state(tun_state_of(started->state));
    return {};
  }

  TrafficResult<void> stop() override {
    auto stopped = run_here(backend_->stop());
    if (!stopped) return failed(stopped.error());
    set_state(tun_state_of(stopped->state));
    return {};
  }

  TrafficResult<void> destroy() override {
    auto destroyed = run_here(backend_->destroy());
    if (!destroyed) return failed(destroyed.error());
    set_state(TunState::Inactive);
    return {};
  }

  TrafficResult<TunStatusReport> status() override {
    auto st = run_here(status_of(backend_));
    if (!st) return fail(TrafficError{kind_of(st.error().kind), st.error().message()});
    return TunStatusReport{std::string(state_name(st->state)), st->driver_version, st->adapter_name,
                           st->library_loaded};
  }

 private:
  void set_state(TunState s) {
    std::lock_guard held(mutex_);
    state_ = s;
  }

  // The state as the adapter reports it after a failure, then the error.
  koru_common::Result<void, TrafficError> failed(const TunError& error) {
    if (auto st = run_here(status_of(backend_))) set_state(tun_state_of(st->state));
    return fail(TrafficError{kind_of(error.kind), error.message()});
  }

  std::shared_ptr<tarvo_tunnel::TunBackend> backend_;
  mutable std::mutex mutex_;
  TunState state_;
};

}  // namespace

TunState tun_state_of(AdapterState state) noexcept {
  switch (state) {
    case AdapterState::Inactive:
    case AdapterState::Created: return TunState::Inactive;
    case AdapterState::Creating: return TunState::Creating;
    case AdapterState::Starting: return TunState::Starting;
    case AdapterState::Running: return TunState::Running;
    case AdapterState::Stopping: return TunState::Stopping;
    case AdapterState::Failed: break;
  }
  return TunState::Failed;
}

std::shared_ptr<TunController> make_tun_controller(std::shared_ptr<tarvo_tunnel::TunBackend> backend) {
  return std::make_shared<AdapterTunController>(std::move(backend));
}

std::shared_ptr<TunController> probe_tun_support() { return make_tun_controller(tarvo_tunnel::make_tun_adapter()); }

}  // namespace tarvo_runtime
