// TCP: the catch-all listener's accept callback, the per-connection
// callbacks, the core's connection commands and write drain, and the stream
// and listener handles.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/metadata.hpp>

#include "core.hpp"
#include "util.hpp"

#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace koru_lwip {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace detail {

namespace {

IoError broken_pipe() { return IoError(IoErrorKind::BrokenPipe, "broken pipe"); }

std::string text(const asio::ip::tcp::endpoint& ep) {
  return fmt::format("{}", koru_common::SocketAddr::from(ep));
}

void post(const CountedSender<CoreCommand>& commands, CoreCommand cmd) {
  // A closed command queue drops the message.
  (void)commands.try_push(std::move(cmd));
}

err_t on_tcp_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t /*err*/) noexcept {
  auto* ctx = static_cast<ConnContext*>(arg);
  if (ctx == nullptr) {
    koru_common::log::warn(kCoreTarget, "tcp connection has been closed");
    return ERR_CONN;
  }
  if (p == nullptr) {
    KORU_LOG(Trace, kCoreTarget, fmt::format("netstack tcp eof {}", text(ctx->remote)));
    if (ctx->read) (void)ctx->read.try_push(ReadChunk());
    ctx->peer->fin.store(true, std::memory_order_release);
    const auto state = pcb->state;
    if (state == FIN_WAIT_1 || state == FIN_WAIT_2 || state == CLOSING || state == TIME_WAIT) {
      // Both directions are finished; lwIP completes the close on its own.
      detach_conn(pcb, *ctx);
      ctx->closed = true;
      ctx->read.reset();
      ctx->peer->finished();
      post(ctx->commands, CoreCommand{CmdRemove{ctx->id}});
    }
    return ERR_OK;
  }
  if (p->tot_len == 0) {
    pbuf_free(p);
    return ERR_OK;
  }
  ReadChunk chunk;
  if (Packet* whole = input_packet_of(p)) {
    // The segment's packet itself goes to the stream, headers before `at`.
    chunk.at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p->payload) - whole->data());
    chunk.end = chunk.at + p->len;
    chunk.bytes = std::move(*whole);
  } else {
    chunk.bytes = packet_from_pbuf(p);
    chunk.end = chunk.bytes.size();
  }
  pbuf_free(p);
  // Without a reader the data is dropped and the window stays shut.
  if (ctx->read && ctx->read.try_push_quiet(std::move(chunk)) == QueueOffer::Queued) ctx->wakes->add(ctx->read_wake);
  return ERR_OK;
}

err_t on_tcp_sent(void* arg, tcp_pcb* /*pcb*/, u16_t len) noexcept {
  auto* ctx = static_cast<ConnContext*>(arg);
  if (ctx == nullptr) return ERR_OK;
  ctx->held.acked(len);
  post(ctx->commands, CoreCommand{CmdSent{ctx->id}});
  return ERR_OK;
}

// A lingering pcb's chunks go as the client acknowledges them; with the last
// one the pcb is left to lwIP alone.
err_t on_linger_sent(void* arg, tcp_pcb* pcb, u16_t len) noexcept {
  auto* linger = static_cast<Linger*>(arg);
  if (linger == nullptr) return ERR_OK;
  linger->held.acked(len);
  // Without segments (the last acknowledgement ended the close) nothing
  // points into the chunks either.
  if (linger->held.empty() || (pcb->unsent == nullptr && pcb->unacked == nullptr)) {
    clear_conn_callbacks(pcb);
    linger->owner->pcbs.erase(linger);
  }
  return ERR_OK;
}

void on_linger_err(void* arg, err_t /*err*/) noexcept {
  auto* linger = static_cast<Linger*>(arg);
  if (linger != nullptr) linger->owner->pcbs.erase(linger);  // lwIP has freed the pcb and its segments
}

err_t on_tcp_poll(void* arg, tcp_pcb* /*pcb*/) noexcept {
  auto* ctx = static_cast<ConnContext*>(arg);
  if (ctx != nullptr) post(ctx->commands, CoreCommand{CmdPoll{ctx->id}});
  return ERR_OK;
}

