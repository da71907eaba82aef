#include "tun/device.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_lwip/tcp_checksum.hpp>

#include "tun/route.hpp"

namespace koru_listener::tun {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::task::JoinResult;

namespace {

constexpr std::size_t kReceiveBuffer = 65535;
// Packets moved per wake-up of a pump, at most.
constexpr std::size_t kBatch = 64;

asio::awaitable<void> run_pump(asio::awaitable<IoError> body, std::shared_ptr<std::optional<IoError>> exit) {
  IoError error = co_await std::move(body);
  *exit = std::move(error);
}

PumpHandle spawn_pump(asio::any_io_executor executor, std::string_view name, asio::awaitable<IoError> body) {
  auto exit = std::make_shared<std::optional<IoError>>();
  auto task = koru_common::task::spawn(std::move(executor), run_pump(std::move(body), exit));
  return PumpHandle(std::string(name), std::move(task), std::move(exit));
}

// Batches of bare acknowledgements on their way to the second writer; the
// pump waits while this many are still queued.
constexpr std::size_t kAckBatchesQueued = 16;

using AckChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::vector<koru_lwip::Packet>)>;

// What stopped the second writer, for the pump to end with.
struct AckFailure {
  std::mutex mu;
  std::optional<IoError> error;
};

asio::awaitable<void> write_acks(std::unique_ptr<TunDevice> writer, std::shared_ptr<AckChannel> channel,
                                 std::shared_ptr<AckFailure> failure) {
  for (;;) {
    auto [ec, packets] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto written = co_await writer->send_batch(packets);
    if (!written) {
      std::lock_guard lock(failure->mu);
      failure->error = written.error();
      channel->close();
      co_return;
    }
  }
}

// The second writer's task and its queue. stop() ends it and waits for its
// end, so that its handle on the device is closed when the pump ends.
class AckWriter {
 public:
  AckWriter(asio::any_io_executor executor, std::unique_ptr<TunDevice> writer)
      : channel_(std::make_shared<AckChannel>(executor, kAckBatchesQueued)),
        failure_(std::make_shared<AckFailure>()),
        task_(koru_common::task::spawn(executor, write_acks(std::move(writer), channel_, failure_))) {}

