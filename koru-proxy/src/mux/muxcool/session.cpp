#include "mux/muxcool/session.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/sync/wake.hpp>

namespace koru_proxy::mux::muxcool {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyError;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::mux::muxcool";

IoError session_closed() { return IoError(IoErrorKind::Other, "mux.cool session closed"); }

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// A Keep frame with a TCP stream's bytes.
bool carries_stream_data(const Bytes& frame) {
  if (frame.size() < 6) return false;
  const std::size_t l = (std::size_t{frame[0]} << 8) | frame[1];
  return frame[4] == kKeep && l == 4 && (frame[5] & kOptionData);
}
// A frame the server is expected to answer in time: a New frame, or TCP data
// (UDP datagrams may go unanswered by design, and End and KeepAlive get no
// answer).
bool asks_answer(const Bytes& frame) { return (frame.size() >= 6 && frame[4] == kNew) || carries_stream_data(frame); }

}  // namespace

// One message on a stream's inbound queue.
struct Incoming {
  enum class Kind : std::uint8_t { Data, End, Error };
  Kind kind = Kind::Data;
  Target target;
  Bytes payload;
  IoError error;
  bool closing = false;  // the Error is the server's End with the error bit
};

namespace {

// The next message of `inbox`; none once it ended and is empty. Taking a
// message gives back what it held but the payload bytes, which the caller
// gives back as it consumes them.
asio::awaitable<IoResult<std::optional<Incoming>>> next(Inbox& inbox) {
  for (;;) {
    std::optional<Incoming> m;
    const auto state = inbox.take(m);
    if (m) co_return std::move(m);
    if (state == koru_common::sync::PopState::Closed) {
      if (inbox.retired())
        co_return fail(IoError(IoErrorKind::ConnectionAborted,
                               "mux.cool: stream retired: consumer stalled past its receive bound"));
      co_return std::optional<Incoming>();
    }
    co_await inbox.wait();
    if (cancelled(co_await asio::this_coro::cancellation_state))
      co_return fail(IoError(IoErrorKind::Interrupted, "mux.cool: read cancelled"));
  }
}

}  // namespace