void on_tcp_err(void* arg, err_t err) noexcept {
  auto* ctx = static_cast<ConnContext*>(arg);
  if (ctx == nullptr) return;
  KORU_LOG(Trace, kCoreTarget,
           fmt::format("netstack tcp err {} {}", static_cast<int>(err), text(ctx->remote)));
  ctx->closed = true;  // lwIP has freed the pcb
  ctx->read.reset();   // the reader sees the queue end after what is queued
  // Closed: both directions finished with their FINs, the last one
  // acknowledged. Else a reset from the client, or lwIP gave up on it
  // (retransmissions or keepalives unanswered) or aborted the pcb.
  if (err == ERR_CLSD)
    ctx->peer->finished();
  else
    ctx->peer->gone(err == ERR_RST ? ECONNRESET : ECONNABORTED);
  post(ctx->commands, CoreCommand{CmdRemove{ctx->id}});
}

// Hands bytes [at, size) of `chunk`, a held one, to lwIP, which sends from
// it without a copy (its pbufs over the chunk carry it as their owner, for
// the output hook). Returns ERR_OK when all went, ERR_MEM when the send
// buffer is full (at = first byte not taken), else the fatal error.
err_t write_from(tcp_pcb* pcb, SharedChunk& chunk, std::size_t& at) {
  const ChunkBytes& buf = chunk.bytes;
  pcb->write_owner = &chunk;
  while (at < buf.size()) {
    const auto n = static_cast<u16_t>(std::min<std::size_t>({tcp_sndbuf(pcb), buf.size() - at, 0xFFFF}));
    if (n == 0) return ERR_MEM;
    err_t err = tcp_write(pcb, buf.data() + at, n, 0);
    // With its references to outside memory all in use, lwIP may still
    // have room for a copy.
    if (err == ERR_MEM) err = tcp_write(pcb, buf.data() + at, n, TCP_WRITE_FLAG_COPY);
    if (err != ERR_OK) return err;
    at += n;
  }
  return ERR_OK;
}

void output(tcp_pcb* pcb) {
  const err_t err = tcp_output(pcb);
  if (err != ERR_OK)
    KORU_LOG(Trace, kCoreTarget, fmt::format("netstack tcp_output error {}", static_cast<int>(err)));
}

// Takes a connection's entry out of the table; none when it is not there.
std::optional<CoreConn> take_conn(NetstackCore& core, std::uint64_t id) {
  auto it = core.conns.find(id);
  if (it == core.conns.end()) return std::nullopt;
  CoreConn conn = std::move(it->second);
  core.conns.erase(it);
  return conn;
}

void fatal_write_error(NetstackCore& core, std::uint64_t id, err_t err) {
  koru_common::log::warn(kCoreTarget,
                         fmt::format("netstack tcp_write/tcp_output fatal error {}", static_cast<int>(err)));
  std::optional<CoreConn> taken = take_conn(core, id);
  if (!taken) return;
  CoreConn& conn = *taken;
  if (conn.pcb != nullptr && !conn.closed()) {
    clear_conn_callbacks(conn.pcb);
    tcp_abort(conn.pcb);
    conn.ctx->peer->gone(ECONNABORTED);
  }
}

// The most payload one segment of `pcb` carries: many MSS where the
// interface segments TCP itself and the MSS is the one its MTU gives (the
// size it splits at), else 0 (one MSS).
u16_t large_segment_size(const tcp_pcb& pcb) {
  const netif* nif = netif_list;
  if (nif == nullptr || (nif->flags & NETIF_FLAG_KORU_TSO) == 0 || pcb.mss == 0) return 0;
  const bool v6 = IP_IS_V6_VAL(pcb.remote_ip);
  const unsigned mtu = v6 ? nif->mtu6 : nif->mtu;
  const unsigned headers = v6 ? 60 : 40;
  if (mtu <= headers || pcb.mss != mtu - headers) return 0;
  return static_cast<u16_t>(NetStack::kLargeSegmentBytes / pcb.mss * pcb.mss);
}

}  // namespace

void clear_conn_callbacks(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
}

void detach_conn(tcp_pcb* pcb, ConnContext& ctx) {
  clear_conn_callbacks(pcb);
  if (ctx.held.empty() || ctx.lingering == nullptr) return;
  if (pcb->unsent == nullptr && pcb->unacked == nullptr) return;  // no segment points into the chunks
  auto linger = std::make_unique<Linger>();
  linger->pcb = pcb;
  linger->held = std::exchange(ctx.held, HeldChunks{});
  linger->owner = ctx.lingering;
  tcp_arg(pcb, linger.get());
  tcp_sent(pcb, on_linger_sent);
  tcp_err(pcb, on_linger_err);
  const Linger* key = linger.get();
  ctx.lingering->pcbs.emplace(key, std::move(linger));
}

