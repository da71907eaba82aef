/*
 * Runs a plugin program as a child process and hands out the loopback address it is told to listen
 * on. The first local_address() call picks a free port, passes the whole configuration through SS_
 * environment variables and spawns the child; later calls return the same address while it runs
 * and start it again, on a newly picked port, once it has exited. The pid, port and UDP state are
 * shared under mu_, and the destructor stops the child.
 */
#include "koru_proxy/sip003.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/process_lookup.hpp>

extern char** environ;

namespace koru_proxy::sip003 {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;

namespace {

constexpr std::string_view kTarget = "koru_proxy::shadowsocks_adapter";

// A loopback TCP port that was free a moment ago; with `udp`, free for UDP
// as well (a plugin that carries datagrams takes both).
koru_common::IoResult<std::uint16_t> free_loopback_port(bool udp) {
  asio::io_context io;
  asio::error_code ec;
  for (int attempt = 0;; ++attempt) {
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (ec) return fail(IoError::from_error_code(ec));
    const std::uint16_t port = acceptor.local_endpoint().port();
    if (!udp) return port;
    asio::ip::udp::socket datagrams(io);
    datagrams.open(asio::ip::udp::v4(), ec);
    if (!ec) datagrams.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return port;
    // Counted from 0, so 17 ports are tried before the last UDP error is returned; a TCP error
    // ends the search at once.
    if (attempt >= 16) return fail(IoError::from_error_code(ec));
  }
}

}  // namespace

std::optional<Mode> mode_from_name(std::string_view name) noexcept {
  if (name == "tcp_only") return Mode::TcpOnly;
  if (name == "udp_only") return Mode::UdpOnly;
  if (name == "tcp_and_udp") return Mode::TcpAndUdp;
  return std::nullopt;
}

PluginProcess::PluginProcess(std::string program, std::optional<std::string> options, std::string remote_host,
                             std::uint16_t remote_port, Mode mode)
    : program_(std::move(program)),
      options_(std::move(options)),
      remote_host_(std::move(remote_host)),
      remote_port_(remote_port),
      mode_(mode) {}

PluginProcess::~PluginProcess() {
  std::lock_guard lock(mu_);
  stop_locked();
}

// Needs mu_ held. The child gets about one second (100 polls of 10 ms) to leave after SIGTERM,
// then SIGKILL; waitpid also reaps it, so no zombie stays behind.
void PluginProcess::stop_locked() {
  // Without this check a pid_ of -1 would turn kill(-pid_) into a signal to process 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(10000);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

koru_common::IoResult<koru_common::SocketAddr> PluginProcess::local_address() {
  std::lock_guard lock(mu_);
  if (pid_ > 0) {
    int status = 0;
    // Zero means the child still runs; an exited one is reaped by this very call.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      return koru_common::SocketAddr{asio::ip::address_v4::loopback(), local_port_};
    }
    koru_common::log::warn(kTarget, fmt::format("ss plugin '{}' exited; starting it again", program_));
    pid_ = -1;
  }
  auto port = free_loopback_port(carries_udp());
  if (!port) return fail(std::move(port.error()));
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("SS_")) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("SS_REMOTE_HOST=" + remote_host_);
  env_text.push_back(fmt::format("SS_REMOTE_PORT={}", remote_port_));
  env_text.push_back("SS_LOCAL_HOST=127.0.0.1");
  env_text.push_back(fmt::format("SS_LOCAL_PORT={}", *port));
  env_text.push_back("SS_PLUGIN_OPTIONS=" + options_.value_or(""));
  // These pointers point into env_text, so no entry may be added to it from here until the spawn.
  std::vector<char*> envp;
  for (auto& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string arg0 = program_;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child leads a process group of its own, whose id is its pid; that is what lets
  // stop_locked() signal its helpers too with -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program_.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail(IoError(koru_common::kind_from_errno(rc),
                        fmt::format("ss plugin '{}' could not be started: {}", program_, std::strerror(rc))));
  }
  pid_ = pid;
  local_port_ = *port;
  udp_seen_ = false;
  koru_common::log::debug(kTarget, fmt::format("ss plugin '{}' started (pid {}) on 127.0.0.1:{}", program_, pid,
                                               local_port_));
  return koru_common::SocketAddr{asio::ip::address_v4::loopback(), local_port_};
}

bool PluginProcess::udp_listening() {
  std::lock_guard lock(mu_);
  // Once seen, the answer sticks until local_address() starts a new child.
  if (udp_seen_ || pid_ <= 0) return udp_seen_;
  udp_seen_ = koru_common::process_lookup::socket_bound(
      koru_common::NetworkType::Udp, koru_common::SocketAddr{asio::ip::address_v4::loopback(), local_port_});
  return udp_seen_;
}

}  // namespace koru_proxy::sip003
