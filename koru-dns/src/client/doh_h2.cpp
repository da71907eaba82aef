// DNS over HTTPS on one shared HTTP/2 connection per client (libnghttp2).
//
// The connection's session lives in H2Session behind its own lock. Two tasks
// on one strand drive it: the reader feeds received bytes to the session, the
// writer sends what the session produces whenever it is woken. A request
// submits its stream under the lock, wakes the writer and waits on its own
// signal until the response head, an error or the end of the stream.

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <map>

#include <asio/redirect_error.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

#include "client/encrypted.hpp"
#include "koru_common/log.hpp"

namespace koru_dns::client {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using message::Message;

namespace {

constexpr std::string_view kTarget = "koru_dns::client";
// A connection whose last good answer is this old or older is not reused. lookup() drops it from
// the slot and the caller gets none.
constexpr std::chrono::seconds kSharedIdleLimit{30};

using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// Builds errors of the Io kind, and that kind matters: doh_h2_exchange_shared() retries on a fresh
// connection after an Io error, but hands other kinds back to its caller.
DnsClientError h2_error(std::string_view text) {
  return DnsClientError::io(IoError(IoErrorKind::Other, fmt::format("doh h2: {}", text)));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, with no locale: 'I' (73) becomes 'i' (105), and other bytes
    // compare as they are.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Clamps to zero when now is before start, so an elapsed time is never negative.
Clock::duration since(Clock::time_point start, Clock::time_point now) {
  return now > start ? now - start : Clock::duration::zero();
}

}  // namespace

// ---- Session -----------------------------------------------------------------

struct H2Stream {
  // The signal holds one pending wake. Further wakes while it is full are dropped without loss,
  // because request() rechecks the whole state under the lock after each one.
  explicit H2Stream(asio::any_io_executor ex) : signal(std::move(ex), 1) {}
  message::Bytes request;
  // Offset into request of the next byte read_body() hands out; it never passes request.size().
  std::size_t sent = 0;
  // Stays -1 until a :status field is parsed.
  int status = -1;
  bool head_done = false;
  bool bad_encoding = false;
  // Set by on_data() when the body reaches the limit; later chunks are then discarded.
  bool too_big = false;
  bool closed = false;
  // HTTP/2 error code the stream closed with; it has meaning only once closed is true.
  std::uint32_t reset_code = 0;
  std::optional<std::string> failure;  // the connection ended
  message::Bytes body;
  Signal signal;
  void wake() { signal.try_send(asio::error_code{}, 0); }
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(asio::any_io_executor ex, koru_common::ProxyStreamPtr stream, std::string upstream)
      : strand_(asio::make_strand(ex)), stream_(std::move(stream)), upstream_(std::move(upstream)),
        wake_(strand_, 1) {}
  // Takes no lock: reader and writer each hold a shared_ptr to the session, so once started it is
  // destroyed only after both have ended. session_ is null if the handshake never created it.
  ~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Creates the session and writes the connection preface and SETTINGS.
  asio::awaitable<ClientResult<void>> handshake() {
    // Runs before start(), while nothing else uses the session, so it calls collect() without the
    // lock.
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
    const int rv = nghttp2_session_client_new(&session_, cbs, this);
    // The new session keeps its own copy of the callbacks, so the table is freed on success and on
    // failure alike.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) co_return fail(h2_error(nghttp2_strerror(rv)));
    // Queues an empty SETTINGS frame, which leaves the protocol defaults in force. The client
    // preface needs no call of its own: the library emits it ahead of the first frame that
    // collect() gathers.
    if (const int s = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0); s != 0)
      co_return fail(h2_error(nghttp2_strerror(s)));
    message::Bytes out;
    if (auto c = collect(out); !c) co_return fail(h2_error(*c.error_text));
    if (auto w = co_await koru_common::write_all(*stream_, out); !w) co_return fail(h2_error(w.error().message()));
    if (auto f = co_await stream_->flush(); !f) co_return fail(h2_error(f.error().message()));
    co_return ClientResult<void>{};
  }

