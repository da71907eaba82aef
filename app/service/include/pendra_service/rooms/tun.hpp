#pragma once
// The TUN room: what the machine offers TUN (the rights, the driver, the
// adapter, each a check a test may replace) with the adapter's short memory,
// the status, and switching TUN on and off through a reconnect. The flag
// itself is the connection's; TUN keeps no file. It is given the connection
// (which it reads and reconnects), the clock of its adapter memory and
// pauses, and the checks.
//
//   auto status = co_await svc->rooms().tun.enable();   // the status, or the text for the page

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

#include "pendra_service/locks.hpp"
#include "pendra_service/state_view.hpp"

namespace pendra_service {

class ConnectionController;

class TunRoom {
 public:
  // What TUN needs of the machine; tests replace them.
  struct Checks {
    std::function<bool()> elevated;         // CAP_NET_ADMIN in effect
    std::function<bool()> driver_present;   // "/dev/net/tun" opened at start (the TUN probe), else now
    std::function<bool()> adapter_exists;   // "koru-tun" has an interface index
  };
  using StatusOr = koru_common::Result<TunStatus, std::string>;

  // The connection outlives the room.
  TunRoom(ConnectionController& connection, std::shared_ptr<koru_common::time::TimeSource> clock, Checks checks)
      : connection_(connection), clock_(std::move(clock)), checks_(std::move(checks)) {}
  TunRoom(const TunRoom&) = delete;
  TunRoom& operator=(const TunRoom&) = delete;

  // The checks of this machine.
  static Checks system_checks();
  void set_checks(Checks checks);
  // Rights first, then the driver; the page's text for the first missing.
  koru_common::Result<void, std::string> support_check() const;
  // A positive answer is reused for 3 seconds of the wall clock.
  bool adapter_present();
  asio::awaitable<TunStatus> status();
  // On (or off) and the current node reconnected; a failed enable goes
  // back to the previous mode.
  asio::awaitable<StatusOr> enable();
  asio::awaitable<StatusOr> disable();

 private:
  Checks checks() const;

  ConnectionController& connection_;
  std::shared_ptr<koru_common::time::TimeSource> clock_;
  mutable ShortLock lock_{LockRank::TunChecks};  // the checks and the adapter's memory
  Checks checks_;
  std::optional<std::chrono::system_clock::time_point> adapter_seen_at_;
};

}  // namespace pendra_service
