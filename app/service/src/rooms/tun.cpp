// The TUN room: the machine checks, the adapter look-up with its short
// memory, the status, and switching TUN on and off through a reconnect.

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>

#include "pendra_service/background.hpp"
#include "pendra_service/connection_controller.hpp"
#include "pendra_service/log_target.hpp"
#include "pendra_service/rooms/tun.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;

// What Linux asks of a program that makes a TUN device.
constexpr std::string_view kNoRights =
    "TUN 模式需要 CAP_NET_ADMIN 权限：请以 root 身份运行 Pendra，或用 setcap cap_net_admin+ep 为程序授予该权限后重试";
constexpr std::string_view kNoDriver = "TUN 设备不可用：无法打开 /dev/net/tun，请加载 tun 内核模块（modprobe tun）后重试";
constexpr std::string_view kNotConnected = "TUN 需要先连接节点：请选择一个节点并连接后再开启 TUN";
constexpr auto kSecondLook = std::chrono::milliseconds(400);
constexpr auto kAdapterMemory = std::chrono::seconds(3);

bool has_net_admin() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  constexpr unsigned bit = CAP_NET_ADMIN;
  return (data[bit / 32].effective & (1U << (bit % 32))) != 0;
}

bool tun_device_opens() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

TunRoom::Checks TunRoom::system_checks() {
  Checks c;
  // Root without CAP_NET_ADMIN cannot make the device either.
  c.elevated = [] { return has_net_admin(); };
  c.driver_present = [] { return tun_device_opens(); };
  c.adapter_exists = [] { return ::if_nametoindex(std::string(kTunAdapterName).c_str()) != 0; };
  return c;
}

void TunRoom::set_checks(Checks checks) {
  std::lock_guard g(lock_);
  checks_ = std::move(checks);
}

TunRoom::Checks TunRoom::checks() const {
  std::lock_guard g(lock_);
  return checks_;
}

koru_common::Result<void, std::string> TunRoom::support_check() const {
  const Checks checks = this->checks();
  if (!checks.elevated()) return koru_common::fail(std::string(kNoRights));
  if (!checks.driver_present()) return koru_common::fail(std::string(kNoDriver));
  return {};
}

bool TunRoom::adapter_present() {
  std::function<bool()> exists;
  {
    std::lock_guard g(lock_);
    exists = checks_.adapter_exists;
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_->wall_now());
  {
    std::lock_guard g(lock_);
    if (adapter_seen_at_ && *adapter_seen_at_ <= now && now - *adapter_seen_at_ < kAdapterMemory) return true;
  }
  const bool present = exists();
  std::lock_guard g(lock_);
  if (present)
    adapter_seen_at_ = now;
  else
    adapter_seen_at_.reset();
  return present;
}

asio::awaitable<TunStatus> TunRoom::status() {
  const bool on = connection_.tun_enabled();
  auto asking = connection_.running();
  const bool running = co_await std::move(asking);
  TunStatus status;
  status.available = static_cast<bool>(support_check());
  bool present = false;
  if (on && running) {
    present = adapter_present();
    if (!present) {
      // The pause before the second look, on the service's clock.
      auto pausing =
          koru_common::time::sleep_until(*clock_, koru_common::time::deadline_after(clock_->now(), kSecondLook));
      co_await std::move(pausing);
      present = adapter_present();
    }
  }
  if (!status.available)
    status.state = "unavailable";
  else if (!on || !running)
    status.state = "stopped";
  else if (present)
    status.state = "running";
  else
    status.state = "failed";
  if (status.state == "running") status.adapter_name = std::string(kTunAdapterName);
  co_return status;
}

namespace {

// The engine's reason for a start that failed. Without a default route the
// core asks for an interface key of its own configuration, which Pendra
// does not offer: the page says what is missing instead, the core's detail
// after it without that hint.
std::string tun_start_failure(std::string error) {
  constexpr std::string_view kInterfaceHint = "; set tun.outbound-interface explicitly";
  const auto at = error.find(kInterfaceHint);
  if (at == std::string::npos) return error;
  error.erase(at, kInterfaceHint.size());
  return "未找到可用的物理网卡（本机没有 IPv4 默认路由，TUN 无法接管全部流量）：" + error;
}

}  // namespace

asio::awaitable<TunRoom::StatusOr> TunRoom::enable() {
  if (auto supported = support_check(); !supported) co_return koru_common::fail(std::move(supported.error()));
  auto checking = connection_.running();
  if (!co_await std::move(checking)) co_return koru_common::fail(std::string(kNotConnected));
  // The node to go back to: a failed start has stopped the engine and
  // cleared the current node by then.
  const auto previous = connection_.current_node();
  connection_.set_tun_enabled(true);
  auto reconnecting = connection_.reconnect_current();
  auto reconnected = co_await std::move(reconnecting);
  if (!reconnected) {
    log::warn(kServiceTarget, "TUN: enable failed, restoring the previous mode", {{"error", reconnected.error()}});
    connection_.set_tun_enabled(false);
    auto restoring = connection_.restore_connection(previous);
    if (auto restored = co_await std::move(restoring); !restored) {
      log::error(kServiceTarget, "TUN: previous mode not restored", {{"error", restored.error()}});
      co_return koru_common::fail("TUN 启用失败，原模式未能恢复（已断开）：" + tun_start_failure(reconnected.error()));
    }
    co_return koru_common::fail("TUN 启用失败，已恢复原模式：" + tun_start_failure(reconnected.error()));
  }
  auto asking = status();
  auto now = co_await std::move(asking);
  co_return now;
}

asio::awaitable<TunRoom::StatusOr> TunRoom::disable() {
  connection_.set_tun_enabled(false);
  auto reconnecting = connection_.reconnect_current();
  auto reconnected = co_await std::move(reconnecting);
  if (!reconnected) co_return koru_common::fail("TUN 关闭失败：" + reconnected.error());
  auto asking = status();
  auto now = co_await std::move(asking);
  co_return now;
}

}  // namespace pendra_service
