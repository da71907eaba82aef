#include "tun/linux_device.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/unique_fd.hpp>
#include <koru_common/log.hpp>

#include "tun/addresses.hpp"
#include "tun/linux_netlink.hpp"

namespace koru_listener::tun {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
namespace log = koru_common::log;

namespace {

constexpr std::string_view kTunTarget = "koru_listener::tun";
constexpr std::uint32_t kTxQueuePackets = 4096;

class LinuxTunDevice final : public TunDevice {
 public:
  LinuxTunDevice(asio::any_io_executor executor, int fd, std::string name, std::uint32_t index)
      : name_(std::move(name)), index_(index), descriptor_(std::move(executor), fd) {}

  const std::string& name() const noexcept override { return name_; }
  std::uint32_t interface_index() const noexcept override { return index_; }

  // Reads and writes go straight to the descriptor (it is non-blocking) and
  // wait for the reactor only when the driver has nothing or no room: a
  // packet that is ready costs one system call and no task switch.
  asio::awaitable<IoResult<std::size_t>> receive(std::span<std::uint8_t> buf) override {
    for (;;) {
      IoResult<std::size_t> n = try_receive(buf);
      if (n || n.error().kind() != IoErrorKind::WouldBlock) co_return n;
      std::error_code ec;
      co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(IoError::from_error_code(ec));
    }
  }

  IoResult<std::size_t> try_receive(std::span<std::uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(descriptor_.native_handle(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return fail(IoError(IoErrorKind::WouldBlock, "no packet ready"));
      return fail(IoError::last_os_error());
    }
  }

  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> packet) override {
    for (;;) {
      const ssize_t n = ::write(descriptor_.native_handle(), packet.data(), packet.size());
      if (n >= 0) {
        // The driver takes a packet whole or not at all.
        if (static_cast<std::size_t>(n) != packet.size())
          co_return fail(IoError(IoErrorKind::WriteZero, fmt::format("TUN device '{}' took {} of {} bytes",
                                                                      name_, n, packet.size())));
        co_return IoResult<void>{};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(IoError::last_os_error());
      std::error_code ec;
      co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(IoError::from_error_code(ec));
    }
  }

 private:
  std::string name_;
  std::uint32_t index_;
  asio::posix::stream_descriptor descriptor_;  // closes the fd
};

}  // namespace

IoResult<std::string> locate_wintun_library(std::span<const std::string> candidates) {
  std::vector<std::string> tried;
  IoErrorKind kind = IoErrorKind::NotFound;
  for (const std::string& path : candidates) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    IoError e = IoError::last_os_error();
    kind = e.kind();
    tried.push_back(fmt::format("{}: {}", path, e.message()));
  }
  if (tried.empty()) return fail(IoError(IoErrorKind::NotFound, "no TUN control device to try"));
  return fail(
      IoError(kind, fmt::format("TUN control device not available (tried {})", fmt::join(tried, "; "))));
}

IoResult<std::string> locate_wintun_library() {
  const std::string candidates[] = {std::string(kTunControlDevice)};
  return locate_wintun_library(candidates);
}

IoResult<bool> adapter_exists(std::string_view name) {
  auto links = netlink::list_links();
  if (!links) return fail(links.error());
  for (const netlink::LinkInfo& link : *links) {
    if (link.name == name) return true;
  }
  return false;
}

DeviceSettings build_device_settings(std::uint16_t mtu, const std::optional<std::string>& name,
                                     const std::string& library_path) {
  DeviceSettings settings;
  settings.mtu = mtu;
  settings.enabled = true;
  settings.control_path = library_path;
  if (name) {
    settings.name = *name;
    auto exists = adapter_exists(*name);
    if (!exists) {
      log::warn(kTunTarget, fmt::format("could not check whether adapter '{}' already exists: {}", *name,
                                        exists.error().message()));
    } else if (*exists) {
      log::warn(kTunTarget,
                fmt::format("adapter '{}' already exists; opening it and replacing the addresses it carries",
                            *name));
    }
  }
  return settings;
}

IoResult<std::shared_ptr<TunDevice>> open_tun_device(TunDeviceInputs inputs) {
  if (!inputs.executor) return fail(IoError(IoErrorKind::InvalidInput, "TUN device needs an executor"));
  if (inputs.inet4.prefix > 32)
    return fail(IoError(IoErrorKind::InvalidInput,
                        fmt::format("IPv4 prefix length {} is above 32", inputs.inet4.prefix)));
  if (inputs.inet6 && inputs.inet6->prefix > 128)
    return fail(IoError(IoErrorKind::InvalidInput,
                        fmt::format("IPv6 prefix length {} is above 128", inputs.inet6->prefix)));
  if (inputs.adapter_name) {
    const std::string& n = *inputs.adapter_name;
    // The name goes into a fixed-size kernel field: a longer one would
    // overrun it, and the kernel refuses these characters anyway.
    if (n.empty() || n.size() >= IFNAMSIZ || n == "." || n == ".." ||
        n.find_first_of(std::string_view("/: \t\n\r\0", 7)) != std::string::npos)
      return fail(
          IoError(IoErrorKind::InvalidInput,
                  fmt::format("invalid TUN device name '{}' (1 to {} bytes, no '/', ':', blank or NUL)", n,
                              IFNAMSIZ - 1)));
  }

  DeviceSettings settings = build_device_settings(inputs.mtu, inputs.adapter_name, inputs.library_path);
  const std::string wanted = settings.name.value_or("");

  koru_common::UniqueFd fd(::open(settings.control_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(IoError::last_os_error().wrap(fmt::format("open {}", settings.control_path)));

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (!wanted.empty()) std::memcpy(ifr.ifr_name, wanted.data(), wanted.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
    return fail(IoError::last_os_error().wrap(fmt::format("create TUN device '{}'", wanted)));
  const std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));

  const auto index = static_cast<std::uint32_t>(::if_nametoindex(name.c_str()));
  if (index == 0) return fail(IoError::last_os_error().wrap(fmt::format("index of TUN device '{}'", name)));

  if (auto r = netlink::set_mtu(index, settings.mtu); !r)
    return fail(r.error().wrap(fmt::format("set MTU {} on '{}'", settings.mtu, name)));
  // The system's default queue (500 packets) overflows under a few bulk
  // connections before the device→stack pump's next wake-up, and every drop
  // costs the sender a retransmission.
  if (auto r = netlink::set_tx_queue_len(index, kTxQueuePackets); !r)
    log::warn(kTunTarget, fmt::format("could not set the transmit queue of '{}' to {} packets: {}", name,
                                      kTxQueuePackets, r.error().message()));
  if (settings.enabled) {
    if (auto r = netlink::set_link_up(index, true); !r)
      return fail(r.error().wrap(fmt::format("bring '{}' up", name)));
  }

  auto configured = configure_adapter_addresses(index, inputs.inet4, inputs.inet6);
  if (!configured) return fail(configured.error().to_io_error());  // the fd closes with `fd`

  return std::make_shared<LinuxTunDevice>(inputs.executor, fd.release(), name, index);
}

}  // namespace koru_listener::tun
