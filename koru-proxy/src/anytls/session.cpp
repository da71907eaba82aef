#include "anytls/session.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>

#include <koru_common/heap.hpp>
#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_proxy::anytls {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "koru_anytls::session::session";
std::atomic<std::uint64_t> g_session_ids{1};

IoError broken(std::string_view text) { return IoError(IoErrorKind::BrokenPipe, std::string(text)); }
IoError retired_error() {
  return IoError(IoErrorKind::ConnectionAborted, "anytls stream retired: consumer stalled past its receive bound");
}

// Whether the caller's wait was cancelled. Not a coroutine of its own: awaiting
// one after a cancel throws instead of answering.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The peer ended the TLS connection without close_notify: a normal end.
bool peer_closed(const IoError& e) {
  return e.message().find("close_notify") != std::string::npos ||
         e.message().find("unexpected EOF") != std::string::npos || e.kind() == IoErrorKind::UnexpectedEof;
}

// Received bytes that streams gave back since the heap last returned its
// free pages. A stream whose reader stalled held megabytes in chunks spread
// among blocks still in use; freed, they stay with the process until the
// heap is told to give them back, which costs a walk over its free blocks:
// done once this much was freed, by whoever freed the last of it.
constexpr std::uint64_t kGiveBackEvery = 4u << 20;
std::atomic<std::uint64_t> g_given_back{0};
std::atomic<bool> g_releasing{false};

void gave_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  if (g_given_back.fetch_add(bytes, std::memory_order_relaxed) + bytes < kGiveBackEvery) return;
  if (g_releasing.exchange(true, std::memory_order_acquire)) return;
  g_given_back.store(0, std::memory_order_relaxed);
  koru_common::heap::release_free_memory();
  g_releasing.store(false, std::memory_order_release);
}

}  // namespace

// ---- Entry ----

Entry::Entry(Entry&& o) noexcept { *this = std::move(o); }

Entry& Entry::operator=(Entry&& o) noexcept {
  if (this == &o) return *this;
  if (core) finish(fail(Error::session_closed()));
  kind = o.kind;
  command = o.command;
  stream_id = o.stream_id;
  bytes = std::move(o.bytes);
  permit = std::exchange(o.permit, false);
  control = std::exchange(o.control, false);
  reply = std::move(o.reply);
  stream = std::move(o.stream);
  has_stream = o.has_stream;
  abandoned = std::move(o.abandoned);
  core = std::exchange(o.core, nullptr);
  outcome = std::move(o.outcome);
  return *this;
}

Entry::~Entry() {
  if (core) finish(outcome ? *outcome : Result<void>(fail(Error::session_closed())));
}

void Entry::finish(const Result<void>& r) {
  if (!core) return;
  if (permit) core->permits.release(1);
  if (control) core->pending_control.fetch_sub(1);
  permit = control = false;
  if (reply) reply.send(r ? Result<void>{} : Result<void>(fail(r.error().copy_for_waiter())));
  core = nullptr;
}

// ---- WriterCore ----

Result<void> WriterCore::enqueue(Entry e) {
  e.core = this;
  const bool control = e.kind == Entry::Kind::Frame && is_control(e.command);
  {
    std::lock_guard lock(mu);
    if (queue_closed || permits.closed()) return fail(Error::session_closed());  // e drops: permit back
    if (control) {
      pending_control.fetch_add(1);
      e.control = true;
    }
    queue.push_back(std::move(e));
  }
  queue_wake.notify();
  if (control) control_wake.notify();
  return {};
}

void WriterCore::close_queue() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu);
    queue_closed = true;
    dropped.swap(queue);
  }
  queue_wake.notify();
  control_wake.notify();
}

asio::awaitable<Result<void>> WriterCore::send_frame(Command c, std::uint32_t id, std::vector<std::uint8_t> payload) {
  const std::size_t limit = c == Command::Push ? kMaxPushPayload : kMaxPayload;
  if (payload.size() > limit) co_return fail(Error::protocol("frame payload exceeds u16 length"));
  if (!co_await permits.acquire(1)) co_return fail(Error::session_closed());
  Entry e;
  e.core = this;
  e.permit = true;
  e.command = c;
  e.stream_id = id;
  e.bytes = std::move(payload);
  co_return enqueue(std::move(e));
}

Result<Reply::Receiver> WriterCore::request_flush() {
  auto [answer, reply] = Reply::make();
  Entry e;
  e.kind = Entry::Kind::Flush;
  e.reply = std::move(answer);
  auto q = enqueue(std::move(e));
  if (!q) return fail(std::move(q.error()));
  return std::move(reply);
}

// ---- Stream ----

Stream::Stream(std::uint32_t id, std::shared_ptr<WriterCore> core, std::shared_ptr<koru_transport::InboxShare> share,
               std::size_t receive_bound)
    : id_(id), core_(std::move(core)), inbox_(std::move(share), {.bytes = receive_bound}) {}

