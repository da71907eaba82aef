#include "koru_test/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace koru_test {

namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// struct in6_ifreq of <linux/ipv6.h>, which clashes with <netinet/in.h>.
struct In6Ifreq {
  in6_addr addr;
  std::uint32_t prefixlen;
  int ifindex;
};

bool set_flags_up(int sock, const std::string& name, std::string& err) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return err = os_error("SIOCGIFFLAGS " + name), false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return err = os_error("SIOCSIFFLAGS " + name), false;
  return true;
}

void write_sysctl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
}

bool configure(const TunConfig& cfg, const std::string& name, std::string& err) {
  const int s4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s4 < 0) return err = os_error("socket"), false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } c4{s4};

  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = cfg.mtu;
  if (::ioctl(s4, SIOCSIFMTU, &ifr) != 0) return err = os_error("SIOCSIFMTU"), false;

  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  if (::inet_pton(AF_INET, cfg.ipv4.c_str(), &sin->sin_addr) != 1) return err = "bad IPv4 " + cfg.ipv4, false;
  if (::ioctl(s4, SIOCSIFADDR, &ifr) != 0) return err = os_error("SIOCSIFADDR"), false;
  sin->sin_addr.s_addr = cfg.ipv4_prefix == 0 ? 0 : htonl(~0u << (32 - cfg.ipv4_prefix));
  if (::ioctl(s4, SIOCSIFNETMASK, &ifr) != 0) return err = os_error("SIOCSIFNETMASK"), false;

  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (cfg.ipv6) {
    // Without duplicate-address detection the address is usable at once.
    write_sysctl("/proc/sys/net/ipv6/conf/" + name + "/accept_dad", "0");
    write_sysctl("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6", "0");
  }
  if (!set_flags_up(s4, name, err)) return false;

  int s6 = -1;
  if (cfg.ipv6) {
    s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s6 < 0) return err = os_error("socket6"), false;
    In6Ifreq req{};
    if (::inet_pton(AF_INET6, cfg.ipv6->c_str(), &req.addr) != 1) {
      ::close(s6);
      return err = "bad IPv6 " + *cfg.ipv6, false;
    }
    req.prefixlen = static_cast<std::uint32_t>(cfg.ipv6_prefix);
    req.ifindex = index;
    if (::ioctl(s6, SIOCSIFADDR, &req) != 0) {
      err = os_error("SIOCSIFADDR v6");
      ::close(s6);
      return false;
    }
  }
  struct Closer6 {
    int fd;
    ~Closer6() {
      if (fd >= 0) ::close(fd);
    }
  } c6{s6};

  for (const auto& route : cfg.routes) {
    const auto slash = route.find('/');
    const std::string addr = route.substr(0, slash);
    const int prefix = slash == std::string::npos ? -1 : std::stoi(route.substr(slash + 1));
    if (route.find(':') == std::string::npos) {
      rtentry rt{};
      auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
      dst->sin_family = AF_INET;
      if (::inet_pton(AF_INET, addr.c_str(), &dst->sin_addr) != 1) return err = "bad route " + route, false;
      auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
      mask->sin_family = AF_INET;
      const int bits = prefix < 0 ? 32 : prefix;
      mask->sin_addr.s_addr = bits == 0 ? 0 : htonl(~0u << (32 - bits));
      rt.rt_flags = RTF_UP | (bits == 32 ? RTF_HOST : 0);
      rt.rt_dev = const_cast<char*>(name.c_str());
      if (::ioctl(s4, SIOCADDRT, &rt) != 0) return err = os_error("SIOCADDRT " + route), false;
    } else {
      if (s6 < 0) return err = "IPv6 route " + route + " needs an IPv6 address", false;
      in6_rtmsg rt{};
      if (::inet_pton(AF_INET6, addr.c_str(), &rt.rtmsg_dst) != 1) return err = "bad route " + route, false;
      rt.rtmsg_dst_len = static_cast<std::uint16_t>(prefix < 0 ? 128 : prefix);
      rt.rtmsg_ifindex = index;
      rt.rtmsg_metric = 1;
      rt.rtmsg_flags = RTF_UP;
      if (::ioctl(s6, SIOCADDRT, &rt) != 0) return err = os_error("SIOCADDRT " + route), false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<NetNamespace> NetNamespace::create(std::string* why_not) {
  int fd = -1;
  std::string err;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = os_error("unshare(CLONE_NEWNET) not permitted (needs root or CAP_SYS_ADMIN)");
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = os_error("open /proc/thread-self/ns/net");
      return;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || !set_flags_up(s, "lo", err)) {
      if (err.empty()) err = os_error("socket");
      ::close(fd);
      fd = -1;
    }
    if (s >= 0) ::close(s);
  }).join();
  if (fd < 0) {
    if (why_not != nullptr) *why_not = err;
    return nullptr;
  }
  return std::unique_ptr<NetNamespace>(new NetNamespace(fd));
}

NetNamespace::~NetNamespace() { ::close(ns_fd_); }

void NetNamespace::run_in(const std::function<void()>& fn) const {
  std::thread([&] {
    if (::setns(ns_fd_, CLONE_NEWNET) != 0) std::abort();  // never run a test's code in the host namespace
    fn();
  }).join();
}

TunDevice::~TunDevice() {
  if (fd >= 0) ::close(fd);
}

std::optional<TunDevice> open_tun(const NetNamespace& ns, const TunConfig& config, std::string* error) {
  std::optional<TunDevice> out;
  std::string err;
  ns.run_in([&] {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      err = os_error("open /dev/net/tun");
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, config.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      err = os_error("TUNSETIFF");
      ::close(fd);
      return;
    }
    TunDevice dev;
    dev.fd = fd;
    dev.name = ifr.ifr_name;
    if (!configure(config, dev.name, err)) return;
    out.emplace(std::move(dev));
  });
  if (!out && error != nullptr) *error = err;
  return out;
}

}  // namespace koru_test