void Lingering::abort_all() {
  auto all = std::exchange(pcbs, {});
  for (auto& [key, linger] : all) {
    clear_conn_callbacks(linger->pcb);
    tcp_abort(linger->pcb);  // frees its segments before the chunks go
  }
}

err_t on_tcp_accept(void* arg, tcp_pcb* newpcb, err_t err) noexcept {
  auto* lctx = static_cast<ListenerContext*>(arg);
  if (lctx == nullptr) {
    koru_common::log::warn(kCoreTarget, "tcp listener has been closed");
    return ERR_CONN;
  }
  if (newpcb == nullptr) {
    koru_common::log::warn(kCoreTarget, "tcp full");
    return ERR_OK;
  }
  if (err != ERR_OK) {
    koru_common::log::warn(kCoreTarget, fmt::format("accept tcp failed: {}", static_cast<int>(err)));
    return ERR_OK;
  }
  if (lctx->accept->try_reserve() != QueueOffer::Queued) {
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  const std::uint64_t id = ++lctx->next_id;

  auto read_wake = std::make_shared<Notify>();
  auto read_queue = make_counted_queue<ReadChunk>(koru_common::sync::kUnbounded, read_wake);
  auto write_wake = std::make_shared<Notify>();
  auto write_queue = make_counted_queue<WriteItem>(kWriteQueue, nullptr, write_wake);

  const auto local = lwip_addr_to_socket_addr<asio::ip::tcp::endpoint>(newpcb->local_ip, newpcb->local_port);
  const auto remote =
      lwip_addr_to_socket_addr<asio::ip::tcp::endpoint>(newpcb->remote_ip, newpcb->remote_port);

  auto ctx = std::make_unique<ConnContext>();
  ctx->remote = remote;
  ctx->commands = lctx->commands;
  ctx->id = id;
  ctx->read = CountedSender<ReadChunk>(read_queue);
  ctx->read_wake = read_wake;
  ctx->wakes = lctx->wakes;
  ctx->lingering = lctx->lingering;
  ctx->peer = std::make_shared<PeerNews>();
  tcp_arg(newpcb, ctx.get());
  tcp_recv(newpcb, on_tcp_recv);
  tcp_sent(newpcb, on_tcp_sent);
  tcp_err(newpcb, on_tcp_err);
  tcp_poll(newpcb, on_tcp_poll, kPollInterval);
  tcp_nagle_disable(newpcb);
  newpcb->seg_max = large_segment_size(*newpcb);
  // A full send buffer of one-MSS segments takes hundreds of the segment
  // pool's entries: without large segments a connection keeps the smaller
  // buffer, so that many of them at once do not run the pool short.
  if (newpcb->seg_max == 0) newpcb->snd_buf = std::min<tcpwnd_size_t>(newpcb->snd_buf, kOneMssSendBuffer);

  KORU_LOG(Trace, kCoreTarget, fmt::format("netstack tcp new {}", text(remote)));

  auto shared = std::make_shared<ConnShared>();
  shared->read = OwningReceiver<ReadChunk>(read_queue);
  shared->write = CountedSender<WriteItem>(write_queue);
  shared->commands = lctx->commands;
  shared->shutdown_queued = std::make_shared<std::atomic<bool>>(false);
  shared->peer = ctx->peer;

  post(lctx->commands, CoreCommand{CmdRegister{id, newpcb, std::move(ctx), OwningReceiver<WriteItem>(write_queue),
                                               shared->shutdown_queued}});
  // A listener dropped in between drops the stream, and with it the
  // connection (the core finds its write queue ended).
  (void)lctx->accept->push_reserved(
      std::make_unique<NetstackTcpStream>(id, local, remote, std::move(shared)));
  return ERR_OK;
}

void handle_recved(NetstackCore& core, std::uint64_t id, std::size_t count) {
  auto it = core.conns.find(id);
  if (it == core.conns.end() || it->second.pcb == nullptr || count == 0 || it->second.closed()) return;
  while (count > 0) {
    const auto step = static_cast<u16_t>(std::min<std::size_t>(count, kRecvedStep));
    tcp_recved(it->second.pcb, step);
    count -= step;
  }
}

void drain_conn_writes(NetstackCore& core, std::uint64_t id) {
  auto it = core.conns.find(id);
  if (it == core.conns.end() || it->second.pcb == nullptr || it->second.closed()) return;
  CoreConn& conn = it->second;
  tcp_pcb* pcb = conn.pcb;
  if (!conn.reset_due && conn.write->senders_gone() &&
      !(conn.shutdown_queued && conn.shutdown_queued->load(std::memory_order_acquire))) {
    // The stream is gone without a shutdown: from now on its bytes have a
    // bounded time to arrive. (One that shut down is closed with a FIN once
    // lwIP has taken what it queued, however long its client takes.)
    conn.reset_due = std::chrono::steady_clock::now() + core.drop_linger;
    core.dropped.push_back(id);
  }

  if (conn.pending) {
    const err_t err = write_from(pcb, conn.ctx->held.newest(), conn.pending_at);
    if (err == ERR_MEM) {
      output(pcb);
      return;
    }
    if (err != ERR_OK) {
      fatal_write_error(core, id, err);
      return;
    }
    conn.pending = false;
    conn.pending_at = 0;
  }

  for (;;) {
    std::optional<WriteItem> item;
    const auto state = conn.write->try_pop(item);
    if (state == PopState::Empty) break;
    if (state == PopState::Closed) {
      // The stream was dropped: what it queued is with lwIP now. Without a
      // shutdown the reset would discard what lwIP has not yet sent or had
      // acknowledged, so it waits for that (the next Sent or Poll looks
      // again), at most until reset_due.
      output(pcb);
      if (conn.tx_shut || (pcb->unsent == nullptr && pcb->unacked == nullptr)) remove_and_close_conn(core, id);
      return;
    }
    if (item->kind == WriteItem::Kind::Data) {
      // The chunk stays until the client has acknowledged it: lwIP's
      // segments point into it.
      if (!item->data) continue;
      conn.ctx->held.hold(std::move(item->data));
      std::size_t at = 0;
      const err_t err = write_from(pcb, conn.ctx->held.newest(), at);
      if (err == ERR_MEM) {
        conn.pending = true;
        conn.pending_at = at;
        break;
      }
      if (err != ERR_OK) {
        fatal_write_error(core, id, err);
        return;
      }
    } else {
      KORU_LOG(Trace, kCoreTarget, fmt::format("netstack tcp shutdown (id {})", id));
      const err_t err = tcp_shutdown(pcb, 0, 1);
      if (err != ERR_OK) {
        koru_common::log::warn(kCoreTarget,
                               fmt::format("netstack tcp_shutdown tx error {}", static_cast<int>(err)));
      } else {
        conn.tx_shut = true;
      }
    }
  }
  output(pcb);
}

void remove_and_close_conn(NetstackCore& core, std::uint64_t id) {
  std::optional<CoreConn> taken = take_conn(core, id);
  if (!taken) return;
  CoreConn& conn = *taken;
  if (conn.pcb != nullptr && !conn.closed()) {
    // A stream that still reads (the stack closing) learns that its
    // connection is gone.
    conn.ctx->peer->gone(ECONNABORTED);
    tcp_pcb* pcb = conn.pcb;
    // The client's data not all taken: it learns that by a reset, as from
    // a socket closed with bytes unread. lwIP's close resets by itself only
    // before its FIN has gone (ESTABLISHED, CLOSE_WAIT); after it (FIN_WAIT_1,
    // FIN_WAIT_2) it would leave a window the unread bytes shut closed, the
    // client's sends stalled until lwIP's FIN-WAIT-2 timeout.
    const bool unread = pcb->refused_data != nullptr || pcb->rcv_wnd != TCP_WND_MAX(pcb);
    const bool after_fin = pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2;
    if (conn.tx_shut && !(unread && after_fin)) {
      // lwIP's close resets (and frees the pcb with its segments) when the
      // client's data was not all taken; else the pcb goes on to send what
      // it holds, and its chunks stay until that is acknowledged.
      const bool resets = (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT) && unread;
      if (resets)
        clear_conn_callbacks(pcb);
      else
        detach_conn(pcb, *conn.ctx);
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);  // a lingering pcb's error callback frees its chunks
    } else {
      clear_conn_callbacks(pcb);
      tcp_abort(pcb);  // the client gets a reset
    }
  }
}

