#include "hysteria2/driver.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <typeinfo>

#include <asio/bind_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <koru_common/light_strand.hpp>
#include <koru_common/log.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/task_local.hpp>

#include "hysteria2/auth.hpp"
#include "hysteria2/hop.hpp"
#include "hysteria2/obfs.hpp"
#include "hysteria2/packet_batch.hpp"
#include "hysteria2/quic_conn.hpp"
#include "hysteria2/tcp.hpp"
#include "hysteria2/tls.hpp"

namespace koru_proxy::hysteria2 {

using koru_common::IoError;
using koru_common::IoErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::size_t> g_live_drivers{0};

std::uint64_t ns_of(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Clock::time_point tp_of(std::uint64_t ns) {
  if (ns == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// A strand of its own for one of a connection's tasks, over the io_context
// the caller runs on. The caller's executor may be strands over strands over
// a task-local wrapper: every resumption, wait and wake-up of the driver
// would go through each of them, allocating as it goes.
asio::any_io_executor task_executor(const asio::any_io_executor& caller) {
  using ErasedStrand = asio::strand<asio::any_io_executor>;
  asio::any_io_executor base = koru_common::task::plain(caller);
  while (base.target_type() == typeid(ErasedStrand))
    base = koru_common::task::plain(base.target<ErasedStrand>()->get_inner_executor());
  return koru_common::task::light_strand(base);
}

// Where this thread's driver turns join their packets: filled and sent
// before the turn waits (a send that must wait keeps its bytes apart).
std::span<std::uint8_t> send_area() {
  thread_local const std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[kBatchBytes]);
  return {area.get(), kBatchBytes};
}

// A drain that takes this many packets carrying stream bytes starts a
// receive pause (DriverOptions::receive_pause), unless more than
// kGatherInFlight of ours wait for their acknowledgement: an upload is
// clocked by the acknowledgements it receives, which a pause would hold
// back. A download's own window updates stay far below it.
constexpr std::uint32_t kGatherPackets = 2;
constexpr std::uint64_t kGatherInFlight = 16 * 1024;

// While the driver gathers packets, a reader is woken once this much waits
// in its queue, when the gathering ends, or after two receive pauses.
constexpr std::size_t kReaderWakeBytes = 32 * 1024;

struct WriteItem {
  std::vector<std::uint8_t> data;
  std::size_t written = 0;
  CreditHold credits;
};

// The driver's record of one open TCP stream.
struct StreamEntry {
  std::uint64_t id = 0;
  std::shared_ptr<StreamShared> shared;
  OpenResult::Sender open;
  std::deque<WriteItem> pending;
  std::vector<std::uint8_t> response;
  std::deque<std::vector<std::uint8_t>> inbound;
  bool fast_open = true;
  bool fin_sent = false;
  bool awaiting_response = true;
  bool fin_received = false;
  bool end_delivered = false;
  bool reader_gone = false;
  // Items went into the reader queue since its wake-up was last raised,
  // and the bytes they carry.
  bool reader_wake_due = false;
  std::size_t unannounced = 0;
  // Since when a wake-up left for a later pass is due.
  std::optional<Clock::time_point> wake_due_since;
  std::optional<IoErrorKind> error;
  std::string error_text;  // what happened, for the reader
  // An upload whose handle went after its shutdown goes on while it moves:
  // the bytes taken by the QUIC stream and acknowledged so far, and when
  // that last changed.
  std::uint64_t taken = 0;
  std::uint64_t moved = 0;
  Clock::time_point moved_at{};

  StreamEntry() = default;
  StreamEntry(StreamEntry&&) = default;
  StreamEntry& operator=(StreamEntry&&) = default;
  ~StreamEntry() {
    if (!shared) return;
    shared->credits->close();
    shared->reader.close();
  }

  void answer_open(std::optional<Hysteria2Error> result) {
    if (open) open.send(std::move(result));
  }

  void fail(IoErrorKind kind, Hysteria2Error why) {
    if (error) return;
    error = kind;
    error_text = why.display();
    shared->set_failure(kind, error_text);
    shared->credits->close();
    pending.clear();
    fin_sent = true;
    fin_received = true;
    answer_open(std::move(why));
  }

  // Puts an item into the reader queue; a queue found full asks the reader
  // to wake the driver as it makes room, then is offered the item again.
  koru_common::sync::QueueOffer offer(ReaderItem& item) {
    const koru_common::sync::QueueOffer first = shared->reader.try_push_quiet(item);
    if (first != koru_common::sync::QueueOffer::Full) return first;
    shared->driver_held.store(true);
    return shared->reader.try_push_quiet(item);
  }

  // Moves inbound chunks into the reader queue; true when it is full. The
  // reader is woken at most once a turn (wake_reader), for all the turn
  // queued.
  bool forward_inbound() {
    while (!inbound.empty()) {
      const std::size_t size = inbound.front().size();
      ReaderItem item{ReaderItem::Kind::Chunk, std::move(inbound.front()), IoErrorKind::Other, {}};
      switch (offer(item)) {
        case koru_common::sync::QueueOffer::Queued:
          inbound.pop_front();
          reader_wake_due = true;
          unannounced += size;
          continue;
        case koru_common::sync::QueueOffer::Full:
          inbound.front() = std::move(item.bytes);
          return true;
        case koru_common::sync::QueueOffer::Closed:
          inbound.clear();
          reader_gone = true;
          return false;
      }
    }
    if (fin_received && !end_delivered && !reader_gone) {
      ReaderItem item{error ? ReaderItem::Kind::Error : ReaderItem::Kind::End, {},
                      error.value_or(IoErrorKind::Other), error_text};
      switch (offer(item)) {
        case koru_common::sync::QueueOffer::Queued:
          end_delivered = true;
          reader_wake_due = true;
          break;
        case koru_common::sync::QueueOffer::Full:
          return true;
        case koru_common::sync::QueueOffer::Closed:
          reader_gone = true;
          break;
      }
    }
    return false;
  }

  // `gathering`: the driver passes again within a moment with more
  // packets; until then a reader with less than kReaderWakeBytes new in its
  // queue, whose queue has room and no end, is left to wait, for at most
  // `hold` since its first unannounced item (a wake-up is a post to the
  // reader's thread, and each one a write of its own downstream).
  void wake_reader(bool gathering, Clock::time_point now, Clock::duration hold) {
    if (!reader_wake_due) return;
    if (gathering && unannounced < kReaderWakeBytes && inbound.empty() && !end_delivered && !error) {
      if (!wake_due_since) wake_due_since = now;
      if (now - *wake_due_since < hold) return;
    }
    reader_wake_due = false;
    unannounced = 0;
    wake_due_since.reset();
    shared->reader.readable()->notify();
  }
};

// An upload left by its handle after its shutdown that moves nothing for
// this long is reset: the server has stopped reading it.
constexpr std::chrono::seconds kAbandonedUploadQuiet{10};

// A connection whose send credit the peer has left at nothing for this many
// probe timeouts takes no new stream: a reading peer answers within one.
constexpr std::uint64_t kSpentCreditPtos = 3;
// A server that went away. Its host answers our packets with ICMP port
// unreachable, which the connected socket reports as ECONNREFUSED on a
// receive or a send: this many refusals with no packet of the server's in
// between end the connection (one alone may be a stray left by an earlier
// peer on the port). Before the handshake completed the engine resends its
// first flight only after a second and more, and two are enough.
constexpr std::uint32_t kUnreachableRefusals = 3;
constexpr std::uint32_t kUnreachableRefusalsHandshaking = 2;
// A server that answers nothing (restarted with new keys, or its path lost):
// ours waits for acknowledgement while nothing at all comes back. After
// kUnfitAfter, asked again at least kUnfitAsks times (the engine's resends,
// its probes, a PING), the connection takes no new stream or session (the
// pool sets up another); after kNoAnswerAfter, asked again kNoAnswerAsks
// times, it is closed and what it carries fails. A live server acknowledges
// within a round trip and its ack delay: the engine's probe timeout (PTO)
// measures that, and on a slow path the times grow to kUnfitPtos and
// kNoAnswerPtos of it. The asks keep a pause of ours from counting. The
// close waits as long as the keep-alive's period: a path that goes dark for
// a few seconds (a network change, a busy link) keeps its downloads, while
// new requests already go to a fresh connection.
constexpr std::chrono::seconds kUnfitAfter{1};
constexpr std::uint32_t kUnfitAsks = 1;
constexpr std::uint32_t kUnfitPtos = 3;
constexpr std::chrono::seconds kNoAnswerAfter{10};
constexpr std::uint32_t kNoAnswerAsks = 2;
constexpr std::uint32_t kNoAnswerPtos = 9;
// While streams are open, a PING goes out after this long with nothing
// received, so that a server gone quiet under a download (which has nothing
// of ours to acknowledge) is asked and found out.
constexpr std::chrono::seconds kStreamProbeAfter{1};
// After a refusal the next PING goes sooner: the next refusal, or the
// server's answer, settles it.
constexpr std::chrono::milliseconds kRefusedProbeAfter{250};

// Closer than this, the driver's next pass comes sooner than a timer would.
constexpr std::chrono::microseconds kNearMoment{20};

// The driver's rest between turns. Whatever has work for it (its socket
// readable, its timer, a command, a front endpoint's datagram) raises it,
// from any thread, and a resting driver is posted on at once; a raise while
// it works is kept for its next rest.
class Rest {
 public:
  explicit Rest(const asio::any_io_executor& ex) : channel_(ex, 1) {}
  void raise() { (void)channel_.try_send(asio::error_code{}, 0); }
  // Ends at a raise, or when the waiting task is cancelled.
  asio::awaitable<void> wait() {
    asio::error_code ec;
    (void)co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_;
};

// When the driver's timer is due; what its wait has when it ends.
struct TimerArm {
  Clock::time_point at = Clock::time_point::max();
  bool armed = false;
};

// Datagrams from a front endpoint, received by a task of their own.
struct Inbox {
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> datagrams;
  std::optional<IoError> error;
};

struct DriverState {
  std::shared_ptr<const ClientConfig> config;
  std::unique_ptr<QuicConn> conn;
  asio::ip::udp::endpoint peer;
  std::optional<asio::ip::udp::socket> udp;
  std::optional<UdpBatchIo> batch_io;  // on `udp`
  std::vector<ReceivedPacket> received;
  std::shared_ptr<koru_common::DatagramSocket> endpoint;
  std::shared_ptr<Inbox> inbox;
  koru_common::task::TaskPtr endpoint_reader;
  std::shared_ptr<std::atomic<bool>> read_armed = std::make_shared<std::atomic<bool>>(false);
  // The last drain emptied the socket: until the armed wait reports it
  // readable again, a receive would find nothing.
  bool socket_dry = false;
  // The last drain stopped at its limit: datagrams are still waiting.
  bool datagrams_left = false;
  PacketObfs obfs = PacketObfs::none();
  std::optional<HopState> hop;

  std::shared_ptr<CommandQueue> queue;
  std::vector<DriverCommand> commands;  // one turn's batch, taken from the queue
  std::shared_ptr<koru_common::sync::Notify> wake;  // the command queue's
  std::shared_ptr<Rest> rest;
  koru_common::task::TaskPtr command_relay;  // from `wake` to `rest`
  // The one timer of the driver: the engine's expiry or the end of a send
  // deferral, moved only when the moment comes earlier.
  std::optional<asio::steady_timer> wake_timer;
  std::shared_ptr<TimerArm> timer_arm = std::make_shared<TimerArm>();
  std::shared_ptr<std::atomic<bool>> closed_flag;
  // Shown to the pool through the client handle.
  std::shared_ptr<ConnectionRoom> told = std::make_shared<ConnectionRoom>();
  // Since when the connection's send credit is spent, and when that is
  // looked at again.
  std::optional<Clock::time_point> credit_spent_since;
  std::optional<Clock::time_point> room_check;
  // The server has answered nothing for a while (check_answers): the
  // connection takes no new stream.
  bool unanswered = false;
  OneShot<koru_common::Result<bool, Hysteria2Error>>::Sender ready;
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();

  std::map<std::uint64_t, StreamEntry> streams;
  // When the next abandoned upload is due to be looked at again.
  std::optional<Clock::time_point> abandoned_check;
  std::uint64_t next_stream = 4;
  UdpRegistry udp_state;
  std::optional<AuthExchange> auth;
  bool authenticated = false;
  // Why a received packet ended the connection.
  std::optional<Hysteria2Error> failure;
  std::chrono::nanoseconds delay{200000};
  std::uint32_t threshold = 8;
  std::chrono::nanoseconds receive_pause{50000};
  std::chrono::nanoseconds keep_alive{std::chrono::seconds(10)};
  // The keep-alive period the engine has now (shorter while streams are open).
  std::chrono::nanoseconds keep_alive_set{0};

  // Liveness: ICMP refusals since the server's last packet; when its last
  // packet came; since when ours has waited for acknowledgement with
  // nothing received.
  std::uint32_t refusals = 0;
  Clock::time_point heard_at{};
  std::optional<Clock::time_point> asking_since;
  std::uint32_t asks = 0;  // ack-eliciting packets sent since then
  std::uint64_t last_ask = UINT64_MAX;

  std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(65535);
  std::vector<std::uint8_t> sbuf = std::vector<std::uint8_t>(1452);

  ~DriverState() {
    if (endpoint_reader) endpoint_reader->abort();
    if (command_relay) command_relay->abort();
    if (udp) {
      asio::error_code ec;
      udp->close(ec);
    }
  }

  // ---- Liveness --------------------------------------------------------

  // The connection's end for a reason of its own: kept as the exit, given
  // to every stream it carries, logged once.
  koru_common::IoError end_with(koru_common::IoErrorKind kind, std::string why) {
    IoError error(kind, fmt::format("server {} {}", config->address, why));
    if (!failure) {
      failure = Hysteria2Error::io(error);
      koru_common::log::warn(kDriverTarget, fmt::format("hysteria2 node '{}': connection ended: {}", config->name,
                                                        error.message()));
    }
    return error;
  }

  // One ICMP error reported by the socket: the connection's end once they
  // come in a row.
  std::optional<IoError> refused() {
    ++refusals;
    const std::uint32_t limit =
        conn->handshake_completed() ? kUnreachableRefusals : kUnreachableRefusalsHandshaking;
    if (refusals < limit) return std::nullopt;
    return end_with(IoErrorKind::ConnectionRefused,
                    fmt::format("unreachable ({} ICMP port-unreachable reports, no answer between)", refusals));
  }

  // Looks at the answers ours waits for: marks the connection as taking no
  // new stream (`unanswered`, told to the pool with the connection's room),
  // or ends it (an error), as the silence grows. The moment of the next look
  // is put in `next`.
  std::optional<IoError> check_answers(Clock::time_point now, Clock::time_point& next) {
    if (conn->closed() || conn->draining()) return std::nullopt;
    const QuicConn::Asking asked = conn->asking();
    if (asked.bytes_in_flight == 0) {
      asking_since.reset();
      unanswered = false;
      return std::nullopt;
    }
    if (!asking_since || heard_at > *asking_since) {
      asking_since = std::max(now, heard_at);
      asks = 0;
    }
    // Each later ack-eliciting packet (a resend, a probe, a PING) asks again.
    const std::uint64_t tx = asked.last_sent;
    if (tx != UINT64_MAX && tx != last_ask && tp_of(tx) > *asking_since) ++asks;
    last_ask = tx;
    const auto quiet = now - *asking_since;
    const std::chrono::nanoseconds pto(conn->pto());
    const Clock::duration unfit_after = std::max<Clock::duration>(kUnfitAfter, kUnfitPtos * pto);
    const Clock::duration no_answer_after = std::max<Clock::duration>(kNoAnswerAfter, kNoAnswerPtos * pto);
    if (quiet >= no_answer_after && asks >= kNoAnswerAsks)
      return end_with(IoErrorKind::TimedOut,
                      fmt::format("gave no answer for {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(quiet).count()));
    unanswered = quiet >= unfit_after && asks >= kUnfitAsks;
    // Looked at again when the next bound is reached; the resends and
    // probes bring passes too.
    next = *asking_since + (quiet < unfit_after ? unfit_after : no_answer_after);
    if (next <= now) next = Clock::time_point::max();
    return std::nullopt;
  }

  // The keep-alive of the moment: short while streams are open, shorter
  // still after an ICMP refusal.
  void tune_keep_alive() {
    std::chrono::nanoseconds want =
        streams.empty() ? keep_alive : std::min<std::chrono::nanoseconds>(keep_alive, kStreamProbeAfter);
    if (refusals > 0) want = std::min<std::chrono::nanoseconds>(want, kRefusedProbeAfter);
    if (want == keep_alive_set) return;
    keep_alive_set = want;
    conn->set_keep_alive_timeout(static_cast<std::uint64_t>(want.count()));
  }

  // ---- Packet I/O ------------------------------------------------------

  asio::awaitable<koru_common::IoResult<void>> send_datagram(std::span<const std::uint8_t> bytes,
                                                             const asio::ip::udp::endpoint& to) {
    if (endpoint) {
      auto sent = co_await endpoint->send(bytes);
      if (!sent) co_return koru_common::fail(std::move(sent.error()));
      co_return koru_common::IoResult<void>{};
    }
    for (;;) {
      asio::error_code ec;
      udp->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
      if (!ec) co_return koru_common::IoResult<void>{};
      if (ec == asio::error::connection_refused) {
        // The report of an earlier packet's ICMP error; this one was not sent.
        if (auto gone = refused()) co_return koru_common::fail(std::move(*gone));
        continue;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again)
        co_return koru_common::fail(IoError::from_error_code(ec));
      asio::error_code wait_ec;
      co_await udp->async_wait(asio::socket_base::wait_write,
                               asio::redirect_error(asio::use_awaitable, wait_ec));
    }
  }

  // Waits until the socket takes more.
  asio::awaitable<void> writable() {
    asio::error_code wait_ec;
    co_await udp->async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, wait_ec));
  }

  // Sends a batch of packets of `segment` bytes; what the socket's buffer
  // has no room for now is kept apart while the send waits.
  asio::awaitable<koru_common::IoResult<void>> send_batch(std::span<const std::uint8_t> bytes, std::size_t segment,
                                                          const asio::ip::udp::endpoint& to) {
    std::size_t sent = 0;
    std::error_code ec = batch_io->send(bytes, segment, to, sent);
    // The report of an earlier packet's ICMP error: what was not sent is sent again.
    while (ec == std::errc::connection_refused) {
      if (auto gone = refused()) co_return koru_common::fail(std::move(*gone));
      bytes = bytes.subspan(sent);
      ec = batch_io->send(bytes, segment, to, sent);
    }
    if (!ec) co_return koru_common::IoResult<void>{};
    if (ec != std::errc::operation_would_block) co_return koru_common::fail(IoError::from_error_code(ec));
    std::vector<std::uint8_t> held(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
    std::span<const std::uint8_t> unsent(held);
    for (;;) {
      co_await writable();
      ec = batch_io->send(unsent, segment, to, sent);
      if (!ec) co_return koru_common::IoResult<void>{};
      if (ec == std::errc::connection_refused) {
        if (auto gone = refused()) co_return koru_common::fail(std::move(*gone));
      } else if (ec != std::errc::operation_would_block) {
        co_return koru_common::fail(IoError::from_error_code(ec));
      }
      unsent = unsent.subspan(sent);
    }
  }

  // Where a packet for `to` goes: the port of the moment when ports hop.
  asio::ip::udp::endpoint destination(const asio::ip::udp::endpoint& to, Clock::time_point now) {
    if (hop && udp) return hop->destination(now);
    return to;
  }

  // The engine's packets, as many a call as it writes whole to one
  // destination, sent with segmentation.
  asio::awaitable<koru_common::IoResult<void>> transmit_batched() {
    for (bool more = true; more;) {
      const auto now = time->now();
      // The path's packet size grows as its probes are acknowledged.
      const std::size_t packet = std::min(conn->max_packet_size(), sbuf.size());
      // A batch takes as many packets as one send carries: the engine
      // paces between transmits, not between the sends of one. The first
      // packet has the room of the largest one we send, so that the engine
      // can write its path MTU probes there.
      const std::span<std::uint8_t> area = send_area();
      SegmentBatch batch(area, packet, sbuf.size());
      asio::ip::udp::endpoint to = peer;
      while (batch.open()) {
        const std::span<std::uint8_t> room = batch.room();
        asio::ip::udp::endpoint next = peer;
        const std::int64_t n = conn->write_packet(room, next, ns_of(now));
        if (n == 0) {
          more = false;
          break;
        }
        if (n < 0)
          co_return koru_common::fail(
              IoError(IoErrorKind::Other, std::string("quic send: ") + ngtcp2_strerror(static_cast<int>(n))));
        if (koru_common::log::enabled(koru_common::log::Level::Trace))
          koru_common::log::trace(kDriverTarget, "hysteria2 transmitting QUIC packet",
                                  {{"bytes", static_cast<std::uint64_t>(n)},
                                   {"queued", static_cast<std::uint64_t>(conn->queued_datagrams())}});
        if (!batch.empty() && next != to) {
          // Another path: what is joined goes first, this packet on its own.
          const Bytes alone(room.begin(), room.begin() + n);
          const asio::ip::udp::endpoint first_dest = destination(to, now), alone_dest = destination(next, now);
          auto sent = co_await send_batch(batch.bytes(), batch.segment(), first_dest);
          if (!sent) co_return sent;
          sent = co_await send_batch(alone, alone.size(), alone_dest);
          if (!sent) co_return sent;
          batch = SegmentBatch(area.first(0), packet);
          break;
        }
        to = next;
        batch.commit(static_cast<std::size_t>(n));
      }
      if (batch.empty()) continue;
      const asio::ip::udp::endpoint dest = destination(to, now);
      auto sent = co_await send_batch(batch.bytes(), batch.segment(), dest);
      if (!sent) co_return sent;
    }
    conn->update_tx_time(ns_of(time->now()));
    co_return koru_common::IoResult<void>{};
  }

  asio::awaitable<koru_common::IoResult<void>> transmit() {
    if (batch_io && obfs.kind() == PacketObfs::Kind::None) co_return co_await transmit_batched();
    for (;;) {
      const auto now = time->now();
      asio::ip::udp::endpoint to = peer;
      const std::int64_t n = conn->write_packet(sbuf, to, ns_of(now));
      if (n == 0) break;
      if (n < 0)
        co_return koru_common::fail(
            IoError(IoErrorKind::Other, std::string("quic send: ") + ngtcp2_strerror(static_cast<int>(n))));
      const asio::ip::udp::endpoint dest = hop && udp ? hop->destination(now) : to;
      const std::span<const std::uint8_t> packet(sbuf.data(), static_cast<std::size_t>(n));
      if (koru_common::log::enabled(koru_common::log::Level::Trace))
        koru_common::log::trace(kDriverTarget, "hysteria2 transmitting QUIC packet",
                                {{"bytes", static_cast<std::uint64_t>(n)},
                                 {"queued", static_cast<std::uint64_t>(conn->queued_datagrams())}});
      if (obfs.kind() == PacketObfs::Kind::None) {
        auto sent = co_await send_datagram(packet, dest);
        if (!sent) co_return sent;
      } else {
        for (const auto& datagram : obfs.obfuscate(packet)) {
          auto sent = co_await send_datagram(datagram, dest);
          if (!sent) co_return sent;
        }
      }
    }
    conn->update_tx_time(ns_of(time->now()));
    co_return koru_common::IoResult<void>{};
  }

  bool receive_packet(std::span<const std::uint8_t> datagram, asio::ip::udp::endpoint from) {
    const auto now = time->now();
    if (hop) from = hop->map_source(from);
    std::optional<Bytes> plain;
    std::span<const std::uint8_t> packet = datagram;
    if (obfs.kind() != PacketObfs::Kind::None) {
      plain = obfs.receive(datagram, from, now);
      if (!plain) return false;
      packet = *plain;
    }
    const int rv = conn->read_packet(from, packet, ns_of(now));
    refusals = 0;  // something listens on the server's port
    if (rv == 0) heard_at = now;
    if (rv != 0) {
      koru_common::log::debug(kDriverTarget,
                              std::string("hysteria2 could not receive QUIC packet: ") + ngtcp2_strerror(rv));
      // A server that speaks no version of ours: that is why it ends.
      if (!failure && rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION)
        failure = Hysteria2Error::quic("the server answered with version negotiation: no QUIC version in common");
      return false;
    }
    return true;
  }

  // Takes up to `limit` waiting datagrams; how many the engine accepted.
  koru_common::IoResult<std::uint32_t> drain_socket(std::size_t limit) {
    std::uint32_t accepted = 0;
    datagrams_left = false;
    if (!endpoint && socket_dry && read_armed->load()) return accepted;
    socket_dry = false;
    datagrams_left = true;  // until a receive finds none left
    for (std::size_t i = 0; i < limit; ++i) {
      if (endpoint) {
        std::vector<std::uint8_t> d;
        {
          std::lock_guard g(inbox->mu);
          if (inbox->datagrams.empty()) {
            if (inbox->error) return koru_common::fail(*inbox->error);
            datagrams_left = false;
            break;
          }
          d = std::move(inbox->datagrams.front());
          inbox->datagrams.pop_front();
        }
        if (receive_packet(d, peer)) ++accepted;
        continue;
      }
      received.clear();
      bool emptied = false;
      const std::error_code ec = batch_io->receive(received, limit - i, emptied);
      if (ec == std::errc::operation_would_block) {
        socket_dry = true;
        datagrams_left = false;
        break;
      }
      if (ec == std::errc::connection_refused) {  // an ICMP error of an earlier send
        if (auto gone = refused()) return koru_common::fail(std::move(*gone));
        continue;
      }
      if (ec) return koru_common::fail(IoError::from_error_code(ec));
      // The packets live in this thread's receive buffers until the next receive.
      for (const ReceivedPacket& p : received)
        if (receive_packet(p.bytes, p.from)) ++accepted;
      i += received.empty() ? 0 : received.size() - 1;
      if (emptied) {
        socket_dry = true;  // what came after arrives with the armed wait
        datagrams_left = false;
        break;
      }
    }
    received.clear();
    return accepted;
  }

  void arm_socket() {
    if (!udp || read_armed->exchange(true)) return;
    udp->async_wait(asio::socket_base::wait_read, [armed = read_armed, rest = rest](const asio::error_code&) {
      armed->store(false);
      rest->raise();
    });
  }

  // Wakes the driver at `until`: a wait already due sooner stands (it
  // finds the later moment when it ends), an earlier moment moves it.
  void arm_timer(Clock::time_point until, const asio::any_io_executor& ex) {
    if (until == Clock::time_point::max()) return;
    if (timer_arm->armed && timer_arm->at <= until) return;
    if (!wake_timer) wake_timer.emplace(ex);
    timer_arm->at = until;
    timer_arm->armed = true;
    wake_timer->expires_at(until);  // the wait it replaces ends cancelled
    wake_timer->async_wait(asio::bind_executor(ex, [arm = timer_arm, rest = rest](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      arm->armed = false;
      rest->raise();
    }));
  }

  // ---- Commands --------------------------------------------------------

  void handle_command(DriverCommand& command) {
    if (auto* open = std::get_if<OpenStream>(&command)) {
      const std::uint64_t id = next_stream;
      next_stream += 4;
      if (queue->senders_gone()) {
        open->reply.send(koru_common::fail(Hysteria2Error::closed()));
        return;
      }
      if (!conn->open_stream(static_cast<std::int64_t>(id))) {
        open->reply.send(koru_common::fail(Hysteria2Error::quic("stream open failed")));
        return;
      }
      auto shared = std::make_shared<StreamShared>();
      auto [open_tx, open_rx] = OpenResult::make();
      StreamEntry entry;
      entry.id = id;
      entry.shared = shared;
      entry.open = std::move(open_tx);
      entry.fast_open = open->fast_open;
      entry.pending.push_back(WriteItem{std::move(open->request), 0, {}});
      streams.erase(id);
      streams.emplace(id, std::move(entry));
      tell_carried();
      auto handle =
          std::make_unique<TcpStream>(id, CommandSender(koru_common::sync::CountedSender<DriverCommand>(queue)),
                                      shared, std::move(open_rx));
      open->reply.send(std::move(handle));  // an opener that left drops it: the entry is reaped
    } else if (auto* data = std::get_if<StreamData>(&command)) {
      auto it = streams.find(data->stream_id);
      if (it == streams.end() || it->second.error) return;  // the credits go back as the command goes
      it->second.pending.push_back(WriteItem{std::move(data->data), 0, std::move(data->credits)});
    } else if (auto* open_udp = std::get_if<OpenUdpSession>(&command)) {
      auto opened = open_udp_session(udp_state);
      tell_carried();
      open_udp->reply.send(std::move(opened));  // an opener that left drops the queue
    } else if (auto* close_udp = std::get_if<CloseUdpSession>(&command)) {
      close_udp_session(udp_state, close_udp->session_id);
    } else if (auto* send = std::get_if<SendUdp>(&command)) {
      send_udp(udp_state, *conn, send->address, send->payload, send->session_id);
    }
  }

  // ---- Streams ---------------------------------------------------------

  bool read_streams() {
    bool delivered = false;
    for (auto& [id, entry] : streams) entry.forward_inbound();
    const std::span<std::uint8_t> piece(rbuf.data(), std::min(rbuf.size(), kStreamPiece));
    for (const std::int64_t sid : conn->readable_streams()) {
      if (sid == kAuthStream || sid == kControlStream) {
        // Nothing more is read from the authentication stream.
        for (;;) {
          auto r = conn->stream_recv(sid, piece);
          if (!r || (r->size == 0)) break;
        }
        continue;
      }
      auto it = streams.find(static_cast<std::uint64_t>(sid));
      if (it == streams.end()) {
        for (;;) {
          auto r = conn->stream_recv(sid, piece);
          if (!r || r->size == 0 || r->fin) break;
        }
        continue;
      }
      StreamEntry& e = it->second;
      if (e.error || e.forward_inbound()) continue;
      for (;;) {
        // Past the response the bytes go to the reader as they are taken.
        std::vector<std::uint8_t> chunk;
        auto r = e.awaiting_response ? conn->stream_recv(sid, piece) : conn->stream_recv(sid, chunk, kStreamPiece);
        if (!r) {
          e.fail(IoErrorKind::ConnectionReset, Hysteria2Error::quic("stream receive: " + r.error()));
          e.forward_inbound();
          delivered = true;
          break;
        }
        if (r->size == 0 && !r->fin) break;
        delivered = true;
        if (r->size > 0) {
          if (e.awaiting_response) {
            e.response.insert(e.response.end(), piece.begin(),
                              piece.begin() + static_cast<std::ptrdiff_t>(r->size));
            const TcpResponse parsed = parse_tcp_response(e.response);
            if (parsed.state == TcpResponse::State::Ok) {
              e.awaiting_response = false;
              e.answer_open(std::nullopt);
              if (parsed.consumed < e.response.size())
                e.inbound.emplace_back(e.response.begin() + static_cast<std::ptrdiff_t>(parsed.consumed),
                                       e.response.end());
              std::vector<std::uint8_t>().swap(e.response);
            } else if (parsed.state == TcpResponse::State::Failed) {
              e.inbound.clear();
              e.fail(IoErrorKind::InvalidData, Hysteria2Error::protocol(parsed.error));
              e.forward_inbound();
              break;
            }
          } else {
            e.inbound.push_back(std::move(chunk));
          }
        }
        if (r->fin) {
          if (e.awaiting_response)
            e.fail(IoErrorKind::UnexpectedEof, Hysteria2Error::protocol("truncated TCP response"));
          else
            e.fin_received = true;
          e.forward_inbound();
          break;
        }
        if (e.forward_inbound() || e.error) break;
      }
    }
    return delivered;
  }

  bool write_streams() {
    bool progress = false;
    for (auto& [id, e] : streams) {
      const auto sid = static_cast<std::int64_t>(id);
      while (!e.pending.empty() && !e.error) {
        WriteItem& item = e.pending.front();
        const std::size_t left = item.data.size() - item.written;
        // Whole, the bytes move into the stream; a part is copied.
        const std::int64_t n = item.written == 0
                                   ? conn->stream_send(sid, std::move(item.data), false)
                                   : conn->stream_send(sid, std::span(item.data).subspan(item.written), false);
        if (n > 0) {
          progress = true;
          e.taken += static_cast<std::uint64_t>(n);
          item.written += static_cast<std::size_t>(n);
          if (static_cast<std::size_t>(n) == left) e.pending.pop_front();
          continue;
        }
        if (n == 0) break;
        const std::string why = ngtcp2_strerror(static_cast<int>(n));
        koru_common::log::debug(kDriverTarget, fmt::format("hysteria2 stream {} send failed: {}", id, why));
        e.fail(IoErrorKind::BrokenPipe, Hysteria2Error::quic("stream send: " + why));
        conn->shutdown_write(sid, 0);
        conn->shutdown_read(sid, 0);
        break;
      }
      if (e.pending.empty() && !e.error) {
        if (e.fast_open) e.answer_open(std::nullopt);
        // The end goes after the last write: once every credit is back, no
        // write is on its way in the command queue either.
        if (e.shared->shutdown.load(std::memory_order_acquire) && !e.fin_sent &&
            e.shared->credits->available() == kWriteCredits) {
          const int rv = conn->stream_finish(sid);
          if (rv == 1) {
            e.fin_sent = true;
            progress = true;
          } else if (rv < 0) {
            e.fail(IoErrorKind::BrokenPipe,
                   Hysteria2Error::quic(std::string("stream finish: ") + ngtcp2_strerror(rv)));
          }
        }
      }
      e.forward_inbound();
    }
    return progress;
  }

  bool reap_streams() {
    bool progress = false;
    const Clock::time_point now = time->now();
    abandoned_check.reset();
    for (auto it = streams.begin(); it != streams.end();) {
      StreamEntry& e = it->second;
      const auto sid = static_cast<std::int64_t>(it->first);
      const bool shut = e.shared->shutdown.load(std::memory_order_acquire);
      const bool handle_gone = e.shared->reader.closed();
      bool finished = !handle_gone ? e.fin_sent && (e.end_delivered || e.reader_gone) : !shut || e.error;
      bool stalled = false;
      if (!finished && handle_gone) {
        // Shut, then left: the upload goes on until the server has all of
        // it, or until it stops moving.
        const std::uint64_t acked = conn->acked(sid);
        if (e.fin_sent && acked >= e.taken) {
          finished = true;
        } else {
          if (e.moved_at == Clock::time_point{} || e.taken + acked != e.moved) {
            e.moved = e.taken + acked;
            e.moved_at = now;
          }
          stalled = now - e.moved_at >= kAbandonedUploadQuiet;
          if (!stalled) {
            const Clock::time_point due = e.moved_at + kAbandonedUploadQuiet;
            abandoned_check = abandoned_check ? std::min(*abandoned_check, due) : due;
          }
        }
      }
      if (!finished && !stalled) {
        ++it;
        continue;
      }
      if (stalled)
        koru_common::log::debug(kDriverTarget,
                                fmt::format("hysteria2 stream {} reset: its upload moved nothing "
                                            "for {}s after its user left",
                                            it->first, kAbandonedUploadQuiet.count()));
      if (!shut || e.error || stalled) progress |= conn->shutdown_write(sid, 0);
      progress |= conn->shutdown_read(sid, 0);
      conn->release_stream(sid);
      it = streams.erase(it);
    }
    return progress;
  }

  // Told as soon as a stream or session is added, before its opener holds
  // it, and after each turn.
  void tell_carried() {
    told->carried.store(streams.size() + udp_state.sessions.size(), std::memory_order_release);
  }

  // Whether a stream opened now could carry its request: the peer allows
  // another stream, and the connection's send credit has not been spent
  // past the moment a reading peer would have given more.
  void judge_open_room(Clock::time_point now) {
    room_check.reset();
    tell_carried();
    if (!authenticated) return;
    const QuicConn::OpenRoom room = conn->open_room();
    bool full = room.streams == 0;
    if (room.send_credit > 0) {
      credit_spent_since.reset();
    } else {
      if (!credit_spent_since) credit_spent_since = now;
      const auto grace = std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(kSpentCreditPtos * conn->pto()));
      if (now - *credit_spent_since >= grace)
        full = true;
      else
        room_check = *credit_spent_since + grace;
    }
    const bool credit_spent = !(room.streams == 0) && full;
    full = full || unanswered;
    if (told->no_new_stream.exchange(full, std::memory_order_acq_rel) != full)
      koru_common::log::debug(kDriverTarget,
                              full ? fmt::format("hysteria2 connection takes no new stream: {}",
                                                 room.streams == 0 ? "the server allows no more streams"
                                                 : credit_spent    ? "the server gives no more send credit"
                                                                   : "the server has answered nothing for a while")
                                   : std::string("hysteria2 connection takes new streams again"));
  }

  // ---- The loop ----------------------------------------------------------

  asio::awaitable<void> run() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Hysteria2Error exit = Hysteria2Error::closed();
    struct Ending {
      DriverState& d;
      Hysteria2Error& exit;
      ~Ending() {
        if (d.ready) {
          // A rejected certificate ends the handshake with the engine's
          // close; say why.
          if (exit.kind() == Hysteria2Error::Kind::Closed && d.conn && !d.conn->tls_failure().empty())
            exit = Hysteria2Error::tls(d.conn->tls_failure());
          else if (exit.kind() == Hysteria2Error::Kind::Closed && d.failure)
            exit = *d.failure;
          d.ready.send(koru_common::fail(exit));
        }
        // What ended the connection ends its streams: their reads and
        // writes name it rather than a bare close.
        if (d.failure && d.failure->io_error())
          for (auto& [id, e] : d.streams) e.fail(d.failure->io_error()->kind(), *d.failure);
        d.streams.clear();
        close_all_udp_sessions(d.udp_state);
        d.closed_flag->store(true, std::memory_order_release);
        d.queue->close();  // wakes the senders waiting for a place
      }
    } ending{*this, exit};

    heard_at = time->now();
    if (auto first = co_await transmit(); !first) {
      exit = failure ? *failure : Hysteria2Error::io(std::move(first.error()));
      co_return;
    }
    std::optional<Clock::time_point> deferral_start;
    std::uint32_t deferred = 0;
    std::optional<Clock::time_point> last_command;
    for (;;) {
      Clock::time_point now = time->now();
      bool timer = false;
      if (conn->expiry() <= ns_of(now)) {
        conn->handle_expiry(ns_of(now));
        timer = true;
      }
      std::uint32_t accepted = 0;
      auto drained = drain_socket(129);
      if (!drained) {
        exit = failure ? *failure : Hysteria2Error::io(std::move(drained.error()));
        co_return;
      }
      accepted = *drained;

      // Up to 64 commands a turn; taking them wakes the senders waiting for a place.
      commands.clear();
      const bool commands_over = queue->try_pop_many(commands, 64) == koru_common::sync::PopState::Closed;
      bool command_seen = !commands.empty();
      const bool commands_left = commands.size() == 64;
      for (DriverCommand& command : commands) handle_command(command);
      commands.clear();
      if (commands_over && !conn->closed() && !conn->draining()) {
        conn->close(0, "done");
        command_seen = true;
      }

      if (conn->handshake_completed() && !auth && !authenticated) {
        conn->open_stream(kAuthStream);
        conn->open_stream(kControlStream, true);
        auto built = build_auth_request(config->password, config->down);
        if (!built) {
          exit = std::move(built.error());
          co_return;
        }
        auth = std::move(*built);
      }
      if (!authenticated && auth) {
        if (auto outcome = poll_auth(*auth, *conn)) {
          if (!*outcome) {
            exit = std::move(outcome->error());
            co_return;
          }
          authenticated = true;
          auth.reset();
          tune_keep_alive();
          ready.send(**outcome);
        }
      }

      bool progress = reap_streams();
      bool delivered = false;
      bool streamed = false;  // stream bytes among what was delivered
      if (authenticated) {
        streamed = delivered = read_streams();
        delivered = dispatch_udp_messages(udp_state, *conn, rbuf) || delivered;
      }
      progress = write_streams() || progress;
      // A drain this full brings another pass within the receive pause (or
      // at once): the readers may wait for it.
      const bool gathering = receive_pause.count() > 0 && streamed && accepted >= kGatherPackets &&
                             conn->bytes_in_flight() <= kGatherInFlight;
      const Clock::time_point turn_end = time->now();
      const auto hold = std::chrono::duration_cast<Clock::duration>(2 * receive_pause);
      for (auto& [id, e] : streams) e.wake_reader(gathering, turn_end, hold);
      progress = reap_streams() || progress;

      now = time->now();
      if (command_seen) last_command = now;
      bool send = false;
      const auto end_deferral = [&] {
        deferred = 0;
        deferral_start.reset();
      };
      if (!authenticated) {
        send = true;
      } else if (last_command && now - *last_command < std::chrono::milliseconds(1)) {
        send = true;
      } else {
        bool decided = false;
        if (delivered && accepted > 0) {
          deferred += accepted;
          if (!deferral_start) deferral_start = now;
          if (progress) send = decided = true;
        } else if (!deferral_start || progress) {
          send = decided = true;
        }
        if (!decided) {
          if (conn->closed() || conn->draining() || deferred >= threshold || now - *deferral_start >= delay)
            send = true;
        }
      }
      if (send) {
        end_deferral();
        auto sent = co_await transmit();
        if (!sent) {
          koru_common::log::debug(kDriverTarget, "hysteria2 QUIC send failed: " + sent.error().message());
          exit = failure ? *failure : Hysteria2Error::io(std::move(sent.error()));
          co_return;
        }
      }
      if (conn->closed()) co_return;
      if (authenticated) tune_keep_alive();
      Clock::time_point liveness_check = Clock::time_point::max();
      if (authenticated) {
        if (auto dead = check_answers(time->now(), liveness_check)) {
          exit = *failure;
          co_return;
        }
      }
      judge_open_room(time->now());

      // Another pass at once when this one left work: its limits were met,
      // or the engine's timer ran. Anything else that brings work (a
      // datagram, a command, a reader's or writer's turn, the timer) raises
      // the rest. While a send is held back, the engine's moments wait for
      // its end: what they are for (an acknowledgement, mostly) goes out
      // with that send, and a pass before then would find nothing to do.
      const bool holding = deferral_start.has_value();
      const bool busy = (timer && !holding) || datagrams_left || commands_left;
      Clock::time_point until = holding ? *deferral_start + delay : tp_of(conn->expiry());
      if (abandoned_check) until = std::min(until, *abandoned_check);
      if (room_check) until = std::min(until, *room_check);
      until = std::min(until, liveness_check);
      // Stream bytes streaming in: the datagrams of the next moment are
      // taken together, with the socket's readiness left unwatched until
      // then. A drain that finds fewer watches it again.
      const bool gather = gathering && !busy;
      if (gather)
        until = std::min(until, now + std::chrono::duration_cast<Clock::duration>(receive_pause));
      else
        arm_socket();
      // A moment a few microseconds off (the engine's pacing) is met by
      // another pass rather than by a timer.
      if (busy || until <= time->now() + kNearMoment) {
        // Deferred, the next pass queues behind the others without waking the
        // reactor.
        co_await asio::defer(ex, asio::use_awaitable);
      } else {
        arm_timer(until, ex);
        co_await rest->wait();
      }
    }
  }
};

asio::awaitable<void> run_driver(std::unique_ptr<DriverState> state) {
  ++g_live_drivers;
  struct Count {
    ~Count() { --g_live_drivers; }
  } count;
  co_await state->run();
}

// Raises the driver's rest for each raise of its command queue's wake-up.
asio::awaitable<void> relay_commands(std::shared_ptr<koru_common::sync::Notify> wake, std::shared_ptr<Rest> rest) {
  for (;;) {
    const bool raised = co_await wake->take();
    rest->raise();  // closed or cancelled too: the driver looks once more
    if (!raised) co_return;
  }
}

asio::awaitable<void> read_endpoint(std::shared_ptr<koru_common::DatagramSocket> socket,
                                    std::shared_ptr<Inbox> inbox, std::shared_ptr<Rest> wake) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto n = co_await socket->recv(buf);
    std::lock_guard g(inbox->mu);
    if (!n) {
      inbox->error = std::move(n.error());
      wake->raise();
      co_return;
    }
    if (inbox->datagrams.size() < 1024)
      inbox->datagrams.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    wake->raise();
  }
}

}  // namespace

