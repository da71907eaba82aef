#include "h2_core.hpp"

#include <algorithm>
#include <cstring>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <nghttp2/nghttp2.h>

#include <koru_common/read_chunks.hpp>
#include <koru_common/write_vectored.hpp>

namespace koru_transport::h2 {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace {

// The carrier is read this much at a time.
constexpr std::size_t kReadBuffer = 64 * 1024;
// One carrier write takes the frames queued up to about this much.
constexpr std::size_t kWriteBatch = 256 * 1024;
// Received payloads of at least kShareChunkFrom bytes that no reader waits
// for are kept in chunks of kChunk bytes (smaller ones as they are).
constexpr std::size_t kShareChunkFrom = 8 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

Session* self(void* user) { return static_cast<Session*>(user); }

int cb_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  return self(user)->on_header(frame->hd.stream_id,
                               std::string_view(reinterpret_cast<const char*>(name), namelen),
                               std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int cb_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return self(user)->on_frame_recv(frame);
}

int cb_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  return self(user)->on_data(stream_id, data, len);
}

int cb_close(nghttp2_session*, int32_t stream_id, uint32_t code, void* user) {
  return self(user)->on_close(stream_id, code);
}

int cb_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return self(user)->on_frame_send(frame);
}

ssize_t cb_read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                     nghttp2_data_source* source, void* user) {
  return self(user)->read_body(stream_id, buf, length, flags, static_cast<StreamState*>(source->ptr));
}

int cb_send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                 nghttp2_data_source* source, void* user) {
  return self(user)->send_data(frame->hd.stream_id, framehd, length, frame->data.padlen,
                               static_cast<StreamState*>(source->ptr));
}

IoError io_of(const SessionError& e) {
  if (e.io) return *e.io;
  if (e.text.empty()) return IoError(IoErrorKind::Other, "h2 io error");
  return IoError(IoErrorKind::Other, e.text);
}

}  // namespace

TransportError in_case(TransportErrorKind kind, std::string text) {
  switch (kind) {
    case TransportErrorKind::Grpc:
      return TransportError::grpc(std::move(text));
    case TransportErrorKind::Xhttp:
      return TransportError::xhttp(std::move(text));
    default:
      return TransportError::h2(std::move(text));
  }
}

TransportError to_transport(SessionError e, TransportErrorKind kind) {
  if (e.io) return TransportError::io(std::move(*e.io));
  return in_case(kind, e.text.empty() ? std::string("h2 io error") : std::move(e.text));
}

Session::Session(ProxyStreamPtr inner, const asio::any_io_executor& ex, Limits limits)
    : inner_(std::move(inner)),
      strand_(asio::make_strand(ex)),
      limits_(limits),
      time_(limits_.time ? limits_.time : koru_common::time::steady_time_source()) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, cb_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cb_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cb_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cb_close);
  nghttp2_session_callbacks_set_send_data_callback(cbs, cb_send_data);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cb_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&ng_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Session::~Session() { nghttp2_session_del(ng_); }

std::shared_ptr<Session> Session::start(ProxyStreamPtr inner, const asio::any_io_executor& ex,
                                        Limits limits) {
  auto s = std::make_shared<Session>(std::move(inner), ex, limits);
  asio::co_spawn(
      s->strand_, [s]() -> asio::awaitable<void> { co_await s->drive(); },
      asio::bind_cancellation_slot(s->cancel_.slot(), asio::detached));
  return s;
}

asio::awaitable<void> Session::drive() {
  using namespace asio::experimental::awaitable_operators;
  co_await (read_loop() || write_loop());
  {
    std::lock_guard lock(mu_);
    release_batch_locked();
  }
  fail_all(SessionError{std::nullopt, "h2 io error"});
  // The stream below goes with the driver.
  inner_.reset();
  driver_done_ = true;
  grace_wake_.notify();
  broadcast();
}

asio::awaitable<void> Session::read_loop() {
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (;;) {
    auto n = co_await inner_->read(buf);
    if (!n) {
      fail_all(SessionError{std::move(n.error()), {}});
      co_return;
    }
    if (*n == 0) {
      fail_all(SessionError{std::nullopt, "h2 io error"});
      co_return;
    }
    bool write = true;
    {
      std::lock_guard lock(mu_);
      const auto rv = nghttp2_session_mem_recv(ng_, buf.data(), *n);
      for (auto [id, len] : to_consume_) nghttp2_session_consume(ng_, id, len);
      to_consume_.clear();
      if (rv < 0) {
        dead_ = SessionError{std::nullopt, nghttp2_strerror(static_cast<int>(rv))};
      }
      // The writer has something to send (a WINDOW_UPDATE, an ACK, DATA a
      // window just let through) or an end to notice.
      write = nghttp2_session_want_write(ng_) != 0 || nghttp2_session_want_read(ng_) == 0;
    }
    if (dead_) {
      fail_all(*dead_);
      co_return;
    }
    if (write) wake_writer();
  }
}

