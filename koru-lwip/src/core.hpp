#pragma once
// The core task's state and the types it shares with the handles of
// koru_lwip/stack.hpp. Everything that touches lwIP runs on the core task;
// the handles reach it only through the queues below.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>

#include <koru_common/sync/queue.hpp>

#include "koru_lwip/stack.hpp"

#include "lwip/ip_addr.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace koru_lwip::detail {

// The queues between the core task and its handles count their senders:
// the core learns that every handle of a kind is gone, the handles learn
// that the core is. Pushing never waits (safe inside lwIP's callbacks).
using koru_common::sync::BoundedQueue;
using koru_common::sync::CountedSender;
using koru_common::sync::make_counted_queue;
using koru_common::sync::Notify;
using koru_common::sync::OwningReceiver;
using koru_common::sync::PopState;
using koru_common::sync::QueueOffer;

// A handle's wait that was cancelled ends the way a cancelled coroutine's
// next wait does: with operation_aborted.
[[noreturn]] inline void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted, "co_await"); }

struct CoreCommand;

inline constexpr std::string_view kCoreTarget = "lwip::core";

// Every queued stream holds one of lwIP's connection pcbs, so the queue can
// hold every connection lwIP can have at all: a burst of new connections
// waits here for the accept loop instead of being reset. (Beyond that lwIP
// itself drops the SYN and the client tries again.)
inline constexpr std::size_t kAcceptQueue = MEMP_NUM_TCP_PCB;
inline constexpr std::uint8_t kListenBacklog = 255;
inline constexpr std::size_t kWriteChunk = 32 * 1024;
inline constexpr std::size_t kWriteQueue = 8;
inline constexpr std::uint32_t kRecvedStep = 65535;
// The send buffer of a connection that sends segments of one MSS (lwIP's
// own, TCP_SND_BUF, is for connections with large segments).
inline constexpr std::uint32_t kOneMssSendBuffer = 256 * 1024;
inline constexpr std::uint8_t kPollInterval = 8;
inline constexpr std::chrono::milliseconds kTick{250};
// How long a stream dropped without shutdown may take to deliver what it
// wrote before the reset.
inline constexpr std::chrono::seconds kDropLinger{10};

// ---- one TCP connection

// What a segment carried for the stream: bytes [at, end) of `bytes` (the
// packet it came in, when lwIP handed that over whole). Empty bytes mark the
// client's FIN.
struct ReadChunk {
  Packet bytes;
  std::size_t at = 0;
  std::size_t end = 0;
};

struct WriteItem {
  enum class Kind { Data, Shutdown };
  Kind kind = Kind::Data;
  std::shared_ptr<SharedChunk> data;  // made by the stream, off the core's thread
};

// Readers with new data, woken once the core's current pass is over: a burst
// of segments for one connection wakes its reader once, not per segment.
struct DeferredWakes {
  std::vector<std::shared_ptr<Notify>> pending;
  void add(const std::shared_ptr<Notify>& wake) {
    if (pending.empty() || pending.back() != wake) pending.push_back(wake);
  }
  void flush() {
    for (const auto& wake : pending) wake->notify();
    pending.clear();
  }
};

