#pragma once
// The Hysteria2 adapter's construction: the options checked and resolved
// into the pool's client configuration, the pool of one to eight connection
// slots, the address text. The connection driver that fills the slots and
// the dials that use them build on this.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_proxy/hysteria2.hpp>

#include "hysteria2/client_config.hpp"

namespace koru_proxy::hysteria2 {

inline constexpr std::string_view kAdapterTarget = "koru_proxy::hysteria2_adapter";
inline constexpr std::uint16_t kGeckoDefaultMin = 512;
inline constexpr std::uint16_t kGeckoDefaultMax = 1200;
inline constexpr std::uint16_t kGeckoLimit = 2048;

// "quic-connections" clamped to 1..8; absent: 2; 0 counts as 1.
std::size_t pool_slot_count(std::optional<std::uint64_t> quic_connections);

// "host:port" of the server; an IP address in socket-address form
// ("[2001:db8::1]:443").
std::string server_address_text(std::string_view server, std::uint16_t port);

// The connections every dial of one adapter shares.
class Hysteria2ClientPool {
 public:
  Hysteria2ClientPool(std::shared_ptr<const ClientConfig> config, std::size_t slots,
                      koru_common::TcpDialerPtr front)
      : config_(std::move(config)), slots_(slots), front_(std::move(front)) {}

  const ClientConfig& config() const noexcept { return *config_; }
  std::size_t slot_count() const noexcept { return slots_; }
  // The entry's dialer, kept only when it reaches the server through a
  // `dialer-proxy`.
  const koru_common::TcpDialerPtr& front() const noexcept { return front_; }
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_relaxed); }
  std::uint64_t cursor() const noexcept { return cursor_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const ClientConfig> config_;
  std::size_t slots_;
  koru_common::TcpDialerPtr front_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> cursor_{0};
};

class Hysteria2Adapter {
 public:
  // Checks `options` of the entry `name` and builds the adapter with its
  // pool; an error is the entry's error text ("hysteria2[<name>]: ...").
  // `dialer` is the entry's dialer.
  static koru_common::Result<std::shared_ptr<Hysteria2Adapter>, std::string> create(
      std::string name, const Hysteria2Options& options, koru_common::TcpDialerPtr dialer);

  const std::string& name() const noexcept { return name_; }
  const std::string& address() const noexcept { return address_; }
  bool supports_udp() const noexcept { return udp_; }
  const std::shared_ptr<Hysteria2ClientPool>& pool() const noexcept { return pool_; }

 private:
  Hysteria2Adapter() = default;
  std::string name_;
  std::string address_;
  bool udp_ = true;
  std::shared_ptr<Hysteria2ClientPool> pool_;
};

}  // namespace koru_proxy::hysteria2
