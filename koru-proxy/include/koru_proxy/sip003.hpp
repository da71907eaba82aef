#pragma once
// An external SIP003 plugin process: started on first use with
// SS_REMOTE_HOST/PORT (the server), SS_LOCAL_HOST/PORT (a free loopback port
// it listens on) and SS_PLUGIN_OPTIONS, in a process group of its own, and
// stopped with its whole group when the object goes. Its mode says what it
// carries: TCP only (the default; datagrams go to the server themselves),
// UDP only (TCP goes to the server), or both, on the same local port.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>

namespace koru_proxy::sip003 {

enum class Mode : std::uint8_t { TcpOnly, UdpOnly, TcpAndUdp };

// "tcp_only", "udp_only" or "tcp_and_udp"; none for any other text.
std::optional<Mode> mode_from_name(std::string_view name) noexcept;

class PluginProcess {
 public:
  PluginProcess(std::string program, std::optional<std::string> options, std::string remote_host,
                std::uint16_t remote_port, Mode mode = Mode::TcpOnly);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // The loopback address the plugin listens on, starting it when it is not
  // running (again after it exited).
  koru_common::IoResult<koru_common::SocketAddr> local_address();
  const std::string& program() const noexcept { return program_; }
  Mode mode() const noexcept { return mode_; }
  bool carries_tcp() const noexcept { return mode_ != Mode::UdpOnly; }
  bool carries_udp() const noexcept { return mode_ != Mode::TcpOnly; }
  // Whether the running plugin holds its local UDP port (it binds it a
  // moment after it starts); once seen, true until the plugin starts again.
  bool udp_listening();
  // The running plugin's process id (also its process group), or -1.
  pid_t pid() {
    std::lock_guard lock(mu_);
    return pid_;
  }

 private:
  void stop_locked();

  std::mutex mu_;
  std::string program_;
  std::optional<std::string> options_;
  std::string remote_host_;
  std::uint16_t remote_port_;
  Mode mode_;
  pid_t pid_ = -1;
  std::uint16_t local_port_ = 0;
  bool udp_seen_ = false;
};

}  // namespace koru_proxy::sip003
