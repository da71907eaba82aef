#include "adapter/linux_driver.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <optional>
#include <filesystem>
#include <system_error>

#include <asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include <koru_common/io_error.hpp>
#include <koru_common/log.hpp>
#include <koru_common/netlink.hpp>
#include <koru_common/unique_fd.hpp>

namespace tarvo_tunnel {
namespace {

using koru_common::fail;
namespace netlink = koru_common::netlink;

constexpr std::string_view kTarget = "tarvo_tunnel::adapter";

std::string errno_text() { return koru_common::IoError::last_os_error().message(); }

koru_common::Result<asio::ip::address_v4, std::string> parse_v4(std::string_view text) {
  asio::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return fail(fmt::format("'{}' is not an IPv4 address", text));
  return a;
}

class LinuxDevice final : public AdapterDevice {
 public:
  LinuxDevice(koru_common::UniqueFd fd, std::string name, std::uint32_t index)
      : fd_(std::move(fd)), name_(std::move(name)), index_(index) {}

  const std::string& name() const override { return name_; }

  StepResult set_mtu(std::uint32_t mtu) override {
    if (auto r = netlink::set_mtu(index_, mtu); !r) return fail(r.error().message());
    return {};
  }

  // The address and its netmask go to the device together, with the netmask.
  StepResult set_address(std::string_view address) override {
    auto a = parse_v4(address);
    if (!a) return fail(a.error());
    address_ = *a;
    return {};
  }

  StepResult set_netmask(std::string_view netmask) override {
    auto m = parse_v4(netmask);
    if (!m) return fail(m.error());
    const std::uint32_t bits = m->to_uint();
    const auto prefix = static_cast<std::uint8_t>(std::popcount(bits));
    if (bits != (prefix == 0 ? 0u : ~0u << (32 - prefix)))
      return fail(fmt::format("'{}' is not a contiguous netmask", netmask));
    if (!address_) return fail(std::string("no address to apply the netmask to"));
    netlink::AddressRow row;
    row.address = *address_;
    row.prefix = prefix;
    row.index = index_;
    if (auto r = netlink::add_address(row); !r) return fail(r.error().message());
    prefix_ = prefix;
    return {};
  }

  // The gateway is reached on the device itself: it must lie on the device's
  // network, and the link comes up so that routes through it are live.
  StepResult set_gateway(std::string_view gateway) override {
    auto g = parse_v4(gateway);
    if (!g) return fail(g.error());
    if (!address_) return fail(std::string("no address on the device"));
    const std::uint32_t mask = prefix_ == 0 ? 0u : ~0u << (32 - prefix_);
    if ((g->to_uint() & mask) != (address_->to_uint() & mask))
      return fail(fmt::format("{} is not on {}/{}", gateway, address_->to_string(), prefix_));
    if (auto r = netlink::set_link_up(index_, true); !r) return fail(r.error().message());
    return {};
  }

 private:
  koru_common::UniqueFd fd_;  // the device goes with it
  std::string name_;
  std::uint32_t index_;
  std::optional<asio::ip::address_v4> address_;
  std::uint8_t prefix_ = 32;
};

class LinuxSession final : public AdapterSession {};

class LinuxDriver final : public AdapterDriver {
 public:
  explicit LinuxDriver(LinuxDriverOptions options) : options_(std::move(options)) {
    // A device that does not open is no error here: the adapter is then
    // unavailable, and create says so.
    koru_common::UniqueFd probe(::open(options_.control_device.c_str(), O_RDWR | O_CLOEXEC));
    loaded_ = probe.valid();
  }

  bool loaded() const override { return loaded_; }
  std::optional<std::string> driver_version() const override { return std::nullopt; }

  koru_common::Result<std::shared_ptr<AdapterDevice>, std::string> create_device(
      std::string_view name) override {
    if (name.empty() || name.size() >= IFNAMSIZ) return fail(fmt::format("invalid device name '{}'", name));
    koru_common::UniqueFd fd(::open(options_.control_device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return fail(fmt::format("open {}: {}", options_.control_device, errno_text()));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
      return fail(fmt::format("create '{}': {}", name, errno_text()));
    const std::string made(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    const auto index = static_cast<std::uint32_t>(::if_nametoindex(made.c_str()));
    if (index == 0) return fail(fmt::format("index of '{}': {}", made, errno_text()));
    return std::shared_ptr<AdapterDevice>(std::make_shared<LinuxDevice>(std::move(fd), made, index));
  }

  koru_common::Result<std::unique_ptr<AdapterSession>, std::string> start_session(
      const std::shared_ptr<AdapterDevice>& device, std::uint32_t) override {
    if (!device) return fail(std::string("no device"));
    return std::unique_ptr<AdapterSession>(std::make_unique<LinuxSession>());
  }

  asio::awaitable<StepResult> set_dns_servers(std::shared_ptr<AdapterDevice> device,
                                              std::vector<std::string> servers) override {
    std::error_code ec;
    if (!std::filesystem::exists(options_.resolved_socket, ec)) {
      koru_common::log::info(kTarget, "systemd-resolved is not running; the adapter's DNS server is not set",
                             {{"device", device->name()}});
      co_return StepResult{};
    }
    std::vector<std::string> args = {"dns", device->name()};
    args.insert(args.end(), servers.begin(), servers.end());
    auto run = options_.runner->run(std::string(kResolvectlProgram), std::move(args));
    auto ran = co_await std::move(run);
    if (!ran) co_return fail(ran.error().text);
    co_return StepResult{};
  }

 private:
  LinuxDriverOptions options_;
  bool loaded_ = false;
};

}  // namespace

std::shared_ptr<AdapterDriver> make_linux_driver(LinuxDriverOptions options) {
  if (!options.runner) options.runner = std::make_shared<SystemCommandRunner>();
  return std::make_shared<LinuxDriver>(std::move(options));
}

}  // namespace tarvo_tunnel