asio::awaitable<IoResult<std::size_t>> Stream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (!co_await reader_lock_.lock()) co_return fail(IoError(IoErrorKind::Interrupted, "read cancelled"));
  koru_common::sync::AsyncLockGuard guard(reader_lock_);
  for (;;) {
    // As much as is already here, across chunks.
    std::size_t n = 0;
    koru_common::sync::PopState state = koru_common::sync::PopState::Item;
    while (n < buf.size()) {
      if (!current_) {
        state = inbox_.take(current_);
        if (!current_) break;
        current_pos_ = 0;
      }
      const std::size_t k = std::min(buf.size() - n, current_->size() - current_pos_);
      std::copy_n(current_->data() + current_pos_, k, buf.data() + n);
      n += k;
      current_pos_ += k;
      if (current_pos_ == current_->size()) current_.reset();
    }
    if (n > 0) {
      inbox_.consumed(n);
      co_return n;
    }
    if (state == koru_common::sync::PopState::Closed) {
      if (inbox_.retired()) co_return fail(retired_error());
      co_return std::size_t{0};
    }
    co_await inbox_.wait();
    if (cancelled(co_await asio::this_coro::cancellation_state))
      co_return fail(IoError(IoErrorKind::Interrupted, "read cancelled"));
  }
}

asio::awaitable<koru_transport::InboxOffer> Stream::push_chunk(std::vector<std::uint8_t> chunk,
                                                               koru_common::time::TimeSource& time) {
  const std::uint64_t n = chunk.size();
  auto delivering = inbox_.deliver(chunk, n, time);
  co_return co_await std::move(delivering);
}

Stream::~Stream() {
  // The chunks go before the heap is asked for its free pages.
  const std::uint64_t held = inbox_.held_bytes();
  current_.reset();
  inbox_.reader_gone();
  gave_back(held);
}

void Stream::reader_gone() {
  const std::uint64_t held = inbox_.held_bytes();
  inbox_.reader_gone();
  gave_back(held);
}

koru_transport::InboxOffer Stream::offer_chunk(std::vector<std::uint8_t>& chunk) {
  const std::uint64_t n = chunk.size();
  return inbox_.offer_unwoken(chunk, n);
}

void Stream::end_chunks() { inbox_.end(); }

void Stream::retire_chunks() { inbox_.retire(); }

std::size_t Stream::queued_bytes() const { return inbox_.held_bytes(); }

asio::awaitable<IoResult<std::size_t>> Stream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  if (is_closed()) co_return fail(broken("stream closed"));
  if (!co_await core_->permits.acquire(1)) co_return fail(broken("session writer closed"));
  const std::size_t n = std::min(data.size(), kMaxPushPayload);
  Entry e;
  e.core = core_.get();
  e.permit = true;
  e.command = Command::Push;
  e.stream_id = id_;
  e.bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  // Queued under the write state, so no Push can follow this stream's Fin.
  Result<void> q;
  {
    std::lock_guard lock(wmu_);
    if (closed_) co_return fail(broken("stream closed"));  // e drops: permit back
    q = core_->enqueue(std::move(e));
  }
  if (!q) co_return fail(q.error().to_io());
  co_return n;
}

asio::awaitable<Result<void>> Stream::send_whole(std::vector<std::uint8_t> frame) {
  if (frame.size() > kMaxPushPayload) co_return fail(Error::protocol("frame payload exceeds u16 length"));
  if (is_closed()) co_return fail(Error::stream_closed());
  if (!co_await core_->permits.acquire(1)) co_return fail(Error::session_closed());
  Entry e;
  e.core = core_.get();
  e.permit = true;
  e.command = Command::Push;
  e.stream_id = id_;
  e.bytes = std::move(frame);
  std::lock_guard lock(wmu_);
  if (closed_) co_return fail(Error::stream_closed());
  if (!core_->enqueue(std::move(e))) co_return fail(Error::session_closed());
  co_return Result<void>{};
}

asio::awaitable<IoResult<void>> Stream::flush() {
  auto reply = core_->request_flush();
  if (!reply) co_return fail(reply.error().to_io());
  auto receive = reply->receive();
  const std::optional<Result<void>> v = co_await std::move(receive);
  // Every entry answers as it goes, so only a cancel ends the wait without one.
  if (!v) co_return fail(IoError(IoErrorKind::Interrupted, "flush cancelled"));
  if (!*v) {
    if (v->error().kind() == Error::Kind::SessionClosed) co_return fail(broken("session writer closed"));
    co_return fail(v->error().to_io());
  }
  co_return IoResult<void>{};
}

void Stream::close(bool send_fin) {
  bool queue_fin = false;
  {
    std::lock_guard lock(wmu_);
    const bool was = std::exchange(closed_, true);
    if (send_fin && !was && !fin_sent_) {
      fin_sent_ = true;
      queue_fin = true;
    }
  }
  if (queue_fin) {
    Entry e;
    e.command = Command::Fin;
    e.stream_id = id_;
    e.stream = weak_from_this();
    e.has_stream = true;
    (void)core_->enqueue(std::move(e));  // a closed session drops it
  }
}

bool Stream::is_closed() const {
  std::lock_guard lock(wmu_);
  return closed_;
}

bool Stream::fin_sent() const {
  std::lock_guard lock(wmu_);
  return fin_sent_;
}

void Stream::complete_open(Result<void> r) {
  std::lock_guard lock(omu_);
  if (!open_) open_ = std::move(r);
}

std::optional<Result<void>> Stream::open_result() {
  std::lock_guard lock(omu_);
  return open_;
}

// ---- Session ----

Session::Session(asio::any_io_executor ex, koru_common::ProxyStreamPtr tls, std::shared_ptr<PaddingSlot> padding,
                 SessionConfig config)
    : ex_(std::move(ex)),
      tls_(std::move(tls)),
      padding_(std::move(padding)),
      cfg_(std::move(config)),
      time_(cfg_.time),
      core_(std::make_shared<WriterCore>()),
      inbox_share_(cfg_.receive_share ? cfg_.receive_share
                                      : std::make_shared<koru_transport::InboxShare>(cfg_.session_receive_bound)),
      session_id_(g_session_ids.fetch_add(1)),
      close_event_(ex_),
      last_heart_response_(time_->now()),
      last_rx_(time_->now().time_since_epoch().count()) {}

