#include "koru_transport/smux.hpp"

#include "koru_transport/stream_inbox.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/write_vectored.hpp>

namespace koru_transport::smux {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::sync::Notify;
using koru_transport::InboxOffer;
using koru_transport::InboxShare;
using koru_transport::InboxLimits;
using koru_transport::StreamInbox;
using koru_common::time::Clock;
using koru_common::time::TimeSource;

namespace {

// Every smux session (the multiplexing client's, kcptun's, the gost
// plugin's) logs under the multiplexer's target.
constexpr std::string_view kTarget = "koru_proxy::mux::smux";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

IoError closed_session() { return IoError(IoErrorKind::BrokenPipe, "smux session closed"); }
IoError retired_error() {
  return IoError(IoErrorKind::ConnectionAborted,
                 "smux stream retired: consumer stalled past its receive share");
}
IoError queue_gone() { return IoError(IoErrorKind::Other, "smux outbound queue closed"); }

std::string_view command_name(std::uint8_t c) { return c == kFin ? "FIN" : "NOP"; }

// A frame's header: `length` payload bytes follow.
std::array<std::uint8_t, kHeaderSize> frame_header(std::uint8_t command, std::uint32_t stream_id,
                                                   std::size_t length) {
  const auto len = static_cast<std::uint16_t>(length);
  return {kVersion,
          command,
          static_cast<std::uint8_t>(len),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(stream_id),
          static_cast<std::uint8_t>(stream_id >> 8),
          static_cast<std::uint8_t>(stream_id >> 16),
          static_cast<std::uint8_t>(stream_id >> 24)};
}

// The header of a PSH frame whose `length` payload bytes follow apart.
std::vector<std::uint8_t> encode_psh_header(std::uint32_t stream_id, std::size_t length) {
  const auto h = frame_header(kPsh, stream_id, length);
  return {h.begin(), h.end()};
}

std::string print_duration(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

// How much of the carrier is read ahead of the frame being parsed: frame
// headers and small payloads come out of it instead of a read of their own,
// and so does every payload that goes straight into a waiting reader's
// buffer. What a payload held for a later read still lacks once the
// read-ahead is used up is read straight into it when it is this long or
// longer (a read costs less than copying that much).
constexpr std::size_t kReadAhead = 256 * 1024;
constexpr std::size_t kReadDirect = 4 * 1024;
// The most bytes of frames the writer hands to the carrier in one write.
constexpr std::size_t kWriteBatch = 256 * 1024;

// The receive loop's view of the carrier: exact reads served from a
// read-ahead buffer; what the buffer lacks of a long payload is read
// straight into the payload.
class CarrierReader {
 public:
  explicit CarrierReader(koru_common::ProxyStream& carrier) : carrier_(carrier), buf_(kReadAhead) {}

  asio::awaitable<IoResult<void>> read_exact(std::span<std::uint8_t> out) {
    const std::size_t have = std::min(out.size(), end_ - begin_);
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), have, out.begin());
    begin_ += have;
    out = out.subspan(have);
    if (out.empty()) co_return IoResult<void>{};
    begin_ = end_ = 0;
    if (out.size() >= kReadDirect) {
      auto r = co_await koru_common::read_exact(carrier_, out, "early eof");
      co_return r;
    }
    while (end_ < out.size()) {
      auto n = co_await carrier_.read(std::span(buf_.data() + end_, buf_.size() - end_));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "early eof"));
      end_ += *n;
    }
    std::copy_n(buf_.begin(), out.size(), out.begin());
    begin_ = out.size();
    co_return IoResult<void>{};
  }

  // The bytes read ahead and not parsed yet.
  std::span<const std::uint8_t> buffered() const noexcept {
    return std::span(buf_.data() + begin_, end_ - begin_);
  }
  void consume(std::size_t n) noexcept { begin_ += n; }
  // Reads at least one more byte of the carrier into the read-ahead.
  asio::awaitable<IoResult<void>> fill() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == buf_.size()) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.end(), buf_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    auto n = co_await carrier_.read(std::span(buf_.data() + end_, buf_.size() - end_));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "early eof"));
    end_ += *n;
    co_return IoResult<void>{};
  }

  // Drops `n` bytes of the carrier, through one 8192-byte scratch buffer
  // for what was not read ahead.
  asio::awaitable<IoResult<void>> discard(std::size_t n) {
    const std::size_t have = std::min(n, end_ - begin_);
    begin_ += have;
    n -= have;
    std::array<std::uint8_t, 8192> scratch{};
    while (n > 0) {
      const std::size_t step = std::min(n, scratch.size());
      auto r = co_await koru_common::read_exact(carrier_, std::span(scratch.data(), step), "early eof");
      if (!r) co_return r;
      n -= step;
    }
    co_return IoResult<void>{};
  }

 private:
  koru_common::ProxyStream& carrier_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// A received payload's bytes, left uninitialised until the carrier's
