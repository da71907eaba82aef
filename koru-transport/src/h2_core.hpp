#pragma once
// The HTTP/2 client machinery of the HTTP/2, gRPC and XHTTP layers, over
// libnghttp2: one session per connection, run by a driver task that reads
// and writes the stream below; request streams whose body is fed by a
// deferred data provider and whose received DATA is released at receipt;
// user PINGs for the idle probe; and the one-slot connection cache.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_transport/h2_limits.hpp"
#include "koru_transport/stream_layer.hpp"
#include "koru_transport/transport_error.hpp"
#include <koru_common/sync/lock.hpp>

struct nghttp2_session;

namespace koru_transport::h2 {

using Clock = std::chrono::steady_clock;

inline constexpr std::int32_t kStreamWindow = 4 * 1024 * 1024;
inline constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxChunk = 65536;

using Limits = H2Limits;

struct Request {
  std::string scheme = "http";
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // CONNECT sends only the method and the authority.
  std::string method = "POST";
};

class Session;

// One request stream as the session sees it; guarded by the session's lock.
struct StreamState : std::enable_shared_from_this<StreamState> {
  std::int32_t id = -1;
  koru_common::sync::Notify read_wake;
  koru_common::sync::Notify write_wake;
  int status = 0;
  bool head_done = false;
  // Received bytes no reader took yet; the front chunk from front_pos on.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t front_pos = 0;
  // The buffer of a read waiting for data: received DATA goes straight in.
  std::span<std::uint8_t> read_dest;
  std::size_t read_filled = 0;
  bool reader_waiting = false;
  bool eof = false;
  std::optional<std::uint32_t> reset_code;
  bool closed = false;  // closed by the session: nothing more is sent or received
  // The body bytes taken from the last write; the frames refer to them
  // until the carrier has written them.
  std::vector<std::uint8_t> send_buf;
  std::size_t send_pos = 0;
  // The bytes of a write in progress that its caller lends until the
  // carrier has written them (send_lent): the frames refer to them.
  std::span<const std::uint8_t> lent;
  std::size_t lent_pos = 0;        // bytes of `lent` in DATA frames
  std::size_t lent_granted = 0;    // bytes the library was told the next frame takes
  std::size_t lent_unwritten = 0;  // bytes of `lent` in frames the carrier has not written yet
  bool writer_waiting = false;
  bool end_requested = false;
  bool detached = false;  // the owner let go: received data is dropped
};

// A failure of the session: the io error of the stream below, or a text.
struct SessionError {
  std::optional<koru_common::IoError> io;
  std::string text;
  bool protocol = false;  // the peer broke the protocol: `text` says how
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(koru_common::ProxyStreamPtr inner, const asio::any_io_executor& ex, Limits limits);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the session, queues the preface and SETTINGS, spawns the driver.
  static std::shared_ptr<Session> start(koru_common::ProxyStreamPtr inner, const asio::any_io_executor& ex,
                                        Limits limits);

  // Waits for the server's first SETTINGS (the end of the handshake).
  asio::awaitable<std::optional<SessionError>> wait_settings();
  // Waits until a new stream may open (fewer open streams than the peer
  // allows); false when the deadline passed first; an error when the
  // session failed.
  asio::awaitable<koru_common::Result<bool, SessionError>> wait_ready(std::chrono::milliseconds deadline);
  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS (unlimited until announced).
  std::uint32_t peer_max_streams();
  bool driver_done() const noexcept { return driver_done_.load(); }
  // The server's GOAWAY came: the connection takes no new streams.
  bool going_away() const noexcept { return goaway_.load(); }
  // The server's GOAWAY named one of our streams as its last: it took (and
  // answers) that one and those before it, down to our first.
  bool goaway_took_ours() const noexcept {
    const std::int32_t first = first_stream_id_.load();
    return first > 0 && goaway_last_id_.load() >= first;
  }

  // Submits the request head (no END_STREAM); the body follows through the
  // stream's data provider.
  koru_common::Result<std::shared_ptr<StreamState>, SessionError> submit(const Request& request);

  // A PING and its answer within `limit`; false on no answer, an outstanding
  // PING or a failed session.
  asio::awaitable<bool> ping(std::chrono::milliseconds limit);

