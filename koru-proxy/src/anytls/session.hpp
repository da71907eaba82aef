#pragma once
// One AnyTLS session: an authenticated TLS connection to the server that
// carries many streams as frames. Its tasks (receive loop, the single writer,
// heartbeat, the SYN-ACK watchdog) run on the executor the session was made
// on; streams are used from any thread and reach the session only through
// its writer queue, frame permits and their own receive queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/log.hpp>
#include <koru_common/log_window.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/sync/oneshot.hpp>
#include <koru_common/sync/semaphore.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_transport/stream_inbox.hpp>

#include "anytls/frame.hpp"

namespace koru_proxy::anytls {

using Clock = koru_common::time::Clock;

// The answer to a queued entry: the outcome of the write that carried it.
using Reply = koru_common::sync::OneShot<Result<void>>;

class Stream;
struct WriterCore;

// One entry of the writer queue. Dropping it gives back its permit and its
// control count and answers its reply with `outcome` (SessionClosed unless set).
struct Entry {
  enum class Kind : std::uint8_t { Frame, Raw, Flush };
  Entry() = default;
  Entry(Entry&& o) noexcept;
  Entry& operator=(Entry&& o) noexcept;
  ~Entry();
  void finish(const Result<void>& r);

  Kind kind = Kind::Frame;
  Command command = Command::Waste;
  std::uint32_t stream_id = 0;
  std::vector<std::uint8_t> bytes;  // payload, or the whole frame for Raw
  bool permit = false;
  bool control = false;
  Reply::Sender reply;
  std::weak_ptr<Stream> stream;
  bool has_stream = false;
  std::shared_ptr<std::atomic<bool>> abandoned;
  WriterCore* core = nullptr;
  std::optional<Result<void>> outcome;
};

// The handles every stream copies: the queue, the permits, the control count
// and the two wake-ups of the writer task.
struct WriterCore {
  koru_common::sync::Semaphore permits{64};
  std::atomic<std::uint64_t> pending_control{0};
  koru_common::sync::Notify control_wake;  // a control frame was queued
  koru_common::sync::Notify queue_wake;    // anything was queued, or the queue closed
  std::mutex mu;
  std::deque<Entry> queue;
  bool queue_closed = false;

  Result<void> enqueue(Entry e);
  void close_queue();
  // Queues a frame that takes one permit (waiting for it).
  asio::awaitable<Result<void>> send_frame(Command c, std::uint32_t id, std::vector<std::uint8_t> payload);
  // Queues a flush; the reply tells the outcome of the write that carried it.
  Result<Reply::Receiver> request_flush();
};

// One proxied connection inside a session.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::uint32_t id, std::shared_ptr<WriterCore> core, std::shared_ptr<koru_transport::InboxShare> share,
         std::size_t receive_bound);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  std::uint32_t id() const noexcept { return id_; }

  // Reads from the received chunks; 0 at their end.
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf);
  // Queues up to 65529 bytes as one Push frame.
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data);
  // Queues `frame` whole as one Push payload (at most 65529 bytes).
  asio::awaitable<Result<void>> send_whole(std::vector<std::uint8_t> frame);
  asio::awaitable<koru_common::IoResult<void>> flush();
  // Ends the write side, queueing a Fin at most once.
  void close(bool send_fin);
  void close_with_error() { close(false); }
  bool is_closed() const;
  bool fin_sent() const;
  void complete_open(Result<void> r);
  std::optional<Result<void>> open_result();

  // The session's side: deliver one chunk (past the stream's or the
  // session's bound it waits while readers consume, and is refused once
  // they stall), end the chunks, or retire the stream (its reader gets what
  // was queued, then the retirement error).
  asio::awaitable<koru_transport::InboxOffer> push_chunk(std::vector<std::uint8_t> chunk,
                                                         koru_common::time::TimeSource& time);
  void end_chunks();
  void retire_chunks();
  // True once after the session's bound evicted this stream for another's
  // room (its reader had stalled): the session then ends it.
  bool take_eviction() { return inbox_.take_eviction(); }
  // The receive task's fast path: queues the chunk without waking the
  // reader (wake_reader() after the read's last frame) unless a bound
  // refuses it; anything but Queued leaves the chunk with the caller.
  koru_transport::InboxOffer offer_chunk(std::vector<std::uint8_t>& chunk);
  void wake_reader() { inbox_.wake().notify(); }
  // The reader went (the adapter's stream object is dropped): what was
  // received and not read is given back now, not when the session lets go
  // of the stream.
  void reader_gone();
  // The server's first word for this stream was recorded.
  bool note_heard() noexcept { return !heard_.exchange(true, std::memory_order_relaxed); }
  // Received bytes the reader has not consumed yet.
  std::size_t queued_bytes() const;

 private:
  const std::uint32_t id_;
  std::shared_ptr<WriterCore> core_;
  koru_common::sync::AsyncLock reader_lock_;
  koru_transport::StreamInbox<std::vector<std::uint8_t>> inbox_;
  // The chunk being read (under reader_lock_).
  std::optional<std::vector<std::uint8_t>> current_;
  std::size_t current_pos_ = 0;
  mutable std::mutex wmu_;
  bool closed_ = false;
  bool fin_sent_ = false;
  std::mutex omu_;
  std::optional<Result<void>> open_;
  std::atomic<bool> heard_{false};
};