using Outbound = asio::experimental::concurrent_channel<void(asio::error_code, Bytes)>;

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(const asio::any_io_executor& ex, std::shared_ptr<koru_common::time::TimeSource> t)
      : executor(asio::make_strand(ex)), outbound(executor, kOutboundQueue), time(std::move(t)) {}

  asio::any_io_executor executor;  // the driver's strand
  Outbound outbound;
  std::shared_ptr<koru_common::time::TimeSource> time;
  mutable std::mutex mu;
  std::unordered_map<std::uint16_t, std::shared_ptr<Inbox>> table;
  std::unordered_set<std::uint16_t> flows;  // the ids in `table` that carry UDP datagrams
  std::shared_ptr<koru_transport::InboxShare> share = std::make_shared<koru_transport::InboxShare>(kSessionHoldBytes);
  std::atomic<bool> closed{false};
  std::atomic<bool> ids_exhausted{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint32_t> next_id{1};
  // The silence watch, in ticks of `time`: when the oldest request since
  // the server's last byte was queued (kNever: none waits), and when the
  // writer last put a TCP stream's bytes on the carrier.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> asked_since{kNever};
  std::atomic<std::int64_t> last_data_written{kNever};
  mutable std::atomic<bool> unanswered_told{false};
  koru_common::sync::Notify close_signal;
  std::shared_ptr<koru_common::sync::Notify> keep_alive_stop = std::make_shared<koru_common::sync::Notify>();
  asio::cancellation_signal stop_reader;  // touched on the strand only

  std::shared_ptr<Inbox> lookup(std::uint16_t id, bool* datagrams = nullptr) {
    std::lock_guard g(mu);
    auto it = table.find(id);
    if (datagrams) *datagrams = flows.contains(id);
    return it == table.end() ? nullptr : it->second;
  }
  std::shared_ptr<Inbox> remove(std::uint16_t id) {
    std::lock_guard g(mu);
    auto it = table.find(id);
    if (it == table.end()) return nullptr;
    auto inbox = std::move(it->second);
    table.erase(it);
    flows.erase(id);
    return inbox;
  }
  // Takes the id out of the table (its queue ends), then optionally tells
  // the server with an End frame.
  void forget(std::uint16_t id, bool send_end) {
    if (auto inbox = remove(id)) inbox->end();
    if (!send_end) return;
    asio::co_spawn(
        executor,
        [self = shared_from_this(), id]() -> asio::awaitable<void> {
          auto sent = self->send_frame(end_frame(id));
          (void)co_await std::move(sent);
        },
        asio::detached);
  }

  asio::awaitable<IoResult<void>> send_frame(Bytes frame) {
    if (closed.load(std::memory_order_acquire)) co_return fail(session_closed());
    // Noted before it is queued, so that an answer read at once clears it.
    if (asked_since.load(std::memory_order_relaxed) == kNever && asks_answer(frame)) {
      std::int64_t none = kNever;
      asked_since.compare_exchange_strong(none, ticks(time->now()));
    }
    asio::error_code ec;
    co_await outbound.async_send(asio::error_code{}, std::move(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(session_closed());
    co_return IoResult<void>{};
  }

  static std::int64_t ticks(koru_common::time::Clock::time_point t) { return t.time_since_epoch().count(); }
  static koru_common::time::Clock::time_point at(std::int64_t ticks) {
    return koru_common::time::Clock::time_point(koru_common::time::Clock::duration(ticks));
  }
  // The server sent something: nothing waits for it any more.
  void heard() {
    if (asked_since.load(std::memory_order_relaxed) == kNever) return;
    asked_since.store(kNever, std::memory_order_relaxed);
    unanswered_told.store(false, std::memory_order_relaxed);
  }
  // When the session counts as dead unless the server speaks first; none
  // while nothing waits for it.
  std::optional<koru_common::time::Clock::time_point> dead_at() const {
    const std::int64_t asked = asked_since.load(std::memory_order_relaxed);
    if (asked == kNever) return std::nullopt;
    const std::int64_t since = std::max(asked, last_data_written.load(std::memory_order_relaxed));
    return koru_common::time::deadline_after(at(since), kDeadAfter);
  }
  bool unanswered() const {
    const std::int64_t asked = asked_since.load(std::memory_order_relaxed);
    if (asked == kNever || closed.load(std::memory_order_acquire)) return false;
    if (time->now() < koru_common::time::deadline_after(at(asked), kUnansweredAfter)) return false;
    if (!unanswered_told.exchange(true))
      KORU_LOG(Info, kTarget,
               fmt::format("mux.cool: nothing received for {} s since a stream's request; no new streams on "
                           "this carrier",
                           kUnansweredAfter.count()));
    return true;
  }

  // The session's one end: every stream learns the cause, then its queue ends.
  void end(const IoError& cause) {
    if (ended.exchange(true)) return;
    closed.store(true, std::memory_order_release);
    KORU_LOG(Debug, kTarget, fmt::format("mux.cool driver exit: {}", cause.message()));
    std::unordered_map<std::uint16_t, std::shared_ptr<Inbox>> all;
    {
      std::lock_guard g(mu);
      all.swap(table);
      flows.clear();
    }
    for (auto& [id, inbox] : all) {
      Incoming m;
      m.kind = Incoming::Kind::Error;
      m.error = IoError(cause.kind(), fmt::format("mux.cool session aborted: {}", cause.message()));
      (void)inbox->offer(m, 0);
      inbox->end();
    }
    outbound.close();
    close_signal.notify();
    keep_alive_stop->notify();
    asio::post(executor, [self = shared_from_this()] { self->stop_reader.emit(asio::cancellation_type::all); });
  }
};

namespace {

using Carrier = std::shared_ptr<koru_common::ProxyStreamPtr>;

asio::awaitable<void> writer(std::shared_ptr<Core> core, Carrier carrier) {
  Bytes buffer;
  for (;;) {
    asio::error_code ec;
    Bytes frame = co_await core->outbound.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      core->end(IoError(IoErrorKind::Other, "mux.cool outbound channel closed"));
      co_return;
    }
    bool data = carries_stream_data(frame);
    buffer = std::move(frame);
    while (core->outbound.try_receive([&](asio::error_code e, Bytes more) {
      if (e) return;
      data = data || carries_stream_data(more);
      buffer.insert(buffer.end(), more.begin(), more.end());
    })) {
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
      auto w = co_await (*carrier)->write(std::span<const std::uint8_t>(buffer).subspan(done));
      if (!w) {
        core->end(w.error());
        co_return;
      }
      if (*w == 0) {
        core->end(IoError(IoErrorKind::WriteZero, "mux.cool session write returned zero"));
        co_return;
      }
      done += *w;
    }
    if (auto f = co_await (*carrier)->flush(); !f) {
      core->end(f.error());
      co_return;
    }
    if (data) core->last_data_written.store(Core::ticks(core->time->now()), std::memory_order_relaxed);
    buffer.clear();
  }
}

// Hands `m` to its stream (none: the id is unknown or gone). Within the
// stream's hold bound and the session's it goes in at once; past them the
// driver waits only while readers keep consuming, and a stream whose reader
// consumes nothing for the stall time is retired alone: the server gets its
// End, its reader what was queued and then the retirement.
// A stream the session's bound evicted for another's room (its reader had
// stalled): the server gets its End at its next frame for it.
void end_evicted(Core& core, std::uint16_t id, const std::shared_ptr<Inbox>& inbox) {
  if (core.ended.load() || !inbox->take_eviction()) return;
  KORU_LOG(Info, kTarget,
           fmt::format("mux.cool: retiring stream {}: consumer stalled while the session's receive bound was "
                       "full; what it held was dropped",
                       id));
  if (core.lookup(id) == inbox) core.forget(id, true);
}

asio::awaitable<void> deliver(Core& core, std::uint16_t id, std::shared_ptr<Inbox> inbox, Incoming m,
                              bool end_after) {
  if (!inbox) co_return;
  const std::uint64_t bytes = m.payload.size();
  auto delivering = inbox->deliver(m, bytes, *core.time);
  const auto offer = co_await std::move(delivering);
  if (offer == koru_transport::InboxOffer::Closed) end_evicted(core, id, inbox);
  if (end_after) {
    // The stream ends here anyway: its reader sees the end after what it holds.
    inbox->end();
    co_return;
  }
  if (offer == koru_transport::InboxOffer::Queued || offer == koru_transport::InboxOffer::Closed ||
      core.ended.load())
    co_return;
  KORU_LOG(Info, kTarget,
           fmt::format("mux.cool: retiring stream {}: {} ({} bytes undelivered)", id,
                       offer == koru_transport::InboxOffer::Flood ? "receive queue exhausted by frame flood"
                                                                  : "consumer stalled past its receive bound",
                       inbox->held_bytes()));
  inbox->retire();
  if (core.lookup(id) == inbox) core.forget(id, true);
}

Incoming error_message(std::string text) {
  Incoming m;
  m.kind = Incoming::Kind::Error;
  m.error = IoError(IoErrorKind::Other, std::move(text));
  return m;
}

// The carrier's bytes as the reader decodes them: each read takes what the
// carrier has (up to the free room), and every frame already in the buffer is
// decoded before the next read. The buffer holds the largest frame whole,
// and a read has about 64 KiB of room beside a frame's start.
class FrameBuffer {
 public:
  static constexpr std::size_t kCapacity = 2 + kMaxMeta + 2 + 65535 + 8 * 1024;

  FrameBuffer(koru_common::ProxyStream& carrier, Core& core) : carrier_(carrier), core_(core), bytes_(kCapacity) {}

  std::size_t buffered() const noexcept { return end_ - begin_; }
  std::span<const std::uint8_t> view(std::size_t n) const noexcept { return {bytes_.data() + begin_, n}; }
  void consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // At least `n` bytes buffered (views taken before are void once it read).
  // The carrier ending first is "mux.cool session closed".
  asio::awaitable<IoResult<void>> need(std::size_t n) {
    while (buffered() < n) {
      // What is left is a frame's start: moved to the front, so that the
      // read has the whole room and not the tail end of it.
      if (begin_ > 0) {
        std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(end_), bytes_.begin());
        end_ -= begin_;
        begin_ = 0;
      }
      auto r = co_await carrier_.read(std::span<std::uint8_t>(bytes_).subspan(end_));
      if (!r) co_return fail(std::move(r.error()));
      if (*r == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "mux.cool session closed"));
      core_.heard();
      end_ += *r;
    }
    co_return IoResult<void>{};
  }

 private:
  koru_common::ProxyStream& carrier_;
  Core& core_;
  Bytes bytes_;
  std::size_t begin_ = 0, end_ = 0;
};