void reset_overdue_conns(NetstackCore& core, std::chrono::steady_clock::time_point now) {
  auto& ids = core.dropped;
  for (std::size_t i = 0; i < ids.size();) {
    const std::uint64_t id = ids[i];
    auto it = core.conns.find(id);
    const bool gone = it == core.conns.end();
    if (!gone && now < *it->second.reset_due) {
      ++i;
      continue;
    }
    ids[i] = ids.back();
    ids.pop_back();
    if (!gone) {
      KORU_LOG(Trace, kCoreTarget, fmt::format("netstack tcp reset after the drop limit (id {})", id));
      remove_and_close_conn(core, id);
    }
  }
}

void close_listener(NetstackCore& core) {
  if (core.listen_pcb == nullptr) return;
  tcp_arg(core.listen_pcb, nullptr);
  tcp_accept(core.listen_pcb, nullptr);
  (void)tcp_close(core.listen_pcb);
  core.listen_pcb = nullptr;
  core.listen_ctx.reset();  // the accept queue's only sender: the accept stream ends
}

}  // namespace detail

// ---- the stream

NetstackTcpStream::NetstackTcpStream(std::uint64_t id, asio::ip::tcp::endpoint local,
                                     asio::ip::tcp::endpoint remote, std::shared_ptr<detail::ConnShared> conn)
    : id_(id), local_(std::move(local)), remote_(std::move(remote)), conn_(std::move(conn)) {}