void Session::Batch::copy(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  if (!parts.empty() && parts.back().data == nullptr && parts.back().offset + parts.back().size == bytes.size())
    parts.back().size += n;
  else
    parts.push_back(Part{nullptr, bytes.size(), n});
  bytes.insert(bytes.end(), p, p + n);
  size += n;
}

void Session::Batch::refer(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  parts.push_back(Part{p, 0, n});
  size += n;
}

void Session::Batch::clear() {
  bytes.clear();
  parts.clear();
  streams.clear();
  used.clear();
  lent.clear();
  size = 0;
}

void Session::release_batch_locked() {
  for (auto& [st, n] : batch_.lent) {
    st->lent_unwritten -= n;
    if (st->lent_unwritten == 0 && st->writer_waiting) st->write_wake.notify();
  }
  batch_.clear();
}

asio::awaitable<void> Session::write_loop() {
  std::vector<std::span<const std::uint8_t>> spans;
  // A carrier without vectored writes gets each batch joined into one
  // write, so that it sees no 9-byte writes of frame headers.
  const bool vectored = inner_->is_write_vectored();
  std::vector<std::uint8_t> joined;
  // However this loop ends (its frame may also go while a write is in
  // progress, as when the context shuts down), the batch is let go of.
  struct Release {
    Session& s;
    ~Release() {
      std::lock_guard lock(s.mu_);
      s.release_batch_locked();
    }
  } release{*this};
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(mu_);
      for (;;) {
        const std::uint8_t* data = nullptr;
        // DATA payloads come through send_data, the rest as serialized bytes.
        const auto n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) {
          dead_ = SessionError{std::nullopt, nghttp2_strerror(static_cast<int>(n))};
          break;
        }
        if (n == 0) break;
        batch_.copy(data, static_cast<std::size_t>(n));
        if (batch_.size >= kWriteBatch) break;
      }
      done = dead_.has_value() || (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_));
      spans.clear();
      joined.clear();
      for (const Batch::Part& part : batch_.parts) {
        const std::uint8_t* p = part.data ? part.data : batch_.bytes.data() + part.offset;
        if (vectored)
          spans.emplace_back(p, part.size);
        else
          joined.insert(joined.end(), p, p + part.size);
      }
      if (!joined.empty()) spans.emplace_back(joined);
    }
    if (!spans.empty()) {
      auto w = co_await koru_common::write_all_vectored(*inner_, spans);
      if (w) w = co_await inner_->flush();
      {
        std::lock_guard lock(mu_);
        release_batch_locked();
      }
      if (!w) {
        fail_all(SessionError{std::move(w.error()), {}});
        co_return;
      }
      continue;  // more may be queued
    }
    if (done) {
      // A connection the library ended after a fault in the peer's frames
      // ended for that fault: the streams report it, not the reader's
      // cancellation that follows.
      std::optional<SessionError> broken;
      {
        std::lock_guard lock(mu_);
        if (!dead_ && peer_fault_)
          broken = SessionError{std::nullopt, "h2: protocol error from the server: " + *peer_fault_, true};
      }
      if (broken) fail_all(std::move(*broken));
      co_return;
    }
    co_await want_write_.wait();
  }
}

namespace {

// A stream the server closed without processing it, before any answer:
// reset with REFUSED_STREAM, or above the last stream id of the server's
// GOAWAY (the library closes those with that code). The server saw none
// of it, so it may be sent again on another connection.
bool refused_unseen(const StreamState& st) {
  return st.closed && st.reset_code == std::uint32_t(NGHTTP2_REFUSED_STREAM) && !st.head_done;
}

IoError refused_error() {
  return IoError(IoErrorKind::ConnectionRefused, "h2: the server refused the stream before processing it");
}

}  // namespace