  // Call once, after handshake() succeeded and with the session already owned by a shared_ptr.
  // Only the reader gets the cancellation slot, since it can sit in a read indefinitely; the
  // writer is stopped by closing wake_.
  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, reader(self), asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
    asio::co_spawn(strand_, writer(self), asio::detached);
  }

  bool finished() const noexcept { return finished_.load(); }

  // Ends the connection on its owner's release; nothing is logged.
  void shutdown() {
    auto self = shared_from_this();
    // Posted because released_ and the cancel signal belong to the strand. The captured self keeps
    // the session alive until this has run, even if the owner's pointer is gone by then.
    asio::post(strand_, [self] {
      // Set before the cancel, so that when the reader's read fails it sees the release and end()
      // logs nothing.
      self->released_ = true;
      self->cancel_.emit(asio::cancellation_type::terminal);
      self->wake_.close();
    });
  }

  // One request; the stream's state once the head, an error or its end came.
  asio::awaitable<ClientResult<message::Bytes>> request(const std::string& authority, const std::string& path,
                                                        std::span<const std::uint8_t> body) {
    // The coroutine uses this without holding a reference of its own, so the caller must keep the
    // connection alive until it completes. The signal runs on the caller's executor, not on the
    // session's strand.
    auto st = std::make_shared<H2Stream>(co_await asio::this_coro::executor);
    // Copied because the library pulls the body later, from the writer task, through read_body().
    st->request.assign(body.begin(), body.end());
    std::int32_t id = -1;
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that end() holds while it sets finished_ and takes the stream
      // map. A stream is therefore either refused here or told of the end; without that, one could
      // be registered too late and never be woken.
      if (finished_) co_return fail(h2_error(end_text_.empty() ? "connection closed" : end_text_));
      const std::string len = std::to_string(body.size());
      const auto nv = [](std::string_view n, std::string_view v) {
        // With no flags set the library copies name and value during the submit call, so len and
        // the caller's strings need not outlive it. Names must be lowercase, as HTTP/2 demands.
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
      };
      const nghttp2_nv headers[] = {
          nv(":method", "POST"),
          nv(":scheme", "https"),
          nv(":authority", authority),
          nv(":path", path),
          nv("user-agent", "koru"),
          nv("accept", "application/dns-message"),
          nv("accept-encoding", "identity"),
          nv("content-type", "application/dns-message"),
          nv("content-length", len),
      };
      nghttp2_data_provider provider{};
      provider.read_callback = &H2Session::read_body;
      // Only queues the request; nothing is sent until the writer wakes. The raw stream pointer
      // becomes the user data that read_body() looks up, and it must be detached before the stream
      // is freed.
      id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, st.get());
      if (id < 0) co_return fail(h2_error(nghttp2_strerror(id)));
      streams_[id] = st;
    }
    wake_.try_send(asio::error_code{}, 0);

    // However the wait ends (a result, or the caller's deadline), the stream
    // leaves the session; an unfinished one is reset.
    struct Leave {
      // Holds its own reference to the stream, so the pointer stored in the session stays valid
      // until the destructor has detached it.
      H2Session* s;
      std::int32_t id;
      std::shared_ptr<H2Stream> st;
      ~Leave() {
        bool reset = false;
        {
          std::lock_guard lock(s->mu_);
          // A closed stream needs no reset, and after end() the session is no longer driven, so
          // both cases skip it.
          if (!st->closed && !s->finished_) {
            nghttp2_submit_rst_stream(s->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            reset = true;
          }
          // Clears the raw pointer so that a body read still queued for this stream finds null in
          // read_body() instead of freed memory.
          if (!s->finished_) nghttp2_session_set_stream_user_data(s->session_, id, nullptr);
          s->streams_.erase(id);
        }
        if (reset) s->wake_.try_send(asio::error_code{}, 0);
      }
    } leave{this, id, st};

    // The order of the checks decides the outcome. A bad head fails at once without waiting for
    // the body, and closed is tested before failure, so an answer that arrived in full is still
    // returned if the connection ended right after it.
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (st->head_done) {
          if (st->status != 200) co_return fail(DnsClientError::invalid_response("doh: non-200 status"));
          if (st->bad_encoding)
            co_return fail(DnsClientError::invalid_response("doh: unsupported content-encoding"));
        }
        if (st->too_big) co_return fail(DnsClientError::invalid_response("doh: response exceeds maximum size"));
        if (st->closed) {
          // A clean close without a response head also counts as an error, since there is no
          // status to accept the body on.
          if (st->reset_code != NGHTTP2_NO_ERROR || !st->head_done)
            co_return fail(h2_error(fmt::format("stream reset: {}", nghttp2_http2_strerror(st->reset_code))));
          co_return std::move(st->body);
        }
        if (st->failure) co_return fail(h2_error(*st->failure));
      }
      asio::error_code ec;
      co_await st->signal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      // The wait was cancelled, for example by the caller's deadline. Leave then resets the stream
      // while the connection stays up for other requests.
      if (ec) co_return fail(h2_error("request cancelled"));
    }
  }

 private:
  struct Collected {
    std::optional<std::string> error_text;
    explicit operator bool() const { return !error_text; }
  };

  // Everything the session wants to send; called with the lock held.
  Collected collect(message::Bytes& out) {
    while (true) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Collected{std::string(nghttp2_strerror(static_cast<int>(n)))};
      if (n == 0) return Collected{};
      // Copied at once, because the library's buffer is valid only until the next mem_send call.
      // The loop goes on until it returns 0, so out may hold many frames of several streams.
      out.insert(out.end(), data, data + n);
    }
  }

  static asio::awaitable<void> reader(std::shared_ptr<H2Session> self) {
    std::vector<std::uint8_t> buf(16384);
    while (true) {
      koru_common::IoResult<std::size_t> n = std::size_t{0};
      try {
        n = co_await self->stream_->read(buf);
      } catch (const std::exception& e) {
        self->end(e.what(), false);
        co_return;
      }
      if (!n) {
        self->end(n.error().message(), !self->released_);
        co_return;
      }
      if (*n == 0) {
        // A read of zero bytes is the peer's orderly close, so it ends the session without being
        // logged as an error.
        self->end("connection closed", false);
        co_return;
      }
      std::string failed;
      {
        // The library runs the on_* callbacks inside this call, so they already hold mu_ and must
        // not lock it again.
        std::lock_guard lock(self->mu_);
        const ssize_t rv = nghttp2_session_mem_recv(self->session_, buf.data(), *n);
        if (rv < 0) failed = nghttp2_strerror(static_cast<int>(rv));
      }
      if (!failed.empty()) {
        self->end(failed, true);
        co_return;
      }
      // Received frames can leave replies queued, such as a SETTINGS or PING acknowledgement, a
      // window update or the reset from on_data(). Only the writer sends, so it is woken after
      // every read.
      self->wake_.try_send(asio::error_code{}, 0);
    }
  }

  static asio::awaitable<void> writer(std::shared_ptr<H2Session> self) {
    while (true) {
      message::Bytes out;
      bool wanted = true;
      std::optional<std::string> failed;
      {
        // The lock covers only gathering the bytes. The write happens after it is released, so new
        // requests can be submitted while a slow send is in progress.
        std::lock_guard lock(self->mu_);
        if (self->finished_) co_return;
        if (auto c = self->collect(out); !c) failed = c.error_text;
        // Both are zero once the session has nothing left to read or write, as after a completed
        // GOAWAY. The result is acted on only after out is written, so the last frames still go
        // out.
        wanted = nghttp2_session_want_read(self->session_) != 0 || nghttp2_session_want_write(self->session_) != 0;
      }
      if (failed) {
        self->end(*failed, true);
        co_return;
      }
      if (!out.empty()) {
        try {
          auto w = co_await koru_common::write_all(*self->stream_, out);
          if (w) {
            auto f = co_await self->stream_->flush();
            // Moves a flush error into w, so that write and flush failures share the branch below.
            if (!f) w = koru_common::fail(std::move(f.error()));
          }
          if (!w) {
            self->end(w.error().message(), !self->released_);
            co_return;
          }
        } catch (const std::exception& e) {
          self->end(e.what(), false);
          co_return;
        }
      }
      if (!wanted) {
        self->end("connection closed", false);
        co_return;
      }
      asio::error_code ec;
      // A wake that came during the write is still held in the channel, so this returns at once
      // and the new frames are collected. An error means wake_ was closed.
      co_await self->wake_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // The connection is over: every waiting stream learns it.
  void end(std::string text, bool is_error) {
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
    {
      std::lock_guard lock(mu_);
      // Reader and writer can both get here; the first one sets the reason and the second returns
      // without effect.
      if (finished_) return;
      finished_ = true;
      end_text_ = text;
      // Emptying the map also means a later find() returns null, so callbacks can no longer touch
      // these streams. Waiting requests keep theirs alive through their own pointers.
      streams.swap(streams_);
      for (auto& [id, st] : streams) {
        st->failure = text;
        st->wake();
      }
    }
    if (is_error && !released_)
      koru_common::log::debug(kTarget, "dns doh h2: connection ended", {{"upstream", upstream_}, {"error", text}});
    auto self = shared_from_this();
    // Stops whichever task is still running: the cancel breaks the reader's pending read, and
    // closing the channel ends the writer's wait.
    asio::post(strand_, [self] {
      self->cancel_.emit(asio::cancellation_type::terminal);
      self->wake_.close();
    });
  }

  // Call with mu_ held. Null means the request has already left, and the callbacks then ignore
  // whatever still arrives for that stream.
  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
    auto st = self->find(frame->hd.stream_id);
    if (!st) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      // Builds the number digit by digit: "200" gives 2, 20, 200. Any other character sets 100000,
      // and from there each further digit fails the range test and keeps it at 100000, so "2x0"
      // can never pass for a valid status.
      for (char c : v) code = c >= '0' && c <= '9' && code < 10000 ? code * 10 + (c - '0') : 100000;
      st->status = code;
    } else if (n == "content-encoding") {
      // No decompression is done, so any coding but identity marks the response as unusable.
      if (!iequals(v, "identity")) st->bad_encoding = true;
    }
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
    auto st = self->find(frame->hd.stream_id);
    if (!st || st->status < 200) return 0;  // an interim head
    // Set once the whole header block is in, not at :status, because content-encoding may follow
    // it; request() judges both together.
    st->head_done = true;
    st->wake();
    return 0;
  }
  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto st = self->find(id);
    if (!st || st->too_big) return 0;
    // The limit itself is already too much: a body must stay strictly below kDohResponseLimit. The
    // test comes before the insert, so the buffer never grows past it.
    if (st->body.size() + len >= kDohResponseLimit) {
      st->too_big = true;
      // Queues the reset and returns 0, which keeps the connection usable for other streams. The
      // writer sends it after the reader's next wake.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      st->wake();
      return 0;
    }
    st->body.insert(st->body.end(), data, data + len);
    return 0;
  }
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto st = self->find(id);
    if (!st) return 0;
    st->closed = true;
    st->reset_code = code;
    st->wake();
    return 0;
  }

  // Must be declared before wake_, which is constructed from it.
  asio::strand<asio::any_io_executor> strand_;
  koru_common::ProxyStreamPtr stream_;
  std::string upstream_;
  Signal wake_;
  asio::cancellation_signal cancel_;  // touched on the strand only
  bool released_ = false;             // set on the strand

  // Guards session_, streams_, end_text_ and the state of registered streams. The nghttp2 session
  // has no locking of its own, so calls on it from requests, reader and writer all go through this
  // mutex.
  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Written under mu_, but atomic so that finished() can read it without the lock.
  std::atomic<bool> finished_{false};
  std::string end_text_;
};