NetstackTcpStream::~NetstackTcpStream() {
  if (!conn_) return;
  // The core drains what is queued, then finds the write queue ended.
  conn_->write.reset();
  detail::post(conn_->commands, detail::CoreCommand{detail::CmdWrite{id_}});
}

bool NetstackTcpStream::readable_now() const noexcept {
  return !conn_ || leftover_at_ < leftover_end_ || !lent_.empty() || eof_ || !conn_->read ||
         conn_->read->ready();
}

asio::awaitable<void> NetstackTcpStream::wait_readable() {
  while (!readable_now()) co_await conn_->read->readable()->wait();
}

koru_common::PeerState NetstackTcpStream::peer_state() const noexcept {
  if (!conn_) return koru_common::PeerState{ECONNABORTED, false, false};
  const detail::PeerNews& peer = *conn_->peer;
  koru_common::PeerState st;
  st.error = peer.error.load(std::memory_order_acquire);
  st.hung_up = peer.over.load(std::memory_order_acquire);
  st.fin = peer.fin.load(std::memory_order_acquire);
  return st;
}

asio::awaitable<void> NetstackTcpStream::wait_peer() {
  if (!conn_) co_return;
  const std::shared_ptr<detail::PeerNews> peer = conn_->peer;
  while (peer->error.load(std::memory_order_acquire) == 0 && !peer->over.load(std::memory_order_acquire)) {
    co_await peer->changed.wait();
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void NetstackTcpStream::async_wait_peer(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                        std::function<void(const asio::error_code&)> done) {
  if (!conn_) {
    asio::post(ex, [done = std::move(done)] { done(asio::error_code{}); });
    return;
  }
  detail::PeerNews::wait(conn_->peer, ex, slot, std::move(done));
}

asio::awaitable<IoResult<std::size_t>> NetstackTcpStream::read(std::span<std::uint8_t> buf) {
  if (leftover_at_ < leftover_end_) {
    const std::size_t n = std::min(buf.size(), leftover_end_ - leftover_at_);
    std::memcpy(buf.data(), leftover_.data() + leftover_at_, n);
    leftover_at_ += n;
    if (leftover_at_ == leftover_end_) {
      // The packet's buffer goes now, not with the next one.
      detail::recycle_input_buffer(std::move(leftover_));
      leftover_ = std::vector<std::uint8_t>();
      leftover_at_ = 0;
      leftover_end_ = 0;
    }
    co_return n;
  }
  if (!lent_.empty()) {
    // Segments lent and not consumed: copied out and consumed here.
    std::size_t n = 0;
    for (const detail::ReadChunk& chunk : lent_) {
      const std::size_t m = std::min(buf.size() - n, chunk.end - chunk.at);
      std::memcpy(buf.data() + n, chunk.bytes.data() + chunk.at, m);
      n += m;
      if (n == buf.size()) break;
    }
    consumed(n);
    co_return n;
  }
  if (eof_) co_return std::size_t{0};
  auto popped = co_await conn_->read->pop_or_cancel();
  if (popped.cancelled) detail::throw_cancelled();
  std::optional<detail::ReadChunk>& segment = popped.item;
  if (!segment) co_return koru_common::fail(detail::broken_pipe());
  if (segment->bytes.empty()) {
    eof_ = true;
    co_return std::size_t{0};
  }
  std::size_t taken = 0;
  std::size_t n = 0;
  bool left = false;
  // Bytes of one chunk into the caller's buffer; what does not fit stays.
  const auto take = [&](detail::ReadChunk& chunk) {
    const std::size_t size = chunk.end - chunk.at;
    const std::size_t m = std::min(buf.size() - n, size);
    if (m > 0) std::memcpy(buf.data() + n, chunk.bytes.data() + chunk.at, m);
    if (m < size) {
      leftover_ = std::move(chunk.bytes);
      leftover_at_ = chunk.at + m;
      leftover_end_ = chunk.end;
      left = true;
    } else {
      detail::recycle_input_buffer(std::move(chunk.bytes));
    }
    taken += size;
    n += m;
  };
  take(*segment);
  // Segments that are already queued fill the rest of the caller's buffer:
  // one read (and one window update) for a burst instead of one per segment.
  while (!left && n < buf.size()) {
    std::optional<detail::ReadChunk> more;
    if (conn_->read->try_pop(more) != detail::PopState::Item) break;
    if (more->bytes.empty()) {
      eof_ = true;  // the end mark: this read returns what came before it
      break;
    }
    take(*more);
  }
  detail::post(conn_->commands, detail::CoreCommand{detail::CmdRecved{id_, taken}});
  co_return n;
}

IoResult<koru_common::ReadLender::Loan> NetstackTcpStream::lend(std::size_t max) {
  slices_.clear();
  std::size_t bytes = 0;
  const auto add = [&](const std::uint8_t* at, std::size_t size) {
    const std::size_t n = std::min(size, max - bytes);
    if (n == 0) return;
    slices_.emplace_back(at, n);
    bytes += n;
  };
  const auto room = [&] { return bytes < max && slices_.size() < kMaxSlices; };
  if (leftover_at_ < leftover_end_) add(leftover_.data() + leftover_at_, leftover_end_ - leftover_at_);
  for (const detail::ReadChunk& chunk : lent_) {
    if (!room()) break;
    add(chunk.bytes.data() + chunk.at, chunk.end - chunk.at);
  }
  bool gone = false;
  while (room() && !eof_) {
    std::optional<detail::ReadChunk> more;
    const detail::PopState state = conn_->read->try_pop(more);
    if (state == detail::PopState::Empty) break;
    if (state == detail::PopState::Closed) {
      gone = true;
      break;
    }
    if (more->bytes.empty()) {
      eof_ = true;  // the end mark: what came before it is lent first
      break;
    }
    // Moving a segment keeps its bytes where they are: the slices stay valid.
    lent_.push_back(std::move(*more));
    const detail::ReadChunk& chunk = lent_.back();
    add(chunk.bytes.data() + chunk.at, chunk.end - chunk.at);
  }
  if (bytes > 0) return Loan{slices_, bytes, false};
  if (gone) return koru_common::fail(detail::broken_pipe());
  return Loan{{}, 0, eof_};
}

void NetstackTcpStream::consumed(std::size_t n) {
  if (leftover_at_ < leftover_end_) {
    // A read's leftover: its window was opened when its segment was taken.
    const std::size_t m = std::min(n, leftover_end_ - leftover_at_);
    leftover_at_ += m;
    n -= m;
    if (leftover_at_ == leftover_end_) {
      detail::recycle_input_buffer(std::move(leftover_));
      leftover_ = std::vector<std::uint8_t>();
      leftover_at_ = 0;
      leftover_end_ = 0;
    }
  }
  std::size_t credit = 0;
  std::size_t done = 0;
  while (n > 0 && done < lent_.size()) {
    detail::ReadChunk& chunk = lent_[done];
    const std::size_t m = std::min(n, chunk.end - chunk.at);
    chunk.at += m;
    n -= m;
    credit += m;
    if (chunk.at < chunk.end) break;
    detail::recycle_input_buffer(std::move(chunk.bytes));
    ++done;
  }
  lent_.erase(lent_.begin(), lent_.begin() + static_cast<std::ptrdiff_t>(done));
  if (credit > 0) detail::post(conn_->commands, detail::CoreCommand{detail::CmdRecved{id_, credit}});
}

asio::awaitable<IoResult<std::size_t>> NetstackTcpStream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  if (!conn_->write) co_return koru_common::fail(detail::broken_pipe());
  const detail::QueueOffer reserved = co_await conn_->write->reserve();
  if (reserved == detail::QueueOffer::Full) detail::throw_cancelled();
  if (reserved == detail::QueueOffer::Closed) co_return koru_common::fail(detail::broken_pipe());
  const std::size_t n = std::min(data.size(), detail::kWriteChunk);
  detail::WriteItem item;
  item.data = std::make_shared<SharedChunk>();
  item.data->bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  if (!conn_->write->push_reserved(std::move(item))) co_return koru_common::fail(detail::broken_pipe());
  detail::post(conn_->commands, detail::CoreCommand{detail::CmdWrite{id_}});
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> NetstackTcpStream::write_bytes(std::span<std::uint8_t> chunk) {
  return write(chunk);
}

std::span<std::uint8_t> NetstackTcpStream::lend_buffer() {
  if (!lent_chunk_) {
    lent_chunk_ = std::make_shared<SharedChunk>();
    lent_chunk_->bytes = detail::take_chunk_bytes();
  }
  return lent_chunk_->bytes;
}

asio::awaitable<IoResult<void>> NetstackTcpStream::write_lent(std::size_t n) {
  if (!lent_chunk_ || n == 0 || n > lent_chunk_->bytes.size())
    co_return koru_common::fail(IoError(IoErrorKind::InvalidInput, "no lent buffer of that size"));
  if (!conn_->write) co_return koru_common::fail(detail::broken_pipe());
  const detail::QueueOffer reserved = co_await conn_->write->reserve();
  if (reserved == detail::QueueOffer::Full) detail::throw_cancelled();
  if (reserved == detail::QueueOffer::Closed) co_return koru_common::fail(detail::broken_pipe());
  detail::WriteItem item;
  if (n < kLentChunkBytes / 4) {
    // A short read does not hold a whole buffer until the client has
    // acknowledged it (a trickle into a stalled client would hold one per
    // segment lwIP queues): its bytes go in a chunk of their size, and the
    // buffer stays for the next lend.
    item.data = std::make_shared<SharedChunk>();
    item.data->bytes.assign(lent_chunk_->bytes.begin(),
                            lent_chunk_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    lent_chunk_->bytes.resize(n);  // shortened in place: the buffer keeps its size for the pool
    item.data = std::move(lent_chunk_);
  }
  if (!conn_->write->push_reserved(std::move(item))) co_return koru_common::fail(detail::broken_pipe());
  detail::post(conn_->commands, detail::CoreCommand{detail::CmdWrite{id_}});
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> NetstackTcpStream::flush() {
  if (!conn_->write || conn_->write->closed()) co_return koru_common::fail(detail::broken_pipe());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> NetstackTcpStream::shutdown() {
  if (!conn_->write) co_return koru_common::fail(detail::broken_pipe());
  const detail::QueueOffer reserved = co_await conn_->write->reserve();
  if (reserved == detail::QueueOffer::Full) detail::throw_cancelled();
  if (reserved == detail::QueueOffer::Closed) co_return koru_common::fail(detail::broken_pipe());
  detail::WriteItem item;
  item.kind = detail::WriteItem::Kind::Shutdown;
  if (!conn_->write->push_reserved(std::move(item))) co_return koru_common::fail(detail::broken_pipe());
  if (conn_->shutdown_queued) conn_->shutdown_queued->store(true, std::memory_order_release);
  detail::post(conn_->commands, detail::CoreCommand{detail::CmdWrite{id_}});
  co_return IoResult<void>{};
}

// ---- the listener

NetstackTcpListener::NetstackTcpListener(std::shared_ptr<detail::CoreShared> core) : core_(std::move(core)) {
  core_->commands->add_sender();
}

NetstackTcpListener::~NetstackTcpListener() {
  (void)core_->commands->try_push(detail::CoreCommand{detail::CmdListenerClose{}});
  core_->commands->drop_sender();
  // Streams still queued go with the queue; the core closes their connections.
  core_->accept->close_receiver();
}

asio::awaitable<std::unique_ptr<NetstackTcpStream>> NetstackTcpListener::accept() {
  auto popped = co_await core_->accept->pop_or_cancel();
  if (popped.cancelled) detail::throw_cancelled();
  std::optional<std::unique_ptr<NetstackTcpStream>>& stream = popped.item;
  if (!stream) co_return nullptr;
  co_return std::move(*stream);
}

}  // namespace koru_lwip