IoError Session::closed_error_locked(const StreamState& st, std::string_view closed_text) const {
  if (refused_unseen(st)) return refused_error();
  if (dead_ && dead_->protocol) return IoError(IoErrorKind::BrokenPipe, dead_->text);
  return IoError(IoErrorKind::BrokenPipe, std::string(closed_text));
}

IoError Session::reset_error_locked(const StreamState& st) const {
  if (refused_unseen(st)) return refused_error();
  if (dead_) return io_of(*dead_);
  return IoError(IoErrorKind::Other, fmt::format("h2: stream reset by peer (code {})", st.reset_code.value_or(0)));
}

void Session::fail_all(SessionError error) {
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams;
  {
    std::lock_guard lock(mu_);
    if (!dead_) dead_ = std::move(error);
    // The states stay in the map: the data providers point at them.
    streams = streams_;
    for (auto& [id, st] : streams) st->closed = true;
    ping_outstanding_ = false;
  }
  for (auto& [id, st] : streams) {
    st->read_wake.notify();
    st->write_wake.notify();
  }
  wake_writer();
  broadcast();
}

std::shared_ptr<koru_common::sync::Notify> Session::add_waiter() {
  auto n = std::make_shared<koru_common::sync::Notify>();
  waiters_.push_back(n);
  return n;
}

void Session::broadcast() {
  std::vector<std::shared_ptr<koru_common::sync::Notify>> w;
  {
    std::lock_guard lock(mu_);
    w.swap(waiters_);
  }
  for (auto& n : w) n->notify();
}

asio::awaitable<std::optional<SessionError>> Session::wait_settings() {
  for (;;) {
    std::shared_ptr<koru_common::sync::Notify> n;
    {
      std::lock_guard lock(mu_);
      if (dead_) co_return *dead_;
      if (settings_) co_return std::nullopt;
      n = add_waiter();
    }
    wake_writer();
    co_await n->wait();
  }
}

std::uint32_t Session::peer_max_streams() {
  std::lock_guard lock(mu_);
  return nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

asio::awaitable<Result<bool, SessionError>> Session::wait_ready(std::chrono::milliseconds deadline) {
  const auto until = koru_common::time::deadline_after(time_->now(), deadline);
  for (;;) {
    std::shared_ptr<koru_common::sync::Notify> n;
    {
      std::lock_guard lock(mu_);
      if (dead_) co_return fail(*dead_);
      if (goaway_) co_return fail(SessionError{std::nullopt, "connection is going away"});
      const auto open = streams_.size();
      if (settings_ &&
          open < nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS))
        co_return true;
      if (time_->now() >= until) co_return false;
      n = add_waiter();
    }
    co_await time_->wait_until(until, *n);
  }
}

Result<std::shared_ptr<StreamState>, SessionError> Session::submit(const Request& request) {
  auto st = std::make_shared<StreamState>();
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", request.method);
  const bool connect = request.method == "CONNECT";
  if (!connect) add(":scheme", request.scheme);
  add(":authority", request.authority);
  if (!connect) add(":path", request.path);
  std::vector<std::string> lowered;
  lowered.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    std::string l(name);
    for (char& c : l)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    lowered.push_back(std::move(l));
    add(lowered.back(), value);
  }
  nghttp2_data_provider provider;
  provider.source.ptr = st.get();
  provider.read_callback = cb_read_body;
  {
    std::lock_guard lock(mu_);
    if (dead_) return fail(*dead_);
    const std::int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (id < 0) return fail(SessionError{std::nullopt, nghttp2_strerror(id)});
    st->id = id;
    if (first_stream_id_.load() == 0) first_stream_id_ = id;
    streams_[id] = st;
  }
  wake_writer();
  return st;
}

asio::awaitable<bool> Session::ping(std::chrono::milliseconds limit) {
  std::shared_ptr<koru_common::sync::Notify> n;
  {
    std::lock_guard lock(mu_);
    if (dead_ || ping_outstanding_) co_return false;
    if (nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr) != 0) co_return false;
    ping_outstanding_ = true;
    ping_acked_ = false;
  }
  wake_writer();
  const auto until = koru_common::time::deadline_after(time_->now(), limit);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ping_acked_) {
        ping_outstanding_ = false;
        co_return true;
      }
      if (dead_ || time_->now() >= until) {
        // A late answer finds nobody waiting; the next probe may send again.
        co_return false;
      }
      n = add_waiter();
    }
    co_await time_->wait_until(until, *n);
  }
}