// A TCP stream's data frames of one carrier read, still in the read buffer:
// handed over as one message when the reader is done with the buffer.
struct Gathered {
  std::uint16_t id = 0;
  std::shared_ptr<Inbox> inbox;
  std::vector<std::span<const std::uint8_t>> parts;
  std::size_t bytes = 0;
};
// What one gathered message holds at most.
constexpr std::size_t kGatherBytes = 64 * 1024;

asio::awaitable<void> reader(std::shared_ptr<Core> core, Carrier carrier) {
  FrameBuffer in(**carrier, *core);
  // A TCP stream's data frames are gathered while they lie in the buffer
  // and handed over together, each stream woken once, before the reader
  // reads the carrier again, waits for room or hands over anything else:
  // never a message and a wake-up per frame.
  std::vector<Gathered> gathered;
  std::vector<std::shared_ptr<Inbox>> unwoken;
  auto hand_over = [&](std::uint16_t id, std::shared_ptr<Inbox> inbox, Incoming m,
                       bool end_after) -> asio::awaitable<void> {
    for (auto& inbox_to_wake : unwoken) inbox_to_wake->wake().notify();
    unwoken.clear();
    auto delivering = deliver(*core, id, std::move(inbox), std::move(m), end_after);
    co_await std::move(delivering);
  };
  // Queued (the stream to be woken), dropped, or handed over with a wait
  // for room; false unless queued or dropped at once.
  auto offer = [&](const Gathered& g, Incoming& m, std::size_t bytes) {
    const auto offered = g.inbox->offer_unwoken(m, bytes);
    if (offered == koru_transport::InboxOffer::Closed) end_evicted(*core, g.id, g.inbox);
    if (offered == koru_transport::InboxOffer::Queued &&
        std::find(unwoken.begin(), unwoken.end(), g.inbox) == unwoken.end())
      unwoken.push_back(g.inbox);
    return offered == koru_transport::InboxOffer::Queued || offered == koru_transport::InboxOffer::Closed;
  };
  auto flush = [&]() -> asio::awaitable<void> {
    for (auto& g : gathered) {
      Incoming m;
      m.payload.reserve(g.bytes);
      for (auto part : g.parts) m.payload.insert(m.payload.end(), part.begin(), part.end());
      if (offer(g, m, g.bytes)) continue;
      // Past a bound: frame by frame, as they came, so that the stream
      // keeps all that fits and waits (or is retired) at the frame that
      // does not.
      for (auto part : g.parts) {
        Incoming one;
        one.payload.assign(part.begin(), part.end());
        if (offer(g, one, part.size())) continue;
        co_await hand_over(g.id, g.inbox, std::move(one), false);
      }
    }
    gathered.clear();
    for (auto& inbox : unwoken) inbox->wake().notify();
    unwoken.clear();
  };
  // At least `n` bytes buffered; what was gathered goes first when the
  // buffer must be read into (the gathered views lie in it).
  auto need = [&](std::size_t n) -> asio::awaitable<IoResult<void>> {
    if (in.buffered() >= n) co_return IoResult<void>{};
    co_await flush();
    co_return co_await in.need(n);
  };
  auto stop = [&](const IoError& e) -> asio::awaitable<void> {
    co_await flush();
    core->end(e);
  };
  for (;;) {
    if (auto r = co_await need(2); !r) co_return co_await stop(r.error());
    const auto head = in.view(2);
    const std::size_t l = (head[0] << 8) | head[1];
    if (l > kMaxMeta)
      co_return co_await stop(
          IoError(IoErrorKind::InvalidData, fmt::format("mux.cool: meta length {} exceeds {}", l, kMaxMeta)));
    if (auto r = co_await need(2 + l); !r) co_return co_await stop(r.error());
    auto parsed = parse_meta(in.view(2 + l).subspan(2));
    if (!parsed) co_return co_await stop(parsed.error());
    FrameMeta& f = *parsed;
    std::size_t frame = 2 + l;
    switch (f.status) {
      case kNew:
        co_return co_await stop(IoError(IoErrorKind::InvalidData, "mux.cool: server-initiated stream"));
      case kKeep:
        if (f.option & kOptionData) {
          if (auto r = co_await need(frame + 2); !r) co_return co_await stop(r.error());
          const auto len = in.view(frame + 2).subspan(frame);
          const std::size_t n = (len[0] << 8) | len[1];
          if (auto r = co_await need(frame + 2 + n); !r) co_return co_await stop(r.error());
          const auto data = in.view(frame + 2 + n).subspan(frame + 2);
          frame += 2 + n;
          bool datagrams = false;
          auto inbox = core->lookup(f.session_id, &datagrams);
          if (f.option & kOptionError) {
            in.consume(frame);
            frame = 0;
            co_await flush();
            co_await hand_over(f.session_id, std::move(inbox), error_message("mux.cool: remote stream error"), false);
          } else if (n > 0 && inbox && !datagrams) {
            auto g = std::find_if(gathered.begin(), gathered.end(), [&](const Gathered& x) { return x.id == f.session_id; });
            if (g != gathered.end() && g->bytes + n > kGatherBytes) {
              co_await flush();
              g = gathered.end();
            }
            if (g == gathered.end()) g = gathered.insert(gathered.end(), Gathered{f.session_id, inbox, {}, 0});
            g->parts.push_back(data);
            g->bytes += n;
          } else if (n > 0 && inbox) {
            // A datagram is one message of its own, with the address its frame names.
            Incoming m;
            m.target = std::move(f.target);
            m.payload.assign(data.begin(), data.end());
            in.consume(frame);
            frame = 0;
            co_await flush();
            co_await hand_over(f.session_id, std::move(inbox), std::move(m), false);
          }
        } else if (f.option & kOptionError) {
          in.consume(frame);
          frame = 0;
          co_await flush();
          co_await hand_over(f.session_id, core->lookup(f.session_id), error_message("mux.cool: remote stream error"),
                             false);
        }
        break;
      case kEnd: {
        in.consume(frame);
        frame = 0;
        co_await flush();
        auto inbox = core->remove(f.session_id);
        Incoming m;
        if (f.option & kOptionError) {
          m = error_message("mux.cool: remote stream closed with error");
          m.closing = true;
        } else {
          m.kind = Incoming::Kind::End;
        }
        co_await hand_over(f.session_id, std::move(inbox), std::move(m), true);
        break;
      }
      case kKeepAlive:
        break;
      default:
        co_return co_await stop(
            IoError(IoErrorKind::InvalidData, fmt::format("mux.cool: unknown frame status {}", f.status)));
    }
    in.consume(frame);
    if (core->ended.load()) co_return co_await stop(IoError(IoErrorKind::Other, "mux.cool session closed"));
  }
}

