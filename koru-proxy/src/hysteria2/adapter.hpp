#pragma once
// The Hysteria2 adapter's construction: the options checked and resolved
// into the pool's client configuration, the pool of one to eight connection
// slots, the address text. The connection driver that fills the slots and
// the dials that use them build on this.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_common/result.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_proxy/hysteria2.hpp>

#include "hysteria2/client_config.hpp"
#include "hysteria2/driver.hpp"

namespace koru_proxy::hysteria2 {

inline constexpr std::string_view kAdapterTarget = "koru_proxy::hysteria2_adapter";
inline constexpr std::string_view kClientTarget = "koru_proxy::hysteria2::client";
inline constexpr std::uint16_t kGeckoDefaultMin = 512;
inline constexpr std::uint16_t kGeckoDefaultMax = 1200;
inline constexpr std::uint16_t kGeckoLimit = 2048;

// "quic-connections" clamped to 1..8; absent: 2; 0 counts as 1.
std::size_t pool_slot_count(std::optional<std::uint64_t> quic_connections);

// "host:port" of the server; an IP address in socket-address form
// ("[2001:db8::1]:443").
std::string server_address_text(std::string_view server, std::uint16_t port);

using ClientResult = koru_common::Result<ClientPtr, Hysteria2Error>;

// One set-up of a slot, running as a task of its own: a dial that stops
// waiting (its deadline passed) leaves it running, later dials wait for the
// same set-up, and a pool reset ends it. Nothing runs while `mu` is held.
struct SlotSetup {
  std::uint64_t generation = 0;
  std::mutex mu;
  koru_common::task::TaskPtr task;
  bool aborted = false;
  std::optional<ClientResult> result;
  std::vector<std::shared_ptr<koru_common::sync::Notify>> waiters;
  void finish(ClientResult r);
  // The task once spawned (an abort that came first ends it at once).
  void started(koru_common::task::TaskPtr t);
  void abort();
  // The outcome so far; `waiter` is raised when it comes (once added, it
  // stays until then).
  std::optional<ClientResult> outcome(const std::shared_ptr<koru_common::sync::Notify>& waiter);
};

struct ClientSlot {
  std::mutex mu;  // guards the fields below; held only to read or swap them
  ClientPtr client;
  std::uint64_t generation = 0;
  std::shared_ptr<SlotSetup> setup;
  // Connections that left the slot because they could take no new stream:
  // kept for what they still carry, let go once that is nothing.
  std::vector<ClientPtr> retired;
};

// Of a kept and a new error, the one to report: the kept one only when it
// is an I/O error from the system (or out of memory) and the new one is not.
Hysteria2Error prefer_error(std::optional<Hysteria2Error> kept, Hysteria2Error next);

// The connections every dial of one adapter shares.
class Hysteria2ClientPool : public std::enable_shared_from_this<Hysteria2ClientPool> {
 public:
  Hysteria2ClientPool(std::shared_ptr<const ClientConfig> config, std::size_t slots,
                      koru_common::TcpDialerPtr front);