int Session::on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  if (name != ":status") return 0;
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second->head_done) return 0;
  int status = 0;
  for (char c : value) status = status * 10 + (c - '0');
  it->second->status = status;
  return 0;
}

int Session::on_frame_recv(const void* raw) {
  const auto* frame = static_cast<const nghttp2_frame*>(raw);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) settings_ = true;
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) ping_acked_ = true;
      break;
    case NGHTTP2_GOAWAY:
      // Set while the frame is handled, under the lock: a stream above the
      // last id learns of its refusal only afterwards, and finds it set.
      goaway_last_id_ = frame->goaway.last_stream_id;
      goaway_ = true;
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto it = streams_.find(frame->hd.stream_id);
      if (it == streams_.end()) return 0;
      StreamState& st = *it->second;
      if (frame->hd.type == NGHTTP2_HEADERS && !st.head_done && st.status >= 200) st.head_done = true;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st.eof = true;
      // A DATA frame's payload woke its reader already (on_data).
      if (frame->hd.type == NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) st.read_wake.notify();
      return 0;
    }
    default:
      return 0;
  }
  for (auto& n : waiters_) n->notify();
  waiters_.clear();
  return 0;
}

int Session::on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
  // Capacity is released at receipt, not when the reader takes the bytes.
  if (!to_consume_.empty() && to_consume_.back().first == stream_id)
    to_consume_.back().second += len;
  else
    to_consume_.emplace_back(stream_id, len);
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || it->second->detached || len == 0) return 0;
  StreamState& st = *it->second;
  if (st.reader_waiting && st.chunks.empty() && st.read_filled < st.read_dest.size()) {
    const std::size_t k = std::min(len, st.read_dest.size() - st.read_filled);
    std::memcpy(st.read_dest.data() + st.read_filled, data, k);
    if (st.read_filled == 0) st.read_wake.notify();
    st.read_filled += k;
    data += k;
    len -= k;
    if (len == 0) return 0;
  }
  // Long payloads share chunks, so that a reader behind takes several at once.
  if (st.chunks.empty() || st.chunks.back().capacity() - st.chunks.back().size() < len) {
    std::vector<std::uint8_t> c;
    c.reserve(len >= kShareChunkFrom ? std::max(len, kChunk) : len);
    st.chunks.push_back(std::move(c));
  }
  st.chunks.back().insert(st.chunks.back().end(), data, data + len);
  if (st.reader_waiting) st.read_wake.notify();
  return 0;
}

int Session::on_close(std::int32_t stream_id, std::uint32_t code) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto st = it->second;
  streams_.erase(it);
  st->closed = true;
  if (code != NGHTTP2_NO_ERROR && !st->eof) st->reset_code = code;
  if (code == NGHTTP2_NO_ERROR && !st->eof) st->reset_code = code;
  st->read_wake.notify();
  st->write_wake.notify();
  for (auto& n : waiters_) n->notify();
  waiters_.clear();
  return 0;
}

int Session::on_frame_send(const void* raw) {
  // The library ends a connection whose peer broke the protocol with a
  // GOAWAY that names the error and says why.
  const auto* frame = static_cast<const nghttp2_frame*>(raw);
  if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
  const std::string_view why(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                             frame->goaway.opaque_data_len);
  peer_fault_ = why.empty() ? std::string(nghttp2_http2_strerror(frame->goaway.error_code))
                            : fmt::format("{} ({})", why, nghttp2_http2_strerror(frame->goaway.error_code));
  return 0;
}

long Session::read_body(std::int32_t, std::uint8_t*, std::size_t len, std::uint32_t* flags, StreamState* st) {
  // The payload goes from the stream's buffer (or the lent one, once the
  // stream's buffer is empty) to the carrier (send_data).
  const std::size_t own = st->send_buf.size() - st->send_pos;
  const std::size_t have = own > 0 ? own : st->lent.size() - st->lent_pos;
  if (have > 0) {
    const std::size_t n = std::min(have, len);
    if (own == 0) st->lent_granted = n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == have && st->end_requested) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<long>(n);
  }
  if (st->end_requested) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

