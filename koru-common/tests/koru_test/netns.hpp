#pragma once
// A private network namespace for a test, so that it can own interfaces,
// addresses and routes without touching the host's network:
//
//   std::string why;
//   auto ns = koru_test::NetNamespace::create(&why);
//   if (!ns) GTEST_SKIP() << why;                  // not root / no CAP_SYS_ADMIN
//   auto tun = koru_test::open_tun(*ns, {});        // 10.0.0.1/24, 10.0.0.0/8 routed into it
//   ns->run_in([&] { fd = socket(...); connect(fd, 10.1.2.3:80); });
//
// Sockets and file descriptors created inside run_in() belong to the
// namespace for good and may be used from any thread afterwards (the TUN fd
// is the namespace's device). The namespace lives as long as the object.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace koru_test {

class NetNamespace {
 public:
  // A new namespace with `lo` up; nullptr (and the reason in *why_not) when
  // the process may not create one.
  static std::unique_ptr<NetNamespace> create(std::string* why_not = nullptr);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Runs `fn` to its end on a short-lived thread inside the namespace.
  void run_in(const std::function<void()>& fn) const;
  // The same, returning what `fn` returns.
  template <class F>
  std::invoke_result_t<F&> run(F fn) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run_in(fn);
    } else {
      std::optional<R> out;
      run_in([&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

 private:
  explicit NetNamespace(int ns_fd) : ns_fd_(ns_fd) {}
  int ns_fd_;
};

struct TunConfig {
  std::string name = "ktun0";
  std::string ipv4 = "10.0.0.1";  // the kernel's own address on the device
  int ipv4_prefix = 24;
  std::optional<std::string> ipv6;  // e.g. "fd00::1" (duplicate-address detection off)
  int ipv6_prefix = 64;
  int mtu = 1500;
  // Routed into the device, "10.0.0.0/8", "0.0.0.0/0", "fd00:1::/32".
  std::vector<std::string> routes = {"10.0.0.0/8"};
};

struct TunDevice {
  int fd = -1;  // /dev/net/tun, IFF_TUN | IFF_NO_PI: one raw IP packet per read/write
  std::string name;
  TunDevice() = default;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  TunDevice(TunDevice&& o) noexcept : fd(o.fd), name(std::move(o.name)) { o.fd = -1; }
  TunDevice& operator=(TunDevice&& o) noexcept {
    std::swap(fd, o.fd);
    std::swap(name, o.name);
    return *this;
  }
  ~TunDevice();
  // Hands the fd over (to an asio descriptor, say); the object no longer closes it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Opens a TUN device inside `ns`, gives it its addresses and MTU, brings it
// up and adds the routes. nullopt with the reason in *error on failure.
std::optional<TunDevice> open_tun(const NetNamespace& ns, const TunConfig& config,
                                  std::string* error = nullptr);

}  // namespace koru_test