Session::~Session() = default;

std::size_t Session::stream_count() const {
  std::lock_guard lock(maps_mu_);
  return streams_.size();
}

Result<void> Session::start_client() {
  const auto factory = padding_->get();
  const std::string text = format_settings_text(
      {{"v", "2"}, {"client", cfg_.client_name}, {"padding-md5", factory ? factory->md5() : std::string()}});
  buffering_.store(true);
  std::vector<std::uint8_t> settings;
  Frame f{Command::Settings, 0, std::vector<std::uint8_t>(text.begin(), text.end())};
  if (auto e = encode(f, settings); !e) return fail(Error::io(std::move(e.error())));
  {
    std::lock_guard lock(wbuf_mu_);
    write_buffer_.insert(write_buffer_.end(), settings.begin(), settings.end());
  }
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->recv_task(); }, asio::detached);
  asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->writer_task(); }, asio::detached);
  asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->heartbeat_task(); }, asio::detached);
  return {};
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::open_stream() {
  if (closed_.load()) {
    koru_common::log::warn(kTarget, "[Session] Attempted to open stream on closed session");
    co_return fail(Error::session_closed());
  }
  const std::uint64_t next = next_id_.fetch_add(1);
  // Ids never wrap: the session takes no stream past the last id.
  if (next >= 0xFFFFFFFFull) ids_exhausted_.store(true);
  if (next > 0xFFFFFFFFull) co_return fail(Error::protocol("stream ids exhausted"));
  const auto id = static_cast<std::uint32_t>(next);
  koru_common::log::debug(kTarget, fmt::format("[Session] Opening new stream {} (client=true)", id));
  auto stream = std::make_shared<Stream>(id, core_, inbox_share_, cfg_.receive_bound);
  {
    std::lock_guard lock(maps_mu_);
    if (closed_.load()) co_return fail(Error::session_closed());
    streams_[id] = stream;
  }
  {
    std::lock_guard lock(hb_mu_);
    unheard_.emplace(id, Waiting{time_->now()});
  }
  heartbeat_wake_.notify();
  if (id >= 2 && peer_version_.load() >= 2 && !closed_.load()) arm_watchdog(id);
  auto syn = co_await core_->send_frame(Command::Syn, id, {});
  if (!syn) {
    stream->close(true);
    co_return fail(std::move(syn.error()));
  }
  co_return stream;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::open_proxy_stream(std::string_view host,
                                                                            std::uint16_t port,
                                                                            std::vector<std::uint8_t> eager) {
  auto opened = co_await open_stream();
  if (!opened) co_return fail(std::move(opened.error()));
  auto stream = std::move(*opened);
  auto fail_with = [&](Error e) -> Result<std::shared_ptr<Stream>> {
    stream->close(true);
    return fail(std::move(e));
  };
  auto address = encode_destination(host, port);
  if (!address) co_return fail_with(std::move(address.error()));
  auto pushed = co_await core_->send_frame(Command::Push, stream->id(), std::move(*address));
  if (!pushed) co_return fail_with(std::move(pushed.error()));
  auto flush = core_->request_flush();
  if (!flush) co_return fail_with(std::move(flush.error()));
  if (!eager.empty()) {
    auto e = co_await core_->send_frame(Command::Push, stream->id(), std::move(eager));
    if (!e) co_return fail_with(std::move(e.error()));
  }
  co_return stream;
}

asio::awaitable<Result<void>> Session::send_control_frame(Command c, std::uint32_t id) {
  const auto deadline = koru_common::time::deadline_after(time_->now(), cfg_.control_deadline);
  auto [answer, reply] = Reply::make();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  koru_common::sync::Notify unraised;  // the wait for a permit ends only at the deadline
  auto got = co_await (core_->permits.acquire(1) || time_->wait_until(deadline, unraised));
  if (got.index() == 1 || !std::get<0>(got)) {
    if (got.index() == 1) co_return fail(Error::protocol("control write deadline"));
    co_return fail(Error::session_closed());
  }
  Entry e;
  e.core = core_.get();
  e.permit = true;
  e.command = c;
  e.stream_id = id;
  e.reply = std::move(answer);
  e.abandoned = abandoned;
  if (auto q = core_->enqueue(std::move(e)); !q) co_return fail(std::move(q.error()));
  auto receive = reply.receive_until(deadline, *time_);
  auto [status, written] = co_await std::move(receive);
  switch (status) {
    case Reply::Status::Value:
      co_return std::move(*written);
    case Reply::Status::TimedOut:
      abandoned->store(true);
      co_return fail(Error::protocol("control write deadline"));
    case Reply::Status::Closed:
      break;
  }
  // Every entry answers as it goes, so only a cancel ends the wait without one.
  co_return fail(Error::io(IoError(IoErrorKind::Interrupted, "control write cancelled")));
}

void Session::arm_watchdog(std::uint32_t id) {
  auto wake = std::make_shared<koru_common::sync::Notify>();
  std::uint64_t token;
  std::shared_ptr<koru_common::sync::Notify> old;
  {
    std::lock_guard lock(wd_mu_);
    token = ++wd_token_;
    old = std::exchange(wd_wake_, wake);
  }
  if (old) old->notify();
  std::weak_ptr<Session> weak = weak_from_this();
  const auto opened = time_->now();
  auto time = time_;
  asio::co_spawn(
      ex_,
      [weak, token, id, opened, wake, time]() -> asio::awaitable<void> {
        // Holds no session while it waits.
        const auto at = opened + std::chrono::seconds(3);
        while (time->now() < at) {
          {
            auto s = weak.lock();
            if (!s) co_return;
            std::lock_guard lock(s->wd_mu_);
            if (s->wd_token_ != token) co_return;
          }
          co_await time->wait_until(at, *wake);
        }
        auto s = weak.lock();
        if (!s) co_return;
        co_await s->watchdog_task(token, id, opened, wake);
      },
      asio::detached);
}

void Session::cancel_watchdog() {
  std::shared_ptr<koru_common::sync::Notify> old;
  {
    std::lock_guard lock(wd_mu_);
    ++wd_token_;
    old = std::exchange(wd_wake_, nullptr);
  }
  if (old) old->notify();
}

asio::awaitable<void> Session::watchdog_task(std::uint64_t token, std::uint32_t stream_id, Clock::time_point opened,
                                             std::shared_ptr<koru_common::sync::Notify>) {
  {
    std::lock_guard lock(wd_mu_);
    if (wd_token_ != token) co_return;
    wd_wake_.reset();
  }
  if (closed_.load()) co_return;
  const auto last_rx = Clock::time_point(Clock::duration(last_rx_.load()));
  if (last_rx < opened) {
    // Nothing at all came back: the session is dead.
    koru_common::log::warn(kTarget, "[Session] No SYNACK within 3s of open_stream - closing session",
                           {{"session_id", std::to_string(session_id_)}});
    close_detached();
    co_return;
  }
  // The server is alive but never answered this open: that stream alone fails.
  koru_common::log::warn(kTarget, fmt::format("[Session] No SYNACK within 3s for stream {} - failing its open",
                                              stream_id),
                         {{"session_id", std::to_string(session_id_)}});
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(maps_mu_);
    if (auto it = streams_.find(stream_id); it != streams_.end()) s = it->second;
  }
  if (!s) co_return;
  s->close(true);
  s->end_chunks();
  s->complete_open(fail(Error::protocol("no SYNACK from server")));
}

