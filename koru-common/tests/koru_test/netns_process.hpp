#pragma once
// For the test programs built with koru_netns_tests: the process runs in a
// network and mount namespace of its own (see netns_main.cpp).
//
//   if (auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;

#include <cstdio>
#include <cstdlib>
#include <string>

namespace koru_test {

// Empty when the process is isolated; else why it is not (tests skip).
const std::string& private_netns_skip_reason();
// The file mounted over /etc/resolv.conf in the private mount namespace.
const std::string& private_resolv_conf();
// A path beside it for the copy a DNS guard keeps: only /etc/resolv.conf
// itself is private, so nothing may be written next to it in /etc.
std::string private_resolv_backup();

// The standard output of a shell command (ip, ...).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Whether a shell command succeeded; its output is dropped.
inline bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A stand-in for the machine's physical interface: the veth "koru-eth"
// (10.66.0.2/24) with the default route through it, which full-capture TUN
// binds the core's own sockets to. False when it cannot be made.
inline bool add_standin_uplink() {
  (void)sh("ip link del koru-eth");
  return sh(
      "ip link add koru-eth type veth peer name koru-eth-peer && ip addr add 10.66.0.2/24 dev koru-eth && "
      "ip link set koru-eth-peer up && ip link set koru-eth up && "
      "ip route add default via 10.66.0.1 dev koru-eth");
}

}  // namespace koru_test