  // Queues `packets`, waiting for room; false once the writer has stopped.
  asio::awaitable<bool> hand(std::vector<koru_lwip::Packet>& packets) {
    if (channel_->try_send(asio::error_code{}, std::move(packets))) co_return true;
    auto [ec] = co_await channel_->async_send(asio::error_code{}, std::move(packets),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  IoError failure() const {
    std::lock_guard lock(failure_->mu);
    return failure_->error.value_or(IoError(IoErrorKind::Other, "TUN acknowledgement writer stopped"));
  }

  asio::awaitable<void> stop() {
    channel_->close();
    task_->abort();
    // An abort of the pump that comes during the wait only ends that wait.
    while (!task_->finished()) {
      try {
        (void)co_await task_->join();
      } catch (const std::system_error&) {
      }
      co_await asio::this_coro::reset_cancellation_state();
    }
  }

 private:
  std::shared_ptr<AckChannel> channel_;
  std::shared_ptr<AckFailure> failure_;
  koru_common::task::TaskPtr task_;
};

// The stack→device pump's loop. With a second writer, bare acknowledgements
// go to it and the rest of each batch is written here in order.
asio::awaitable<IoError> pump_batches(TunDevice& device, koru_lwip::NetstackOutput& output, AckWriter* acks) {
  std::vector<koru_lwip::Packet> batch;
  std::vector<koru_lwip::Packet> bare;
  batch.reserve(kBatch);
  for (;;) {
    const bool more = co_await output.receive_batch(batch, kBatch);
    if (!more) co_return IoError(IoErrorKind::Other, "netstack egress closed");
    if (acks != nullptr) {
      std::size_t kept = 0;
      for (koru_lwip::Packet& packet : batch) {
        if (koru_lwip::is_bare_ack(packet)) {
          bare.push_back(std::move(packet));
        } else {
          if (&batch[kept] != &packet) batch[kept] = std::move(packet);
          ++kept;
        }
      }
      batch.resize(kept);
      if (!bare.empty()) {
        if (!co_await acks->hand(bare)) co_return acks->failure();
        bare = {};
      }
    }
    if (!batch.empty()) {
      auto written = co_await device.send_batch(batch);
      if (!written) co_return written.error();
    }
    batch.clear();
  }
}

}  // namespace

std::unique_ptr<TunDevice> TunDevice::writer_on(asio::any_io_executor /*executor*/) { return nullptr; }

IoResult<std::size_t> TunDevice::try_receive(std::span<std::uint8_t> /*buf*/) {
  return koru_common::fail(IoError(IoErrorKind::WouldBlock, "no packet ready"));
}

asio::awaitable<IoResult<void>> TunDevice::send_batch(std::span<const koru_lwip::Packet> packets) {
  for (const koru_lwip::Packet& packet : packets) {
    auto written = co_await send(packet);
    if (!written) co_return written;
  }
  co_return IoResult<void>{};
}

asio::awaitable<PumpOutcome> PumpHandle::wait() const {
  JoinResult join = co_await task_->join();
  PumpOutcome outcome{std::move(join), std::nullopt};
  if (outcome.join.completed()) outcome.error = *exit_;
  co_return outcome;
}

PumpOutcome PumpHandle::outcome() const {
  PumpOutcome outcome{task_->result(), std::nullopt};
  if (outcome.join.completed()) outcome.error = *exit_;
  return outcome;
}

asio::awaitable<IoError> pump_device_to_stack(std::shared_ptr<TunRouteGuard> device,
                                              koru_lwip::NetstackSink sink) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
  std::vector<koru_lwip::Packet> batch;
  batch.reserve(kBatch);
  const auto take = [&batch, &buffer](std::size_t n) {
    if (n > 0) batch.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  };
  for (;;) {
    auto received = co_await device->device().receive(buffer);
    if (!received) {
      sink.close();
      co_return received.error();
    }
    take(*received);
    // Whatever else the device holds already goes along in the same hand-over.
    std::optional<IoError> failed;
    for (std::size_t tries = 1; tries < kBatch; ++tries) {
      auto more = device->device().try_receive(buffer);
      if (!more) {
        if (more.error().kind() != IoErrorKind::WouldBlock) failed = more.error();
        break;
      }
      take(*more);
    }
    if (!batch.empty()) {
      auto sent = co_await sink.send_batch(batch);
      batch.clear();
      if (!sent) {
        sink.close();
        co_return IoError(IoErrorKind::Other,
                          fmt::format("netstack ingress closed: {}", sent.error().message()));
      }
    }
    if (failed) {
      sink.close();
      co_return std::move(*failed);
    }
  }
}

asio::awaitable<IoError> pump_stack_to_device(std::shared_ptr<TunRouteGuard> device,
                                              koru_lwip::NetstackOutput output,
                                              std::optional<asio::any_io_executor> acks) {
  if (std::unique_ptr<TunDevice> second = acks ? device->device().writer_on(*acks) : nullptr) {
    AckWriter writer(*acks, std::move(second));
    std::optional<IoError> ended;
    std::exception_ptr aborted;
    try {
      ended.emplace(co_await pump_batches(device->device(), output, &writer));
    } catch (...) {
      aborted = std::current_exception();
    }
    // An aborted pump still waits for the writer (the abort cancels every
    // later wait of this task until the state is reset).
    co_await asio::this_coro::reset_cancellation_state();
    co_await writer.stop();
    if (aborted) std::rethrow_exception(aborted);
    co_return std::move(*ended);
  }
  co_return co_await pump_batches(device->device(), output, nullptr);
}

DevicePumps spawn_device_pumps(asio::any_io_executor executor, std::shared_ptr<TunRouteGuard> device_handle,
                               koru_lwip::NetStack stack, std::optional<asio::any_io_executor> acks) {
  if (stack.executor) executor = stack.executor;
  PumpHandle inbound =
      spawn_pump(executor, kDeviceToStack, pump_device_to_stack(device_handle, std::move(stack.sink)));
  PumpHandle outbound =
      spawn_pump(executor, kStackToDevice,
                 pump_stack_to_device(std::move(device_handle), std::move(stack.output), std::move(acks)));
  return DevicePumps{std::move(inbound), std::move(outbound)};
}

std::string describe_pump_exit(std::string_view name, const PumpOutcome& outcome) {
  if (!outcome.join.completed()) {
    std::string why = outcome.join.error;
    if (why.empty())
      why = outcome.join.outcome == JoinResult::Outcome::Aborted ? "task was aborted" : "task failed";
    return fmt::format("tun {} pump failed unexpectedly: {}", name, why);
  }
  if (outcome.error) return fmt::format("tun {} pump failed: {}", name, outcome.error->message());
  return fmt::format("tun {} pump exited", name);
}

asio::awaitable<std::string> first_pump_exit(const DevicePumps& pumps) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (pumps[0].wait() || pumps[1].wait());
  if (first.index() == 0) co_return describe_pump_exit(pumps[0].name(), std::get<0>(first));
  co_return describe_pump_exit(pumps[1].name(), std::get<1>(first));
}

}  // namespace koru_listener::tun