void Session::close_detached() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->do_close(); }, asio::detached);
}

asio::awaitable<void> Session::close() {
  auto self = shared_from_this();
  const auto here = co_await asio::this_coro::executor;
  if (here == ex_) {
    co_await do_close();
  } else {
    auto op = asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->do_close(); },
                             asio::use_awaitable);
    co_await std::move(op);
  }
}

asio::awaitable<void> Session::do_close() {
  closed_.store(true);
  core_->permits.close();
  core_->close_queue();
  close_event_.set();
  heartbeat_wake_.notify();
  receive_wake_.notify();
  cancel_watchdog();
  if (close_finished_) co_return;
  if (!co_await close_lock_.lock()) co_return;
  koru_common::sync::AsyncLockGuard guard(close_lock_);
  if (close_finished_) co_return;
  std::map<std::uint32_t, std::shared_ptr<Stream>> taken;
  {
    std::lock_guard lock(maps_mu_);
    taken.swap(streams_);
  }
  for (auto& [id, s] : taken) {
    s->close_with_error();
    s->complete_open(fail(Error::session_closed()));
    s->end_chunks();
  }
  taken.clear();
  {
    std::lock_guard lock(hb_mu_);
    unheard_.clear();
  }
  if (const std::size_t left_out = unexpected_.take_left_out(); left_out > 0) {
    koru_common::log::warn(kTarget,
                           fmt::format("[Session] {} more unexpected frames from the server were left out of the log",
                                       left_out),
                           {{"session_id", std::to_string(session_id_)}});
  }
  if (co_await tls_writer_.lock()) {
    koru_common::sync::AsyncLockGuard wguard(tls_writer_);
    koru_common::sync::Notify never;
    const auto at = koru_common::time::deadline_after(time_->now(), cfg_.shutdown_deadline);
    auto shut = co_await (tls_->shutdown() || time_->wait_until(at, never));
    if (shut.index() == 1) {
      koru_common::log::debug(kTarget, "[Session] Writer shutdown timed out during close",
                              {{"session_id", std::to_string(session_id_)}});
    } else if (auto& r = std::get<0>(shut); !r) {
      koru_common::log::debug(kTarget, fmt::format("[Session] Writer shutdown failed during close: {}",
                                                   r.error().message()),
                              {{"session_id", std::to_string(session_id_)}});
    }
  }
  close_finished_ = true;
}