asio::awaitable<void> watch_close(std::shared_ptr<Core> core) {
  co_await core->close_signal.wait();
  core->end(session_closed());
}

// Sends a KeepAlive every kKeepAliveEvery and ends the session once a
// request has gone unanswered past kDeadAfter. A request waits at least
// kKeepAliveEvery before it can count as dead, so the watch needs no wake-up
// of its own: at the next KeepAlive it sees the request and waits for its
// moment.
asio::awaitable<void> keep_alive(std::weak_ptr<Core> weak, std::shared_ptr<koru_common::time::TimeSource> time,
                                 std::shared_ptr<koru_common::sync::Notify> stop) {
  static_assert(kDeadAfter >= kKeepAliveEvery);
  auto next_keep_alive = koru_common::time::deadline_after(time->now(), kKeepAliveEvery);
  for (;;) {
    auto wake = next_keep_alive;
    if (auto core = weak.lock()) {
      if (auto dead = core->dead_at()) wake = std::min(wake, *dead);
    } else {
      co_return;
    }
    co_await time->wait_until(wake, *stop);
    const auto now = time->now();
    if (now < wake) co_return;  // stopped, not due
    auto core = weak.lock();
    if (!core || core->closed.load()) co_return;
    if (auto dead = core->dead_at(); dead && now >= *dead) {
      KORU_LOG(Info, kTarget,
               fmt::format("mux.cool: nothing received for {} s while streams wait for the server; ending the "
                           "session",
                           kDeadAfter.count()));
      core->end(IoError(IoErrorKind::TimedOut,
                        fmt::format("mux.cool: the server sent nothing for {} s; carrier presumed dead",
                                    kDeadAfter.count())));
      co_return;
    }
    if (now < next_keep_alive) continue;
    auto sent = core->send_frame(keep_alive_frame());
    core.reset();
    if (!co_await std::move(sent)) co_return;
    next_keep_alive = koru_common::time::deadline_after(time->now(), kKeepAliveEvery);
  }
}