ssize_t H2Session::read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void*) {
  auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  // The request has left. This error makes the library reset just this stream and keep the
  // session.
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Hands out at most length bytes per call. A 40-byte query with room for 30 goes out as 30 and
  // then 10, the second call setting EOF; an empty query sets EOF on the first call with 0 bytes.
  const std::size_t n = std::min(length, st->request.size() - st->sent);
  std::copy_n(st->request.data() + st->sent, n, buf);
  st->sent += n;
  if (st->sent == st->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// ---- Connection record and slot ------------------------------------------------

SharedH2Conn::~SharedH2Conn() {
  // Dropping the pointer alone would not end the connection, because reader and writer hold their
  // own references to the session.
  if (session) session->shutdown();
}

bool SharedH2Conn::driver_finished() const noexcept { return !session || session->finished(); }

// Returns the slot's connection if it can be reused, else null, and empties the slot when its
// connection is gone or stale. publish_shared_conn() calls it with doh.mu held, as it may change
// state.
SharedH2ConnPtr SharedH2Slot::lookup(std::uint64_t generation, std::uint64_t epoch, Clock::time_point now) {
  SharedH2ConnPtr conn;
  if (auto* strong = std::get_if<Strong>(&state)) {
    conn = strong->conn;
  } else if (auto* weak = std::get_if<Weak>(&state)) {
    conn = weak->conn.lock();
    if (!conn) {
      state = Empty{};
      return nullptr;
    }
  } else {
    // Empty or Dialing: nothing to hand out, and a dial in progress is left in place.
    return nullptr;
  }
  bool usable = !conn->driver_finished() && conn->generation == generation && conn->epoch == epoch;
  if (usable) {
    std::lock_guard lock(conn->mu);
    // With last_used at 100 s, a lookup at 129 s may reuse the connection and one at 130 s may
    // not.
    usable = now < conn->last_used || since(conn->last_used, now) < kSharedIdleLimit;
  }
  if (usable) return conn;
  state = Empty{};
  return nullptr;
}

bool SharedH2Slot::holds(const SharedH2Conn* conn) const {
  if (const auto* strong = std::get_if<Strong>(&state)) return strong->conn.get() == conn;
  if (const auto* weak = std::get_if<Weak>(&state)) {
    auto locked = weak->conn.lock();
    return locked.get() == conn;
  }
  return false;
}

void publish_shared_conn(DnsClient& client, SharedH2ConnPtr conn, bool leader) {
  DohShared& doh = client.doh();
  std::lock_guard lock(doh.mu);
  const std::uint64_t generation = network_generation();
  const std::uint64_t epoch = client.tls_idle().epoch();
  // Compared with the current values under the lock, so a connection dialed before a network or
  // TLS epoch change is not offered to others.
  if (conn->generation != generation || conn->epoch != epoch) return;
  if (auto* dialing = std::get_if<SharedH2Slot::Dialing>(&doh.slot.state); dialing && !leader) {
    // A caller that is not the leader leaves a current, still open dial in place. One from an
    // older generation or epoch, or already closed, may be replaced.
    if (dialing->generation == generation && dialing->epoch == epoch && !dialing->dial->closed()) return;
  }
  if (doh.slot.lookup(generation, epoch, doh.now())) return;
  // Published as weak: the slot does not keep an unproven connection alive.
  // doh_h2_exchange_measured() makes it strong after the first valid answer.
  doh.slot.state = SharedH2Slot::Weak{conn};
}

// ---- Single-flight announcement ---------------------------------------------------

struct SharedH2Dial::Waiter {
  explicit Waiter(asio::any_io_executor ex) : signal(std::move(ex), 1) {}
  Signal signal;
};

asio::awaitable<bool> SharedH2Dial::wait_change() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return dial_yourself_;
    // Registered under the lock that set_dial_yourself() and close() take, so a change cannot slip
    // in between the check and the wait.
    waiters_.push_back(waiter);
  }
  asio::error_code ec;
  co_await waiter->signal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw asio::system_error(ec);  // cancelled with the query
  std::lock_guard lock(mu_);
  co_return dial_yourself_;
}

