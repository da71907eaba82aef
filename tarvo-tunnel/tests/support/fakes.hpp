#pragma once
// Stand-ins for the adapter's tests: a command runner that answers from a
// script and can hold one command until the test lets it go, a platform
// driver that counts what it holds, and a way to run an operation on a
// runtime.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <koru_common/runtime.hpp>

#include "adapter/driver.hpp"
#include "tarvo_tunnel/command_runner.hpp"

namespace tarvo_tunnel::test {

template <class T>
std::future<T> spawn(koru_common::runtime::Runtime& rt, asio::awaitable<T> work) {
  return asio::co_spawn(rt.executor(), std::move(work), asio::use_future);
}

template <class T>
T run(koru_common::runtime::Runtime& rt, asio::awaitable<T> work) {
  auto f = spawn(rt, std::move(work));
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("operation hung");
  return f.get();
}

// A command that was held until the test let it go.
class Gate {
 public:
  void arrive() {
    std::unique_lock l(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return opened_; });
  }
  bool wait_arrived() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return arrived_; });
  }
  void open() {
    std::lock_guard l(mu_);
    opened_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool opened_ = false;
};

// Each call is recorded as its arguments joined by single spaces (the
// program left out); a scripted line gets its scripted answer, any other
// line succeeds with empty output.
class FakeRunner final : public CommandRunner {
 public:
  void answer(const std::string& line, TunResult<std::string> result) {
    std::lock_guard l(mu_);
    answers_.insert_or_assign(line, std::move(result));
  }
  void fail(const std::string& line, const std::string& text) {
    answer(line, koru_common::fail(TunError::route_failed(text)));
  }
  // The next call of `line` waits at the gate before it answers.
  std::shared_ptr<Gate> hold(const std::string& line) {
    auto gate = std::make_shared<Gate>();
    std::lock_guard l(mu_);
    holds_[line] = gate;
    return gate;
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::string> programs() const {
    std::lock_guard l(mu_);
    return programs_;
  }
  void clear() {
    std::lock_guard l(mu_);
    calls_.clear();
    programs_.clear();
  }

  asio::awaitable<TunResult<std::string>> run(std::string program, std::vector<std::string> args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    std::shared_ptr<Gate> gate;
    TunResult<std::string> result = std::string();
    {
      std::lock_guard l(mu_);
      calls_.push_back(line);
      programs_.push_back(program);
      if (auto it = holds_.find(line); it != holds_.end()) {
        gate = it->second;
        holds_.erase(it);
      }
      if (auto it = answers_.find(line); it != answers_.end()) result = it->second;
    }
    if (gate) {
      auto wait = koru_common::runtime::run_blocking([gate]() noexcept { gate->arrive(); });
      co_await std::move(wait);
    }
    co_return result;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, TunResult<std::string>> answers_;
  std::map<std::string, std::shared_ptr<Gate>> holds_;
  std::vector<std::string> calls_;
  std::vector<std::string> programs_;
};

// Counts the devices and sessions alive; `fail_at` names the one step that
// fails ("create", "set_mtu", "set_address", "set_netmask", "set_gateway",
// "start_session", "dns") with the text "boom".
class FakeDriver final : public AdapterDriver {
 public:
  struct Shared {
    std::atomic<int> devices{0};
    std::atomic<int> sessions{0};
    std::atomic<int> created{0};
    std::mutex mu;
    std::vector<std::string> steps;
    std::string fail_at;
    // Records "<name> <detail>"; false when this step is to fail.
    bool step(const std::string& name, const std::string& detail = "") {
      std::lock_guard l(mu);
      steps.push_back(detail.empty() ? name : name + " " + detail);
      return fail_at != name;
    }
    std::vector<std::string> taken() {
      std::lock_guard l(mu);
      return steps;
    }
  };

  explicit FakeDriver(bool loaded = true, std::optional<std::string> version = "0.14")
      : loaded_(loaded), version_(std::move(version)) {}

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  bool loaded() const override { return loaded_; }
  std::optional<std::string> driver_version() const override { return version_; }

  koru_common::Result<std::shared_ptr<AdapterDevice>, std::string> create_device(
      std::string_view name) override {
    if (!shared->step("create")) return koru_common::fail(std::string("boom"));
    ++shared->created;
    return std::shared_ptr<AdapterDevice>(std::make_shared<Device>(shared, std::string(name)));
  }
  koru_common::Result<std::unique_ptr<AdapterSession>, std::string> start_session(
      const std::shared_ptr<AdapterDevice>&, std::uint32_t capacity) override {
    if (!shared->step("start_session", std::to_string(capacity)))
      return koru_common::fail(std::string("boom"));
    return std::unique_ptr<AdapterSession>(std::make_unique<Session>(shared));
  }
  asio::awaitable<StepResult> set_dns_servers(std::shared_ptr<AdapterDevice>,
                                              std::vector<std::string> servers) override {
    std::string list;
    for (const auto& s : servers) list += (list.empty() ? "" : " ") + s;
    if (!shared->step("dns", list)) co_return koru_common::fail(std::string("boom"));
    co_return StepResult{};
  }

 private:
  class Device final : public AdapterDevice {
   public:
    Device(std::shared_ptr<Shared> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {
      ++s_->devices;
    }
    ~Device() override { --s_->devices; }
    const std::string& name() const override { return name_; }
    StepResult set_mtu(std::uint32_t mtu) override { return step("set_mtu", std::to_string(mtu)); }
    StepResult set_address(std::string_view a) override { return step("set_address", a); }
    StepResult set_netmask(std::string_view m) override { return step("set_netmask", m); }
    StepResult set_gateway(std::string_view g) override { return step("set_gateway", g); }

   private:
    StepResult step(const std::string& name, std::string_view value) {
      if (!s_->step(name, std::string(value))) return koru_common::fail(std::string("boom"));
      return {};
    }
    std::shared_ptr<Shared> s_;
    std::string name_;
  };
  class Session final : public AdapterSession {
   public:
    explicit Session(std::shared_ptr<Shared> s) : s_(std::move(s)) { ++s_->sessions; }
    ~Session() override { --s_->sessions; }

   private:
    std::shared_ptr<Shared> s_;
  };

  bool loaded_;
  std::optional<std::string> version_;
};

}  // namespace tarvo_tunnel::test
