#include "tun/device.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/sync/queue.hpp>
#include <koru_common/sync/wake.hpp>

#include "tun/route.hpp"

namespace koru_listener::tun {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::task::JoinResult;

namespace {

// A packet from the device of at least this many bytes keeps the buffer it
// was read into (it holds at most four times its size).
constexpr std::size_t kKeepsItsBuffer = koru_lwip::kInputBufferBytes / 4;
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

// Batches on their way to one writer; the pump waits while this many are
// still queued for it.
constexpr std::size_t kBatchesQueued = 16;

using BatchQueue = koru_common::sync::BoundedQueue<std::vector<koru_lwip::OutputPacket>>;

// What stopped a writer, for the pump to end with; `raised` wakes the pump
// (the one waiter of every writer's failure).
struct WriterFailure {
  explicit WriterFailure(std::shared_ptr<koru_common::sync::Notify> wake) : raised(std::move(wake)) {}
  std::mutex mu;
  std::optional<IoError> error;
  std::shared_ptr<koru_common::sync::Notify> raised;
};

// Writes what arrives, joining every batch that is queued by then into one
// send_batch, so that a connection's segments from several passes of the
// stack may go out as one large segment.
asio::awaitable<void> write_batches(std::unique_ptr<TunDevice> writer, std::shared_ptr<BatchQueue> queue,
                                    std::shared_ptr<WriterFailure> failure) {
  std::vector<koru_lwip::OutputPacket> packets;
  for (;;) {
    auto pop = queue->pop();
    std::optional<std::vector<koru_lwip::OutputPacket>> first = co_await std::move(pop);
    if (!first) co_return;  // closed, or the task was aborted
    packets = std::move(*first);
    while (packets.size() < kBatch * kBatchesQueued) {
      std::optional<std::vector<koru_lwip::OutputPacket>> more = queue->try_pop();
      if (!more) break;
      for (koru_lwip::OutputPacket& p : *more) packets.push_back(std::move(p));
    }
    auto written = co_await writer->send_batch(packets);
    packets.clear();
    if (!written) {
      {
        std::lock_guard lock(failure->mu);
        failure->error = written.error();
      }
      (void)queue->close_and_take();  // what was still queued goes unwritten
      failure->raised->notify();
      co_return;
    }
  }
}

// One writer's task and its queue. stop() ends it and waits for its end, so
// that its handle on the device is closed when the pump ends.
class DeviceWriter {
 public:
  DeviceWriter(asio::any_io_executor executor, std::unique_ptr<TunDevice> writer,
               std::shared_ptr<koru_common::sync::Notify> failed)
      : queue_(std::make_shared<BatchQueue>(kBatchesQueued, std::make_shared<koru_common::sync::Notify>())),
        failure_(std::make_shared<WriterFailure>(std::move(failed))),
        task_(koru_common::task::spawn(executor, write_batches(std::move(writer), queue_, failure_))) {}

  bool failed() const {
    std::lock_guard lock(failure_->mu);
    return failure_->error.has_value();
  }

  // Queues `packets`, waiting for room; false once the writer has stopped.
  asio::awaitable<bool> hand(std::vector<koru_lwip::OutputPacket>& packets) {
    auto push = queue_->push(std::move(packets));
    const bool queued = co_await std::move(push);
    co_return queued;
  }

  IoError failure() const {
    std::lock_guard lock(failure_->mu);
    return failure_->error.value_or(IoError(IoErrorKind::Other, "TUN device writer stopped"));
  }