int Session::send_data(std::int32_t stream_id, const std::uint8_t* framehd, std::size_t length,
                       std::size_t padlen, StreamState* st) {
  batch_.copy(framehd, 9);
  if (padlen > 0) {
    const auto pad_length = static_cast<std::uint8_t>(padlen - 1);
    batch_.copy(&pad_length, 1);
  }
  if (length > 0 && st->send_pos == st->send_buf.size()) {
    // From the lent buffer: its writer waits until the carrier wrote it.
    batch_.refer(st->lent.data() + st->lent_pos, length);
    st->lent_pos += length;
    st->lent_granted = 0;
    st->lent_unwritten += length;
    if (!batch_.lent.empty() && batch_.lent.back().first.get() == st)
      batch_.lent.back().second += length;
    else
      batch_.lent.emplace_back(st->shared_from_this(), length);
  } else if (length > 0) {
    batch_.refer(st->send_buf.data() + st->send_pos, length);
    st->send_pos += length;
    if (st->send_pos == st->send_buf.size()) {
      // The frames keep the bytes; the stream takes its next write at once.
      batch_.used.push_back(std::move(st->send_buf));
      st->send_buf = {};
      st->send_pos = 0;
      if (st->writer_waiting) st->write_wake.notify();
    } else if (auto it = streams_.find(stream_id); it != streams_.end()) {
      batch_.streams.push_back(it->second);
    }
  }
  if (padlen > 1) {
    static constexpr std::uint8_t kZeros[256] = {};
    batch_.copy(kZeros, padlen - 1);
  }
  return 0;
}

asio::awaitable<IoResult<void>> Session::wait_head(const std::shared_ptr<StreamState>& st,
                                                   std::optional<Clock::time_point> deadline,
                                                   std::string_view label, int expected_status,
                                                   bool& failed) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (st->head_done) {
        const int s = st->status;
        const bool ok = expected_status != 0 ? s == expected_status : (s >= 200 && s <= 299);
        if (!ok) {
          failed = true;
          co_return fail(
              IoError(IoErrorKind::Other, fmt::format("{}: unexpected response status {}", label, s)));
        }
        co_return IoResult<void>{};
      }
      if (st->closed) {
        failed = true;
        co_return fail(reset_error_locked(*st));
      }
      if (deadline && time_->now() >= *deadline) {
        failed = true;
        co_return fail(IoError(IoErrorKind::TimedOut, fmt::format("{}: response timeout", label)));
      }
    }
    if (deadline)
      co_await time_->wait_until(*deadline, st->read_wake);
    else
      co_await st->read_wake.wait();
  }
}

asio::awaitable<IoResult<std::optional<std::vector<std::uint8_t>>>> Session::next_chunk(
    const std::shared_ptr<StreamState>& st, std::string_view) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      st->reader_waiting = false;
      if (!st->chunks.empty()) {
        std::vector<std::uint8_t> c = std::move(st->chunks.front());
        st->chunks.pop_front();
        if (const std::size_t pos = std::exchange(st->front_pos, 0); pos > 0)
          c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(pos));
        co_return std::optional<std::vector<std::uint8_t>>(std::move(c));
      }
      if (st->eof) co_return std::optional<std::vector<std::uint8_t>>();
      if (st->closed) {
        co_return fail(reset_error_locked(*st));
      }
      st->reader_waiting = true;
    }
    co_await st->read_wake.wait();
  }
}

asio::awaitable<IoResult<std::size_t>> Session::read_some(const std::shared_ptr<StreamState>& st,
                                                          std::span<std::uint8_t> buf) {
  // Takes the wait's buffer back: what came in meanwhile was read (also
  // when the wait was cancelled). A wait that never resumes (its frame is
  // destroyed, as when the context shuts down) lets go of the buffer when
  // its frame goes; it holds the session and the stream for that.
  struct Waiting {
    std::shared_ptr<Session> s;
    std::shared_ptr<StreamState> st;
    std::size_t take() {
      std::lock_guard lock(s->mu_);
      st->reader_waiting = false;
      st->read_dest = {};
      return std::exchange(st->read_filled, 0);
    }
    ~Waiting() { (void)take(); }
  };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!st->chunks.empty()) co_return koru_common::read_chunks(st->chunks, st->front_pos, buf);
      if (st->eof) co_return std::size_t{0};
      if (st->closed) {
        co_return fail(reset_error_locked(*st));
      }
      st->read_dest = buf;
      st->read_filled = 0;
      st->reader_waiting = true;
    }
    Waiting waiting{shared_from_this(), st};
    co_await st->read_wake.wait();
    if (const std::size_t n = waiting.take(); n > 0) co_return n;
  }
}

