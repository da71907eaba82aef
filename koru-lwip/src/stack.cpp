// Set-up of the stack and the handles that are not TCP: the device side
// (sink, output, teardown flag) and the UDP socket.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/task.hpp>

#include "core.hpp"
#include "util.hpp"

#include "lwip/init.h"
#include "lwip/nd6.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace koru_lwip {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

// lwIP keeps its state in globals, so its initialisation must run once per process however often
// create is called; concurrent callers wait here until it has finished.
std::once_flag lwip_once;

IoError core_gone() { return IoError(IoErrorKind::BrokenPipe, "netstack core gone"); }

NetstackError lwip_error(err_t code) {
  NetstackError e;
  e.kind = NetstackError::Kind::Lwip;
  e.lwip_code = code;
  return e;
}

// A queue of the core's that empties and fills again on every pass: its
// storage stays (one per stack), where a connection's queues give theirs up
// while they idle.
template <class T>
std::shared_ptr<detail::BoundedQueue<T>> busy_queue(std::size_t capacity, std::shared_ptr<detail::Notify> readable,
                                                    std::shared_ptr<detail::Notify> writable = nullptr) {
  // Both Notify pointers may be shared with other queues or be null. Senders are counted by
  // add_sender and drop_sender, so the receiver sees the end once the last one has gone.
  return std::make_shared<detail::BoundedQueue<T>>(koru_common::sync::QueueOptions{.capacity = capacity,
                                                                                   .readable = std::move(readable),
                                                                                   .writable = std::move(writable),
                                                                                   .counted_senders = true,
                                                                                   .storage_only_while_busy = false});
}

}  // namespace

std::string NetstackError::message() const {
  if (kind == Kind::MtuTooSmall) return fmt::format("MTU {} is below the IPv6 minimum 1280", mtu);
  return fmt::format("LwIP error ({})", lwip_code);
}