// bytes are read into them.
struct Payload {
  Payload() = default;
  explicit Payload(std::size_t n) : data(std::make_unique_for_overwrite<std::uint8_t[]>(n)), size(n) {}
  std::span<std::uint8_t> span() { return {data.get(), size}; }
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

// One received PSH payload, read from the front.
struct Chunk {
  Payload bytes;
  std::size_t offset = 0;
  std::size_t left() const { return bytes.size - offset; }
};

}  // namespace

// What the session and a stream share.
struct StreamShared {
  StreamShared(std::uint32_t i, std::shared_ptr<InboxShare> share, InboxLimits limits)
      : id(i), inbox(std::move(share), limits) {}
  const std::uint32_t id;
  // What was received and not consumed yet; it ends when the entry leaves
  // the stream table.
  StreamInbox<Chunk> inbox;
  std::mutex mu;  // the lent buffer below
  bool reader_gone = false;
  // A reader waiting with nothing queued lends its buffer: the receive loop
  // copies payloads straight into it (`filled` bytes so far) while nothing
  // is queued, instead of queuing chunks for a later copy.
  std::span<std::uint8_t> parked;
  std::size_t filled = 0;
  bool reader_waits = false;

  // Under `mu`: payload bytes may go into the waiting reader's buffer.
  bool takes_locked() const {
    return reader_waits && !reader_gone && filled < parked.size() && inbox.empty() && !inbox.ended();
  }
  // Copies as much of `part` (the next bytes of a payload) as the waiting
  // reader has room for into its buffer; the count taken.
  std::size_t fill_reader(std::span<const std::uint8_t> part) {
    std::size_t n = 0;
    bool first = false;
    {
      std::lock_guard g(mu);
      if (!takes_locked()) return 0;
      n = std::min(part.size(), parked.size() - filled);
      std::copy_n(part.begin(), n, parked.begin() + static_cast<std::ptrdiff_t>(filled));
      first = filled == 0;
      filled += n;
    }
    if (first) inbox.wake().notify();
    return n;
  }
  void close_sender() { inbox.end(); }
};

namespace {

struct FlushDone {
  std::mutex mu;
  std::optional<bool> ok;
  Notify wake;
  void settle(bool v) {
    {
      std::lock_guard g(mu);
      if (ok) return;
      ok = v;
    }
    wake.notify();
  }
  std::optional<bool> get() {
    std::lock_guard g(mu);
    return ok;
  }
};

// What the writer answers for an item (a flush request, a lent write):
// failure when the item is dropped unanswered. `Done` has settle(bool).
template <class Done>
struct Ticket {
  std::shared_ptr<Done> done;
  Ticket() = default;
  explicit Ticket(std::shared_ptr<Done> d) : done(std::move(d)) {}
  Ticket(Ticket&& o) noexcept : done(std::move(o.done)) {}
  Ticket& operator=(Ticket&& o) noexcept {
    if (this != &o) {
      if (done) done->settle(false);
      done = std::move(o.done);
    }
    return *this;
  }
  ~Ticket() {
    if (done) done->settle(false);
  }
  void answer(bool ok) {
    if (done) done->settle(ok);
    done.reset();
  }
};
using FlushTicket = Ticket<FlushDone>;

// A stream's write whose bytes the frame refers to instead of a copy: the
// writer marks it taken when it gathers the frame, and done once the
// carrier has written it (or the frame was dropped unwritten). A write
// still queued can be withdrawn; one taken is waited for. Each stream keeps
// one and reuses it, as it has one write in progress at a time.
struct LentWrite {
  enum class Stage { Queued, Taken, Written, Failed };
  std::mutex mu;
  Stage stage = Stage::Queued;
  bool withdrawn = false;
  Notify wake;
  void settle(bool ok) {
    {
      std::lock_guard g(mu);
      if (stage == Stage::Written || stage == Stage::Failed) return;
      stage = ok ? Stage::Written : Stage::Failed;
    }
    wake.notify();
  }
  // The writer gathers the frame: false when its write was withdrawn.
  bool take() {
    std::lock_guard g(mu);
    if (withdrawn) return false;
    stage = Stage::Taken;
    return true;
  }
};

// A lent frame answers failure when it is dropped unwritten.
using LentTicket = Ticket<LentWrite>;

struct Item {
  // A whole frame, or the header of a lent one.
  std::vector<std::uint8_t> frame;
  FlushTicket flush;  // set for a flush request
  // The payload of a lent frame, in the writing stream's caller's buffer.
  std::span<const std::uint8_t> lent = {};
  LentTicket lender = {};
  std::size_t size() const { return frame.size() + lent.size(); }
};

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Item)>;

}  // namespace

