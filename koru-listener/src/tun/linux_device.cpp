#include "tun/linux_device.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

// The virtio-net packet header (<linux/virtio_net.h>, which C++ cannot
// include), in the host's byte order as the TUN driver uses it here.
struct VirtioNetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VirtioNetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM

// The Internet checksum (RFC 1071) of `data`, complemented, as it goes into
// the header; 0xFFFF for 0 (the same value in one's complement, and what a
// UDP checksum must carry).
std::uint16_t finished_checksum(const std::uint8_t* data, std::size_t len) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    sum += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  for (; i + 2 <= len; i += 2) {
    std::uint16_t w;
    std::memcpy(&w, data + i, 2);
    sum += w;
  }
  if (i < len) {
    // The odd last byte is the high byte of a word padded with zero, in
    // network order; in memory order that is the first byte of the word.
    std::uint16_t w = 0;
    std::memcpy(&w, data + i, 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto folded = static_cast<std::uint16_t>(~sum & 0xFFFF);
  return folded == 0 ? 0xFFFF : folded;
}

// The device runs with a virtio-net header in front of every packet, so that
// the system may hand over TCP segments of up to 64 KiB (one read instead of
// one per 1,460 bytes) and leave their checksums to us: a packet flagged
// NEEDS_CSUM carries only the pseudo-header sum, which is completed here
// before the stack sees the packet. What we write goes whole, without
// offload (a zero header).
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
    VirtioNetHeader hdr{};
    iovec parts[2] = {{&hdr, sizeof hdr}, {buf.data(), buf.size()}};
    ssize_t n = 0;
    for (;;) {
      n = ::readv(descriptor_.native_handle(), parts, 2);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return fail(IoError(IoErrorKind::WouldBlock, "no packet ready"));
      return fail(IoError::last_os_error());
    }
    if (static_cast<std::size_t>(n) <= sizeof hdr) return std::size_t{0};
    const std::size_t len = std::min(static_cast<std::size_t>(n) - sizeof hdr, buf.size());
    if (hdr.flags & kNeedsChecksum) {
      const std::size_t start = hdr.csum_start;
      const std::size_t at = start + hdr.csum_offset;
      // A header that points outside the packet leaves it as it is: the
      // stack then drops it for its checksum.
      if (at + 2 <= len && start < len) {
        const std::uint16_t sum = finished_checksum(buf.data() + start, len - start);
        std::memcpy(buf.data() + at, &sum, 2);
      }
    }
    return len;
  }

  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> packet) override {
    VirtioNetHeader hdr{};  // a whole packet: no offload, checksums done
    iovec parts[2] = {{&hdr, sizeof hdr}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      const ssize_t n = ::writev(descriptor_.native_handle(), parts, 2);
      if (n >= 0) {
        // The driver takes a packet whole or not at all.
        if (static_cast<std::size_t>(n) != sizeof hdr + packet.size())
          co_return fail(IoError(IoErrorKind::WriteZero, fmt::format("TUN device '{}' took {} of {} bytes", name_,
                                                                      n, sizeof hdr + packet.size())));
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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (!wanted.empty()) std::memcpy(ifr.ifr_name, wanted.data(), wanted.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
    return fail(IoError::last_os_error().wrap(fmt::format("create TUN device '{}'", wanted)));
  const std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  int header_size = sizeof(VirtioNetHeader);
  if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &header_size) != 0)
    return fail(IoError::last_os_error().wrap(fmt::format("set the packet header of TUN device '{}'", name)));
  // Large TCP segments and unfinished checksums from the system; without
  // them every packet still arrives, one per MTU.
  if (::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
    log::warn(kTunTarget, fmt::format("TUN device '{}' takes no segmentation offload: {}", name,
                                      IoError::last_os_error().message()));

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