std::shared_ptr<Stream> Session::take_stream(std::uint32_t id, const Stream* only) {
  std::lock_guard lock(maps_mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  if (only && it->second.get() != only) return nullptr;
  auto s = std::move(it->second);
  streams_.erase(it);
  {
    std::lock_guard hb(hb_mu_);
    unheard_.erase(id);
  }
  return s;
}

void Session::heard(std::uint32_t stream_id) {
  std::lock_guard lock(hb_mu_);
  unheard_.erase(stream_id);
}

void Session::sent_pushes(const std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return;
  const auto now = time_->now();
  std::lock_guard lock(hb_mu_);
  for (const auto id : ids) {
    auto it = unheard_.find(id);
    if (it == unheard_.end()) continue;
    // The first Push carries the destination; what follows is the stream's data.
    if (std::exchange(it->second.addressed, true)) it->second.since = now;
  }
}

std::optional<Clock::time_point> Session::silence_deadline() {
  std::lock_guard lock(hb_mu_);
  if (unheard_.empty()) return std::nullopt;
  const auto rx = Clock::time_point(Clock::duration(last_rx_.load()));
  // The stream that has waited longest, counted from the server's last word.
  auto since = Clock::time_point::max();
  for (const auto& [id, w] : unheard_) since = std::min(since, std::max(rx, w.since));
  return koru_common::time::deadline_after(since, cfg_.heartbeat_timeout);
}

void Session::unexpected(koru_common::log::Level level, std::string key, std::string text) {
  const auto left_out = unexpected_.admit(key, time_->now());
  if (!left_out) return;
  if (*left_out > 0) text += fmt::format(" ({} more unexpected frames left out of the log)", *left_out);
  koru_common::log::write(level, kTarget, text, {{"session_id", std::to_string(session_id_)}});
}

// ---- receive ----

asio::awaitable<void> Session::recv_task() {
  koru_common::log::debug(kTarget, "[Session] recv_loop task spawned (client=true)");
  auto r = co_await recv_loop();
  if (r) {
    koru_common::log::debug(kTarget, "[Session] recv_loop task completed normally");
  } else if (r.error().kind() == Error::Kind::SessionClosed) {
    koru_common::log::debug(kTarget, "[Session] recv_loop task ended: Session closed");
  } else if (r.error().kind() == Error::Kind::Io) {
    koru_common::log::error(kTarget, fmt::format("[Session] recv_loop task error: {}", r.error().io_error().message()));
  } else {
    koru_common::log::error(kTarget, fmt::format("[Session] recv_loop task error: {}", r.error().display()));
  }
  co_await do_close();
}

asio::awaitable<Result<void>> Session::recv_loop() {
  const koru_common::log::Field sid{"session_id", std::to_string(session_id_)};
  // Room for a read of a whole frame at its largest and the next header; a
  // read opens every whole record the connection has up to it, and the
  // frames it brings are handed over together. (Four times the room cost a
  // session's buffer 192 KiB more and gained nothing measurable.)
  constexpr std::size_t kReadRoom = 65543;
  FrameDecoder decoder;
  // The streams this read delivered to, each woken once after its last
  // frame (and before anything that waits). The lookup of the frames after
  // the first of a stream stays in this list too.
  std::vector<std::shared_ptr<Stream>> delivered;
  auto wake_delivered = [&] {
    for (auto& s : delivered) s->wake_reader();
    delivered.clear();
  };
  std::uint64_t iterations = 0;
  for (;;) {
    ++iterations;
    if (closed_.load()) break;
    const auto room = decoder.room(kReadRoom);
    auto got = co_await (tls_->read(room) || close_event_.wait());
    if (got.index() == 1) break;
    auto& n = std::get<0>(got);
    if (!n) {
      if (peer_closed(n.error())) {
        koru_common::log::debug(kTarget, "[Session] recv_loop: Connection closed by peer (no close_notify)", {sid});
        break;
      }
      koru_common::log::error(kTarget, fmt::format("[Session] IO error during recv_loop_read: {}", n.error().message()),
                              {sid});
      co_return fail(Error::io(std::move(n.error())));
    }
    if (*n == 0) {
      koru_common::log::debug(kTarget, fmt::format("[Session] recv_loop: Connection closed (read 0 bytes, iteration {})",
                                                   iterations),
                              {sid});
      break;
    }
    last_rx_.store(time_->now().time_since_epoch().count());
    heard_.store(true);
    decoder.commit(*n);
    while (auto f = decoder.next()) {
      if (f->command == Command::Push && !f->payload.empty() && deliver_now(*f, delivered)) continue;
      wake_delivered();
      auto h = co_await handle_frame(std::move(*f));
      if (!h) co_return h;
    }
    wake_delivered();
  }
  co_return Result<void>{};
}

bool Session::deliver_now(Frame& f, std::vector<std::shared_ptr<Stream>>& delivered) {
  Stream* s = nullptr;
  for (auto& d : delivered)
    if (d->id() == f.stream_id) s = d.get();
  if (!s) {
    std::shared_ptr<Stream> found;
    {
      std::lock_guard lock(maps_mu_);
      if (auto it = streams_.find(f.stream_id); it != streams_.end()) found = it->second;
    }
    if (!found) {
      heard(f.stream_id);
      return true;  // no such stream: dropped
    }
    s = found.get();
    delivered.push_back(std::move(found));
  }
  if (s->note_heard()) heard(f.stream_id);
  switch (s->offer_chunk(f.payload)) {
    case koru_transport::InboxOffer::Queued:
      return true;
    case koru_transport::InboxOffer::Closed:
      if (s->take_eviction()) end_evicted(*s, f.stream_id);
      return true;
    default:
      // Past a bound: the frame handling waits for the reader, or retires it.
      return false;
  }
}

void Session::end_evicted(Stream& s, std::uint32_t id) {
  koru_common::log::info(
      kTarget,
      fmt::format(
          "[Session] Retiring stream {}: consumer stalled while the session's receive bound was full; "
          "what it held was dropped",
          id),
      {{"session_id", std::to_string(session_id_)}});
  s.close(true);
  s.complete_open(fail(Error::stream_closed()));
}

asio::awaitable<Result<void>> Session::handle_frame(Frame f) {
  const koru_common::log::Field sid{"session_id", std::to_string(session_id_)};
  if (f.command == Command::Push || f.command == Command::SynAck || f.command == Command::Fin) heard(f.stream_id);
  switch (f.command) {
    case Command::Waste:
    case Command::Settings:
      co_return Result<void>{};
    case Command::Syn:
      unexpected(koru_common::log::Level::Warn, "syn", "[Session] Received SYN on client side (unexpected)");
      co_return Result<void>{};
    case Command::Push: {
      if (f.payload.empty()) co_return Result<void>{};
      std::shared_ptr<Stream> s;
      {
        std::lock_guard lock(maps_mu_);
        if (auto it = streams_.find(f.stream_id); it != streams_.end()) s = it->second;
      }
      if (!s) co_return Result<void>{};
      // A paused reader keeps what arrives up to its bound and the loop reads
      // on. Past the bound (or the session's) the loop waits only while
      // readers consume; a stream whose reader stalls there is retired
      // alone, and the session and its other streams go on.
      const auto before = time_->now();
      receive_waiting_.store(true);
      auto delivering = s->push_chunk(std::move(f.payload), *time_);
      const auto offer = co_await std::move(delivering);
      receive_waiting_.store(false);
      if (const auto now = time_->now(); now != before) {
        // The wait is no sign of a dead server.
        {
          std::lock_guard lock(hb_mu_);
          last_heart_response_ = std::max(last_heart_response_, now);
        }
        last_rx_.store(now.time_since_epoch().count());
      }
      if (offer == koru_transport::InboxOffer::Closed && s->take_eviction() && !closed_.load())
        end_evicted(*s, f.stream_id);
      if (offer == koru_transport::InboxOffer::Queued || offer == koru_transport::InboxOffer::Closed ||
          closed_.load())
        co_return Result<void>{};
      // The stream leaves the maps once its Fin went out.
      const std::size_t held = s->queued_bytes();
      koru_common::log::info(
          kTarget,
          fmt::format("[Session] Retiring stream {}: {} ({} bytes undelivered)", f.stream_id,
                      offer == koru_transport::InboxOffer::Flood ? "receive queue exhausted by frame flood"
                                                                 : "consumer stalled past its receive bound",
                      held),
          {sid});
      s->retire_chunks();
      s->close(true);
      s->complete_open(fail(Error::stream_closed()));
      co_return Result<void>{};
    }
    case Command::Fin: {
      koru_common::log::debug(kTarget, fmt::format("[Session] FIN received for stream {}, closing", f.stream_id), {sid});
      if (!f.payload.empty()) co_return fail(Error::protocol("FIN with payload"));
      if (auto s = take_stream(f.stream_id)) {
        s->close_with_error();
        s->complete_open(fail(Error::stream_closed()));
        s->end_chunks();
      }
      co_return Result<void>{};
    }
    case Command::SynAck: {
      cancel_watchdog();
      koru_common::log::debug(kTarget, fmt::format("[Session] Received SYNACK for stream {}", f.stream_id), {sid});
      if (!f.payload.empty()) {
        const std::string text = koru_common::unicode_text::utf8_lossy(f.payload);
        unexpected(koru_common::log::Level::Error, fmt::format("error {}", f.stream_id),
                   fmt::format("[Session] Stream {} error from server: {}", f.stream_id, text));
        if (auto s = take_stream(f.stream_id)) {
          s->close_with_error();
          s->complete_open(fail(Error::protocol("Server error: " + text)));
          s->end_chunks();
        } else {
          unexpected(koru_common::log::Level::Warn, fmt::format("synack {}", f.stream_id),
                     fmt::format("[Session] Received SYNACK for unknown stream {}", f.stream_id));
        }
        co_return Result<void>{};
      }
      std::shared_ptr<Stream> s;
      {
        std::lock_guard lock(maps_mu_);
        if (auto it = streams_.find(f.stream_id); it != streams_.end()) s = it->second;
      }
      if (s) {
        s->complete_open(Result<void>{});
      } else {
        unexpected(koru_common::log::Level::Warn, fmt::format("synack {}", f.stream_id),
                   fmt::format("[Session] Received SYNACK for unknown stream {}", f.stream_id));
      }
      co_return Result<void>{};
    }
    case Command::Alert: {
      if (f.payload.empty()) co_return Result<void>{};
      const std::string text = koru_common::unicode_text::utf8_lossy(f.payload);
      koru_common::log::error(kTarget, fmt::format("[Session] Received Alert frame (fatal): {}", text));
      co_await do_close();
      co_return fail(Error::protocol("Alert: " + text));
    }
    case Command::UpdatePaddingScheme: {
      if (f.payload.empty()) co_return Result<void>{};
      auto made = PaddingFactory::create(f.payload);
      if (made) {
        koru_common::log::debug(kTarget, fmt::format("[Session] Padding scheme updated: {}", (*made)->md5()), {sid});
        padding_->set(std::move(*made));
      } else {
        unexpected(koru_common::log::Level::Warn, "padding",
                   fmt::format("[Session] Failed to update padding scheme {}: {}", md5_hex(f.payload), made.error()));
      }
      co_return Result<void>{};
    }
    case Command::HeartRequest: {
      if (!f.payload.empty()) co_return fail(Error::protocol("HeartRequest with payload"));
      koru_common::log::debug(kTarget, fmt::format("[Session] Received HeartRequest (stream_id={})", f.stream_id));
      auto sent = co_await send_control_frame(Command::HeartResponse, f.stream_id);
      if (!sent) {
        koru_common::log::error(kTarget, fmt::format("[Session] Failed to send HeartResponse: {}", sent.error().display()));
        co_return sent;
      }
      co_return Result<void>{};
    }
    case Command::HeartResponse: {
      if (!f.payload.empty()) co_return fail(Error::protocol("HeartResponse with payload"));
      koru_common::log::debug(kTarget, fmt::format("[Session] Received HeartResponse (stream_id={})", f.stream_id));
      std::lock_guard lock(hb_mu_);
      last_heart_response_ = time_->now();
      co_return Result<void>{};
    }
    case Command::ServerSettings: {
      if (f.payload.empty()) co_return Result<void>{};
      const auto map = parse_settings_text(f.payload);
      if (auto it = map.find("v"); it != map.end()) {
        std::string_view v = it->second;
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        std::uint32_t version = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), version);
        if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) {
          const std::uint8_t before = peer_version_.exchange(static_cast<std::uint8_t>(std::min<std::uint32_t>(version, 255)));
          if (before < 2 && version >= 2) {
            // The heartbeat starts measuring from here.
            std::lock_guard lock(hb_mu_);
            last_heart_response_ = time_->now();
          }
          heartbeat_wake_.notify();
          koru_common::log::debug(kTarget, fmt::format("[Session] Server version: {}", version));
        }
      }
      co_return Result<void>{};
    }
  }
  co_return Result<void>{};
}