struct Session::State : std::enable_shared_from_this<Session::State> {
  State(const asio::any_io_executor& ex, koru_common::ProxyStreamPtr c, SessionConfig cfg,
        std::shared_ptr<TimeSource> t)
      : executor(ex),
        carrier(std::move(c)),
        config(cfg),
        time(std::move(t)),
        share(cfg.receive_share ? cfg.receive_share
                                : std::make_shared<InboxShare>(std::max<std::uint64_t>(cfg.receive_budget, 1))),
        outbound(ex, kOutboundItems),
        spill(ex, kOutboundItems) {
    config.max_frame_size = std::clamp<std::uint64_t>(config.max_frame_size, 1, 65535);
    last_inbound = time->now();
  }

  asio::any_io_executor executor;
  koru_common::ProxyStreamPtr carrier;
  SessionConfig config;
  std::shared_ptr<TimeSource> time;
  std::shared_ptr<InboxShare> share;
  Channel outbound;
  Channel spill;
  asio::cancellation_signal stop_reader;

  mutable std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamShared>> table;
  Clock::time_point last_inbound;
  bool closed = false;
  std::uint32_t next_stream_id = 1;
  std::atomic<bool> stopping{false};
  // The wake-ups of the timed waits, raised when the session stops.
  std::vector<std::weak_ptr<Notify>> timers;

  bool is_closed() const {
    std::lock_guard g(mu);
    return closed;
  }

  std::shared_ptr<StreamShared> find(std::uint32_t id) {
    std::lock_guard g(mu);
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  }

  void remove(std::uint32_t id, const StreamShared* only = nullptr) {
    std::shared_ptr<StreamShared> gone;
    {
      std::lock_guard g(mu);
      auto it = table.find(id);
      if (it == table.end() || (only && it->second.get() != only)) return;
      gone = std::move(it->second);
      table.erase(it);
    }
    gone->close_sender();
  }

  void close() {
    std::vector<std::shared_ptr<StreamShared>> all;
    {
      std::lock_guard g(mu);
      closed = true;
      for (auto& [id, s] : table) all.push_back(std::move(s));
      table.clear();
    }
    for (auto& s : all) s->close_sender();
  }

  void shutdown() {
    close();
    if (stopping.exchange(true)) return;
    std::vector<std::shared_ptr<Notify>> wakes;
    {
      std::lock_guard g(mu);
      for (auto& w : timers)
        if (auto n = w.lock()) wakes.push_back(std::move(n));
      timers.clear();
    }
    for (auto& n : wakes) n->notify();
    // Closing wakes the writer and forwarder; what is still queued is then
    // dropped (reset clears it, a flush request among it answers failure),
    // and the queues stay closed.
    for (Channel* c : {&outbound, &spill}) {
      c->close();
      c->reset();
      c->close();
    }
    asio::post(executor,
               [self = shared_from_this()] { self->stop_reader.emit(asio::cancellation_type::all); });
  }