// Ends a stream or flow as it goes: End unless it was sent already.
void release(const std::shared_ptr<Core>& core, const std::shared_ptr<Inbox>& inbox, std::uint16_t id, bool done) {
  inbox->reader_gone();
  if (!core->closed.load()) core->forget(id, !done);
}

class Stream final : public koru_common::ProxyStream {
 public:
  Stream(SessionPtr session, std::shared_ptr<Core> core, std::uint16_t id, std::shared_ptr<Inbox> inbox)
      : session_(std::move(session)), core_(std::move(core)), inbox_(std::move(inbox)), id_(id) {}
  ~Stream() override { release(core_, inbox_, id_, done_); }

  // Fills as much of `buf` as the queued data covers: after the first
  // message (waited for) it takes the data messages already queued, so a
  // caller reading 64 KiB gets several frames' bytes in one call, as from a
  // plain connection. A message that is not data, met behind some bytes,
  // waits for the next read.
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty() || end_seen_) co_return std::size_t{0};
    std::size_t got = 0;
    for (;;) {
      if (rest_at_ < rest_.size()) {
        const std::size_t n = std::min(buf.size() - got, rest_.size() - rest_at_);
        std::copy_n(rest_.begin() + static_cast<std::ptrdiff_t>(rest_at_), n, buf.begin() + got);
        rest_at_ += n;
        got += n;
        inbox_->consumed(n);
        if (got == buf.size()) co_return got;
      }
      std::optional<Incoming> taken;
      if (held_) {
        if (got > 0) co_return got;
        taken.swap(held_);
      } else if (got > 0) {
        // Only what is already queued: the bytes in hand go out now.
        if (inbox_->take(taken) != koru_common::sync::PopState::Item) co_return got;
        if (taken->kind != Incoming::Kind::Data) {
          held_.swap(taken);
          co_return got;
        }
      } else {
        auto m = co_await next(*inbox_);
        if (!m) co_return fail(std::move(m.error()));
        if (!*m) {
          end_seen_ = true;
          if (core_->closed.load()) co_return fail(session_closed());
          co_return std::size_t{0};
        }
        taken = std::move(*m);
      }
      Incoming& in = *taken;
      switch (in.kind) {
        case Incoming::Kind::Data:
          rest_ = std::move(in.payload);
          rest_at_ = 0;
          break;
        case Incoming::Kind::End:
          end_seen_ = true;
          co_return std::size_t{0};
        case Incoming::Kind::Error:
          // A server of the v2ray line closes a stream the client ended
          // with the error bit, whatever it still had to send: after our
          // own End that is the stream's end, not a failure.
          if (in.closing && done_) {
            end_seen_ = true;
            co_return std::size_t{0};
          }
          co_return fail(std::move(in.error));
      }
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    if (done_) co_return fail(IoError(IoErrorKind::BrokenPipe, "mux.cool: stream closed"));
    const std::size_t n = std::min(data.size(), kMaxPayload);
    auto sent = core_->send_frame(keep_data_frame(id_, data.first(n)));
    if (auto r = co_await std::move(sent); !r) co_return fail(std::move(r.error()));
    co_return n;
  }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    if (done_) co_return IoResult<void>{};
    auto sent = core_->send_frame(end_frame(id_));
    if (auto r = co_await std::move(sent); !r) co_return r;
    // Only the writing ends: the server's answer to what was sent may
    // still be on its way, and its End (or the session's) ends the reading.
    done_ = true;
    co_return IoResult<void>{};
  }

 private:
  SessionPtr session_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<Inbox> inbox_;
  Bytes rest_;
  std::size_t rest_at_ = 0;
  std::optional<Incoming> held_;  // an End or Error met behind data, for the next read
  std::uint16_t id_;
  bool end_seen_ = false;
  bool done_ = false;
};