void SharedH2Dial::set_dial_yourself() {
  std::lock_guard lock(mu_);
  // close() leaves this flag as it is, so a waiter that resumes only after a later close still
  // gets true.
  dial_yourself_ = true;
  ++version_;
  for (auto& w : waiters_) w->signal.try_send(asio::error_code{}, 0);
}

void SharedH2Dial::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& w : waiters_) w->signal.try_send(asio::error_code{}, 0);
  // Each waiting coroutine holds its own reference to its waiter, so clearing the list does not
  // destroy a signal in use.
  waiters_.clear();
}

bool SharedH2Dial::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- Requests and exchanges -------------------------------------------------------

std::optional<std::string> doh_h2_uri(std::string_view server_name, std::string_view path) {
  if (server_name.empty() || path.empty() || path.front() != '/') return std::nullopt;
  for (char c : std::string(server_name) + std::string(path))
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  return "https://" + doh_host(server_name) + std::string(path);
}

asio::awaitable<ClientResult<message::Bytes>> doh_h2_request(const DnsClient& client, SharedH2Conn& conn,
                                                             std::span<const std::uint8_t> query_bytes) {
  const UpstreamTransport& t = client.transport();
  if (t.kind != UpstreamTransport::Kind::Https)
    co_return fail(
        DnsClientError::io(IoError(IoErrorKind::Other, "doh_h2_request on a non-DoH transport")));
  // The URI serves only as a validity check here; host and path are passed on separately.
  if (!doh_h2_uri(t.server_name, t.path)) co_return fail(DnsClientError::invalid_response("doh: invalid request URI"));
  // request() takes the host by reference. The temporary lives until this whole co_await
  // expression ends, so the call must be awaited in the same statement.
  co_return co_await conn.session->request(doh_host(t.server_name), t.path, query_bytes);
}

