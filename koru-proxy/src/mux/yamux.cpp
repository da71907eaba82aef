#include "mux/yamux.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/read_chunks.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/write_vectored.hpp>

#include "mux/yamux_frame.hpp"

namespace koru_proxy::mux::yamux {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::sync::Notify;

namespace {

constexpr std::string_view kTarget = "koru_proxy::mux::yamux";
// The most carrier bytes one read takes.
constexpr std::size_t kCarrierRead = 256 * 1024;

IoError broken(std::string text) { return IoError(IoErrorKind::BrokenPipe, std::move(text)); }

// A one-shot outcome of a flush, set by the writer task.
struct Done {
  std::mutex mu;
  std::optional<IoResult<void>> value;
  Notify wake;
  void set(const IoResult<void>& r) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = r;
    }
    wake.notify();
  }
};

struct Out {
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<Done> done;
};

}  // namespace

struct StreamState {
  StreamState(std::uint32_t i, std::uint32_t window) : id(i), recv_window(window), send_window(window) {}
  const std::uint32_t id;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t front_pos = 0;
  std::uint64_t buffered = 0;
  std::uint32_t recv_window;  // bytes the server may still send
  std::uint32_t unacked = 0;  // bytes read and not yet given back as window
  std::uint32_t send_window;
  bool remote_fin = false;
  bool local_fin = false;
  bool reset = false;
  bool acked = false;
  bool received = false;  // a data frame came
  // A reader waiting with nothing buffered lends its buffer: data frames go
  // straight into it (`filled` bytes so far) while no chunk is buffered.
  std::span<std::uint8_t> parked;
  std::size_t filled = 0;
  bool reader_waits = false;
  Notify read_wake;
  Notify write_wake;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor e, koru_common::ProxyStreamPtr c, Config cfg)
      : ex(std::move(e)), carrier(std::move(c)), config(cfg), reader(cfg.stream_window) {}

  asio::any_io_executor ex;
  koru_common::ProxyStreamPtr carrier;
  const Config config;
  // Set by abort(), which then cancels what the two loops wait for.
  std::atomic<bool> aborted{false};
  asio::cancellation_signal stop_read;
  asio::cancellation_signal stop_write;
  FrameReader reader;

  mutable std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::uint64_t next_id = 1;
  std::uint64_t buffered_total = 0;
  std::optional<IoError> dead;  // why the connection ended
  bool graceful = false;        // the writer sends what is queued, shuts the carrier down and ends
  std::deque<Out> queue;
  std::size_t queued = 0;    // bytes in `queue`
  std::size_t inflight = 0;  // bytes the writer took and has not written yet
  std::vector<std::shared_ptr<StreamState>> room_waiters;
  int tasks = 2;
  // The writer found nothing to write and waits: the data path's frames
  // wake it only then.
  bool writer_idle = false;
  Notify writer_wake;

  std::atomic<bool> closed{false};
  std::atomic<bool> remote_goaway{false};

  // Bytes not yet handed to the carrier.
  std::size_t unwritten_locked() const { return queued + inflight; }
  bool room_locked() const { return unwritten_locked() < config.write_queue_bytes; }

  void push_locked(std::vector<std::uint8_t> bytes, std::shared_ptr<Done> done = nullptr) {
    queued += bytes.size();
    queue.push_back(Out{std::move(bytes), std::move(done)});
  }
  void push_header_locked(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    const auto h = encode_header(Header{type, flags, id, length});
    push_locked(std::vector<std::uint8_t>(h.begin(), h.end()));
  }

  // Marks the connection ended under the lock: every stream and waiting
  // flush sees `error`.
  void end_locked(const IoError& error) {
    if (dead) return;
    dead = error;
    closed.store(true);
    for (auto& [id, s] : streams) {
      s->read_wake.notify();
      s->write_wake.notify();
    }
    for (auto& s : room_waiters) s->write_wake.notify();
    room_waiters.clear();
    for (auto& o : queue) {
      if (o.done) o.done->set(fail(error));
    }
    queue.clear();
    queued = 0;
  }

  // The connection failed: nothing more is written.
  void abort(const IoError& error) {
    {
      std::lock_guard lock(mu);
      end_locked(error);
    }
    if (aborted.exchange(true)) return;
    writer_wake.notify();
    // The loops run on the strand `ex`: there the signals reach whatever
    // carrier operation each waits in.
    asio::post(ex, [self = shared_from_this()] {
      self->stop_read.emit(asio::cancellation_type::all);
      self->stop_write.emit(asio::cancellation_type::all);
    });
  }

  // Ends the connection with a go-away carrying `code`; the writer sends it
  // after what is queued and shuts the carrier down.
  void go_away(const IoError& error, std::uint32_t code) {
    {
      std::lock_guard lock(mu);
      if (dead) return;
      std::deque<Out> pending;
      pending.swap(queue);
      const std::size_t pending_bytes = queued;
      end_locked(error);
      // Frames already queued still go out (a flush then still reports the
      // end of the session): the server sees what was written before the end.
      for (auto& o : pending) {
        if (o.done) o.done->set(fail(error));
        if (!o.bytes.empty()) queue.push_back(Out{std::move(o.bytes), nullptr});
      }
      queued = pending_bytes;
      push_header_locked(FrameType::GoAway, 0, 0, code);
      graceful = true;
    }
    writer_wake.notify();
  }

  void task_done() {
    koru_common::ProxyStreamPtr last;
    {
      std::lock_guard lock(mu);
      if (--tasks == 0) last = std::move(carrier);
    }
  }

  // Handles one frame; false when the connection must end.
  bool handle(const FrameView& f);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
};