// ---- heartbeat ----

asio::awaitable<void> Session::heartbeat_task() {
  const koru_common::log::Field sid{"session_id", std::to_string(session_id_)};
  auto next = time_->now();
  for (;;) {
    // Until the next tick or, for a session without heartbeats, until a
    // waiting stream has heard nothing for the timeout.
    std::optional<Clock::time_point> silent_at;
    for (;;) {
      if (closed_.load()) break;
      silent_at = peer_version_.load() < 2 && !receive_waiting_.load() ? silence_deadline() : std::nullopt;
      const auto at = silent_at ? std::min(next, *silent_at) : next;
      if (time_->now() >= at) break;
      co_await time_->wait_until(at, heartbeat_wake_);
    }
    if (closed_.load()) {
      koru_common::log::debug(kTarget, "[Session] Heartbeat loop exiting because session is closed", {sid});
      co_return;
    }
    const auto now = time_->now();
    if (silent_at && now >= *silent_at) {
      // A version 1 server answers no heartbeat, so silence is the only sign
      // of a dead one (or of a server that never took the password): streams
      // wait and nothing at all came back for the timeout.
      const auto since = *silent_at - cfg_.heartbeat_timeout;
      koru_common::log::warn(
          kTarget, "[Session] No answer from the server while streams wait; closing session",
          {sid, {"elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count())}});
      co_await do_close();
      co_return;
    }
    if (now < next) continue;
    next = koru_common::time::deadline_after(now, cfg_.heartbeat_interval);
    // A version 1 server never answers heartbeats; a receive loop held back
    // by a slow reader cannot see the answers.
    if (peer_version_.load() < 2 || receive_waiting_.load()) continue;
    Clock::time_point last;
    {
      std::lock_guard lock(hb_mu_);
      last = last_heart_response_;
    }
    const auto elapsed = now > last ? now - last : Clock::duration::zero();
    if (elapsed > cfg_.heartbeat_timeout) {
      koru_common::log::warn(
          kTarget, "[Session] Heartbeat timeout detected; closing session",
          {sid, {"elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())}});
      co_await do_close();
      co_return;
    }
    auto sent = co_await send_control_frame(Command::HeartRequest, 0);
    if (!sent) {
      koru_common::log::error(kTarget, fmt::format("[Session] Failed to send HeartRequest: {}", sent.error().display()),
                              {sid});
      co_await do_close();
      co_return;
    }
  }
}

// ---- writer ----

asio::awaitable<void> Session::writer_task() {
  koru_common::log::debug(kTarget, "[Session] process_stream_data task spawned (client=true)");
  std::vector<Entry> batch;
  bool failed = false;
  for (;;) {
    if (closed_.load()) break;
    {
      std::lock_guard lock(core_->mu);
      while (!core_->queue.empty()) {
        batch.push_back(std::move(core_->queue.front()));
        core_->queue.pop_front();
      }
      if (batch.empty() && core_->queue_closed) break;
    }
    if (batch.empty()) {
      co_await core_->queue_wake.wait();
      continue;
    }
    auto written = co_await (write_batch(batch) || close_event_.wait());
    if (written.index() == 1) {
      batch.clear();  // their replies see the session closed
      break;
    }
    auto& r = std::get<0>(written);
    for (auto& e : batch)
      if (!e.outcome) e.outcome = r;
    batch.clear();
    if (!r) {
      koru_common::log::debug(kTarget, "AnyTLS session writer failed",
                              {{"session_id", std::to_string(session_id_)}, {"error", r.error().display()}});
      failed = true;
      break;
    }
  }
  if (failed) {
    co_await do_close();
    koru_common::log::error(kTarget, "[Session] process_stream_data task error: Session closed");
  } else {
    koru_common::log::debug(kTarget, "[Session] process_stream_data task completed normally");
  }
  core_->close_queue();
}

asio::awaitable<Result<void>> Session::write_batch(std::vector<Entry>& batch) {
  std::vector<std::uint8_t>& out = out_;
  out.clear();
  {
    std::size_t total = 0;
    for (const auto& e : batch) total += e.bytes.size() + kHeaderLen;
    out.reserve(total);
  }
  std::vector<std::pair<std::uint32_t, std::weak_ptr<Stream>>> fins;
  std::vector<std::uint32_t> pushes;
  bool flushes = false;
  for (auto& e : batch) {
    if (e.kind == Entry::Kind::Flush) {
      buffering_.store(false);
      flushes = true;
      continue;
    }
    if (e.kind == Entry::Kind::Frame) {
      if (e.command == Command::Fin) buffering_.store(false);
      if (e.abandoned && e.abandoned->load()) {
        e.outcome = fail(Error::protocol("control write deadline"));
        e.finish(*e.outcome);
        continue;
      }
      if (e.command == Command::Fin && e.has_stream) {
        // A Fin goes out only while its stream still holds its id.
        auto s = e.stream.lock();
        std::lock_guard lock(maps_mu_);
        auto it = streams_.find(e.stream_id);
        if (!s || it == streams_.end() || it->second != s) {
          e.finish(fail(Error::stream_closed()));
          continue;
        }
      }
    }
    std::vector<std::uint8_t>* target = &out;
    std::unique_lock<std::mutex> buffered;
    if (buffering_.load()) {
      buffered = std::unique_lock(wbuf_mu_);
      target = &write_buffer_;
    }
    if (e.kind == Entry::Kind::Frame) {
      if (e.bytes.size() > kMaxPayload)
        co_return fail(Error::io(IoError(IoErrorKind::InvalidInput, "AnyTLS frame payload exceeds u16 length")));
      const auto h = header(e.command, e.stream_id, e.bytes.size());
      target->insert(target->end(), h.begin(), h.end());
      if (e.command == Command::Fin) fins.emplace_back(e.stream_id, e.stream);
      if (e.command == Command::Push) pushes.push_back(e.stream_id);
    }
    target->insert(target->end(), e.bytes.begin(), e.bytes.end());
    if (buffered.owns_lock()) e.finish(Result<void>{});
  }
  std::vector<std::uint8_t> pending;
  if (!buffering_.load()) {
    std::lock_guard lock(wbuf_mu_);
    pending.swap(write_buffer_);
  }
  if (pending.empty() && out.empty() && !flushes) co_return Result<void>{};
  const bool carries_buffered = !pending.empty();
  if (!pending.empty()) {
    pending.insert(pending.end(), out.begin(), out.end());
    out.swap(pending);
  }
  Result<void> r;
  if (!co_await tls_writer_.lock()) co_return fail(Error::session_closed());
  {
    koru_common::sync::AsyncLockGuard guard(tls_writer_);
    if (out.empty()) {
      r = co_await flush_with_deadline(carries_buffered);
    } else {
      r = co_await write_padded(out, carries_buffered);
    }
  }
  if (r) sent_pushes(pushes);
  // The streams whose own Fin went out are done.
  for (auto& [id, weak] : fins) {
    auto s = weak.lock();
    if (auto taken = take_stream(id, s.get())) {
      taken->close_with_error();
      taken->complete_open(fail(Error::stream_closed()));
      taken->end_chunks();
    }
  }
  co_return r;
}

asio::awaitable<void> Session::deadline_watch(bool timed, bool& expired) {
  std::optional<Clock::time_point> deadline;
  for (;;) {
    if (!deadline && (timed || core_->pending_control.load() > 0))
      deadline = koru_common::time::deadline_after(time_->now(), cfg_.control_deadline);
    if (deadline && time_->now() >= *deadline) {
      expired = true;
      co_return;
    }
    const auto at = deadline ? *deadline : time_->now() + koru_common::time::kFarAhead;
    co_await time_->wait_until(at, core_->control_wake);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

asio::awaitable<Result<void>> Session::write_all_with_deadline(std::span<const std::uint8_t> bytes, bool timed) {
  while (!bytes.empty()) {
    bool expired = false;
    auto w = co_await (tls_->write(bytes) || deadline_watch(timed, expired));
    if (w.index() == 1) co_return fail(Error::protocol("control write deadline"));
    auto& n = std::get<0>(w);
    if (!n) co_return fail(Error::io(std::move(n.error())));
    if (*n == 0)
      co_return fail(Error::io(IoError(IoErrorKind::WriteZero, "anytls session writer accepted zero bytes")));
    bytes = bytes.subspan(*n);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Session::flush_with_deadline(bool timed) {
  bool expired = false;
  auto f = co_await (tls_->flush() || deadline_watch(timed, expired));
  if (f.index() == 1) co_return fail(Error::protocol("control write deadline"));
  if (auto& r = std::get<0>(f); !r) co_return fail(Error::io(std::move(r.error())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Session::write_padded(std::vector<std::uint8_t>& bytes, bool carries_buffered) {
  const auto factory = padding_->get();
  if (factory && packet_counter_.load() < factory->stop()) {
    const std::uint32_t p = packet_counter_.fetch_add(1) + 1;
    if (p < factory->stop()) {
      const auto writes = plan_padded_writes(std::move(bytes), factory->record_sizes(p));
      bytes.clear();
      for (const auto& w : writes) {
        auto r = co_await write_all_with_deadline(w, carries_buffered);
        if (!r) co_return r;
      }
      co_return co_await flush_with_deadline(carries_buffered);
    }
  }
  auto r = co_await write_all_with_deadline(bytes, carries_buffered);
  if (!r) co_return r;
  co_return co_await flush_with_deadline(carries_buffered);
}

}  // namespace koru_proxy::anytls
