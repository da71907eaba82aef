// The one task that owns lwIP: packets in, timers, commands, and the
// interface output hook that turns lwIP's packets into the output queue.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <random>

#include <koru_common/log.hpp>
#include <koru_lwip/tcp_checksum.hpp>

#include "core.hpp"
#include "util.hpp"

#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"

namespace koru_lwip::detail {

namespace {

// The output-queue box of the live core; read by the output hook.
std::atomic<OutputBox*> netif_output_slot{nullptr};

// Puts the sum of a TCP segment's pseudo-header into its checksum field
// (which lwIP left at zero): the device completes it over the TCP header and
// payload. `head` holds the headers of a packet of `size` bytes.
void put_pseudo_header_sum(Packet& head, std::size_t size) {
  const std::size_t ip = tcp_header_at(head);
  if (ip == 0 || head.size() < ip + 20) return;
  const std::uint16_t sum = pseudo_header_sum(head, ip, size - ip);
  head[ip + 16] = static_cast<std::uint8_t>(sum >> 8);
  head[ip + 17] = static_cast<std::uint8_t>(sum);
}

// The packet for the device: the bytes lwIP holds itself are copied, those
// of a stream's chunks (pbufs with an owner, see write_from) are referred to
// with their chunk held, so a segment's payload is not copied on the core's
// thread. The referred bytes come last: a chain with bytes of its own after
// them (rare: a write that lwIP copied after all, joined onto a segment) is
// copied whole.
OutputPacket output_packet_from_pbuf(const pbuf* p) {
  const pbuf* first_owned = p;
  std::size_t own = 0;
  for (; first_owned != nullptr && first_owned->koru_owner == nullptr; first_owned = first_owned->next)
    own += first_owned->len;
  if (first_owned == nullptr || own > p->tot_len) return OutputPacket(packet_from_pbuf(p));
  for (const pbuf* q = first_owned; q != nullptr; q = q->next)
    if (q->koru_owner == nullptr) return OutputPacket(packet_from_pbuf(p));
  OutputPacket out;
  out.head.reserve(own);
  std::size_t slices = 0;
  for (const pbuf* q = first_owned; q != nullptr; q = q->next) ++slices;
  out.tail.reserve(slices);
  for (const pbuf* q = p; q != first_owned; q = q->next) {
    const auto* bytes = static_cast<const std::uint8_t*>(q->payload);
    out.head.insert(out.head.end(), bytes, bytes + q->len);
  }
  std::size_t left = p->tot_len - own;
  for (const pbuf* q = first_owned; q != nullptr && left > 0; q = q->next) {
    const auto* chunk = static_cast<const SharedChunk*>(q->koru_owner);
    const auto* bytes = static_cast<const std::uint8_t*>(q->payload);
    const std::size_t n = std::min<std::size_t>(q->len, left);
    left -= n;
    if (n == 0) continue;
    const auto at = static_cast<std::size_t>(bytes - chunk->bytes.data());
    // A pbuf that continues the previous slice's bytes extends it.
    if (!out.tail.empty() && out.tail.back().chunk.get() == chunk && out.tail.back().at + out.tail.back().size == at) {
      out.tail.back().size += n;
      continue;
    }
    out.tail.push_back({chunk->shared_from_this(), at, n});
  }
  return out;
}

err_t lwip_output_hook(netif* /*nif*/, pbuf* p) noexcept {
  OutputBox* box = netif_output_slot.load(std::memory_order_acquire);
  if (box == nullptr) return ERR_ABRT;
  OutputPacket packet = output_packet_from_pbuf(p);
  if (box->partial_tcp_checksums) put_pseudo_header_sum(packet.head, packet.size());
  box->pending.push_back(std::move(packet));
  return ERR_OK;
}

err_t lwip_output_hook_ip4(netif* nif, pbuf* p, const ip4_addr_t* /*next_hop*/) noexcept {
  return lwip_output_hook(nif, p);
}

err_t lwip_output_hook_ip6(netif* nif, pbuf* p, const ip6_addr_t* /*next_hop*/) noexcept {
  return lwip_output_hook(nif, p);
}

// Set on a thread while it releases a core whose runtime is being destroyed:
// the runtime's channel services may already be gone, and nobody is left to
// wake.
thread_local bool t_runtime_gone = false;

// Events (packets and commands) handled in one go before the core lets
// others run on its thread.
constexpr int kEventsPerTurn = 256;
// Packets or commands taken from a queue in one pass, at most.
constexpr std::size_t kBatch = 64;

// The connection whose writes a command drains, if that is what it does.
std::optional<std::uint64_t> drain_target(const CoreCommand& cmd) {
  if (const auto* c = std::get_if<CmdWrite>(&cmd.v)) return c->id;
  if (const auto* c = std::get_if<CmdSent>(&cmd.v)) return c->id;
  if (const auto* c = std::get_if<CmdPoll>(&cmd.v)) return c->id;
  return std::nullopt;
}

}  // namespace

void install_output_hook(netif* nif, OutputBox* box) {
  nif->output = lwip_output_hook_ip4;
  nif->output_ip6 = lwip_output_hook_ip6;
  netif_output_slot.store(box, std::memory_order_release);
}

void flush_output(OutputBox& box) {
  if (box.pending.empty()) return;
  // A full or closed output queue drops what does not fit; lwIP saw success.
  if (box.output) {
    (void)box.output->try_push_many(box.pending);
  } else {
    box.pending.clear();
  }
}

// What lwIP sent during a pass goes to the output queue whole: while the
// device is behind, the core waits for room rather than drop segments that
// lwIP counts as sent (each lost one costs its connection a retransmission
// timeout). It stops waiting, and drops the rest, once the queue's reader or
// every input sender is gone (the core is ending).
asio::awaitable<void> hand_over_output(OutputBox& box, CoreShared& shared) {
  using namespace asio::experimental::awaitable_operators;
  std::span<OutputPacket> rest(box.pending);
  while (!rest.empty() && box.output) {
    rest = rest.subspan(box.output->try_push_some(rest));
    if (rest.empty() || box.output->closed() || shared.input->senders_gone()) break;
    (void)co_await (box.output->writable()->wait() || shared.core_wake->wait());
  }
  box.pending.clear();
}

void clear_output_slot(OutputBox* box) {
  OutputBox* expected = box;
  (void)netif_output_slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void feed_input_packet(InputPacket packet) {
  packet.size = std::min(packet.size, packet.bytes.size());
  if (packet.size == 0) {
    recycle_input_buffer(std::move(packet.bytes));
    return;
  }
  if (packet.size > 0xFFFF) {
    // lwIP lengths are 16-bit; no IP packet is longer.
    KORU_LOG(Warn, kCoreTarget, fmt::format("netif input rejected frame: {}", static_cast<int>(ERR_VAL)));
    return;
  }
  const std::size_t size = packet.size;
  const bool trusted = packet.checksum_trusted;
  // lwIP takes the packet where it is, in one piece (a large segment from
  // the device too); the pbuf comes from the C library (so does lwIP's heap
  // here): no fixed heap that the connections' unsent data could fill, so
  // the acknowledgements that free it always get in.
  pbuf* p = input_pbuf(std::move(packet));
  if (p == nullptr) {
    koru_common::log::warn(kCoreTarget,
                           fmt::format("pbuf_alloc failed (heap exhausted), dropping {} byte frame", size));
    return;
  }
  netif* nif = netif_list;
  if (nif == nullptr || nif->input == nullptr) {
    pbuf_free(p);
    return;
  }
  // A packet whose checksum the device vouches for skips lwIP's check of
  // it: the interface's switches are lifted for this one input (lwIP
  // handles it to the end within the call) and put back after.
  const u16_t checks = nif->chksum_flags;
  if (trusted) NETIF_SET_CHECKSUM_CTRL(nif, checks & ~(NETIF_CHECKSUM_CHECK_TCP | NETIF_CHECKSUM_CHECK_UDP));
  const err_t err = nif->input(p, nif);
  if (trusted) NETIF_SET_CHECKSUM_CTRL(nif, checks);
  if (err != ERR_OK) {
    pbuf_free(p);
    koru_common::log::warn(kCoreTarget, fmt::format("netif input rejected frame: {}", static_cast<int>(err)));
  }
}

void on_udp_recv(void* arg, udp_pcb* /*pcb*/, pbuf* p, const ip_addr_t* addr, u16_t port,
                 const ip_addr_t* dst_addr, u16_t dst_port) noexcept {
  auto* ctx = static_cast<UdpContext*>(arg);
  if (ctx == nullptr) {
    koru_common::log::warn(kCoreTarget, "udp socket has been closed");
    pbuf_free(p);
    return;
  }
  NetstackDatagram dgram;
  dgram.source = lwip_addr_to_socket_addr<asio::ip::udp::endpoint>(*addr, port);
  dgram.destination = lwip_addr_to_socket_addr<asio::ip::udp::endpoint>(*dst_addr, dst_port);
  dgram.payload = packet_from_pbuf(p);
  pbuf_free(p);
  // A full or closed receive queue drops the datagram.
  (void)ctx->recv.try_push(std::move(dgram));
}

void close_udp_pcb(NetstackCore& core) {
  if (core.udp == nullptr) return;
  udp_recv(core.udp, nullptr, nullptr);
  udp_remove(core.udp);
  core.udp = nullptr;
  core.udp_ctx.reset();  // the receive queue's only sender: the socket's receive ends
}

void udp_flush(NetstackCore& core) {
  if (!core.udp_send) return;
  for (;;) {
    std::optional<NetstackDatagram> item;
    if (core.udp_send->try_pop(item) != PopState::Item) return;
    NetstackDatagram& dgram = *item;
    if (core.udp == nullptr) continue;
    if (dgram.payload.size() > 0xFFFF) {
      koru_common::log::warn(kCoreTarget, fmt::format("udp_sendto error: {}", static_cast<int>(ERR_VAL)));
      continue;
    }
    pbuf* p = pbuf_alloc_reference(dgram.payload.data(), static_cast<u16_t>(dgram.payload.size()), PBUF_REF);
    if (p == nullptr) continue;
    const ip_addr_t dst = address_to_lwip(dgram.destination.address());
    const ip_addr_t src = address_to_lwip(dgram.source.address());
    const err_t err = udp_sendto_src(core.udp, p, &dst, dgram.destination.port(), &src, dgram.source.port());
    pbuf_free(p);
    if (err != ERR_OK) {
      koru_common::log::warn(kCoreTarget, fmt::format("udp_sendto error: {}", static_cast<int>(err)));
    }
  }
}

void handle_core_command(NetstackCore& core, CoreCommand cmd) {
  std::visit(
      [&core](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, CmdRegister>) {
          CoreConn conn;
          conn.write = std::move(c.write);
          conn.pcb = c.pcb;
          conn.ctx = std::move(c.ctx);
          conn.shutdown_queued = std::move(c.shutdown_queued);
          core.conns.insert_or_assign(c.id, std::move(conn));
        } else if constexpr (std::is_same_v<C, CmdRecved>) {
          handle_recved(core, c.id, c.count);
        } else if constexpr (std::is_same_v<C, CmdWrite> || std::is_same_v<C, CmdSent> ||
                             std::is_same_v<C, CmdPoll>) {
          drain_conn_writes(core, c.id);
        } else if constexpr (std::is_same_v<C, CmdRemove>) {
          auto it = core.conns.find(c.id);
          if (it != core.conns.end()) {
            CoreConn dropped = std::move(it->second);
            core.conns.erase(it);
          }
        } else if constexpr (std::is_same_v<C, CmdUdpFlush>) {
          udp_flush(core);
        } else if constexpr (std::is_same_v<C, CmdUdpClose>) {
          close_udp_pcb(core);
        } else if constexpr (std::is_same_v<C, CmdListenerClose>) {
          close_listener(core);
        }
      },
      cmd.v);
}

void teardown_core(NetstackCore& core) {
  if (core.torn_down) return;
  core.torn_down = true;
  KORU_LOG(Trace, kCoreTarget, "netstack core teardown");

  // Registrations still queued: lwIP already holds their pcbs with callbacks
  // on their contexts, so they are closed like every table entry. The other
  // commands are discarded.
  if (core.commands) {
    for (;;) {
      std::optional<CoreCommand> cmd;
      if (core.commands->try_pop(cmd) != PopState::Item) break;
      if (std::holds_alternative<CmdRegister>(cmd->v)) handle_core_command(core, std::move(*cmd));
    }
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(core.conns.size());
  for (const auto& [id, conn] : core.conns) ids.push_back(id);
  for (const auto id : ids) remove_and_close_conn(core, id);
  // No pcb may go on sending from chunks that go with this core.
  core.lingering.abort_all();

  close_listener(core);
  close_udp_pcb(core);

  clear_output_slot(core.output_box.get());
  if (core.output_box) flush_output(*core.output_box);  // the resets above
  core.output_box.reset();  // the output queue's last sender: the output stream ends once drained

  // The queues this core reads are closed before the flag turns true, so that
  // whoever sees it sees "core gone" on every one of them.
  core.input.reset();
  core.commands.reset();
  core.udp_send.reset();
  core.shared->teardown->set_done();
}

NetstackCore::~NetstackCore() {
  // A core whose task is destroyed before it ended (its runtime went away)
  // still hands lwIP back clean: no pcb may keep a pointer into this state.
  // Its teardown waiters are not woken: the runtime's channel service may
  // already be shutting down (the queues' wake-ups see that by themselves).
  t_runtime_gone = true;
  teardown_core(*this);
  t_runtime_gone = false;
}

void TeardownState::set_done() {
  std::vector<std::weak_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>> wake;
  {
    std::lock_guard lock(mu);
    done = true;
    wake.swap(waiters);
  }
  if (t_runtime_gone) return;
  for (auto& w : wake) {
    if (auto ch = w.lock()) (void)ch->try_send(asio::error_code{}, true);
  }
}

namespace {

// lwIP's tick comes from a timer of its own, which raises the core's wake-up
// once per period: the core's waits for news then arm no timer of theirs. (A
// wait whose deadline is the earliest of its context's timers reprograms the
// context's timer descriptor, one system call for every pass of the core.)
// Runs on the core's strand; the core stops it as it ends.
struct CoreTicker {
  explicit CoreTicker(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool due = true;  // the first tick is due at once
  bool stopped = false;
  void stop() {
    stopped = true;
    timer.cancel();
  }
};

// After a late tick the next is due a full period later (no burst of missed
// ticks).
asio::awaitable<void> tick_core(std::shared_ptr<CoreTicker> ticker, std::weak_ptr<Notify> wake) {
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  while (!ticker->stopped) {
    ticker->timer.expires_after(kTick);
    (void)co_await ticker->timer.async_wait(tuple);
    if (ticker->stopped) co_return;
    ticker->due = true;
    const std::shared_ptr<Notify> core_wake = wake.lock();
    if (!core_wake) co_return;
    core_wake->notify();
  }
}

}  // namespace

asio::awaitable<void> run_netstack_core(std::unique_ptr<NetstackCore> core) {
  auto executor = co_await asio::this_coro::executor;
  std::minstd_rand rng(std::random_device{}());
  auto ticker = std::make_shared<CoreTicker>(executor);
  asio::co_spawn(executor, tick_core(ticker, core->shared->core_wake), asio::detached);
  bool commands_open = true;
  int turn = 0;
  // Each pass takes what a source has queued, up to a batch: a burst of
  // packets or commands costs one pass, not one per item.
  std::vector<InputPacket> packets;
  std::vector<CoreCommand> cmds;
  packets.reserve(kBatch);
  cmds.reserve(kBatch);

  for (;;) {
    bool handled = false;
    bool input_closed = false;
    const unsigned start = rng() % 3;
    for (unsigned k = 0; k < 3 && !handled && !input_closed; ++k) {
      switch ((start + k) % 3) {
        case 0: {
          const auto state = core->input->try_pop_many(packets, kBatch);
          if (state == PopState::Item) {
            for (InputPacket& packet : packets) feed_input_packet(std::move(packet));
            turn += static_cast<int>(packets.size());
            packets.clear();
            handled = true;
          } else if (state == PopState::Closed) {
            input_closed = true;
          }
          break;
        }
        case 1: {
          if (!commands_open) break;
          const auto state = core->commands->try_pop_many(cmds, kBatch);
          if (state == PopState::Item) {
            // A run of writes, sent reports and polls for one connection
            // drains its writes once: the batch was taken after each of
            // them was queued, so one drain sees everything they report.
            std::optional<std::uint64_t> drained;
            for (CoreCommand& cmd : cmds) {
              const std::optional<std::uint64_t> drains = drain_target(cmd);
              if (drains && drains == drained) continue;
              drained = drains;
              handle_core_command(*core, std::move(cmd));
            }
            turn += static_cast<int>(cmds.size());
            cmds.clear();
            handled = true;
          } else if (state == PopState::Closed) {
            commands_open = false;
          }
          break;
        }
        default: {
          if (ticker->due) {
            ticker->due = false;
            sys_check_timeouts();
            reset_overdue_conns(*core, std::chrono::steady_clock::now());
            handled = true;
          }
          break;
        }
      }
    }
    co_await hand_over_output(*core->output_box, *core->shared);
    core->wakes.flush();
    if (input_closed) {
      ticker->stop();
      teardown_core(*core);
      co_return;
    }
    if (handled) {
      if (++turn >= kEventsPerTurn) {
        turn = 0;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    turn = 0;
    // One wait, for news or the tick: no timer to arm and no pair of waits
    // to start and cancel.
    co_await core->shared->core_wake->wait();
  }
}

}  // namespace koru_lwip::detail
