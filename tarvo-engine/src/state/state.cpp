#include "tarvo_engine/state.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace tarvo_engine {

std::string_view to_string(StartReason reason) noexcept {
  switch (reason) {
    case StartReason::InitialStart:
      return "InitialStart";
    case StartReason::ManualRestart:
      return "ManualRestart";
    case StartReason::AutomaticRecovery:
      return "AutomaticRecovery";
    case StartReason::UnexpectedExit:
      return "UnexpectedExit";
    case StartReason::Shutdown:
      return "Shutdown";
    case StartReason::ManualStop:
      break;
  }
  return "ManualStop";
}

bool backend_supports_protocol(BackendKind backend, std::string_view protocol) noexcept {
  static constexpr std::array<std::string_view, 7> kXray = {
      "http", "vless", "vmess", "trojan", "wireguard", "shadowsocks", "shadowsocks2022"};
  static constexpr std::array<std::string_view, 9> kEmbedded = {
      "http", "vless", "vmess", "snell", "trojan", "anytls", "socks5", "hysteria2", "shadowsocks"};
  auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), protocol) != list.end(); };
  return backend == BackendKind::Xray ? in(kXray) : in(kEmbedded);
}

std::string EngineStatus::display() const {
  switch (kind) {
    case Kind::Stopped:
      return "Stopped";
    case Kind::Starting:
      return "Starting";
    case Kind::Running:
      return fmt::format("Running (SOCKS5 {})", detail);
    case Kind::Stopping:
      return "Stopping";
    case Kind::Failed:
      break;
  }
  return fmt::format("Failed: {}", detail);
}

bool EngineStatus::can_transition_to(const EngineStatus& next) const noexcept {
  if (kind == next.kind) return detail == next.detail;  // to itself only
  using K = Kind;
  switch (kind) {
    case K::Stopped:
    case K::Failed:
      return next.kind == K::Starting;
    case K::Starting:
      return next.kind == K::Running || next.kind == K::Failed;
    case K::Running:
      return next.kind == K::Stopping || next.kind == K::Failed;
    case K::Stopping:
      return next.kind == K::Stopped || next.kind == K::Failed;
  }
  return false;
}

EngineStatus EngineState::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

bool EngineState::transition(EngineStatus next, StartReason reason) {
  bool made = false;
  {
    std::lock_guard lock(status_mu_);
    const std::string from = status_.display();
    if (status_.can_transition_to(next)) {
      status_ = std::move(next);
      made = true;
      koru_common::log::info(kStateTarget, "engine status transition",
                             {{"engine_status.from", from}, {"engine_status.to", status_.display()}});
    } else {
      koru_common::log::error(kStateTarget,
                              "illegal engine state transition rejected (would bypass lifecycle)",
                              {{"engine_status.from", from}, {"engine_status.to", next.display()}});
    }
  }
  record_reason(reason);
  return made;
}

bool EngineState::set_failed(StartReason reason, std::string_view text) {
  return transition(EngineStatus::failed(std::string(text)), reason);
}

bool EngineState::end_by_itself(std::string_view failure, std::string_view error) {
  if (status().kind != EngineStatus::Kind::Running) return false;
  // The error first: whoever sees Failed finds why.
  set_last_error(error);
  if (!set_failed(StartReason::UnexpectedExit, failure)) return false;
  std::lock_guard lock(watch_mu_);
  for (const auto& [id, watch] : watches_) watch(failure);
  return true;
}

EngineState::EndWatchHandle EngineState::watch_ends(const std::shared_ptr<EngineState>& self, EndWatch watch) {
  std::lock_guard lock(self->watch_mu_);
  const std::uint64_t id = self->next_watch_++;
  self->watches_.emplace_back(id, std::move(watch));
  return EndWatchHandle(self, id);
}

void EngineState::drop_watch(std::uint64_t id) noexcept {
  std::lock_guard lock(watch_mu_);
  std::erase_if(watches_, [&](const auto& w) { return w.first == id; });
}

EngineState::EndWatchHandle::EndWatchHandle(EndWatchHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

EngineState::EndWatchHandle& EngineState::EndWatchHandle::operator=(EndWatchHandle&& other) noexcept {
  if (this == &other) return *this;
  release();
  state_ = std::move(other.state_);
  id_ = std::exchange(other.id_, 0);
  return *this;
}

EngineState::EndWatchHandle::~EndWatchHandle() { release(); }

void EngineState::EndWatchHandle::release() noexcept {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->drop_watch(id_);
  id_ = 0;
}

void EngineState::record_reason(StartReason reason) {
  std::lock_guard lock(detail_mu_);
  last_reason_ = reason;
}

void EngineState::set_last_error(std::string_view text) {
  std::lock_guard lock(detail_mu_);
  last_error_ = std::string(text);
}

std::optional<std::string> EngineState::last_error() const {
  std::lock_guard lock(detail_mu_);
  return last_error_;
}

std::optional<StartReason> EngineState::last_reason() const {
  std::lock_guard lock(detail_mu_);
  return last_reason_;
}

void EngineState::set_started_at_ms(std::optional<std::uint64_t> ms) {
  std::lock_guard lock(detail_mu_);
  started_at_ms_ = ms;
}

std::optional<std::uint64_t> EngineState::started_at_ms() const {
  std::lock_guard lock(detail_mu_);
  return started_at_ms_;
}

}  // namespace tarvo_engine