// Client and connection are held by value so that they outlive the wait; query_bytes and query are
// only borrowed and must stay valid until it completes.
asio::awaitable<ClientResult<Message>> doh_h2_exchange_measured(ClientPtr client, SharedH2ConnPtr conn,
                                                                std::span<const std::uint8_t> query_bytes,
                                                                const Message& query) {
  const Clock::time_point start = client->time().now();
  auto body = co_await doh_h2_request(*client, *conn, query_bytes);
  if (!body) co_return fail(std::move(body.error()));
  auto checked = check_response(*body, query);
  if (!checked) co_return fail(std::move(checked.error()));
  const Clock::time_point end = client->time().now();
  bool first = false;
  {
    // Reached only after the answer passed check_response(), so a stored rtt means the connection
    // has proven itself. This lock is released before doh.mu is taken: elsewhere doh.mu comes
    // first, and the reverse order could deadlock.
    std::lock_guard lock(conn->mu);
    first = !conn->rtt.has_value();
    conn->rtt = since(start, end);
    // Uses the clock of DohShared, the one publish_shared_conn() passes to lookup() for the idle
    // test, not the one that timed the exchange.
    conn->last_used = client->doh().now();
  }
  if (first) {
    DohShared& doh = client->doh();
    std::lock_guard lock(doh.mu);
    // The slot may have changed during the exchange, so only the connection it still holds, on the
    // current network and epoch, is promoted.
    if (doh.slot.holds(conn.get()) && conn->generation == network_generation() &&
        conn->epoch == client->tls_idle().epoch())
      doh.slot.state = SharedH2Slot::Strong{conn};
  }
  co_return std::move(*checked);
}