// The client's current padding scheme, shared by all its sessions.
struct PaddingSlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<const PaddingFactory> factory;
  std::shared_ptr<const PaddingFactory> get() const {
    std::shared_lock lock(mu);
    return factory;
  }
  void set(std::shared_ptr<const PaddingFactory> f) {
    std::unique_lock lock(mu);
    factory = std::move(f);
  }
};

struct SessionConfig {
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
  std::chrono::seconds heartbeat_interval{30};
  std::chrono::seconds heartbeat_timeout{60};
  std::chrono::seconds synack_timeout{3};
  std::chrono::seconds control_deadline{5};
  std::chrono::seconds shutdown_deadline{1};
  // The most received bytes one stream's reader may leave unread, and all
  // streams of the session (or of the client's sessions) together; past
  // either the stream is retired.
  std::size_t receive_bound = 16u << 20;
  std::size_t session_receive_bound = 64u << 20;
  // The bound the session's streams count against, shared by the sessions
  // of one client (so that many sessions opened at once hold no more than
  // one would); none: a bound of session_receive_bound of its own.
  std::shared_ptr<koru_transport::InboxShare> receive_share;
  std::string client_name = "koru/0.30.0";
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor ex, koru_common::ProxyStreamPtr tls, std::shared_ptr<PaddingSlot> padding,
          SessionConfig config);
  ~Session();

  // Buffers the Settings frame and starts the receive, writer and heartbeat tasks.
  Result<void> start_client();
  // Registers a stream and queues its Syn.
  asio::awaitable<Result<std::shared_ptr<Stream>>> open_stream();
  // open_stream, then the destination address, a flush request and the eager payload.
  asio::awaitable<Result<std::shared_ptr<Stream>>> open_proxy_stream(std::string_view host, std::uint16_t port,
                                                                      std::vector<std::uint8_t> eager);
  // Queues a control frame and waits until written (5 s at most).
  asio::awaitable<Result<void>> send_control_frame(Command c, std::uint32_t id);

  // Ends the session; any number of times, from any thread.
  asio::awaitable<void> close();
  // The same, started on the session's executor without waiting.
  void close_detached();

  bool closed() const noexcept { return closed_.load(); }
  // Open and still able to take a stream.
  bool usable() const noexcept { return !closed_.load() && !ids_exhausted_.load(); }
  std::size_t stream_count() const;
  std::uint8_t peer_version() const noexcept { return peer_version_.load(); }
  std::uint64_t seq() const noexcept { return seq_; }
  void set_seq(std::uint64_t s) noexcept { seq_ = s; }
  std::uint64_t id() const noexcept { return session_id_; }
  // The server has sent something on the session.
  bool heard_from_server() const noexcept { return heard_.load(); }
  const asio::any_io_executor& executor() const noexcept { return ex_; }
  // For tests: the next stream id to be given.
  void set_next_stream_id(std::uint64_t id) noexcept { next_id_.store(id); }

 private:
  asio::awaitable<void> recv_task();
  asio::awaitable<Result<void>> recv_loop();
  asio::awaitable<Result<void>> handle_frame(Frame f);
  // Hands a Push frame's payload to its stream at once, without waking the
  // reader (`delivered` collects the streams to wake); false when a bound
  // refused it and the frame handling must wait or retire the stream.
  bool deliver_now(Frame& f, std::vector<std::shared_ptr<Stream>>& delivered);
  // Ends a stream the session's bound evicted: a Fin, and its opening fails.
  void end_evicted(Stream& s, std::uint32_t id);
  asio::awaitable<void> writer_task();
  asio::awaitable<Result<void>> write_batch(std::vector<Entry>& batch);
  asio::awaitable<void> heartbeat_task();
  asio::awaitable<void> watchdog_task(std::uint64_t token, std::uint32_t stream_id, Clock::time_point opened,
                                      std::shared_ptr<koru_common::sync::Notify> wake);
  asio::awaitable<void> do_close();
  void arm_watchdog(std::uint32_t id);
  void cancel_watchdog();
  // Writes `bytes` (the writer's gathered batch), padded while the scheme
  // says so; the buffer keeps its room for the next batch unless padding
  // took it apart.
  asio::awaitable<Result<void>> write_padded(std::vector<std::uint8_t>& bytes, bool carries_buffered);
  asio::awaitable<Result<void>> write_all_with_deadline(std::span<const std::uint8_t> bytes, bool timed);
  asio::awaitable<Result<void>> flush_with_deadline(bool timed);
  asio::awaitable<void> deadline_watch(bool timed, bool& expired);
  std::shared_ptr<Stream> take_stream(std::uint32_t id, const Stream* only = nullptr);
  // When a session without heartbeats counts as dead: a stream has waited
  // since then for its first word from the server and nothing at all came.
  std::optional<Clock::time_point> silence_deadline();
  void heard(std::uint32_t stream_id);
  // The Push frames of these streams went out.
  void sent_pushes(const std::vector<std::uint32_t>& ids);
  // One line for a frame the server should not have sent; a flood of them
  // is counted, not written line by line.
  void unexpected(koru_common::log::Level level, std::string key, std::string text);

  asio::any_io_executor ex_;
  koru_common::ProxyStreamPtr tls_;
  std::shared_ptr<PaddingSlot> padding_;
  SessionConfig cfg_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  std::shared_ptr<WriterCore> core_;
  std::shared_ptr<koru_transport::InboxShare> inbox_share_;
  std::uint64_t session_id_;
  std::uint64_t seq_ = 0;

  mutable std::mutex maps_mu_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> ids_exhausted_{false};

  std::atomic<bool> closed_{false};
  koru_common::sync::Event close_event_;
  koru_common::sync::AsyncLock close_lock_;
  bool close_finished_ = false;
  koru_common::sync::AsyncLock tls_writer_;
  koru_common::sync::Notify heartbeat_wake_;
  koru_common::sync::Notify receive_wake_;

  std::atomic<bool> buffering_{false};
  std::mutex wbuf_mu_;
  std::vector<std::uint8_t> write_buffer_;
  // The writer task's gathering buffer, reused from batch to batch: a new
  // one per batch costs an allocation and fresh pages for every write.
  std::vector<std::uint8_t> out_;
  std::atomic<std::uint32_t> packet_counter_{0};
  std::atomic<std::uint8_t> peer_version_{0};

  std::mutex hb_mu_;
  Clock::time_point last_heart_response_;
  std::atomic<bool> receive_waiting_{false};
  std::atomic<Clock::rep> last_rx_;
  // Streams that have not heard from the server yet (under hb_mu_): since
  // when each waits, from its open or the last data it sent after its
  // destination, so that an upload is not taken for waiting.
  struct Waiting {
    Clock::time_point since;
    bool addressed = false;
  };
  std::map<std::uint32_t, Waiting> unheard_;

  koru_common::log::WarnWindow unexpected_{std::chrono::seconds(60), 8};
  std::atomic<bool> heard_{false};

  std::mutex wd_mu_;
  std::uint64_t wd_token_ = 0;
  std::shared_ptr<koru_common::sync::Notify> wd_wake_;
};

}  // namespace koru_proxy::anytls