asio::awaitable<IoResult<std::size_t>> Session::send(const std::shared_ptr<StreamState>& st,
                                                     std::span<const std::uint8_t> data, std::size_t max,
                                                     std::string_view closed_text) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      st->writer_waiting = false;
      if (st->closed || st->end_requested) co_return fail(closed_error_locked(*st, closed_text));
      if (st->send_buf.empty()) {
        const std::size_t n = std::min(data.size(), max);
        st->send_buf.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        st->send_pos = 0;
        nghttp2_session_resume_data(ng_, st->id);
        wake_writer();
        co_return n;
      }
      st->writer_waiting = true;
    }
    co_await st->write_wake.wait();
  }
}

asio::awaitable<IoResult<std::size_t>> Session::send_lent(const std::shared_ptr<StreamState>& st,
                                                          std::span<const std::uint8_t> data,
                                                          std::string_view closed_text) {
  // Once the buffer is lent, no wait may end in an exception before the
  // carrier is done with it; the caller's setting comes back after.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto lending = lend(st, data, closed_text);
  auto r = co_await std::move(lending);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return r;
}

asio::awaitable<IoResult<std::size_t>> Session::lend(const std::shared_ptr<StreamState>& st,
                                                     std::span<const std::uint8_t> data,
                                                     std::string_view closed_text) {
  data = data.first(std::min(data.size(), kMaxChunk));
  for (;;) {
    {
      std::lock_guard lock(mu_);
      st->writer_waiting = false;
      if (st->closed || st->end_requested) co_return fail(closed_error_locked(*st, closed_text));
      if (st->send_buf.empty() && st->lent.empty()) {
        st->lent = data;
        st->lent_pos = 0;
        st->lent_granted = 0;
        nghttp2_session_resume_data(ng_, st->id);
        wake_writer();
        break;
      }
      st->writer_waiting = true;
    }
    if (!co_await st->write_wake.take()) co_return fail(IoError(IoErrorKind::Interrupted, "h2: write cancelled"));
  }
  // A frame that goes with the wait in it (the context shuts down) takes
  // the buffer back too: nothing is framed from it afterwards.
  struct Lent {
    Session& s;
    StreamState& st;
    ~Lent() {
      std::lock_guard lock(s.mu_);
      st.lent = {};
      st.lent_pos = 0;
      st.lent_granted = 0;
      st.writer_waiting = false;
    }
  } lent{*this, *st};
  bool cancelled = false;
  std::optional<std::size_t> kept;  // taken back: the count that stays framed
  for (;;) {
    {
      std::lock_guard lock(mu_);
      st->writer_waiting = false;
      if (!kept && st->lent_pos == st->lent.size() && st->lent_unwritten == 0) co_return data.size();
      if (!kept && (cancelled || st->closed)) {
        // Frames are built from no more of it; a frame the library already
        // sized gets its bytes from the stream's own buffer.
        std::size_t n = st->lent_pos;
        if (st->lent_granted > 0 && !st->closed) {
          const auto owed = st->lent.subspan(st->lent_pos, st->lent_granted);
          st->send_buf.assign(owed.begin(), owed.end());
          st->send_pos = 0;
          n += owed.size();
        }
        st->lent = {};
        st->lent_pos = 0;
        st->lent_granted = 0;
        kept = n;
      }
      if (kept && st->lent_unwritten == 0) {
        if (*kept > 0) co_return *kept;
        if (st->closed) co_return fail(closed_error_locked(*st, closed_text));
        co_return fail(IoError(IoErrorKind::Interrupted, "h2: write cancelled"));
      }
      st->writer_waiting = true;
    }
    // Only the first cancellation counts; after it the wait is for the
    // carrier write alone.
    if (!co_await st->write_wake.take()) cancelled = true;
  }
}

void Session::end_stream(const std::shared_ptr<StreamState>& st) {
  {
    std::lock_guard lock(mu_);
    if (st->closed || st->end_requested) return;
    st->end_requested = true;
    nghttp2_session_resume_data(ng_, st->id);
  }
  wake_writer();
}

void Session::detach(const std::shared_ptr<StreamState>& st, bool cancel) {
  {
    std::lock_guard lock(mu_);
    st->detached = true;
    st->chunks.clear();
    st->front_pos = 0;
    st->read_dest = {};
    st->read_filled = 0;
    st->reader_waiting = false;
    if (!st->closed && cancel) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  }
  wake_writer();
}