  std::shared_ptr<Notify> timer_wake() {
    auto n = std::make_shared<Notify>();
    std::lock_guard g(mu);
    std::erase_if(timers, [](const std::weak_ptr<Notify>& w) { return w.expired(); });
    timers.push_back(n);
    return n;
  }

  // A frame for a sender that must not wait: the outbound queue, else the
  // spill queue, else it is dropped.
  void send_nowait(std::uint32_t id, std::uint8_t command) {
    Item a{encode_frame(command, id), {}};
    if (outbound.try_send(asio::error_code{}, std::move(a))) return;
    Item b{encode_frame(command, id), {}};
    if (spill.try_send(asio::error_code{}, std::move(b))) return;
    KORU_LOG(Debug, kTarget, fmt::format("smux: dropping FIN for stream {}: outbound queues full", id));
  }

  // Queues an item, waiting for room; false when the queue is closed.
  asio::awaitable<bool> send(Item item) {
    if (stopping.load(std::memory_order_acquire)) co_return false;
    auto [ec] = co_await outbound.async_send(asio::error_code{}, std::move(item), kTuple);
    co_return !ec;
  }

  void retire(const std::shared_ptr<StreamShared>& s, std::string_view reason) {
    s->inbox.retire();
    KORU_LOG(Info, kTarget,
             fmt::format("smux: retiring stream {}: {} ({} bytes undelivered)", s->id, reason,
                         s->inbox.held_bytes()));
    remove(s->id, s.get());
    send_nowait(s->id, kFin);
  }

  // A stream the session's budget evicted for another's room (its reader
  // had stalled): it leaves the table and the server gets its FIN.
  void end_evicted(const std::shared_ptr<StreamShared>& s) {
    KORU_LOG(
        Info, kTarget,
        fmt::format("smux: retiring stream {}: consumer stalled while the session's receive budget was full; "
                    "what it held was dropped",
                    s->id));
    remove(s->id, s.get());
    send_nowait(s->id, kFin);
  }

  // Hands a payload to its stream. Within the stream's share and the
  // session's budget it goes in at once; past them the loop waits only as
  // long as readers keep consuming, and a stream whose reader consumes
  // nothing for the stall time is retired alone: its reader gets what was
  // queued, then the retirement.
  asio::awaitable<void> deliver(std::shared_ptr<StreamShared> s, Payload payload) {
    const std::uint64_t len = payload.size;
    Chunk chunk{std::move(payload), 0};
    auto offering = s->inbox.deliver(chunk, len, *time);
    switch (co_await std::move(offering)) {
      case InboxOffer::Queued:
      case InboxOffer::Closed:
        co_return;
      case InboxOffer::Flood:
        retire(s, "receive queue exhausted by frame flood");
        co_return;
      case InboxOffer::StreamFull:
      case InboxOffer::SessionFull:
        if (!stopping.load(std::memory_order_acquire))
          retire(s, "consumer stalled: undelivered payload held over its receive share");
        co_return;
    }
  }