// Builds the queues, then the core, then lwIP's interface, listener and UDP pcb, and starts the
// core's coroutine last. An error return before that point destroys the half-built core, and no
// coroutine has seen it.
koru_common::Result<NetStack::Parts, NetstackError> NetStack::create(asio::any_io_executor executor,
                                                                     std::size_t packet_queue_len,
                                                                     std::size_t udp_queue_len,
                                                                     std::uint16_t mtu,
                                                                     std::chrono::steady_clock::duration drop_limit,
                                                                     bool partial_tcp_checksums,
                                                                     bool large_tcp_segments) {
  using namespace detail;
  // Checked before lwIP is touched: 1279 fails and carries 1279 back in the error, 1280 passes.
  if (mtu < 1280) {
    NetstackError e;
    e.kind = NetstackError::Kind::MtuTooSmall;
    e.mtu = mtu;
    return fail(e);
  }
  std::call_once(lwip_once, [] { lwip_init(); });

  // A requested length of 0 becomes 1, so that the queue can hold an item at all.
  const std::size_t packets = std::max<std::size_t>(packet_queue_len, 1);
  const std::size_t datagrams = std::max<std::size_t>(udp_queue_len, 1);
  // A strand over the io_context's own executor: its copies (every wait of
  // the core and of the pumps on it makes some) allocate nothing.
  asio::any_io_executor strand = koru_common::task::light_strand(executor);
  auto shared = std::make_shared<CoreShared>();
  shared->executor = strand;
  shared->core_wake = std::make_shared<Notify>();
  // Input and commands share core_wake as their readable Notify, so one wait covers both. The
  // second Notify wakes senders that wait for room.
  shared->input = busy_queue<InputPacket>(packets, shared->core_wake, std::make_shared<Notify>());
  shared->output = busy_queue<OutputPacket>(packets, std::make_shared<Notify>(), std::make_shared<Notify>());
  // Unbounded, because lwIP's callbacks and the destructors post here and cannot wait for room.
  shared->commands = busy_queue<CoreCommand>(koru_common::sync::kUnbounded, shared->core_wake);
  shared->accept = make_counted_queue<std::unique_ptr<NetstackTcpStream>>(kAcceptQueue, std::make_shared<Notify>());
  shared->udp_recv = make_counted_queue<NetstackDatagram>(datagrams, std::make_shared<Notify>());
  // No readable Notify here: send_to announces its datagrams with a CmdUdpFlush on the command
  // queue instead.
  shared->udp_send = make_counted_queue<NetstackDatagram>(datagrams, nullptr);

  auto core = std::make_unique<NetstackCore>();
  core->shared = shared;
  core->drop_linger = drop_limit;
  core->input = OwningReceiver<InputPacket>(shared->input);
  core->commands = OwningReceiver<CoreCommand>(shared->commands);
  core->udp_send = OwningReceiver<NetstackDatagram>(shared->udp_send);
  // The output hook keeps this box's raw address, so it sits on the heap and belongs to the core.
  core->output_box = std::make_unique<OutputBox>();
  core->output_box->output = CountedSender<OutputPacket>(shared->output);
  core->output_box->partial_tcp_checksums = partial_tcp_checksums;

  // lwIP's one interface (the loopback netif of lwip_init) becomes ours.
  netif* nif = netif_list;
  install_output_hook(nif, core->output_box.get());
  nd6_cleanup_netif(nif);
  // IPv4 goes by mtu and IPv6 by mtu6. large_segment_size compares a connection's MSS with them
  // less the headers: at 1500, 1460 (1500 - 40) for IPv4 and 1440 (1500 - 60) for IPv6.
  nif->mtu = mtu;
  nif->mtu6 = mtu;
  // A device that finishes TCP checksums is spared a pass over every
  // segment's payload: the output hook writes the pseudo-header sum instead.
  NETIF_SET_CHECKSUM_CTRL(nif, partial_tcp_checksums ? NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP
                                                     : NETIF_CHECKSUM_ENABLE_ALL);
  // A device that segments TCP itself is spared lwIP's work per segment:
  // the connections build segments of many MSS (see on_tcp_accept).
  if (large_tcp_segments) {
    // The flag is set or cleared explicitly, as the interface is a global of lwIP's and would keep
    // the value of an earlier create.
    nif->flags |= NETIF_FLAG_KORU_TSO;
  } else {
    nif->flags &= static_cast<u8_t>(~NETIF_FLAG_KORU_TSO);
  }

  tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) {
    koru_common::log::error(kCoreTarget, fmt::format("bind TCP failed: {}", static_cast<int>(ERR_MEM)));
    return fail(lwip_error(ERR_MEM));
  }
  // IP_ANY_TYPE covers IPv4 and IPv6, so one listener serves both.
  err_t err = tcp_bind(pcb, IP_ANY_TYPE, 0);
  if (err != ERR_OK) {
    koru_common::log::error(kCoreTarget, fmt::format("bind TCP failed: {}", static_cast<int>(err)));
    (void)tcp_close(pcb);
    return fail(lwip_error(err));
  }
  err = ERR_OK;
  // On success lwIP frees pcb and returns a smaller listening one, so pcb must not be used
  // afterwards. On failure pcb is still ours and has to be closed.
  tcp_pcb* listen = tcp_listen_with_backlog_and_err(pcb, kListenBacklog, &err);
  if (listen == nullptr) {
    koru_common::log::error(kCoreTarget, fmt::format("listen TCP failed: {}", static_cast<int>(err)));
    (void)tcp_close(pcb);
    return fail(lwip_error(err));
  }
  // Stored at once: the later error returns rely on the core to close the listener.
  core->listen_pcb = listen;
  core->listen_ctx = std::make_unique<ListenerContext>();
  core->listen_ctx->commands = CountedSender<CoreCommand>(shared->commands);
  // Raw pointers into the core. They stay valid because the core is a heap object and only its
  // unique_ptr is moved into the coroutine.
  core->listen_ctx->wakes = &core->wakes;
  core->listen_ctx->lingering = &core->lingering;
  // The context holds this queue by plain pointer, so its sender is counted by hand. It is the
  // only one: when it goes, accept() returns null.
  shared->accept->add_sender();
  core->listen_ctx->accept = shared->accept;
  core->listen_ctx->executor = strand;
  // lwIP keeps the context's raw address, so close_listener clears the argument and the callback
  // before it frees the context.
  tcp_arg(listen, core->listen_ctx.get());
  tcp_accept(listen, on_tcp_accept);

  udp_pcb* udp = udp_new();
  if (udp == nullptr) {
    koru_common::log::error(kCoreTarget, fmt::format("bind UDP failed: {}", static_cast<int>(ERR_MEM)));
    return fail(lwip_error(ERR_MEM));  // the core's destructor closes the listener
  }
  err = udp_bind(udp, IP_ANY_TYPE, 0);
  if (err != ERR_OK) {
    koru_common::log::error(kCoreTarget, fmt::format("bind UDP failed: {}", static_cast<int>(err)));
    // The core does not know this pcb until core->udp is set below, so it is removed by hand here.
    udp_remove(udp);
    return fail(lwip_error(err));
  }
  core->udp = udp;
  core->udp_ctx = std::make_unique<UdpContext>();
  core->udp_ctx->recv = CountedSender<NetstackDatagram>(shared->udp_recv);
  // This is lwIP's function, not the queue of the same name in shared; it registers the callback
  // with a raw pointer to a context the core owns.
  udp_recv(udp, on_udp_recv, core->udp_ctx.get());
  // Read after the bind, since port 0 lets lwIP choose one. The handle gets a copy and need not
  // touch the pcb.
  const auto local = lwip_addr_to_socket_addr<asio::ip::udp::endpoint>(udp->local_ip, udp->local_port);

  // The handles count as senders before the core first looks at its queues.
  Parts parts;
  parts.stack.sink = NetstackSink(shared);
  parts.stack.output = NetstackOutput(shared);
  parts.stack.teardown_done = TeardownSignal(shared);
  parts.stack.executor = strand;
  parts.tcp = std::make_unique<NetstackTcpListener>(shared);
  parts.udp = std::make_shared<NetstackUdpSocket>(shared, local);
  // The coroutine takes over the core and runs on the strand. The handler's pointer is set only
  // when the coroutine ended by an exception; a normal end does nothing.
  asio::co_spawn(strand, run_netstack_core(std::move(core)), [](std::exception_ptr e) {
    if (e) {
      // The core holds lwIP's state; it cannot go on half-done.
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        koru_common::log::error(kCoreTarget, fmt::format("netstack core failed: {}", ex.what()));
      } catch (...) {
        koru_common::log::error(kCoreTarget, "netstack core failed");
      }
      std::abort();
    }
  });

  return parts;
}