class PacketConn final : public koru_common::PacketConn {
 public:
  PacketConn(SessionPtr session, std::shared_ptr<Core> core, std::uint16_t id, std::shared_ptr<Inbox> inbox,
             koru_common::SocketAddr destination)
      : session_(std::move(session)),
        core_(std::move(core)),
        inbox_(std::move(inbox)),
        destination_(destination),
        id_(id) {}
  ~PacketConn() override { release(core_, inbox_, id_, false); }

  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    if (!co_await recv_lock_.lock())
      co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "mux.cool: read cancelled")));
    koru_common::sync::AsyncLockGuard held(recv_lock_);
    for (;;) {
      auto m = co_await next(*inbox_);
      if (!m) co_return fail(ProxyError::io(std::move(m.error())));
      if (*m) inbox_->consumed((*m)->payload.size());
      if (!*m || (*m)->kind == Incoming::Kind::End)
        co_return fail(ProxyError::io(IoError(IoErrorKind::UnexpectedEof, "mux.cool: UDP stream closed")));
      Incoming& in = **m;
      if (in.kind == Incoming::Kind::Error) co_return fail(ProxyError::io(std::move(in.error)));
      if (in.payload.empty()) continue;
      if (in.payload.size() > buf.size())
        co_return fail(ProxyError::proxy(fmt::format("mux.cool: UDP packet ({} bytes) exceeds read buffer ({} bytes)",
                                                     in.payload.size(), buf.size())));
      std::copy(in.payload.begin(), in.payload.end(), buf.begin());
      const auto* from = std::get_if<koru_common::SocketAddr>(&in.target);
      co_return koru_common::Received{in.payload.size(), from ? *from : destination_};
    }
  }

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           koru_common::SocketAddr target) override {
    // Refused here, it is one lost datagram; sent, it would end the carrier.
    if (data.size() > kMaxDatagram)
      co_return fail(ProxyError::proxy(fmt::format(
          "mux.cool: UDP packet ({} bytes) exceeds peer limit ({} bytes)", data.size(), kMaxDatagram)));
    auto sent = core_->send_frame(keep_udp_frame(id_, target, data));
    if (auto r = co_await std::move(sent); !r) co_return fail(ProxyError::io(std::move(r.error())));
    co_return data.size();
  }

  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    return fail(IoError(IoErrorKind::Unsupported, "mux.cool PacketConn has no local UDP addr (UDP-over-mux)"));
  }

 private:
  SessionPtr session_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<Inbox> inbox_;
  koru_common::sync::AsyncLock recv_lock_;
  koru_common::SocketAddr destination_;
  std::uint16_t id_;
};

}  // namespace

