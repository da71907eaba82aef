#pragma once
// The parts of the core that `koru-cli run` starts from a loaded
// configuration, in order. Each starter either has nothing to do for the
// document, or binds its sockets and spawns its serving task; the started
// service names what it listens on and stops on request.
//
// Adding a part is one starter function and one line in `service_starters`.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <koru_common/result.hpp>
#include <koru_config/runtime_config.hpp>

namespace koru_cli {

class StartedService {
 public:
  StartedService(std::string name, std::vector<std::string> addresses);
  ~StartedService();
  StartedService(const StartedService&) = delete;
  StartedService& operator=(const StartedService&) = delete;

  const std::string& name() const noexcept { return name_; }
  // "udp 127.0.0.1:53", "tcp 127.0.0.1:53", ...
  const std::vector<std::string>& addresses() const noexcept { return addresses_; }

  // Asks the serving task to end (from any thread).
  void stop();
  // Waits until the serving task has ended, at most `limit`; true when it did.
  bool wait(std::chrono::milliseconds limit);

  // Set by the starter: how to ask the task to end, and the flag it raises.
  struct Control;
  std::shared_ptr<Control> control;

 private:
  std::string name_;
  std::vector<std::string> addresses_;
};

using ServicePtr = std::unique_ptr<StartedService>;

// None when the document asks nothing of this part; an error text when it
// cannot start.
using ServiceStarter =
    std::function<koru_common::Result<ServicePtr, std::string>(const koru_config::RuntimeConfig&, asio::any_io_executor)>;

// The DNS server on dns.listen, over UDP and TCP.
koru_common::Result<ServicePtr, std::string> start_dns_server(const koru_config::RuntimeConfig& config,
                                                              asio::any_io_executor ex);

// The mixed HTTP/SOCKS5 listener of each mixed, http and socks entry (the
// "mixed-port" shorthand among them), all routing through one tunnel. A
// port of 0 gives an ephemeral one; a taken port fails the start.
koru_common::Result<ServicePtr, std::string> start_mixed_listeners(const koru_config::RuntimeConfig& config,
                                                                   asio::any_io_executor ex);

// Every part the core has, in start order.
// The TUN inbound of the "tun" block: returns once its device is up and its
// routes are in, or with the listener's start-up error.
koru_common::Result<ServicePtr, std::string> start_tun_listener(const koru_config::RuntimeConfig& config,
                                                                asio::any_io_executor ex);

const std::vector<std::pair<std::string, ServiceStarter>>& service_starters();

}  // namespace koru_cli