  const ClientConfig& config() const noexcept { return *config_; }
  std::size_t slot_count() const noexcept { return slots_.size(); }
  // The entry's dialer, kept only when it reaches the server through a
  // `dialer-proxy`.
  const koru_common::TcpDialerPtr& front() const noexcept { return front_; }
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_relaxed); }
  std::uint64_t cursor() const noexcept { return cursor_.load(std::memory_order_relaxed); }

  // A live connection: reused from a slot, or set up (round robin over the
  // slots; a failing slot passes the dial on to the next). A dial whose slot
  // has no live connection takes another slot's, or waits for whichever
  // set-up on its way comes first, its own slot's included. A connection
  // that can take no new stream (takes_streams) leaves its slot, which is
  // then set up afresh like an empty one; it lives on for the streams and
  // sessions it carries.
  asio::awaitable<ClientResult> get();
  // A live connection of any slot that takes new streams, if there is one
  // now (nothing is started).
  ClientPtr live_client();
  asio::awaitable<ClientResult> connect_slot(std::size_t index);
  // Drops every connection and ends the set-ups in progress.
  void reset();
  // reset(), for an adapter that goes: no set-up starts any more, and a dial
  // that was waiting for one fails instead of starting another.
  void close();

  // Set-up settings of the driver (tests add trusted roots).
  DriverOptions& driver_options() noexcept { return driver_options_; }
  // The time the dials measure their hand-over by and the UDP sessions
  // their fragment expiry; the steady clock unless a test drives it.
  const std::shared_ptr<koru_common::time::TimeSource>& time() const noexcept { return time_; }
  void set_time_source(std::shared_ptr<koru_common::time::TimeSource> time) { time_ = std::move(time); }

 private:
  // What a slot offers now: its live client, or the set-up on its way
  // (started here when `start` and there is none).
  struct Offer {
    ClientPtr client;
    std::shared_ptr<SlotSetup> setup;
  };
  // What a look leaves to do once the locks are let go: what it releases,
  // aborts or spawns may come back to the pool.
  struct Deferred {
    std::vector<ClientPtr> stale;
    std::vector<std::shared_ptr<SlotSetup>> old;
    std::vector<std::pair<std::size_t, std::shared_ptr<SlotSetup>>> fresh;
    void run(Hysteria2ClientPool& pool, const asio::any_io_executor& ex);
  };
  // Called with `choose_mu_` held.
  Offer look(std::size_t index, bool start, Deferred& later);
  struct Waited {
    ClientPtr client;
    bool cancelled = false;
    bool reset = false;  // a set-up ended by a pool reset
    std::optional<Hysteria2Error> kept;
  };
  // Waits for the first of `setups` (slot index, set-up) to bring a client;
  // the failures of the others are logged as their slots' and kept.
  asio::awaitable<Waited> wait_any(std::vector<std::pair<std::size_t, std::shared_ptr<SlotSetup>>> setups);
  asio::awaitable<void> run_setup(std::size_t index, std::shared_ptr<SlotSetup> setup);
  asio::awaitable<ClientResult> connect_once(const std::string& server_name);

  std::shared_ptr<const ClientConfig> config_;
  std::vector<std::unique_ptr<ClientSlot>> slots_;
  koru_common::TcpDialerPtr front_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> cursor_{0};
  std::atomic<bool> closed_{false};
  // Held while a dial chooses among the slots (never across a wait), so two
  // dials at once on an empty pool meet one set-up, not one each.
  std::mutex choose_mu_;
  DriverOptions driver_options_;
  std::shared_ptr<koru_common::time::TimeSource> time_ = koru_common::time::steady_time_source();
};

class Hysteria2Adapter final : public koru_common::OutboundAdapter {
 public:
  // Checks `options` of the entry `name` and builds the adapter with its
  // pool; an error is the entry's error text ("hysteria2[<name>]: ...").
  // `dialer` is the entry's dialer.
  static koru_common::Result<std::shared_ptr<Hysteria2Adapter>, std::string> create(
      std::string name, const Hysteria2Options& options, koru_common::TcpDialerPtr dialer);
  // A set-up still on its way holds its pool; the adapter's end aborts it,
  // so that the pool goes with the adapter and not when the server answers.
  ~Hysteria2Adapter() override;

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override {
    return koru_common::AdapterType::Hysteria2;
  }
  std::string detail_text() const override { return address_; }
  bool support_udp() const override { return udp_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  // The core stops: its connections go and no set-up starts again. A
  // set-up runs in its dial's context, which may hold this adapter, so one
  // started after the stop would keep the adapter, and itself, alive.
  void reset() override { pool_->close(); }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  const std::string& address() const noexcept { return address_; }
  bool supports_udp() const noexcept { return udp_; }
  const std::shared_ptr<Hysteria2ClientPool>& pool() const noexcept { return pool_; }

 private:
  Hysteria2Adapter() = default;
  std::string name_;
  std::string address_;
  bool udp_ = true;
  std::shared_ptr<Hysteria2ClientPool> pool_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
};

// The request address of a connection: host and port ("[::1]:53" for an
// IPv6 address); none without a port or a destination.
koru_common::Result<std::string, koru_common::ProxyError> destination_text(const koru_common::Metadata& m);

}  // namespace koru_proxy::hysteria2