  static asio::awaitable<void> recv_loop(std::shared_ptr<State> self) {
    std::array<std::uint8_t, kHeaderSize> h{};
    CarrierReader in(*self->carrier);
    for (;;) {
      auto r = co_await in.read_exact(h);
      if (!r) {
        KORU_LOG(Debug, kTarget, fmt::format("smux: session ends: {}", r.error().message()));
        break;
      }
      const Header hd = decode_header(h);
      if (hd.version != kVersion) {
        KORU_LOG(Warn, kTarget,
                 fmt::format("smux: protocol error: unsupported smux version {} from server; dropping session",
                             hd.version));
        break;
      }
      {
        std::lock_guard g(self->mu);
        self->last_inbound = self->time->now();
      }
      if (hd.command == kSyn) {
        KORU_LOG(Warn, kTarget, "smux: protocol error: unexpected SYN from server; dropping session");
        break;
      }
      if (hd.command == kFin || hd.command == kNop) {
        if (hd.length != 0) {
          KORU_LOG(Warn, kTarget,
                   fmt::format("smux: protocol error: {} frame carries {}B payload; dropping session",
                               command_name(hd.command), hd.length));
          break;
        }
        if (hd.command == kFin) self->remove(hd.stream_id);
        continue;
      }
      if (hd.command != kPsh) {
        KORU_LOG(Warn, kTarget,
                 fmt::format("smux: protocol error: unknown command {}; dropping session", hd.command));
        break;
      }
      if (hd.length == 0) continue;
      auto s = self->find(hd.stream_id);
      bool gone = !s || s->inbox.ended();
      if (!gone) {
        std::lock_guard g(s->mu);
        gone = s->reader_gone;
      }
      if (gone) {
        // Evicted for another stream's room while its reader stalled: the
        // server learns at its next frame for it.
        if (s && s->inbox.take_eviction() && !self->stopping.load(std::memory_order_acquire))
          self->end_evicted(s);
        if (!(co_await in.discard(hd.length))) break;
        continue;
      }
      // While the stream's reader waits with room, the payload goes from the
      // read-ahead straight into the reader's buffer: consumed at once, it
      // takes no permits. Only a whole payload goes there: a frame the
      // carrier cuts short gives its stream none of its bytes, as a queued
      // chunk would not.
      std::size_t left = hd.length;
      bool failed = false;
      while (in.buffered().size() < left) {
        bool waits = false;
        {
          std::lock_guard g(s->mu);
          waits = s->takes_locked();
        }
        if (!waits) break;
        if (!(co_await in.fill())) {
          failed = true;
          break;
        }
      }
      if (!failed && in.buffered().size() >= left) {
        const std::size_t took = s->fill_reader(in.buffered().first(left));
        in.consume(took);
        left -= took;
      }
      if (failed) break;
      if (left == 0) continue;
      // The rest becomes a chunk for a later read.
      Payload payload(left);
      if (!(co_await in.read_exact(payload.span()))) break;
      auto delivering = self->deliver(std::move(s), std::move(payload));
      co_await std::move(delivering);
      if (self->stopping.load(std::memory_order_acquire)) break;
    }
    self->shutdown();
  }

  // Hands a run of frames to the carrier in as few writes as it takes: one
  // vectored write where the carrier has them, else one joined buffer.
  asio::awaitable<IoResult<void>> write_frames(std::span<Item> frames, std::vector<std::uint8_t>& joined,
                                               std::vector<std::span<const std::uint8_t>>& parts) {
    if (frames.size() == 1 && frames.front().lent.empty()) {
      auto one = koru_common::write_all(*carrier, frames.front().frame);
      co_return co_await std::move(one);
    }
    if (!carrier->is_write_vectored()) {
      joined.clear();
      for (const Item& f : frames) {
        joined.insert(joined.end(), f.frame.begin(), f.frame.end());
        joined.insert(joined.end(), f.lent.begin(), f.lent.end());
      }
      auto all = koru_common::write_all(*carrier, joined);
      co_return co_await std::move(all);
    }
    parts.clear();
    for (const Item& f : frames) {
      if (!f.frame.empty()) parts.emplace_back(f.frame);
      if (!f.lent.empty()) parts.push_back(f.lent);
    }
    auto all = koru_common::write_all_vectored(*carrier, parts);
    co_return co_await std::move(all);
  }

  // Under the writer: an item gathered for the carrier; false for a lent
  // frame whose write was withdrawn, which is dropped.
  static bool gather(std::vector<Item>& batch, Item item) {
    if (item.lender.done && !item.lender.done->take()) return false;
    batch.push_back(std::move(item));
    return true;
  }

