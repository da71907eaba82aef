// The main() of the test programs that change network settings: before any
// thread starts, the whole process moves into a network namespace and a
// mount namespace of its own, so that its TUN devices, routes, port 53 and
// resolver file are the namespace's and never the host's. Where that is not
// allowed (not root), every test skips with the reason, and the program
// ends with kSkippedExit, which ctest reports as skipped.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "koru_test/netns_process.hpp"

namespace koru_test {
namespace {
std::string g_skip_reason;
std::string g_resolv_conf;
}  // namespace

const std::string& private_netns_skip_reason() { return g_skip_reason; }
const std::string& private_resolv_conf() { return g_resolv_conf; }
std::string private_resolv_backup() { return g_resolv_conf + ".backup"; }

}  // namespace koru_test

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Returns the reason when the process could not be isolated.
std::string isolate() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("mount --make-rprivate /");
  // The resolver file the DNS guard rewrites: a private copy over /etc/resolv.conf.
  char path[] = "/tmp/koru-netns-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return errno_text("mkstemp");
  const char text[] = "nameserver 192.0.2.53\n";
  if (::write(fd, text, sizeof text - 1) < 0) return errno_text("write resolv copy");
  ::close(fd);
  if (::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    ::unlink(path);
    return errno_text("bind-mount /etc/resolv.conf");
  }
  koru_test::g_resolv_conf = path;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno_text("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up =
      ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  ::close(s);
  if (!up) return errno_text("bring lo up");
  return {};
}

}  // namespace

// The exit status of a run whose tests all skipped for want of a namespace
// (SKIP_RETURN_CODE of the ctest entries).
constexpr int kSkippedExit = 77;

int main(int argc, char** argv) {
  koru_test::g_skip_reason = isolate();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (rc == 0 && !koru_test::g_skip_reason.empty()) {
    std::fprintf(stderr, "not isolated, every test skipped: %s\n", koru_test::g_skip_reason.c_str());
    rc = kSkippedExit;
  }
  if (!koru_test::g_resolv_conf.empty()) {
    ::umount("/etc/resolv.conf");
    ::unlink(koru_test::g_resolv_conf.c_str());
    ::unlink(koru_test::private_resolv_backup().c_str());
  }
  return rc;
}