std::shared_ptr<Session> Session::create(const asio::any_io_executor& executor, koru_common::ProxyStreamPtr carrier,
                                         std::shared_ptr<koru_common::time::TimeSource> time,
                                         std::shared_ptr<koru_transport::InboxShare> share) {
  if (!time) time = koru_common::time::steady_time_source();
  auto core = std::make_shared<Core>(executor, time);
  if (share) core->share = std::move(share);
  auto shared_carrier = std::make_shared<koru_common::ProxyStreamPtr>(std::move(carrier));
  asio::co_spawn(core->executor, reader(core, shared_carrier),
                 asio::bind_cancellation_slot(core->stop_reader.slot(), asio::detached));
  asio::co_spawn(core->executor, writer(core, shared_carrier), asio::detached);
  asio::co_spawn(core->executor, watch_close(core), asio::detached);
  asio::co_spawn(core->executor, keep_alive(core, std::move(time), core->keep_alive_stop), asio::detached);
  return std::make_shared<Session>(std::move(core));
}

Session::~Session() { close(); }

void Session::close() {
  core_->closed.store(true, std::memory_order_release);
  core_->close_signal.notify();
}

bool Session::closed() const noexcept { return core_->closed.load(std::memory_order_acquire); }

bool Session::ids_exhausted() const noexcept { return core_->ids_exhausted.load(std::memory_order_acquire); }