  // Frames already queued behind the one taken go out with it; the carrier
  // is flushed when the queue is empty, and at each flush request.
  static asio::awaitable<void> write_loop(std::shared_ptr<State> self) {
    std::vector<Item> batch;
    std::vector<std::uint8_t> joined;
    std::vector<std::span<const std::uint8_t>> parts;
    for (;;) {
      auto [ec, item] = co_await self->outbound.async_receive(kTuple);
      if (ec || self->stopping.load(std::memory_order_acquire)) break;
      batch.clear();
      std::size_t bytes = item.size();
      if (!gather(batch, std::move(item))) bytes = 0;
      // A closed queue answers every try at once: it ends the gathering,
      // and the next receive ends the writer.
      bool closed = false;
      while (!closed && (batch.empty() || !batch.back().flush.done) && bytes < kWriteBatch) {
        const bool took = self->outbound.try_receive([&](asio::error_code e, Item next) {
          if (e) {
            closed = true;
            return;
          }
          const std::size_t size = next.size();
          if (gather(batch, std::move(next))) bytes += size;
        });
        if (!took) break;
      }
      std::optional<FlushTicket> flush;
      if (!batch.empty() && batch.back().flush.done) {
        flush.emplace(std::move(batch.back().flush));
        batch.pop_back();
      }
      if (!batch.empty()) {
        auto w = co_await self->write_frames(batch, joined, parts);
        // The lent bytes are the carrier's now (or lost with it): their
        // writers go on.
        for (Item& f : batch) f.lender.answer(static_cast<bool>(w));
        batch.clear();
        if (!w) break;
      }
      if (flush) {
        auto f = co_await self->carrier->flush();
        flush->answer(static_cast<bool>(f));
        if (!f) break;
        continue;
      }
      if (!self->outbound.ready()) {
        auto f = co_await self->carrier->flush();
        if (!f) break;
      }
    }
    self->shutdown();
  }

  static asio::awaitable<void> forward_spill(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec, item] = co_await self->spill.async_receive(kTuple);
      if (ec || self->stopping.load(std::memory_order_acquire)) co_return;
      if (!(co_await self->send(std::move(item)))) co_return;
    }
  }

  static asio::awaitable<void> keep_alive_loop(std::shared_ptr<State> self) {
    const auto [interval, timeout] = *self->config.keep_alive;
    auto wake = self->timer_wake();
    auto next = self->time->now();
    for (;;) {
      next += interval;
      while (self->time->now() < next && !self->stopping.load(std::memory_order_acquire))
        co_await self->time->wait_until(next, *wake);
      if (self->stopping.load(std::memory_order_acquire)) co_return;
      Clock::duration silence{};
      {
        std::lock_guard g(self->mu);
        silence = std::max(Clock::duration::zero(), self->time->now() - self->last_inbound);
      }
      silence = std::chrono::duration_cast<std::chrono::milliseconds>(silence);
      if (silence > timeout) {
        KORU_LOG(
            Debug, kTarget,
            fmt::format("smux: no inbound frame for {}; declaring session dead", print_duration(silence)));
        self->shutdown();
        co_return;
      }
      auto sending = self->send(Item{encode_frame(kNop, 0), {}});
      if (!(co_await std::move(sending))) co_return;
    }
  }
};

namespace {

class SmuxStream final : public koru_common::ProxyStream {
 public:
  SmuxStream(std::shared_ptr<Session> owner, std::shared_ptr<Session::State> s,
             std::shared_ptr<StreamShared> sh)
      : owner_(std::move(owner)), s_(std::move(s)), sh_(std::move(sh)) {}