std::size_t live_drivers() noexcept { return g_live_drivers.load(); }

asio::awaitable<bool> CommandSender::send(DriverCommand command) const {
  if (!sender_) co_return false;
  auto reserve = sender_->reserve();
  const koru_common::sync::QueueOffer reserved = co_await std::move(reserve);
  // Closed, or Full when the wait was cancelled.
  if (reserved != koru_common::sync::QueueOffer::Queued) co_return false;
  const bool queued = sender_->push_reserved(std::move(command));
  co_return queued;
}

CommandSender::Try CommandSender::try_send(DriverCommand command) const {
  switch (sender_.try_push(std::move(command))) {
    case koru_common::sync::QueueOffer::Queued:
      return Try::Sent;
    case koru_common::sync::QueueOffer::Full:
      return Try::Full;
    case koru_common::sync::QueueOffer::Closed:
      break;
  }
  return Try::Closed;
}

Hysteria2Client::~Hysteria2Client() {
  sender_.reset();
  if (task_) task_->abort();
}

asio::awaitable<koru_common::Result<ClientPtr, Hysteria2Error>> Hysteria2Driver::spawn(
    std::shared_ptr<const ClientConfig> config, std::string server_name, asio::ip::udp::endpoint peer,
    koru_common::DatagramSocketPtr socket, DriverOptions options) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor ex = task_executor(caller);
  peer = koru_common::socket_protect::to_canonical_socket_addr(peer);
  auto state = std::make_unique<DriverState>();
  state->config = config;
  state->peer = peer;
  state->delay = options.delay;
  state->threshold = options.threshold;
  state->receive_pause = options.receive_pause;
  state->keep_alive = options.keep_alive;

  asio::ip::udp::endpoint local(peer.address().is_v4()
                                    ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                                    : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0));
  std::optional<std::size_t> max_size;
  if (socket) {
    if (auto l = socket->local_addr(); l && !l->ip.is_unspecified()) local = l->endpoint<asio::ip::udp>();
    if (auto m = socket->max_datagram_size()) max_size = std::max<std::size_t>(*m, 1200);
    state->endpoint = std::shared_ptr<koru_common::DatagramSocket>(std::move(socket));
  } else {
    auto bound = co_await koru_common::socket_protect::bind_udp_for(peer.address());
    if (!bound) co_return koru_common::fail(Hysteria2Error::io(std::move(bound.error())));
    koru_common::socket_protect::set_udp_recv_buffer(*bound);
    asio::error_code ec;
    local = bound->local_endpoint(ec);
    if (ec) co_return koru_common::fail(Hysteria2Error::io(IoError::from_error_code(ec)));
    bound->non_blocking(true, ec);
    state->udp.emplace(std::move(*bound));
    state->batch_io.emplace(state->udp->native_handle());
  }

  auto quic = build_quic_config(*config, options.extra_roots);
  if (!quic) co_return koru_common::fail(std::move(quic.error()));
  if (max_size) {
    quic->settings.max_tx_udp_payload_size = *max_size;
    state->sbuf.resize(*max_size);
  }
  std::array<std::uint8_t, 20> scid{};
  RAND_bytes(scid.data(), scid.size());
  QuicConn::Params params;
  params.tls = quic->tls.get();
  params.server_name = server_name;
  params.alpn = quic->alpn;
  params.settings = quic->settings;
  params.params = quic->params;
  params.local = local;
  params.peer = peer;
  params.scid = scid;
  params.datagram_recv_queue = quic->datagram_recv_queue;
  params.datagram_send_queue = quic->datagram_send_queue;
  params.now = ns_of(state->time->now());
  auto conn = QuicConn::create(std::move(params));
  if (!conn) co_return koru_common::fail(Hysteria2Error::quic("connect start: " + conn.error()));
  state->conn = std::move(*conn);

  state->wake = std::make_shared<koru_common::sync::Notify>();
  state->rest = std::make_shared<Rest>(ex);
  // The storage stays between bursts: the queue is busy for the connection's life.
  state->queue = std::make_shared<CommandQueue>(
      koru_common::sync::QueueOptions{.capacity = kCommandQueue,
                                      .readable = state->wake,
                                      .writable = std::make_shared<koru_common::sync::Notify>(),
                                      .counted_senders = true,
                                      .storage_only_while_busy = false});
  koru_common::sync::CountedSender<DriverCommand> token(state->queue);
  state->closed_flag = std::make_shared<std::atomic<bool>>(false);
  switch (config->obfs) {
    case Hysteria2ObfsKind::None:
      break;
    case Hysteria2ObfsKind::Salamander:
      state->obfs = PacketObfs::salamander(config->obfs_password);
      break;
    case Hysteria2ObfsKind::Gecko:
      state->obfs = PacketObfs::gecko(config->obfs_password, config->gecko_min, config->gecko_max);
      break;
  }
  if (state->udp && config->ports) {
    auto hop = parse_hop_ports(peer, *config->ports, config->hop_min_seconds, config->hop_max_seconds,
                               state->time->now());
    if (!hop) co_return koru_common::fail(std::move(hop.error()));
    state->hop = std::move(*hop);
  }
  if (state->udp && !state->hop) {
    // Connected, the socket hears of the ICMP errors its packets meet (a
    // server gone from its port), and takes datagrams of the server alone.
    asio::error_code ec;
    state->udp->connect(peer, ec);
    if (ec) co_return koru_common::fail(Hysteria2Error::io(IoError::from_error_code(ec)));
  }
  auto [ready_tx, ready_rx] = OneShot<koru_common::Result<bool, Hysteria2Error>>::make();
  state->ready = std::move(ready_tx);
  if (state->endpoint) {
    state->inbox = std::make_shared<Inbox>();
    state->endpoint_reader = koru_common::task::spawn(
        task_executor(caller), read_endpoint(state->endpoint, state->inbox, state->rest));
  }
  state->command_relay = koru_common::task::spawn(task_executor(caller), relay_commands(state->wake, state->rest));
  auto closed = state->closed_flag;
  std::shared_ptr<const ConnectionRoom> room = state->told;
  koru_common::task::TaskPtr task = koru_common::task::spawn(ex, run_driver(std::move(state)));
  // A spawn that gives up (its caller is cancelled) takes the driver with it.
  struct AbortUnlessKept {
    koru_common::task::TaskPtr task;
    bool kept = false;
    ~AbortUnlessKept() {
      if (!kept) task->abort();
    }
  } guard{task};

  auto [status, value] = co_await ready_rx.receive_until(options.deadline.value_or(Clock::time_point::max()));
  using Status = OneShot<koru_common::Result<bool, Hysteria2Error>>::Status;
  if (status == Status::TimedOut)
    co_return koru_common::fail(Hysteria2Error::quic("connect timeout after 10s"));
  if (status == Status::Closed || !value)
    co_return koru_common::fail(Hysteria2Error::quic("connection driver exited before ready"));
  if (!*value) co_return koru_common::fail(std::move(value->error()));
  guard.kept = true;
  co_return std::make_shared<Hysteria2Client>(CommandSender(std::move(token)), std::move(closed), task,
                                              **value, std::move(room));
}

}  // namespace koru_proxy::hysteria2
