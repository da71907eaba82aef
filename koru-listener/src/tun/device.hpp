#pragma once
// The TUN device as the packet pumps see it, and the two pumps that move
// packets between the device and the userspace stack.
//
//   auto pumps = tun::spawn_device_pumps(executor, route_guard, std::move(stack));
//   // pumps[0] is "device→stack", pumps[1] "stack→device"
//   std::string why = co_await tun::first_pump_exit(pumps);
//
// A pump never ends successfully: it returns the error that stopped it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/task.hpp>
#include <koru_lwip/stack.hpp>

namespace koru_listener::tun {

class TunRouteGuard;

// One open TUN device. Packets are whole IP packets without any header of
// the driver's. One receive and one send may run at the same time. Closing
// happens on destruction.
//
// A device that can hand over packets without waiting says so through
// try_receive: the device→stack pump then drains it in one wake-up and hands
// the stack a batch instead of one packet per task switch.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The name the system gave the device.
  virtual const std::string& name() const noexcept = 0;
  virtual std::uint32_t interface_index() const noexcept = 0;
  // Waits for one packet and copies it into `buf`; its length (0 for an
  // empty read).
  virtual asio::awaitable<koru_common::IoResult<std::size_t>> receive(std::span<std::uint8_t> buf) = 0;
  // One more packet if one is ready now; WouldBlock when none is (the
  // default: such a device is only read through receive()).
  virtual koru_common::IoResult<std::size_t> try_receive(std::span<std::uint8_t> buf);

  // One packet as the device→stack pump takes it: its length and whether the
  // system built it on this machine and left its TCP or UDP checksum to the
  // device (then that checksum is not finished: the stack need not check it).
  struct Received {
    std::size_t size = 0;
    bool checksum_trusted = false;
  };
  // As receive() and try_receive(), but a packet with a checksum left to the
  // device comes as it is, marked trusted (the default: the packets of
  // receive() and try_receive(), none trusted).
  virtual asio::awaitable<koru_common::IoResult<Received>> receive_for_stack(std::span<std::uint8_t> buf);
  virtual koru_common::IoResult<Received> try_receive_for_stack(std::span<std::uint8_t> buf);
  // Writes one whole packet.
  virtual asio::awaitable<koru_common::IoResult<void>> send(std::span<const std::uint8_t> packet) = 0;
  // Writes the packets in order (the default: one send() each, a packet
  // with slices joined first); a device may write a packet's parts as they
  // are and join runs of one TCP connection's segments into fewer writes.
  virtual asio::awaitable<koru_common::IoResult<void>> send_batch(
      std::span<const koru_lwip::OutputPacket> packets);
  // Whether send_batch takes TCP segments longer than the MTU allows and
  // has them split at the MSS the MTU gives (the default: no).
  virtual bool takes_large_segments() const noexcept { return false; }
  // A second handle on the same device whose sends run on `executor`,
  // beside this one's (it is never read); null when the device has none.
  // It holds the device open until it is gone.
  virtual std::unique_ptr<TunDevice> writer_on(asio::any_io_executor executor);
};

inline constexpr std::string_view kDeviceToStack = "device→stack";
inline constexpr std::string_view kStackToDevice = "stack→device";

// How a pump task ended: the task's join result and, when its body
// returned, the error it returned.
struct PumpOutcome {
  koru_common::task::JoinResult join;
  std::optional<koru_common::IoError> error;
};

// One running pump.
class PumpHandle {
 public:
  PumpHandle(std::string name, koru_common::task::TaskPtr task,
             std::shared_ptr<std::optional<koru_common::IoError>> exit)
      : name_(std::move(name)), task_(std::move(task)), exit_(std::move(exit)) {}

  const std::string& name() const noexcept { return name_; }
  const koru_common::task::TaskPtr& task() const noexcept { return task_; }
  void abort() const { task_->abort(); }
  bool finished() const noexcept { return task_->finished(); }
  // Waits for the end of the pump. Cancelling the waiter ends only the wait.
  asio::awaitable<PumpOutcome> wait() const;
  // The outcome once finished.
  PumpOutcome outcome() const;

 private:
  std::string name_;
  koru_common::task::TaskPtr task_;
  std::shared_ptr<std::optional<koru_common::IoError>> exit_;  // written by the pump before it returns
};

using DevicePumps = std::array<PumpHandle, 2>;

// The pump bodies. Each returns only with the error that stopped it.
asio::awaitable<koru_common::IoError> pump_device_to_stack(std::shared_ptr<TunRouteGuard> device,
                                                           koru_lwip::NetstackSink sink);
// With `writers`, and a device that has second handles (writer_on), the
// device's writes run there instead of on the pump's thread: one handle per
// executor, and every packet on the handle its flow (addresses, protocol,
// ports) falls to, so that each connection's packets keep their order while
// what the system does inside the writes (delivering into the client's
// socket, waking it, and under uploads the client's side of every
// acknowledgement) spreads over those threads. The pump hands them what it
// takes from the stack in batches and ends only after every writer has.
asio::awaitable<koru_common::IoError> pump_stack_to_device(std::shared_ptr<TunRouteGuard> device,
                                                           koru_lwip::NetstackOutput output,
                                                           std::vector<asio::any_io_executor> writers = {});

// Spawns both pumps on the stack's own strand (on `executor`, the runtime's,
// when the stack has none), "device→stack" first.
// The stack's input side goes to the first pump, its output side to the
// second; both hold the device handle, and the last of them to end releases
// it. `writers`: as for pump_stack_to_device.
DevicePumps spawn_device_pumps(asio::any_io_executor executor, std::shared_ptr<TunRouteGuard> device_handle,
                               koru_lwip::NetStack stack, std::vector<asio::any_io_executor> writers = {});

// The text that reports the end of a pump: "tun {} pump exited",
// "tun {} pump failed: {}" or "tun {} pump failed unexpectedly: {}".
std::string describe_pump_exit(std::string_view name, const PumpOutcome& outcome);

// Waits until either pump has ended and returns describe_pump_exit of the
// first one. Does not abort the other.
asio::awaitable<std::string> first_pump_exit(const DevicePumps& pumps);

}  // namespace koru_listener::tun