  asio::awaitable<void> stop() {
    (void)queue_->close_and_take();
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
  std::shared_ptr<BatchQueue> queue_;
  std::shared_ptr<WriterFailure> failure_;
  koru_common::task::TaskPtr task_;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t bytes_hash(std::uint64_t h, const std::uint8_t* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) h = mix(h, p[i]);
  return h;
}

// The flow a packet belongs to, as a number: IP version, addresses,
// protocol and, where the packet carries them (TCP or UDP, not a later
// fragment), the ports. 0 for what is not an IP packet.
std::uint64_t flow_key(std::span<const std::uint8_t> p) noexcept {
  if (p.empty()) return 0;
  const int version = p[0] >> 4;
  std::size_t ports = 0;  // where the ports are, 0: none
  std::uint8_t protocol = 0;
  std::uint64_t h = static_cast<std::uint64_t>(version);
  if (version == 4 && p.size() >= 20) {
    const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
    protocol = p[9];
    h = bytes_hash(h, p.data() + 12, 8);
    const bool later_fragment = (static_cast<unsigned>(p[6] & 0x1F) << 8 | p[7]) != 0;
    if (!later_fragment && ihl >= 20) ports = ihl;
  } else if (version == 6 && p.size() >= 40) {
    protocol = p[6];
    h = bytes_hash(h, p.data() + 8, 32);
    ports = 40;
  } else {
    return 0;
  }
  h = mix(h, protocol);
  if ((protocol == 6 || protocol == 17) && ports != 0 && p.size() >= ports + 4) h = bytes_hash(h, p.data() + ports, 4);
  return h;
}

std::size_t writer_for(std::span<const std::uint8_t> packet, std::size_t writers) noexcept {
  if (writers <= 1) return 0;
  const std::uint64_t key = flow_key(packet);
  return static_cast<std::size_t>((key ^ (key >> 29)) % writers);
}

// The first writer that failed, if one did.
const DeviceWriter* failed_writer(std::span<DeviceWriter> writers) {
  for (const DeviceWriter& w : writers)
    if (w.failed()) return &w;
  return nullptr;
}

// The stack→device pump's loop. With writers, every packet goes to the one
// its flow falls to, and a writer's failure ends the loop even while the
// stack sends nothing; without, the batch is written here.
asio::awaitable<IoError> pump_batches(TunDevice& device, koru_lwip::NetstackOutput& output,
                                      std::span<DeviceWriter> writers) {
  std::vector<koru_lwip::OutputPacket> batch;
  std::vector<std::vector<koru_lwip::OutputPacket>> shares(writers.size());
  batch.reserve(kBatch);
  for (;;) {
    if (writers.empty()) {
      const bool more = co_await output.receive_batch(batch, kBatch);
      if (!more) co_return IoError(IoErrorKind::Other, "netstack egress closed");
    } else if (!output.try_receive_batch(batch, kBatch)) {
      // Only a wait pays for watching the writers as well: a writer that
      // fails raises the output's wake-up.
      const bool open = co_await output.receive_batch_or_wakeup(batch, kBatch);
      if (const DeviceWriter* w = failed_writer(writers)) co_return w->failure();
      if (batch.empty()) {
        if (!open) co_return IoError(IoErrorKind::Other, "netstack egress closed");
        continue;
      }
    }
    if (writers.empty()) {
      auto written = co_await device.send_batch(batch);
      if (!written) co_return written.error();
      batch.clear();
      continue;
    }
    for (koru_lwip::OutputPacket& packet : batch) {
      std::vector<koru_lwip::OutputPacket>& share = shares[writer_for(packet.head, writers.size())];
      // A share goes to its writer whole: room for the batch at once rather
      // than growing it packet by packet.
      if (share.empty()) share.reserve(batch.size());
      share.push_back(std::move(packet));
    }
    batch.clear();
    for (std::size_t k = 0; k < writers.size(); ++k) {
      if (shares[k].empty()) continue;
      if (!co_await writers[k].hand(shares[k])) co_return writers[k].failure();
      shares[k] = {};
    }
  }
}

}  // namespace

std::unique_ptr<TunDevice> TunDevice::writer_on(asio::any_io_executor /*executor*/) { return nullptr; }

IoResult<std::size_t> TunDevice::try_receive(std::span<std::uint8_t> /*buf*/) {
  return koru_common::fail(IoError(IoErrorKind::WouldBlock, "no packet ready"));
}

asio::awaitable<IoResult<TunDevice::Received>> TunDevice::receive_for_stack(std::span<std::uint8_t> buf) {
  auto n = co_await receive(buf);
  if (!n) co_return koru_common::fail(n.error());
  co_return Received{*n, false};
}

IoResult<TunDevice::Received> TunDevice::try_receive_for_stack(std::span<std::uint8_t> buf) {
  auto n = try_receive(buf);
  if (!n) return koru_common::fail(n.error());
  return Received{*n, false};
}

asio::awaitable<IoResult<void>> TunDevice::send_batch(std::span<const koru_lwip::OutputPacket> packets) {
  for (const koru_lwip::OutputPacket& packet : packets) {
    if (packet.tail.empty()) {
      auto written = co_await send(packet.head);
      if (!written) co_return written;
      continue;
    }
    const koru_lwip::Packet whole = packet.flat();
    auto written = co_await send(whole);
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
  // A large packet goes to the stack in the buffer it was read into, and the
  // next read takes another of the stack's input buffers (reused once the
  // stack and the connection's reader are done with one); a small one is
  // copied into a packet of its own size, so that it holds no more memory
  // than it needs while it waits.
  koru_lwip::Packet buffer = koru_lwip::take_input_buffer();
  std::vector<koru_lwip::InputPacket> batch;
  batch.reserve(kBatch);
  const auto take = [&batch, &buffer](TunDevice::Received got) {
    if (got.size == 0) return;
    if (got.size >= kKeepsItsBuffer) {
      batch.push_back({std::move(buffer), got.size, got.checksum_trusted});
      buffer = koru_lwip::take_input_buffer();
    } else {
      batch.push_back({koru_lwip::Packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.size)),
                       got.size, got.checksum_trusted});
    }
  };
  for (;;) {
    auto received = co_await device->device().receive_for_stack(buffer);
    if (!received) {
      sink.close();
      co_return received.error();
    }
    take(*received);
    // Whatever else the device holds already goes along in the same hand-over.
    std::optional<IoError> failed;
    for (std::size_t tries = 1; tries < kBatch; ++tries) {
      auto more = device->device().try_receive_for_stack(buffer);
      if (!more) {
        if (more.error().kind() != IoErrorKind::WouldBlock) failed = more.error();
        break;
      }
      take(*more);
    }
    if (!batch.empty()) {
      auto sent = co_await sink.send_batch(std::span<koru_lwip::InputPacket>(batch));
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
                                              std::vector<asio::any_io_executor> writers) {
  // A writer's failure wakes the pump where it waits for packets.
  std::shared_ptr<koru_common::sync::Notify> failed = output.wakeup();
  if (!failed) failed = std::make_shared<koru_common::sync::Notify>();
  std::vector<DeviceWriter> running;
  running.reserve(writers.size());
  for (const asio::any_io_executor& executor : writers) {
    std::unique_ptr<TunDevice> handle = device->device().writer_on(executor);
    if (!handle) break;
    running.emplace_back(executor, std::move(handle), failed);
  }
  if (running.empty()) co_return co_await pump_batches(device->device(), output, {});
  std::optional<IoError> ended;
  std::exception_ptr aborted;
  try {
    ended.emplace(co_await pump_batches(device->device(), output, running));
  } catch (...) {
    aborted = std::current_exception();
  }
  // An aborted pump still waits for its writers (the abort cancels every
  // later wait of this task until the state is reset).
  co_await asio::this_coro::reset_cancellation_state();
  for (DeviceWriter& writer : running) co_await writer.stop();
  if (aborted) std::rethrow_exception(aborted);
  co_return std::move(*ended);
}

DevicePumps spawn_device_pumps(asio::any_io_executor executor, std::shared_ptr<TunRouteGuard> device_handle,
                               koru_lwip::NetStack stack, std::vector<asio::any_io_executor> writers) {
  if (stack.executor) executor = stack.executor;
  PumpHandle inbound =
      spawn_pump(executor, kDeviceToStack, pump_device_to_stack(device_handle, std::move(stack.sink)));
  PumpHandle outbound =
      spawn_pump(executor, kStackToDevice,
                 pump_stack_to_device(std::move(device_handle), std::move(stack.output), std::move(writers)));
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