void Session::stop() {
  {
    std::lock_guard lock(mu_);
    if (!dead_)
      nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
  }
  wake_writer();
  // After the grace period the driver is stopped whatever it is doing; a
  // driver that ends first ends the wait.
  asio::co_spawn(
      strand_,
      [self_ref = shared_from_this()]() -> asio::awaitable<void> {
        if (self_ref->stopping_ || self_ref->driver_done_) co_return;
        self_ref->stopping_ = true;
        const auto at = koru_common::time::deadline_after(self_ref->time_->now(), self_ref->limits_.stop_grace);
        while (!self_ref->driver_done_ && self_ref->time_->now() < at)
          co_await self_ref->time_->wait_until(at, self_ref->grace_wake_);
        if (!self_ref->driver_done_) self_ref->cancel_.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
}

void Session::abort() {
  asio::post(strand_, [self_ref = shared_from_this()] {
    if (!self_ref->driver_done_) self_ref->cancel_.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<Result<Connection, TransportError>> connect(ProxyStreamPtr inner,
                                                            std::optional<std::chrono::milliseconds> deadline,
                                                            TransportErrorKind kind, Limits limits) {
  auto session = Session::start(std::move(inner), co_await asio::this_coro::executor, limits);
  Connection conn{std::make_shared<Activity>(session)};
  std::optional<SessionError> err;
  if (deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto& time = session->time();
    const auto at = koru_common::time::deadline_after(time.now(), *deadline);
    auto outcome = co_await (session->wait_settings() || koru_common::time::sleep_until(time, at));
    if (outcome.index() == 1) {
      session->abort();
      co_return fail(in_case(kind, "timed out in h2 handshake"));
    }
    err = std::move(std::get<0>(outcome));
  } else {
    err = co_await session->wait_settings();
  }
  if (err) {
    session->abort();
    co_return fail(to_transport(std::move(*err), kind));
  }
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<StreamState>, TransportError>> send_request(
    Connection& conn, const Request& request, bool fresh, TransportErrorKind kind,
    std::string_view fresh_timeout_text) {
  Session& s = conn.session();
  if (!fresh && conn.activity->open_streams.load() >= s.peer_max_streams())
    co_return fail(in_case(kind, "connection full"));
  auto ready = co_await s.wait_ready(fresh ? s.limits().fresh_ready : s.limits().reused_ready);
  if (!ready) co_return fail(to_transport(std::move(ready.error()), kind));
  if (!*ready) co_return fail(in_case(kind, fresh ? std::string(fresh_timeout_text) : "connection busy"));
  auto st = s.submit(request);
  if (!st) co_return fail(to_transport(std::move(st.error()), kind));
  co_return std::move(*st);
}

// The caches holding a connection of one execution context, and the
// context's service that empties them when the context shuts down. Services
// shut down in the reverse order of their creation: this one is created by
// the first store, after the socket and channel services the connection
// uses, so it runs first, while those still work.
struct ConnectionCache::Members {
  std::mutex mu;
  std::vector<ConnectionCache*> caches;
};

namespace {

class CachedConnections final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CachedConnections(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), members_(std::make_shared<ConnectionCache::Members>()) {}
  const std::shared_ptr<ConnectionCache::Members>& members() const noexcept { return members_; }

 private:
  void shutdown() override {
    // Under the list's lock, so that a cache being destroyed meanwhile waits.
    std::lock_guard lock(members_->mu);
    for (ConnectionCache* cache : members_->caches) cache->reset();
    members_->caches.clear();
  }

  std::shared_ptr<ConnectionCache::Members> members_;
};

}  // namespace

ConnectionCache::~ConnectionCache() {
  if (auto members = members_.lock()) {
    std::lock_guard lock(members->mu);
    std::erase(members->caches, this);
  }
}

std::uint64_t ConnectionCache::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

void ConnectionCache::store(Connection conn, std::uint64_t generation) {
  auto& context = asio::query(conn.session().executor(), asio::execution::context);
  const std::shared_ptr<Members> members = asio::use_service<CachedConnections>(context).members();
  bool joined = false;  // this cache was not on the context's list before
  {
    std::lock_guard lock(members->mu);
    if (std::find(members->caches.begin(), members->caches.end(), this) == members->caches.end()) {
      members->caches.push_back(this);
      joined = true;
    }
  }
  const auto leave = [this](const std::shared_ptr<Members>& list) {
    std::lock_guard lock(list->mu);
    std::erase(list->caches, this);
  };
  std::shared_ptr<Members> previous;
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    if (generation_ == generation) {
      slot_.emplace(std::move(conn), generation);
      previous = members_.lock();
      members_ = members;
      stored = true;
    }
  }
  if (!stored) {
    if (joined) leave(members);
  } else if (previous && previous != members) {
    leave(previous);
  }
}

void ConnectionCache::reset() {
  std::lock_guard lock(mu_);
  ++generation_;
  slot_.reset();
}

void ConnectionCache::evict(const Connection& conn) {
  std::lock_guard lock(mu_);
  if (slot_ && slot_->first.activity == conn.activity) slot_.reset();
}

asio::awaitable<std::optional<Connection>> ConnectionCache::checkout() {
  std::optional<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (!slot_) co_return std::nullopt;
    if (slot_->second != generation_) {
      slot_.reset();
      co_return std::nullopt;
    }
    conn = slot_->first;
  }
  Activity& a = *conn->activity;
  const Limits& limits = a.session->limits();
  bool ok = !a.session->driver_done() && Clock::now() - conn->created <= limits.max_age;
  if (ok) {
    const bool flagged = a.probe_needed.exchange(false);
    if (flagged || a.idle() >= limits.idle_probe) {
      // One prober at a time: a second one waits for the lock, then sends
      // its own PING, with its 2 seconds counted from the lock.
      // Cancelled while waiting: nothing was learnt of the connection.
      const bool held = co_await a.ping_lock.lock();
      if (!held) co_return std::nullopt;
      ok = co_await a.session->ping(limits.ping);
      a.ping_lock.unlock();
      if (ok) a.touch();
    }
  }
  if (!ok) {
    evict(*conn);
    co_return std::nullopt;
  }
  co_return conn;
}

H2Stream::H2Stream(std::shared_ptr<Activity> activity, std::shared_ptr<StreamState> st,
                   std::string_view label, std::optional<std::chrono::milliseconds> response_timeout,
                   int expected_status, bool pooled, bool lend_writes)
    : activity_(std::move(activity)),
      st_(std::move(st)),
      label_(label),
      expected_(expected_status),
      pooled_(pooled),
      lend_writes_(lend_writes) {
  if (response_timeout)
    deadline_ = koru_common::time::deadline_after(activity_->session->time().now(), *response_timeout);
  if (pooled_) activity_->open_streams.fetch_add(1);
}

H2Stream::~H2Stream() {
  Session& s = *activity_->session;
  if (!closed_) s.end_stream(st_);
  s.detach(st_, false);
  if (pooled_) {
    activity_->open_streams.fetch_sub(1);
    if (!touched_) activity_->probe_needed = true;
  }
}

asio::awaitable<IoResult<std::size_t>> H2Stream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  Session& s = *activity_->session;
  if (!head_ok_) {
    if (failed_)
      co_return fail(IoError(IoErrorKind::BrokenPipe, fmt::format("{}: response stream already failed", label_)));
    auto h = co_await s.wait_head(st_, deadline_, label_, expected_, failed_);
    if (!h) co_return fail(std::move(h.error()));
    head_ok_ = true;
    if (pooled_) {
      touched_ = true;
      activity_->touch();
    }
  }
  auto n = co_await s.read_some(st_, buf);
  if (n && *n > 0 && pooled_) {
    touched_ = true;
    activity_->touch();
  }
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> H2Stream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  Session& s = *activity_->session;
  if (lend_writes_) co_return co_await s.send_lent(st_, data, "h2: send stream closed");
  co_return co_await s.send(st_, data, kMaxChunk, "h2: send stream closed");
}

asio::awaitable<IoResult<void>> H2Stream::shutdown() {
  if (!closed_) {
    closed_ = true;
    activity_->session->end_stream(st_);
  }
  co_return IoResult<void>{};
}

}  // namespace koru_transport::h2

namespace koru_transport::h2 {

std::optional<std::string> uri_error(std::string_view authority, std::string_view path) {
  if (authority.empty()) return "empty authority";
  for (char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '/' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' ||
        c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
      return "invalid uri character";
  }
  if (!path.empty() && path.front() != '/' && path.front() != '?') return "invalid uri character";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '#') return "invalid uri character";
  }
  return std::nullopt;
}

std::optional<std::string> header_error(std::string_view name, std::string_view value) {
  if (name.empty()) return "invalid HTTP header name";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool token = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return "invalid HTTP header name";
  }
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return "failed to parse header value";
  }
  return std::nullopt;
}

}  // namespace koru_transport::h2