  // Stream operations.
  asio::awaitable<koru_common::IoResult<void>> wait_head(const std::shared_ptr<StreamState>& st,
                                                         std::optional<Clock::time_point> deadline,
                                                         std::string_view label, int expected_status,
                                                         bool& failed);
  // The next DATA chunk, or none at the end of the body.
  asio::awaitable<koru_common::IoResult<std::optional<std::vector<std::uint8_t>>>> next_chunk(
      const std::shared_ptr<StreamState>& st, std::string_view closed_text);
  // Received body bytes into `buf` (not empty), as many as are there once
  // any are; 0 at the end of the body.
  asio::awaitable<koru_common::IoResult<std::size_t>> read_some(const std::shared_ptr<StreamState>& st,
                                                                std::span<std::uint8_t> buf);
  // Hands at most `max` bytes to the stream's body, copied; the count taken.
  asio::awaitable<koru_common::IoResult<std::size_t>> send(const std::shared_ptr<StreamState>& st,
                                                           std::span<const std::uint8_t> data,
                                                           std::size_t max, std::string_view closed_text);
  // Sends at most kMaxChunk bytes of the stream's body from the caller's
  // buffer, which the frames refer to until the carrier has written them;
  // completes then with the count. Cancelled (or the stream closed) before
  // that, it takes back what is in no frame yet and still waits for the
  // carrier write holding its framed bytes: the count is the prefix that
  // was framed, and nothing refers to the buffer once it completes.
  asio::awaitable<koru_common::IoResult<std::size_t>> send_lent(const std::shared_ptr<StreamState>& st,
                                                                std::span<const std::uint8_t> data,
                                                                std::string_view closed_text);
  // Ends the request body (END_STREAM after what is queued).
  void end_stream(const std::shared_ptr<StreamState>& st);
  // The owner lets go: received data is dropped; `cancel` resets an open stream.
  void detach(const std::shared_ptr<StreamState>& st, bool cancel);

  // Asks the connection to end: GOAWAY, the driver ends once the open
  // streams are done, or is stopped after the grace period.
  void stop();
  // Stops the driver at once (a dial that failed after the handshake).
  void abort();

  // Callback entry points (called by nghttp2 under the lock).
  int on_header(std::int32_t stream_id, std::string_view name, std::string_view value);
  int on_frame_recv(const void* frame);
  int on_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
  int on_close(std::int32_t stream_id, std::uint32_t code);
  // A GOAWAY of the library's own with an error keeps what it says.
  int on_frame_send(const void* frame);
  long read_body(std::int32_t stream_id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                 StreamState* st);
  int send_data(std::int32_t stream_id, const std::uint8_t* framehd, std::size_t length, std::size_t padlen,
                StreamState* st);

  const Limits& limits() const noexcept { return limits_; }
  // The clock the session's limits run on.
  koru_common::time::TimeSource& time() const noexcept { return *time_; }
  // The executor the session's driver runs on.
  asio::any_io_executor executor() const { return strand_.get_inner_executor(); }

 private:
  asio::awaitable<void> drive();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void fail_all(SessionError error);
  // Under the lock: a write's error on a closed stream, the session's own
  // when the peer's protocol error ended it; a refusal (refused_error) for
  // a stream the server refused.
  koru_common::IoError closed_error_locked(const StreamState& st, std::string_view closed_text) const;
  // Under the lock: a read's error on a closed stream.
  koru_common::IoError reset_error_locked(const StreamState& st) const;
  void broadcast();
  void wake_writer() { want_write_.notify(); }
  // A waiter of the broadcast; notified on every change of the session.
  std::shared_ptr<koru_common::sync::Notify> add_waiter();
  asio::awaitable<koru_common::IoResult<std::size_t>> lend(const std::shared_ptr<StreamState>& st,
                                                           std::span<const std::uint8_t> data,
                                                           std::string_view closed_text);
  // Under the lock: the carrier is done with the batch (written, failed or
  // gone); the lenders whose bytes it held are told, and it is emptied.
  void release_batch_locked();

  // What one carrier write sends: the library's serialized frames and the
  // DATA frame headers copied into `bytes`, the DATA payloads referred to in
  // the streams' own buffers, kept until written.
  struct Batch {
    struct Part {
      const std::uint8_t* data;  // null: `bytes` from `offset`
      std::size_t offset;
      std::size_t size;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Part> parts;
    std::vector<std::shared_ptr<StreamState>> streams;  // whose send_buf a part points into
    std::vector<std::vector<std::uint8_t>> used;        // taken send buffers a part points into
    // Lent bytes a part points into, by stream.
    std::vector<std::pair<std::shared_ptr<StreamState>, std::size_t>> lent;
    std::size_t size = 0;
    void copy(const std::uint8_t* p, std::size_t n);
    void refer(const std::uint8_t* p, std::size_t n);
    void clear();
  };