// ---- the input side

NetstackSink::NetstackSink(std::shared_ptr<detail::CoreShared> core) : core_(std::move(core)) {
  // Each sink that holds a core counts as one sender of the input queue, and close() gives that
  // count back.
  if (core_) core_->input->add_sender();
}

NetstackSink::~NetstackSink() { close(); }

// Delegates to the constructor above so that the copy counts itself as a sender.
NetstackSink::NetstackSink(const NetstackSink& other) : NetstackSink(other.core_) {}

NetstackSink& NetstackSink::operator=(const NetstackSink& other) {
  // Without this test a self-assignment would close the sink and then copy its own null pointer.
  if (this != &other) {
    close();
    core_ = other.core_;
    if (core_) core_->input->add_sender();
  }
  return *this;
}

// The sender count moves along with the pointer: other is left null, and its destructor drops
// nothing.
NetstackSink::NetstackSink(NetstackSink&& other) noexcept : core_(std::move(other.core_)) {}

NetstackSink& NetstackSink::operator=(NetstackSink&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

void NetstackSink::close() {
  // The pointer is reset right after, so a second close, or the destructor after a close, cannot
  // drop the sender twice.
  if (core_) core_->input->drop_sender();
  core_.reset();
}

asio::awaitable<IoResult<void>> NetstackSink::send(Packet packet) {
  // The local copy keeps the queue alive while the coroutine is suspended, even if the sink is
  // closed meanwhile.
  auto core = core_;
  if (!core) co_return fail(core_gone());
  const detail::QueueOffer reserved = co_await core->input->reserve();
  // reserve() waits for room, so Full after it means that the wait was cancelled.
  if (reserved == detail::QueueOffer::Full) detail::throw_cancelled();
  if (reserved == detail::QueueOffer::Closed) co_return fail(core_gone());
  // Taken first: in the braces below the packet is moved before the size would be read, which
  // would then be 0.
  const std::size_t size = packet.size();
  if (!core->input->push_reserved(InputPacket{std::move(packet), size, false})) co_return fail(core_gone());
  co_return IoResult<void>{};
}

// The packets are moved out of the caller's span at once, so they are gone from it even when the
// send fails. The wrapped ones live in this coroutine's frame until the inner send ends.
asio::awaitable<IoResult<void>> NetstackSink::send_batch(std::span<Packet> packets) {
  std::vector<InputPacket> whole;
  whole.reserve(packets.size());
  for (Packet& packet : packets) {
    const std::size_t size = packet.size();
    whole.push_back(InputPacket{std::move(packet), size, false});
  }
  co_return co_await send_batch(std::span<InputPacket>(whole));
}

asio::awaitable<IoResult<void>> NetstackSink::send_batch(std::span<InputPacket> packets) {
  auto core = core_;
  if (!core) co_return fail(core_gone());
  const detail::QueueOffer sent = co_await core->input->push_all(packets);
  if (sent == detail::QueueOffer::Full) detail::throw_cancelled();
  if (sent == detail::QueueOffer::Closed) co_return fail(core_gone());
  co_return IoResult<void>{};
}

// ---- the output side

std::size_t OutputPacket::size() const noexcept {
  // A head of 40 bytes with slices of 1460 and 500 gives 2000.
  std::size_t n = head.size();
  for (const Slice& s : tail) n += s.size;
  return n;
}

Packet OutputPacket::flat() const {
  Packet out;
  out.reserve(size());
  out.insert(out.end(), head.begin(), head.end());
  for (const Slice& s : tail) {
    const auto bytes = s.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

NetstackOutput::NetstackOutput(std::shared_ptr<detail::CoreShared> core) : core_(std::move(core)) {}

asio::awaitable<std::optional<Packet>> NetstackOutput::receive() {
  auto core = core_;
  if (!core) co_return std::nullopt;
  auto popped = co_await core->output->pop_or_cancel();
  if (popped.cancelled) detail::throw_cancelled();
  if (!popped.item) co_return std::nullopt;
  // A packet held wholly in its head is moved out; only one with slices pays for the copy in
  // flat().
  if (popped.item->tail.empty()) co_return std::move(popped.item->head);
  co_return popped.item->flat();
}

bool NetstackOutput::try_receive_batch(std::vector<OutputPacket>& out, std::size_t max) {
  // False stands for an empty queue as well as an ended one or a missing core.
  return core_ && core_->output->try_pop_many(out, std::max<std::size_t>(max, 1)) == detail::PopState::Item;
}

// Waits at most once and returns true even if nothing was added, so callers must look at out.
// False means that the queue has ended or there is no core.
asio::awaitable<bool> NetstackOutput::receive_batch_or_wakeup(std::vector<OutputPacket>& out, std::size_t max) {
  auto core = core_;
  if (!core) co_return false;
  max = std::max<std::size_t>(max, 1);
  detail::PopState state = core->output->try_pop_many(out, max);
  if (state == detail::PopState::Empty) {
    co_await core->output->readable()->wait();
    // The wait returns normally when cancelled, so this is asked by hand, and before the second
    // pop: a cancelled call takes no packets that would be lost with it.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) detail::throw_cancelled();
    state = core->output->try_pop_many(out, max);
  }
  co_return state != detail::PopState::Closed;
}

std::shared_ptr<koru_common::sync::Notify> NetstackOutput::wakeup() const {
  // The same Notify that receive_batch_or_wakeup waits on, so notifying it from outside ends that
  // wait without a packet.
  return core_ ? core_->output->readable() : nullptr;
}

asio::awaitable<bool> NetstackOutput::receive_batch(std::vector<OutputPacket>& out, std::size_t max) {
  auto core = core_;
  if (!core) co_return false;
  const detail::PopState state = co_await core->output->pop_many(out, std::max<std::size_t>(max, 1));
  // pop_many waits until there is something, so Empty can only mean cancellation here, unlike in
  // the function above.
  if (state == detail::PopState::Empty) detail::throw_cancelled();
  co_return state == detail::PopState::Item;
}

// ---- the teardown flag

TeardownSignal::TeardownSignal(const std::shared_ptr<detail::CoreShared>& core)
    : state_(core ? core->teardown : nullptr) {}

bool TeardownSignal::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

asio::awaitable<bool> TeardownSignal::wait(std::chrono::steady_clock::duration limit) const {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  if (!state_) co_return false;
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  // Room for one message lets the signal be stored before the receive below has started. Ownership
  // is shared because the waiters list may still hold the channel after a timeout.
  auto channel =
      std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>(executor, 1);
  {
    // The test and the registration share one lock, or a teardown finishing between them would be
    // missed. The lock is released before the coroutine suspends.
    std::lock_guard lock(state->mu);
    if (state->done) co_return true;
    state->waiters.push_back(channel);
  }
  asio::steady_timer limit_timer(executor, limit);
  (void)co_await (channel->async_receive(tuple) || limit_timer.async_wait(tuple));
  std::lock_guard lock(state->mu);
  // The flag decides, not which wait finished first: a teardown that completes just as the limit
  // expires still gives true.
  co_return state->done;
}

// ---- the UDP socket

NetstackUdpSocket::NetstackUdpSocket(std::shared_ptr<detail::CoreShared> core, asio::ip::udp::endpoint local)
    : core_(std::move(core)), local_(std::move(local)) {
  // core must not be null; unlike the sink, this handle uses it without a test.
  core_->commands->add_sender();
}

NetstackUdpSocket::~NetstackUdpSocket() {
  (void)core_->commands->try_push(detail::CoreCommand{detail::CmdUdpClose{}});
  // Dropped only after the close command is queued, so that the command goes in while this handle
  // still counts as a sender.
  core_->commands->drop_sender();
  core_->udp_recv->close_receiver();
}

asio::awaitable<std::optional<NetstackDatagram>> NetstackUdpSocket::receive() {
  auto core = core_;
  auto popped = co_await core->udp_recv->pop_or_cancel();
  if (popped.cancelled) detail::throw_cancelled();
  co_return std::move(popped.item);
}

// Never waits. The payload is copied, so the caller may reuse its buffer on return, and success
// means queued, not sent.
IoResult<void> NetstackUdpSocket::send_to(std::span<const std::uint8_t> payload,
                                          const asio::ip::udp::endpoint& source,
                                          const asio::ip::udp::endpoint& destination) {
  NetstackDatagram dgram;
  dgram.payload.assign(payload.begin(), payload.end());
  dgram.source = source;
  dgram.destination = destination;
  // The datagram goes in before the flush command, so the core finds it when it handles that
  // command. When the queue is full the datagram is lost and the caller gets WouldBlock.
  switch (core_->udp_send->try_push(std::move(dgram))) {
    case detail::QueueOffer::Closed:
      return fail(IoError(IoErrorKind::Other, "udp send failed: netstack core gone"));
    case detail::QueueOffer::Full:
      return fail(IoError(IoErrorKind::WouldBlock, "udp out queue full (datagram dropped)"));
    case detail::QueueOffer::Queued:
      break;
  }
  (void)core_->commands->try_push(detail::CoreCommand{detail::CmdUdpFlush{}});
  return {};
}

}  // namespace koru_lwip