bool Core::handle(const FrameView& f) {
  const Header& h = f.header;
  switch (h.type) {
    case FrameType::Ping:
      if (h.flags & kSyn) {
        {
          // A server that pings without reading gets no answers past the
          // queue's bound, so its pings cannot grow the queue.
          std::lock_guard lock(mu);
          if (!dead && room_locked()) push_header_locked(FrameType::Ping, kAck, 0, h.length);
        }
        writer_wake.notify();
      }
      return true;
    case FrameType::GoAway:
      remote_goaway.store(true);
      KORU_LOG(Debug, kTarget, "yamux: the server sent go-away", {{"code", h.length}});
      return true;
    case FrameType::Data:
    case FrameType::WindowUpdate:
      break;
  }
  if (h.stream_id == 0) {
    go_away(IoError(IoErrorKind::InvalidData, "yamux: stream frame on stream 0"), kGoAwayProtocolError);
    return false;
  }
  std::unique_lock lock(mu);
  if (dead) return false;
  auto it = streams.find(h.stream_id);
  if (it == streams.end()) {
    if ((h.flags & kSyn) && h.stream_id % 2 == 0 && room_locked()) {
      // The client serves no streams: the server's stream is reset at once.
      push_header_locked(FrameType::WindowUpdate, kRst, h.stream_id, 0);
      lock.unlock();
      writer_wake.notify();
      KORU_LOG(Debug, kTarget, "yamux: server-initiated stream dropped (reset)", {{"stream", h.stream_id}});
    }
    // Otherwise a stream that already ended here: its late frames are dropped.
    return true;
  }
  auto s = it->second;
  if (h.flags & kAck) s->acked = true;
  if (h.type == FrameType::WindowUpdate && h.length > 0) {
    const std::uint64_t grown = std::uint64_t{s->send_window} + h.length;
    s->send_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, UINT32_MAX));
    s->write_wake.notify();
  }
  if (h.type == FrameType::Data && h.length > 0) {
    if (h.length > s->recv_window) {
      const std::uint32_t window = s->recv_window;
      lock.unlock();
      go_away(IoError(IoErrorKind::InvalidData,
                      fmt::format("yamux: stream {} received {} bytes beyond its receive window of {} bytes",
                                  h.stream_id, h.length, window)),
              kGoAwayProtocolError);
      return false;
    }
    if (buffered_total + h.length > config.connection_window) {
      lock.unlock();
      go_away(IoError(IoErrorKind::InvalidData, "yamux: connection receive window exceeded"), kGoAwayProtocolError);
      return false;
    }
    s->recv_window -= h.length;
    s->received = true;
    if (!s->reset && !s->remote_fin) {
      // As much as the waiting reader has room for goes into its buffer,
      // read at once (the reader gives the window back when it takes it);
      // the rest is buffered behind it.
      std::size_t direct = 0;
      if (s->reader_waits && s->chunks.empty())
        direct = std::min<std::size_t>(h.length, s->parked.size() - s->filled);
      if (direct > 0) {
        std::memcpy(s->parked.data() + s->filled, f.payload.data(), direct);
        s->filled += direct;
      }
      if (direct < h.length) {
        s->buffered += h.length - direct;
        buffered_total += h.length - direct;
        s->chunks.emplace_back(f.payload.begin() + static_cast<std::ptrdiff_t>(direct), f.payload.end());
      }
      if (s->reader_waits) s->read_wake.notify();
    }
  }
  if (h.flags & kFin) {
    s->remote_fin = true;
    s->read_wake.notify();
  }
  if (h.flags & kRst) {
    s->reset = true;
    s->read_wake.notify();
    s->write_wake.notify();
  }
  return true;
}