  ~SmuxStream() override {
    {
      std::lock_guard g(sh_->mu);
      sh_->reader_gone = true;
    }
    current_.reset();
    if (!fin_sent_ && !s_->is_closed()) s_->send_nowait(sh_->id, kFin);
    s_->remove(sh_->id, sh_.get());
    // What it held goes back to the session's bound.
    sh_->inbox.reader_gone();
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      if (!current_) {
        if (eof_) co_return std::size_t{0};
        bool closed_side = false;
        {
          std::lock_guard g(sh_->mu);
          closed_side = sh_->inbox.take(current_) == koru_common::sync::PopState::Closed;
          if (!current_ && !closed_side) {
            sh_->parked = buf;
            sh_->filled = 0;
            sh_->reader_waits = true;
          }
        }
        if (!current_) {
          if (closed_side) {
            if (sh_->inbox.retired()) co_return fail(retired_error());
            if (s_->is_closed()) co_return fail(closed_session());
            eof_ = true;
            co_return std::size_t{0};
          }
          // The buffer is lent until the wait ends, however it ends (the
          // frame may also go with the wait in it).
          struct Lent {
            StreamShared& sh;
            std::size_t take() {
              std::lock_guard g(sh.mu);
              sh.reader_waits = false;
              sh.parked = {};
              return std::exchange(sh.filled, 0);
            }
            ~Lent() { (void)take(); }
          } lent{*sh_};
          co_await sh_->inbox.wait();
          if (const std::size_t n = lent.take(); n > 0) co_return n;
          auto cs = co_await asio::this_coro::cancellation_state;
          if (cs.cancelled() != asio::cancellation_type::none)
            co_return fail(IoError(IoErrorKind::Interrupted, "smux: read cancelled"));
          continue;
        }
      }
      const std::size_t n = std::min(buf.size(), current_->left());
      std::copy_n(current_->bytes.data.get() + current_->offset, n, buf.begin());
      current_->offset += n;
      sh_->inbox.consumed(n);
      if (current_->left() == 0) current_.reset();
      co_return n;
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    if (sh_->inbox.retired()) co_return fail(retired_error());
    if (s_->is_closed()) co_return fail(closed_session());
    if (fin_sent_) co_return fail(IoError(IoErrorKind::BrokenPipe, "smux stream closed"));
    const std::size_t n = std::min<std::size_t>(data.size(), s_->config.max_frame_size);
    // The frame refers to the caller's bytes until the carrier has written
    // them, as a plain connection's write hands its bytes to the kernel. No
    // wait may end in an exception while they are lent; the caller's
    // setting comes back after.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto lending = lend(data.first(n));
    auto lent = co_await std::move(lending);
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (!lent) co_return fail(std::move(lent.error()));
    dirty_ = true;
    co_return n;
  }

  // Queues one PSH frame of `data` and waits until the carrier has written
  // it. Cancelled while it is still queued, the write is withdrawn (nothing
  // of it goes out); once the writer took it, it ends when the carrier
  // write does. However the wait ends (its frame may also go while it
  // waits, as when the context shuts down), a frame still queued is
  // withdrawn then.
  asio::awaitable<IoResult<void>> lend(std::span<const std::uint8_t> data) {
    // A write withdrawn earlier may still sit in the queue with the last
    // one: this write then takes a fresh one.
    if (!lent_ || lent_.use_count() > 1) lent_ = std::make_shared<LentWrite>();
    {
      std::lock_guard g(lent_->mu);
      lent_->stage = LentWrite::Stage::Queued;
      lent_->withdrawn = false;
    }
    struct Withdraw {
      LentWrite& w;
      // True when the frame was still queued: the writer now drops it.
      bool now() {
        std::lock_guard g(w.mu);
        if (w.stage != LentWrite::Stage::Queued) return false;
        w.withdrawn = true;
        return true;
      }
      ~Withdraw() { (void)now(); }
    } withdraw{*lent_};
    auto sending = s_->send(Item{encode_psh_header(sh_->id, data.size()), {}, data, LentTicket(lent_)});
    if (!(co_await std::move(sending))) co_return fail(queue_gone());
    for (;;) {
      {
        std::lock_guard g(lent_->mu);
        if (lent_->stage == LentWrite::Stage::Written) co_return IoResult<void>{};
        if (lent_->stage == LentWrite::Stage::Failed) co_return fail(queue_gone());
      }
      if (!co_await lent_->wake.take() && withdraw.now())
        co_return fail(IoError(IoErrorKind::Interrupted, "smux: write cancelled"));
    }
  }

  asio::awaitable<IoResult<void>> flush() override {
    if (!pending_flush_) {
      if (!dirty_) co_return IoResult<void>{};
      auto done = std::make_shared<FlushDone>();
      auto sending = s_->send(Item{{}, FlushTicket(done)});
      if (!(co_await std::move(sending))) co_return fail(queue_gone());
      dirty_ = false;
      pending_flush_ = std::move(done);
    }
    for (;;) {
      if (auto ok = pending_flush_->get()) {
        pending_flush_.reset();
        if (*ok) co_return IoResult<void>{};
        co_return fail(IoError(IoErrorKind::BrokenPipe, "smux writer gone"));
      }
      co_await pending_flush_->wake.wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return fail(IoError(IoErrorKind::Interrupted, "smux: flush cancelled"));
    }
  }

