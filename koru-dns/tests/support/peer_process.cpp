/*
 * Produces the configuration text for an unbound process that serves a small fixed zone to
 * loopback clients.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace dns_test {

// Staying in the foreground keeps the process a direct child that can be signalled. Because the
// zone is static, a name under test. without local data gets a negative answer instead of being
// looked up elsewhere.
std::string unbound_conf(const std::filesystem::path& dir, std::uint16_t port) {
  return fmt::format(R"(server:
  interface: 127.0.0.1
  port: {}
  do-daemonize: no
  username: ""
  chroot: ""
  use-syslog: no
  logfile: ""
  pidfile: ""
  directory: "{}"
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "test." static
  local-data: "test. 3600 IN SOA ns.test. admin.test. 1 3600 600 86400 120"
  local-data: "ns.test. 300 IN A 127.0.0.1"
  local-data: "www.test. 300 IN A 192.0.2.10"
  local-data: "www.test. 300 IN AAAA 2001:db8::10"
remote-control:
  control-enable: no
)",
                     port, dir.string());
}

}  // namespace dns_test