  std::mutex mu_;
  nghttp2_session* ng_ = nullptr;
  Batch batch_;
  koru_common::ProxyStreamPtr inner_;
  asio::strand<asio::any_io_executor> strand_;
  Limits limits_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  koru_common::sync::Notify want_write_;
  asio::cancellation_signal cancel_;
  // Raised when the driver ends: the stop's grace period is over early.
  koru_common::sync::Notify grace_wake_;
  bool stopping_ = false;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<koru_common::sync::Notify>> waiters_;
  std::vector<std::pair<std::int32_t, std::size_t>> to_consume_;
  std::optional<SessionError> dead_;
  // Why the library ended the connection: the error and the reason its
  // GOAWAY carried.
  std::optional<std::string> peer_fault_;
  bool settings_ = false;
  std::atomic<bool> goaway_{false};  // the server's GOAWAY came: no new streams
  std::atomic<std::int32_t> goaway_last_id_{-1};  // the last stream id of its latest GOAWAY
  std::atomic<std::int32_t> first_stream_id_{0};  // the id of our first request (0: none yet)
  bool ping_outstanding_ = false;
  bool ping_acked_ = false;
  std::atomic<bool> driver_done_{false};
};

// Bookkeeping of one pooled connection, shared by the cache slot, checkouts
// and the streams on it; the last one to go stops the connection.
struct Activity {
  explicit Activity(std::shared_ptr<Session> s) : session(std::move(s)) {}
  ~Activity() {
    if (session) session->stop();
  }
  std::shared_ptr<Session> session;
  std::mutex stamp_mu;
  Clock::time_point last_activity = Clock::now();
  std::atomic<bool> probe_needed{false};
  std::atomic<std::size_t> open_streams{0};
  koru_common::sync::AsyncLock ping_lock;  // one prober at a time
  void touch() {
    std::lock_guard lock(stamp_mu);
    last_activity = Clock::now();
  }
  Clock::duration idle() {
    std::lock_guard lock(stamp_mu);
    return Clock::now() - last_activity;
  }
};

struct Connection {
  std::shared_ptr<Activity> activity;
  Clock::time_point created = Clock::now();
  Session& session() const { return *activity->session; }
};

// The layer-level failure in the given case: an io error as Io, else the
// case with the text.
TransportError to_transport(SessionError e, TransportErrorKind kind);
TransportError in_case(TransportErrorKind kind, std::string text);

// Handshake over `inner` within `deadline` (none: no deadline of its own).
asio::awaitable<koru_common::Result<Connection, TransportError>> connect(
    koru_common::ProxyStreamPtr inner, std::optional<std::chrono::milliseconds> deadline,
    TransportErrorKind kind, Limits limits);

// Waits for readiness and submits the request; "connection full",
// "connection busy", "timed out waiting for send readiness".
asio::awaitable<koru_common::Result<std::shared_ptr<StreamState>, TransportError>> send_request(
    Connection& conn, const Request& request, bool fresh, TransportErrorKind kind,
    std::string_view fresh_timeout_text = "timed out waiting for send readiness");

// The one-slot cache of the gRPC and XHTTP layers. A cached connection runs
// on the execution context of its session: when that context shuts down
// (the runtime ends) the cache lets the connection go at once, while the
// context's services still live, so the layer may outlive the runtime.
class ConnectionCache {
 public:
  struct Members;  // the caches holding a connection of one context
  ConnectionCache() = default;
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  std::uint64_t generation();
  void store(Connection conn, std::uint64_t generation);
  void reset();
  void evict(const Connection& conn);
  asio::awaitable<std::optional<Connection>> checkout();

 private:
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::optional<std::pair<Connection, std::uint64_t>> slot_;
  std::weak_ptr<Members> members_;  // the context's list this cache is on
};

// The byte stream over one request and its response (HTTP/2 and XHTTP).
class H2Stream final : public koru_common::ProxyStream {
 public:
  // `lend_writes`: a write lends its bytes until the carrier has written
  // them (Session::send_lent) instead of copying them and returning at once
  // (h2mux's streams; the HTTP/2 and XHTTP transports copy).
  H2Stream(std::shared_ptr<Activity> activity, std::shared_ptr<StreamState> st, std::string_view label,
           std::optional<std::chrono::milliseconds> response_timeout, int expected_status, bool pooled,
           bool lend_writes = false);
  ~H2Stream() override;

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

 private:
  std::shared_ptr<Activity> activity_;
  std::shared_ptr<StreamState> st_;
  std::string_view label_;
  std::optional<Clock::time_point> deadline_;
  int expected_;
  bool pooled_;
  bool lend_writes_;
  bool head_ok_ = false;
  bool failed_ = false;
  bool touched_ = false;
  bool closed_ = false;
};

}  // namespace koru_transport::h2

namespace koru_transport::h2 {
// Why "http://{authority}{path}" is no request URI the client sends, or none.
std::optional<std::string> uri_error(std::string_view authority, std::string_view path);
// Why a header name or value is refused, or none.
std::optional<std::string> header_error(std::string_view name, std::string_view value);
}  // namespace koru_transport::h2