asio::awaitable<void> Core::read_loop() {
  // An abort cancels the read in progress; the loop then ends without
  // another wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The spawn may run the loop at once; it reads from a later turn, so the
  // streams opened right after start() are known to the first frames.
  co_await asio::post(ex, asio::use_awaitable);
  for (;;) {
    if (aborted.load()) break;
    // The carrier's bytes go straight into the frame reader, as much as a
    // plain relay's read takes at once, so that a busy carrier costs one
    // read (and one wake-up) per several frames.
    auto room = reader.prepare(kCarrierRead);
    auto r = co_await carrier->read(room);
    if (aborted.load()) break;
    if (!r) {
      abort(r.error().wrap("yamux carrier"));
      break;
    }
    if (*r == 0) {
      abort(IoError(IoErrorKind::ConnectionReset, "yamux: connection closed by the server"));
      break;
    }
    reader.commit(*r);
    bool go_on = true;
    while (go_on) {
      auto f = reader.next_view();
      if (!f) {
        KORU_LOG(Debug, kTarget, "yamux: bad frame from the server", {{"error", f.error().message()}});
        go_away(f.error(), kGoAwayProtocolError);
        go_on = false;
        break;
      }
      if (!*f) break;
      go_on = handle(**f);
    }
    if (!go_on) break;
  }
  task_done();
}

asio::awaitable<void> Core::write_loop() {
  // An abort cancels the write or wait in progress; each is looked at after.
  co_await asio::this_coro::throw_if_cancelled(false);
  // What is queued goes out together: one vectored write of the frames
  // where the carrier takes them, else one joined buffer.
  const bool vectored = carrier->is_write_vectored();
  std::vector<std::uint8_t> bytes;
  std::deque<std::vector<std::uint8_t>> frames;
  std::vector<std::span<const std::uint8_t>> parts;
  std::vector<std::shared_ptr<Done>> dones;
  std::vector<std::shared_ptr<StreamState>> woken;
  for (;;) {
    bool finish = false;
    bool stop = false;
    {
      std::lock_guard lock(mu);
      for (auto& o : queue) {
        if (!o.bytes.empty()) {
          if (vectored) {
            frames.push_back(std::move(o.bytes));
            parts.emplace_back(frames.back());
          } else {
            bytes.insert(bytes.end(), o.bytes.begin(), o.bytes.end());
          }
        }
        if (o.done) dones.push_back(std::move(o.done));
      }
      inflight = queued;
      queue.clear();
      queued = 0;
      woken.swap(room_waiters);
      finish = graceful;
      stop = dead && !graceful;
      writer_idle = bytes.empty() && parts.empty() && dones.empty();
    }
    for (auto& s : woken) s->write_wake.notify();
    woken.clear();
    if (!bytes.empty() || !parts.empty() || !dones.empty()) {
      IoResult<void> result;
      if (!bytes.empty()) {
        auto w = koru_common::write_all(*carrier, bytes);
        result = co_await std::move(w);
      } else if (!parts.empty()) {
        auto w = koru_common::write_all_vectored(*carrier, parts);
        result = co_await std::move(w);
      }
      if (result && !aborted.load()) {
        auto fl = carrier->flush();
        result = co_await std::move(fl);
      }
      if (aborted.load()) result = fail(broken("yamux: session closed"));
      {
        std::lock_guard lock(mu);
        inflight = 0;
      }
      for (auto& d : dones) d->set(result);
      bytes.clear();
      frames.clear();
      parts.clear();
      dones.clear();
      if (!result) {
        abort(result.error().wrap("yamux carrier"));
        break;
      }
      continue;
    }
    if (finish) {
      if (!aborted.load()) (void)co_await carrier->shutdown();
      break;
    }
    if (stop || aborted.load()) break;
    co_await writer_wake.wait();
  }
  task_done();
}