// The stream's chunks that lwIP sends from without a copy of its own, oldest
// first: each stays until the client has acknowledged its last byte (lwIP
// frees a segment only once it is acknowledged whole, and reports the bytes
// it freed), so no segment, queued or sent, points at freed memory. A chunk
// that lwIP copied after all (its pool of references ran short) is counted
// the same way. A packet on its way to the device that refers to a chunk
// holds it as well, so a chunk acknowledged here may live on there.
struct HeldChunks {
  std::vector<std::shared_ptr<SharedChunk>> chunks;
  std::size_t head = 0;        // the first chunk not yet acknowledged whole
  std::size_t head_acked = 0;  // bytes of chunks[head] acknowledged
  bool empty() const { return head == chunks.size(); }
  SharedChunk& newest() { return *chunks.back(); }
  void hold(std::shared_ptr<SharedChunk> chunk) { chunks.push_back(std::move(chunk)); }
  // `count` more bytes acknowledged (the next ones, in the stream's order).
  void acked(std::size_t count) {
    head_acked += count;
    while (head < chunks.size() && head_acked >= chunks[head]->bytes.size()) {
      head_acked -= chunks[head]->bytes.size();
      chunks[head].reset();
      ++head;
    }
    if (head == chunks.size()) {
      chunks.clear();
      head = 0;
      head_acked = 0;
    } else if (head >= 16) {
      chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

// A pcb that goes on without its connection's entry (closed with a FIN, or
// both directions finished) while lwIP still holds segments over its chunks:
// the chunks stay here until they are acknowledged or the pcb is gone.
struct Lingering;
struct Linger {
  tcp_pcb* pcb = nullptr;
  HeldChunks held;
  Lingering* owner = nullptr;
};
struct Lingering {
  std::unordered_map<const Linger*, std::unique_ptr<Linger>> pcbs;
  // The core's teardown: every such pcb is reset and its chunks freed.
  void abort_all();
};

// What the core learnt of the client that the stream's reads may not show
// yet (its bytes before it still queued): the core writes it, the stream
// reads it (PeerWatch).
struct PeerNews {
  std::atomic<int> error{0};      // what ended the connection (ECONNRESET, ECONNABORTED), 0 while nothing did
  std::atomic<bool> over{false};  // both directions finished without an error
  std::atomic<bool> fin{false};   // the client's FIN has arrived
  Notify changed;                 // raised when `error` or `over` is set
  // The one handler waiting for that news (NetstackTcpStream's
  // async_wait_peer), posted to its executor when it comes or the wait is
  // cancelled.
  std::mutex waiter_mu;
  std::function<void(const asio::error_code&)> waiter;
  asio::any_io_executor waiter_ex;

  // The connection ended under the stream: the first such news stays.
  void gone(int err) noexcept {
    int none = 0;
    if (!over.load(std::memory_order_acquire) && error.compare_exchange_strong(none, err)) told();
  }
  void finished() noexcept {
    if (error.load(std::memory_order_acquire) != 0 || over.exchange(true)) return;
    told();
  }
  // Keeps `done` until the news comes; posts it at once when it has come.
  // The news is set before the waiter is looked at, and looked at under the
  // same lock the waiter is kept under, so neither misses the other.
  static void wait(const std::shared_ptr<PeerNews>& news, const asio::any_io_executor& ex,
                   asio::cancellation_slot slot, std::function<void(const asio::error_code&)> done) {
    {
      std::lock_guard g(news->waiter_mu);
      if (news->error.load(std::memory_order_acquire) == 0 && !news->over.load(std::memory_order_acquire)) {
        news->waiter = std::move(done);
        news->waiter_ex = ex;
        if (slot.is_connected())
          slot.assign([w = std::weak_ptr<PeerNews>(news)](asio::cancellation_type) {
            if (const auto n = w.lock()) n->post_waiter(asio::error::operation_aborted);
          });
        return;
      }
    }
    asio::post(ex, [done = std::move(done)] { done(asio::error_code{}); });
  }

 private:
  void told() noexcept {
    changed.notify();
    post_waiter(asio::error_code{});
  }
  void post_waiter(asio::error_code ec) noexcept {
    std::function<void(const asio::error_code&)> w;
    asio::any_io_executor ex;
    {
      std::lock_guard g(waiter_mu);
      w = std::move(waiter);
      waiter = nullptr;
      ex = std::move(waiter_ex);
      waiter_ex = {};
    }
    if (w) asio::post(ex, [w = std::move(w), ec] { w(ec); });
  }
};

// lwIP's callback argument of a connection pcb; owned by the core.
struct ConnContext {
  asio::ip::tcp::endpoint remote;
  CountedSender<CoreCommand> commands;
  bool closed = false;  // lwIP has finished with the pcb: no call may touch it
  std::uint64_t id = 0;
  CountedSender<ReadChunk> read;  // read-data queue; reset when lwIP reports the connection gone
  std::shared_ptr<Notify> read_wake;  // the read-data queue's item token
  DeferredWakes* wakes = nullptr;     // the core's, which outlives every connection
  Lingering* lingering = nullptr;     // the core's
  HeldChunks held;                    // what lwIP's segments of this connection point into
  std::shared_ptr<PeerNews> peer;     // shared with the stream
};

// The stream's ends of its connection's queues.
struct ConnShared {
  OwningReceiver<ReadChunk> read;  // segments; an empty one marks the client's FIN
  CountedSender<WriteItem> write;  // the stream is its only sender
  CountedSender<CoreCommand> commands;
  // Set once the stream has queued its shutdown; shared with the core's entry.
  std::shared_ptr<std::atomic<bool>> shutdown_queued;
  std::shared_ptr<PeerNews> peer;  // shared with the core's context
};

// ---- commands

struct CmdRegister {
  std::uint64_t id = 0;
  tcp_pcb* pcb = nullptr;
  std::unique_ptr<ConnContext> ctx;
  OwningReceiver<WriteItem> write;
  std::shared_ptr<std::atomic<bool>> shutdown_queued;
};
struct CmdRecved {
  std::uint64_t id = 0;
  std::size_t count = 0;
};
struct CmdWrite {
  std::uint64_t id = 0;
};
struct CmdSent {
  std::uint64_t id = 0;
};
struct CmdPoll {
  std::uint64_t id = 0;
};
struct CmdRemove {
  std::uint64_t id = 0;
};
struct CmdUdpFlush {};
struct CmdUdpClose {};
struct CmdListenerClose {};

struct CoreCommand {
  std::variant<CmdRegister, CmdRecved, CmdWrite, CmdSent, CmdPoll, CmdRemove, CmdUdpFlush, CmdUdpClose,
               CmdListenerClose>
      v;
};

// ---- what the core shares with its handles

struct TeardownState {
  std::mutex mu;
  bool done = false;
  std::vector<std::weak_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>> waiters;
  void set_done();
};

struct CoreShared {
  asio::any_io_executor executor;     // the core's strand
  std::shared_ptr<Notify> core_wake;  // input or command queue has news
  std::shared_ptr<BoundedQueue<InputPacket>> input;
  std::shared_ptr<BoundedQueue<OutputPacket>> output;
  std::shared_ptr<BoundedQueue<CoreCommand>> commands;
  std::shared_ptr<BoundedQueue<std::unique_ptr<NetstackTcpStream>>> accept;
  std::shared_ptr<BoundedQueue<NetstackDatagram>> udp_recv;
  std::shared_ptr<BoundedQueue<NetstackDatagram>> udp_send;
  std::shared_ptr<TeardownState> teardown = std::make_shared<TeardownState>();
};

// ---- the core task's own state

struct OutputBox {
  CountedSender<OutputPacket> output;
  // lwIP leaves TCP checksums out; the hook puts the pseudo-header sum in.
  bool partial_tcp_checksums = false;
  // What lwIP sent during the core's current pass: it goes to the output
  // queue in one go when the pass is over (hand_over_output).
  std::vector<OutputPacket> pending;
};

struct ListenerContext {
  CountedSender<CoreCommand> commands;
  DeferredWakes* wakes = nullptr;
  Lingering* lingering = nullptr;
  std::shared_ptr<BoundedQueue<std::unique_ptr<NetstackTcpStream>>> accept;  // the only sender
  std::uint64_t next_id = 0;
  asio::any_io_executor executor;
  ~ListenerContext() {
    if (accept) accept->drop_sender();
  }
};

struct UdpContext {
  CountedSender<NetstackDatagram> recv;
};

struct CoreConn {
  // The newest held chunk has bytes from pending_at on that lwIP has not
  // taken yet (its send buffer was full).
  bool pending = false;
  std::size_t pending_at = 0;
  OwningReceiver<WriteItem> write;
  tcp_pcb* pcb = nullptr;
  std::unique_ptr<ConnContext> ctx;
  bool tx_shut = false;
  std::shared_ptr<std::atomic<bool>> shutdown_queued;  // see ConnShared
  // Set once the stream is gone without a shutdown: the connection is reset
  // when lwIP has handed over (and the client acknowledged) every byte the
  // stream wrote, or at this time, whichever comes first.
  std::optional<std::chrono::steady_clock::time_point> reset_due;
  bool closed() const { return !ctx || ctx->closed; }
};

struct NetstackCore {
  std::shared_ptr<CoreShared> shared;
  std::unordered_map<std::uint64_t, CoreConn> conns;
  OwningReceiver<InputPacket> input;
  OwningReceiver<CoreCommand> commands;
  OwningReceiver<NetstackDatagram> udp_send;
  tcp_pcb* listen_pcb = nullptr;
  std::unique_ptr<ListenerContext> listen_ctx;
  udp_pcb* udp = nullptr;
  std::unique_ptr<UdpContext> udp_ctx;
  std::unique_ptr<OutputBox> output_box;
  bool torn_down = false;
  std::chrono::steady_clock::duration drop_linger = kDropLinger;
  std::vector<std::uint64_t> dropped;  // connections with a reset due, checked on each tick
  DeferredWakes wakes;
  Lingering lingering;

  ~NetstackCore();
};

// core.cpp
asio::awaitable<void> run_netstack_core(std::unique_ptr<NetstackCore> core);
void teardown_core(NetstackCore& core);
void handle_core_command(NetstackCore& core, CoreCommand cmd);
void feed_input_packet(InputPacket packet);
void install_output_hook(netif* nif, OutputBox* box);
void clear_output_slot(OutputBox* box);
void flush_output(OutputBox& box);
asio::awaitable<void> hand_over_output(OutputBox& box, CoreShared& shared);
void close_udp_pcb(NetstackCore& core);
void udp_flush(NetstackCore& core);
void on_udp_recv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port,
                 const ip_addr_t* dst_addr, u16_t dst_port) noexcept;

// tcp_stream.cpp
err_t on_tcp_accept(void* arg, tcp_pcb* newpcb, err_t err) noexcept;
void clear_conn_callbacks(tcp_pcb* pcb);
void detach_conn(tcp_pcb* pcb, ConnContext& ctx);
void drain_conn_writes(NetstackCore& core, std::uint64_t id);
void remove_and_close_conn(NetstackCore& core, std::uint64_t id);
void reset_overdue_conns(NetstackCore& core, std::chrono::steady_clock::time_point now);
void handle_recved(NetstackCore& core, std::uint64_t id, std::size_t count);
void close_listener(NetstackCore& core);

}  // namespace koru_lwip::detail