  asio::awaitable<IoResult<void>> shutdown() override {
    if (sh_->inbox.retired()) co_return fail(retired_error());
    if (fin_sent_) co_return IoResult<void>{};
    auto sending = s_->send(Item{encode_frame(kFin, sh_->id), {}});
    if (!(co_await std::move(sending))) co_return fail(queue_gone());
    fin_sent_ = true;
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<Session> owner_;
  std::shared_ptr<Session::State> s_;
  std::shared_ptr<StreamShared> sh_;
  std::optional<Chunk> current_;
  std::shared_ptr<FlushDone> pending_flush_;
  std::shared_ptr<LentWrite> lent_;
  bool eof_ = false;
  bool fin_sent_ = false;
  bool dirty_ = false;
};

}  // namespace

std::vector<std::uint8_t> encode_frame(std::uint8_t command, std::uint32_t stream_id,
                                       std::span<const std::uint8_t> payload) {
  const auto header = frame_header(command, stream_id, payload.size());
  // Sized at once and copied into: appending after a reserve leaves GCC a
  // growth path it cannot rule out, and it warns of a write past the end.
  std::vector<std::uint8_t> f(kHeaderSize + payload.size());
  std::copy(header.begin(), header.end(), f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + kHeaderSize);
  return f;
}

Header decode_header(std::span<const std::uint8_t, kHeaderSize> b) noexcept {
  Header h;
  h.version = b[0];
  h.command = b[1];
  h.length = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
  h.stream_id = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
  return h;
}

std::shared_ptr<Session> Session::create(const asio::any_io_executor& executor,
                                         koru_common::ProxyStreamPtr carrier, SessionConfig config,
                                         std::shared_ptr<TimeSource> time) {
  auto state = std::make_shared<State>(executor, std::move(carrier), config, std::move(time));
  auto reader = State::recv_loop(state);
  asio::co_spawn(executor, std::move(reader),
                 asio::bind_cancellation_slot(state->stop_reader.slot(), asio::detached));
  auto writer = State::write_loop(state);
  asio::co_spawn(executor, std::move(writer), asio::detached);
  auto spill = State::forward_spill(state);
  asio::co_spawn(executor, std::move(spill), asio::detached);
  if (config.keep_alive && config.keep_alive->first.count() > 0 && config.keep_alive->second.count() > 0) {
    auto keep = State::keep_alive_loop(state);
    asio::co_spawn(executor, std::move(keep), asio::detached);
  }
  return std::make_shared<Session>(std::move(state));
}

Session::~Session() { state_->shutdown(); }

asio::awaitable<IoResult<koru_common::ProxyStreamPtr>> Session::open_stream(
    std::shared_ptr<Session> session) {
  auto s = session->state_;
  std::shared_ptr<StreamShared> sh;
  {
    std::lock_guard g(s->mu);
    std::uint32_t id = 0;
    do {
      id = s->next_stream_id;
      s->next_stream_id += 2;
    } while (s->table.contains(id));
    if (s->closed) co_return fail(IoError(IoErrorKind::BrokenPipe, "smux session is closed"));
    sh = std::make_shared<StreamShared>(
        id, s->share, InboxLimits{.bytes = s->config.stream_receive_share, .items = kStreamChunks});
    s->table[id] = sh;
  }
  auto sending = s->send(Item{encode_frame(kSyn, sh->id), {}});
  if (!(co_await std::move(sending))) {
    s->remove(sh->id, sh.get());
    co_return fail(IoError(IoErrorKind::BrokenPipe, "smux writer gone"));
  }
  if (s->is_closed()) {
    s->remove(sh->id, sh.get());
    co_return fail(IoError(IoErrorKind::BrokenPipe, "smux session is closed"));
  }
  co_return std::make_unique<SmuxStream>(std::move(session), std::move(s), std::move(sh));
}

void Session::close() { state_->close(); }
void Session::shutdown() { state_->shutdown(); }
bool Session::is_closed() const noexcept { return state_->is_closed(); }
std::uint64_t Session::budget_available() const {
  return state_->share->available();
}

}  // namespace koru_transport::smux