bool Session::unanswered() const noexcept { return core_->unanswered(); }

std::size_t Session::stream_count() const {
  std::lock_guard g(core_->mu);
  return core_->table.size();
}

asio::awaitable<IoResult<void>> Session::send_frame(Bytes frame) {
  auto sent = core_->send_frame(std::move(frame));
  co_return co_await std::move(sent);
}

asio::awaitable<IoResult<std::uint16_t>> Session::register_stream(Network network, const std::string& host,
                                                                  std::uint16_t port, std::shared_ptr<Inbox>& inbox) {
  if (closed()) co_return fail(session_closed());
  std::uint32_t id = core_->next_id.load();
  for (;;) {
    if (id > 65535) {
      core_->ids_exhausted.store(true, std::memory_order_release);
      co_return fail(IoError(IoErrorKind::Other, "mux.cool session id space exhausted"));
    }
    if (core_->next_id.compare_exchange_weak(id, id + 1)) break;
  }
  const auto sid = static_cast<std::uint16_t>(id);
  auto frame = encode_new_frame(sid, network, host, port);
  if (!frame) co_return fail(std::move(frame.error()));
  inbox = std::make_shared<Inbox>(core_->share,
                                  koru_transport::InboxLimits{.bytes = kStreamHoldBytes});
  {
    std::lock_guard g(core_->mu);
    core_->table[sid] = inbox;
    if (network == Network::Udp) core_->flows.insert(sid);
  }
  auto sent = core_->send_frame(std::move(*frame));
  if (auto r = co_await std::move(sent); !r) {
    core_->forget(sid, false);
    co_return fail(std::move(r.error()));
  }
  co_return sid;
}

asio::awaitable<IoResult<koru_common::ProxyStreamPtr>> Session::open_stream(std::string host, std::uint16_t port) {
  std::shared_ptr<Inbox> inbox;
  auto opened = register_stream(Network::Tcp, host, port, inbox);
  auto id = co_await std::move(opened);
  if (!id) co_return fail(std::move(id.error()));
  co_return koru_common::ProxyStreamPtr(std::make_unique<Stream>(shared_from_this(), core_, *id, std::move(inbox)));
}

asio::awaitable<IoResult<koru_common::PacketConnPtr>> Session::open_packet_conn(std::string host, std::uint16_t port,
                                                                                koru_common::SocketAddr source) {
  std::shared_ptr<Inbox> inbox;
  auto opened = register_stream(Network::Udp, host, port, inbox);
  auto id = co_await std::move(opened);
  if (!id) co_return fail(std::move(id.error()));
  co_return koru_common::PacketConnPtr(
      std::make_shared<PacketConn>(shared_from_this(), core_, *id, std::move(inbox), source));
}

}  // namespace koru_proxy::mux::muxcool