namespace {

// A reset that came before the server acknowledged the stream refused it
// unseen (a server that sent go-away resets the streams that crossed it):
// none of its bytes reached the server's side.
IoError reset_error(const StreamState& st) {
  if (!st.acked && !st.received)
    return IoError(IoErrorKind::ConnectionRefused, "yamux: the server refused the stream before accepting it");
  return IoError(IoErrorKind::ConnectionReset, "yamux: stream reset by the server");
}

class YamuxStream final : public koru_common::ProxyStream {
 public:
  YamuxStream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> st)
      : core_(std::move(core)), st_(std::move(st)) {}
  ~YamuxStream() override;

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<IoResult<void>> shutdown() override;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamState> st_;
};

YamuxStream::~YamuxStream() {
  {
    std::lock_guard lock(core_->mu);
    core_->buffered_total -= st_->buffered;
    st_->buffered = 0;
    st_->chunks.clear();
    auto it = core_->streams.find(st_->id);
    if (it != core_->streams.end() && it->second == st_) {
      if (!core_->dead && !st_->reset) {
        if (st_->remote_fin) {
          if (!st_->local_fin) core_->push_header_locked(FrameType::WindowUpdate, kFin, st_->id, 0);
        } else {
          // Let go before the server finished: the server stops sending.
          core_->push_header_locked(FrameType::WindowUpdate, kRst, st_->id, 0);
        }
      }
      core_->streams.erase(it);
    }
  }
  core_->writer_wake.notify();
}

asio::awaitable<IoResult<std::size_t>> YamuxStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  // The buffer is lent while the read waits, and taken back however the
  // wait ends (the frame may also go with the wait in it).
  struct Lent {
    Core& core;
    StreamState& st;
    ~Lent() {
      std::lock_guard lock(core.mu);
      st.reader_waits = false;
      st.parked = {};
      st.filled = 0;
    }
  } lent{*core_, *st_};
  bool cancelled = false;
  for (;;) {
    std::size_t n = 0;
    bool wake_writer = false;
    {
      std::lock_guard lock(core_->mu);
      st_->reader_waits = false;
      st_->parked = {};
      n = std::exchange(st_->filled, 0);
      if (n == 0) {
        const std::size_t copied = koru_common::read_chunks(st_->chunks, st_->front_pos, buf);
        st_->buffered -= copied;
        core_->buffered_total -= copied;
        n = copied;
      }
      if (n > 0) {
        st_->unacked += static_cast<std::uint32_t>(n);
        // The window goes back in halves, so the server keeps sending while
        // the reader keeps up.
        if (st_->unacked >= core_->config.stream_window / 2 && !st_->remote_fin && !st_->reset && !core_->dead) {
          core_->push_header_locked(FrameType::WindowUpdate, 0, st_->id, st_->unacked);
          st_->recv_window += st_->unacked;
          st_->unacked = 0;
          wake_writer = std::exchange(core_->writer_idle, false);
        }
      } else {
        if (st_->reset) co_return fail(reset_error(*st_));
        if (st_->remote_fin) co_return std::size_t{0};
        if (core_->dead) co_return fail(*core_->dead);
        if (cancelled) co_return fail(IoError(IoErrorKind::Interrupted, "yamux: read cancelled"));
        st_->parked = buf;
        st_->reader_waits = true;
      }
    }
    if (wake_writer) core_->writer_wake.notify();
    if (n > 0) co_return n;
    cancelled = !co_await st_->read_wake.take();
  }
}

