#pragma once
// The TUN inbound: a TUN device whose packets run through the userspace
// TCP/IP stack, every TCP connection and UDP flow of it a connection of the
// tunnel. The engine runs tun::start as a task of its own and stops it by
// aborting that task.
//
//   TunListenerConfig config = ...;
//   auto [notifier, ready] = ReadyNotifier::make(executor);
//   spawn: co_await tun::start(config, notifier, std::nullopt);
//   auto outcome = co_await ready->wait(30s);   // TunReadyHandle or the error text

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <koru_common/inbound_access.hpp>
#include <koru_common/io_error.hpp>
#include <koru_common/outbound_iface.hpp>
#include <koru_config/listeners.hpp>
#include <koru_config/tun_settings.hpp>
#include <koru_lwip/stack.hpp>

namespace koru_tunnel::tunnel {
class Tunnel;
}
namespace koru_listener::sniffer {
class Sniffer;
}

namespace koru_listener::tun {

using koru_common::inbound_access::IpNet;

// An outbound-interface binding held for the listener's life.
using RouteScope = koru_common::OutboundIfaceGuard;

struct TunOptions {
  std::optional<std::string> device_name;         // absent: "koru-tun"
  std::optional<std::string> outbound_interface;  // absent: detected
  std::chrono::nanoseconds udp_timeout{std::chrono::seconds(60)};
  std::uint64_t max_connections = 0;  // 0: no limit
  std::optional<IpNet> inet6;
  std::uint16_t mtu = 1500;
  bool auto_route = false;
  bool full_capture = false;
  bool dns_hijack = false;
  bool system_stack = false;
  IpNet inet4;
};

// The fake-IP base address and ranges the listener avoids and routes.
struct FakeIpSettings {
  std::optional<asio::ip::address> base;
  std::optional<IpNet> range4;
  std::optional<IpNet> range6;
};

// What the listener hands over once it is ready.
struct TunReadyHandle {
  koru_lwip::TeardownSignal stack_teardown;
  std::shared_ptr<std::atomic<std::uint64_t>> live_udp_flows;
};

// The receiving end of a ReadyNotifier: one value, the handle or an error text.
class ReadyReceiver {
 public:
  using Value = std::variant<TunReadyHandle, std::string>;
  // The value once it comes within `limit`; nullopt on time-out.
  asio::awaitable<std::optional<Value>> wait(std::chrono::steady_clock::duration limit);

  struct State;
  explicit ReadyReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The one-shot sender through which the listener says it is ready, or why
// not. Released while still armed, it sends "listener setup failed before
// reaching readiness".
class ReadyNotifier {
 public:
  ReadyNotifier() = default;
  static std::pair<ReadyNotifier, std::shared_ptr<ReadyReceiver>> make(asio::any_io_executor executor);
  ~ReadyNotifier();
  ReadyNotifier(ReadyNotifier&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ReadyNotifier& operator=(ReadyNotifier&& other) noexcept;
  ReadyNotifier(const ReadyNotifier&) = delete;
  ReadyNotifier& operator=(const ReadyNotifier&) = delete;

  bool armed() const noexcept { return state_ != nullptr; }
  void ready(TunReadyHandle handle);
  void fail(std::string text);

 private:
  std::shared_ptr<ReadyReceiver::State> state_;
};

struct TunListenerConfig {
  std::string name;
  TunOptions options;
  std::optional<koru_config::ListenerSpecialRoute> route_pair;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  std::shared_ptr<const sniffer::Sniffer> sniffer;
  // TCP connections to port 53 are answered by the core's DNS server.
  bool tcp_dns = false;
  // Absent: taken from the tunnel's resolver at the start.
  std::optional<FakeIpSettings> fake_ip;
  // How many of the runtime's I/O threads the listener may use (0: every
  // one it has): with 1 the TCP connections run on the stack's own thread,
  // with 2 on the other; with more the stack's bare acknowledgements are
  // written on a thread of their own and the connections spread over up to two
  // others.
  std::size_t io_threads = 0;
  // Where the DNS guard points the system's resolver configuration, and
  // where it keeps the copy it restores (absent: "resolv.conf.koru-backup"
  // in the core's data folder).
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::optional<std::string> resolv_backup_path;
};

// The options of the configuration's "tun" block.
TunOptions options_from_settings(const koru_config::TunSettings& settings);

// Runs the listener: start-up, readiness, then the accept loop until a pump
// or the accept loop ends. Always returns an error; an aborted task does not
// return at all.
asio::awaitable<koru_common::IoError> start(const TunListenerConfig& config, ReadyNotifier& notifier,
                                            std::optional<RouteScope> scope);

}  // namespace koru_listener::tun