namespace {

void release_shared(DnsClient& client, const SharedH2ConnPtr& conn, bool rtt_was_absent) {
  DohShared& doh = client.doh();
  std::lock_guard lock(doh.mu);
  // The slot may already hold another connection or a new dial, which must not be thrown out for
  // this one's failure.
  if (!doh.slot.holds(conn.get())) return;
  std::lock_guard conn_lock(conn->mu);
  if (rtt_was_absent && conn->rtt.has_value()) return;  // another query proved it meanwhile
  // Drops only the slot's reference. The caller's conn keeps the record, and the mutex locked
  // here, alive; other queries on it can carry on.
  doh.slot.state = SharedH2Slot::Empty{};
}

}  // namespace

// An empty optional tells the caller to dial a fresh connection; a value is the final result,
// which may be an error.
asio::awaitable<std::optional<ClientResult<Message>>> doh_h2_exchange_shared(
    ClientPtr client, SharedH2ConnPtr conn, std::span<const std::uint8_t> query_bytes, const Message& query) {
  const std::string upstream = client->label();
  std::optional<Clock::duration> rtt;
  {
    std::lock_guard lock(conn->mu);
    rtt = conn->rtt;
  }
  // Without a measured RTT the shared connection gets half the timeout, so 4 s allows 2 s here and
  // leaves the rest for a fresh dial.
  Clock::duration cap = client->timeout() / 2;
  if (rtt) {
    auto c = reuse_cap(client->timeout(), *rtt);
    if (!c) {
      koru_common::log::debug(kTarget, "dns doh h2: proven RTT cannot meet the reuse cap; dialing fresh",
                              {{"upstream", upstream}, {"est_rtt", short_duration(*rtt)}});
      release_shared(*client, conn, false);
      co_return std::nullopt;
    }
    cap = *c;
  }
  koru_common::time::TimeSource& time = client->time();
  auto done = co_await run_until(time, doh_h2_exchange_measured(client, conn, query_bytes, query), time.now() + cap,
                                 [](const ClientResult<Message>& r) { return r.has_value(); });
  if (!done) {
    koru_common::log::debug(kTarget, "dns doh h2: shared conn missed its reuse deadline; retrying fresh",
                            {{"upstream", upstream}, {"budget", short_duration(cap)}});
    // Passing !rtt spares a connection that was unproven at the start but answered another query
    // meanwhile. One already proven is released regardless.
    release_shared(*client, conn, !rtt);
    co_return std::nullopt;
  }
  // Only Io errors lead to a fresh dial. Any other error is returned as it is.
  if (!*done && done->error().kind() == DnsClientError::Kind::Io) {
    koru_common::log::debug(kTarget, "dns doh h2: shared conn failed mid-exchange; retrying fresh",
                            {{"upstream", upstream}, {"error", done->error().message()}});
    release_shared(*client, conn, !rtt);
    co_return std::nullopt;
  }
  co_return std::move(*done);
}

asio::awaitable<ClientResult<SharedH2ConnPtr>> doh_h2_connect(TlsConn conn, ClientPtr client,
                                                              std::uint64_t generation, std::uint64_t epoch) {
  auto session = std::make_shared<H2Session>(co_await asio::this_coro::executor, std::move(conn.stream),
                                             client->label());
  // On failure the session was never started, so no task refers to it and it is freed on return.
  if (auto h = co_await session->handshake(); !h) co_return fail(std::move(h.error()));
  session->start();
  auto shared = std::make_shared<SharedH2Conn>();
  shared->session = std::move(session);
  // Generation and epoch come from the caller and are not read here, so publish_shared_conn() can
  // detect a change since they were taken.
  shared->generation = generation;
  shared->epoch = epoch;
  // Starts the idle limit at connect time, before any answer has arrived.
  shared->last_used = client->doh().now();
  co_return shared;
}

}  // namespace koru_dns::client