asio::awaitable<IoResult<std::size_t>> YamuxStream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (core_->dead) co_return fail(*core_->dead);
      if (st_->reset) co_return fail(reset_error(*st_));
      if (st_->local_fin) co_return fail(broken("yamux: stream closed for writing"));
      if (st_->send_window > 0 && core_->room_locked()) {
        const std::size_t n =
            std::min<std::size_t>({data.size(), st_->send_window, core_->config.max_frame});
        st_->send_window -= static_cast<std::uint32_t>(n);
        core_->push_locked(encode_frame(Header{FrameType::Data, 0, st_->id, static_cast<std::uint32_t>(n)},
                                        data.first(n)));
        if (std::exchange(core_->writer_idle, false)) core_->writer_wake.notify();
        co_return n;
      }
      if (st_->send_window > 0) core_->room_waiters.push_back(st_);
    }
    if (!co_await st_->write_wake.take()) co_return fail(IoError(IoErrorKind::Interrupted, "yamux: write cancelled"));
  }
}

asio::awaitable<IoResult<void>> YamuxStream::flush() {
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(core_->mu);
    if (core_->dead) co_return fail(*core_->dead);
    core_->push_locked({}, done);
  }
  core_->writer_wake.notify();
  for (;;) {
    {
      std::lock_guard lock(done->mu);
      if (done->value) co_return *done->value;
    }
    if (!co_await done->wake.take()) co_return fail(IoError(IoErrorKind::Interrupted, "yamux: flush cancelled"));
  }
}

asio::awaitable<IoResult<void>> YamuxStream::shutdown() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->dead) co_return fail(*core_->dead);
    if (!st_->local_fin && !st_->reset) {
      st_->local_fin = true;
      core_->push_header_locked(FrameType::WindowUpdate, kFin, st_->id, 0);
    }
  }
  co_return co_await flush();
}

}  // namespace

std::shared_ptr<Session> Session::start(asio::any_io_executor ex, koru_common::ProxyStreamPtr carrier, Config config) {
  // The loops and the abort's cancellation of their waits run on one
  // strand, so on a pool of threads the cancellation never races a loop.
  asio::any_io_executor strand = asio::make_strand(ex);
  auto core = std::make_shared<Core>(strand, std::move(carrier), config);
  asio::co_spawn(strand, [core]() -> asio::awaitable<void> { co_await core->read_loop(); },
                 asio::bind_cancellation_slot(core->stop_read.slot(), asio::detached));
  asio::co_spawn(strand, [core]() -> asio::awaitable<void> { co_await core->write_loop(); },
                 asio::bind_cancellation_slot(core->stop_write.slot(), asio::detached));
  return std::shared_ptr<Session>(new Session(std::move(core)));
}

Session::~Session() {
  // The last handle went without a close: the connection ends gracefully.
  core_->go_away(broken("yamux: session closed"), kGoAwayNormal);
}

asio::awaitable<IoResult<koru_common::ProxyStreamPtr>> Session::open_stream() {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(core_->mu);
    if (core_->dead) co_return fail(broken("yamux driver gone"));
    if (core_->remote_goaway.load()) co_return fail(broken("yamux open: the server sent go-away"));
    if (core_->streams.size() >= core_->config.max_streams) {
      co_return fail(broken("yamux open: maximum number of streams reached"));
    }
    if (core_->next_id > UINT32_MAX) co_return fail(broken("yamux open: stream ids exhausted"));
    const auto id = static_cast<std::uint32_t>(core_->next_id);
    core_->next_id += 2;
    st = std::make_shared<StreamState>(id, core_->config.stream_window);
    core_->streams.emplace(id, st);
    core_->push_header_locked(FrameType::WindowUpdate, kSyn, id, 0);
  }
  core_->writer_wake.notify();
  co_return koru_common::ProxyStreamPtr(std::make_unique<YamuxStream>(core_, std::move(st)));
}

void Session::close() {
  core_->closed.store(true);
  core_->abort(broken("yamux: session closed"));
}

bool Session::closed() const noexcept { return core_->closed.load(); }

bool Session::usable() const noexcept { return !core_->closed.load() && !core_->remote_goaway.load(); }

std::size_t Session::stream_count() const {
  std::lock_guard lock(core_->mu);
  return core_->streams.size();
}

std::size_t Session::queued_bytes() const {
  std::lock_guard lock(core_->mu);
  return core_->unwritten_locked();
}

}  // namespace koru_proxy::mux::yamux
