#pragma once
// The one place the core is put together. A door (koru-cli run, the engine's
// embedded start, a test) loads a document and hands the runnable
// configuration here; it never builds a tunnel, binds a listener or installs
// a hook itself.
//
//   koru_core::register_builds();                   // before the first load
//   auto config = koru_config::load_config(text, folder);
//   auto core = co_await koru_core::Core::start(*config, {}, executor);
//   for (const auto& a : (*core)->addresses()) print(a.service, a.address);
//   ...
//   co_await (*core)->stop();                        // every service, in reverse order, the connections, the pools
//
// Start order: the resolver hook, one tunnel (with the fake-IP view and the
// owner lookup), the DNS server, the mixed listeners, the door's readiness
// check, TUN, then the background tasks (health checks, the UDP NAT
// sweeper). A failure gives back everything started before it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/metadata.hpp>
#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_config/runtime_config.hpp>

namespace koru_tunnel::tunnel {
class Tunnel;
}

namespace koru_core {

// What the build serves beyond the document's reach: the outbounds that are
// registered into the configuration builders (the "dns" outbound). Every door
// calls it once before its first load; calling again does nothing.
void register_builds();

struct CoreOptions {
  // The mixed listener of the "mixed-port" shorthand. With a preferred port
  // the engine's rules hold: that port when the document names none (or 0),
  // and a port the system chooses when it is taken (with a warning). Without
  // one the document's port is used as written and a taken port fails.
  std::optional<std::uint16_t> preferred_mixed_port;
  // The name of every mixed listener (the engine's); none: the document's.
  std::optional<std::string> mixed_name;
  // How many of the runtime's I/O threads the mixed listeners spread their
  // connections over, and the DNS server keeps a UDP socket on (0: every one
  // the runtime has); with 1 the TUN listener's connections share its
  // stack's thread, otherwise they run on one beside it.
  std::size_t io_threads = 0;
  // Runs once the mixed listeners accept and before TUN starts (the engine's
  // readiness probe): a text fails the start.
  std::function<asio::awaitable<std::optional<std::string>>(const koru_common::SocketAddr& mixed)> readiness;
  // How long TUN may take to bring its device and routes up.
  std::chrono::milliseconds tun_ready{30'000};
  // How long each service may take to end when the core stops.
  std::chrono::milliseconds stop_wait{5'000};
  // The clock `stop_wait` runs on (null: the steady clock).
  std::shared_ptr<koru_common::time::TimeSource> time;
};

struct CoreError {
  enum class Kind {
    Dns,        // the DNS server could not start
    Bind,       // a listener could not bind
    Readiness,  // the door's readiness check failed
    Tun,          // TUN failed before it was up
    TunNotReady,  // TUN was not up within `tun_ready`
  };
  Kind kind;
  std::string message;
};

// One bound address of a service, as `koru-cli run` prints it:
// {"dns", "udp 127.0.0.1:53"}, {"mixed", "tcp 127.0.0.1:7890"}, {"tun", "device koru-tun"}.
struct BoundAddress {
  std::string service;
  std::string address;
};

class Core {
 public:
  static asio::awaitable<koru_common::Result<std::unique_ptr<Core>, CoreError>> start(
      const koru_config::RuntimeConfig& config, CoreOptions options, asio::any_io_executor executor);

  ~Core();  // stops what still runs (its connections too), without waiting
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::vector<BoundAddress>& addresses() const;
  // The first mixed listener's bound address (the engine's listen address).
  std::optional<koru_common::SocketAddr> mixed_endpoint() const;
  const std::shared_ptr<koru_tunnel::tunnel::Tunnel>& tunnel() const;

  // Completes when a mixed listener has ended (its task ended on its own,
  // or the core stopped): the engine's listener watcher. The wait may
  // outlive the core.
  asio::awaitable<void> listener_ended();

  // Ends every service in reverse start order, waiting for each at most
  // `stop_wait`; then closes every connection the tunnel relays, both sides,
  // as the API's close does (none registers afterwards, no UDP session dials
  // again); then ends what the configuration's outbounds run by themselves
  // (the groups' health rounds, then every pool: kcptun sessions, idle
  // connections), and removes the resolver hook it installed. True when
  // everything ended in time. A door stops the core before its runtime goes.
  asio::awaitable<bool> stop();

  struct State;

 private:
  explicit Core(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace koru_core
