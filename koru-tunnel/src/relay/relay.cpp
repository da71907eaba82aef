// The relay step of a routed TCP connection and its two-way copy loop.
#include "koru_tunnel/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/conn_notes.hpp>
#include <koru_common/dial.hpp>
#include <koru_common/group_scope.hpp>
#include <koru_common/log.hpp>
#include <koru_common/peer_watch.hpp>
#include <koru_common/read_lending.hpp>
#include <koru_common/stream_readiness.hpp>
#include <koru_common/write_bytes.hpp>

namespace koru_tunnel::relay {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyStream;
using Clock = koru_common::time::TimeSource::Clock;

namespace {

constexpr std::string_view kTarget = "koru_tunnel::tcp";

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

inline constexpr std::size_t kScratchPayload = 65536;
// What a pipe between two sockets is asked to hold; one fill of it counts as
// one buffer for the fairness budget.
inline constexpr int kPipeBytes = 256 * 1024;

struct Direction {
  std::vector<std::uint8_t> grown;
  std::size_t headroom = 0;  // set when `grown` is a scratch buffer for the writer's WriteBytes path
  bool scratch = false;
  bool lent = false;  // grown onto the buffers the writer lends (WriteBytes::lend_buffer) instead of its own
  std::uint64_t total = 0;
  Clock::time_point last_write{};
  bool done = false;
  bool writing = false;  // awaiting its writer (kept for the client-to-proxy direction only)
};

struct RelayState {
  RelayState(koru_common::time::TimeSource& t, CounterSinks k, RelayBuffers& b)
      : time(t), sinks(std::move(k)), buffers(b) {}
  Direction dirs[2];
  std::optional<IoError> error;
  bool finished = false;        // the watch has decided; the directions only unwind
  std::exception_ptr failure;   // a direction's exception, which ends the relay too
  int running = 0;              // direction tasks not ended yet
  bool closed_outside = false;  // the connection was closed by the API or a reload
  RelayEnding::Failed failed = RelayEnding::Failed::None;  // whose stream `error` came from
  bool upstream_ended = false;                             // the upstream's reads reached their end
  bool client_ended_first = false;                         // the client's reads ended before the upstream's
  ProxyStream* client = nullptr;                           // told when its reads end
  ProxyStream* upstream = nullptr;                         // a stream direction's other end
  // The dial's count by the client's listener, let go at the upstream's
  // first answer (relay_bidirectional's `unanswered`).
  std::shared_ptr<void> unanswered;
  // The client tells what its peer did without a read (koru_common::PeerWatch:
  // a plain socket, the TUN stack's connection).
  bool client_watch = false;
  asio::any_io_executor ex;     // the relay's, for the wait on the client's peer
  bool client_watched = false;  // that wait was started (at the upload's first write)
  // The upload's next write tells the watch (once) that it began: the
  // watch keeps an eye on an upload that waits on its writer only then.
  bool wake_on_write = false;
  // The direction tasks' (0, 1), the wait on the client socket's error (2)
  // and the waits of a direction between its bursts (3, 4):
  // a wait and the task it starts hold a slot each, the task's stays
  // connected until it ends.
  asio::cancellation_signal stop[5];
  // Shared: the connection's close may wake it from another thread after
  // the relay has let go of its interest.
  std::shared_ptr<koru_common::sync::Notify> wake_owner = std::make_shared<koru_common::sync::Notify>();
  koru_common::sync::Notify& wake = *wake_owner;
  koru_common::time::TimeSource& time;
  CounterSinks sinks;
  RelayBuffers& buffers;
};

// The relay's pair of pipe ends for one direction; closed when dropped.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    (void)::fcntl(write_end, F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe works too
    return true;
  }
};

IoError os_error(int err) { return IoError::from_error_code(std::error_code(err, std::system_category())); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void count(RelayState& s, int index, std::uint64_t n) {
  s.dirs[index].total += n;
  if (index == 0) {
    s.sinks.add_upload(n);
  } else {
    s.sinks.add_download(n);
  }
}

// Counts one completed buffer towards the fairness budget; true once it is
// spent (and starts the next), when the direction yields to other tasks.
struct Budget {
  std::size_t buffers = 0;
  std::uint64_t bytes = 0;
  bool spent(std::uint64_t n) noexcept {
    bytes += n;
    if (++buffers < kYieldBuffers && bytes < kYieldBytes) return false;
    buffers = 0;
    bytes = 0;
    return true;
  }
};

// Deferred rather than posted: the turn goes to the back of the queue all the
// same, but no other thread is woken to take it, so a busy connection's work
// stays on the thread that runs it.
asio::awaitable<void> yield_turn() {
  co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Which stream of a direction an error came from.
enum class At : std::uint8_t { Reader, Writer };

// Ends the relay with the first error, labelled with its direction, and
// notes whose stream it came from: direction 0 reads the client and writes
// the upstream, direction 1 the other way round.
void fail_direction(RelayState& s, int index, At at, const IoError& e) {
  if (!s.finished && !s.error) {
    s.error = e.wrap(index == 0 ? "client-to-proxy" : "proxy-to-client");
    s.failed =
        (index == 0) == (at == At::Reader) ? RelayEnding::Failed::Client : RelayEnding::Failed::Upstream;
  }
  s.wake.notify();
}

void watch_client(RelayState& s);

// The client-to-proxy direction awaiting its writer, for the watch to see
// an upload that the server does not take. The first write after the watch
// let go of the upload wakes it; the others only mark. The upload's first
// write also starts the wait on what the client's peer did (its error): until
// then the upload reads the client itself and sees its end, so a connection
// that never uploads keeps no such wait.
class Writing {
 public:
  // `flushing`: a flush, which starts the wait and wakes the watch only
  // once bytes went before it. A flush of nothing, as an idle reader's,
  // cannot be held up, and the watch's look at a stalled upload would keep
  // a timer for the quiet period on every idle connection.
  Writing(RelayState& s, int index, bool flushing = false) : d_(index == 0 ? &s.dirs[0] : nullptr) {
    if (d_ == nullptr) return;
    d_->writing = true;
    if (flushing && d_->total == 0) return;
    if (s.client_watch && !s.client_watched) {
      s.client_watched = true;
      watch_client(s);
    }
    if (s.wake_on_write) {
      s.wake_on_write = false;
      s.wake.notify();
    }
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  // Touches nothing: a frame destroyed unresumed (its context shutting
  // down) may outlive the relay's state. Every resumed path calls end();
  // one that throws ends its relay, which reads the mark no more.
  ~Writing() = default;
  void end() noexcept {
    if (d_ != nullptr) d_->writing = false;
    d_ = nullptr;
  }

 private:
  Direction* d_;
};

// The client's peer for the relay's whole life, waited on without reading
// the client: a client that reset the connection (or whose keepalive went
// unanswered, or whose TUN stack aborted or closed it) ends the relay even
// while neither direction reads it, as when the upload waits on a server
// that takes nothing and the server stays silent. A connection over both
// ways without an error is left to the directions, which see their ends.
// Started at the upload's first write (none once the watch has decided: the
// stops are given); a plain socket's is a wait with a handler, not a task.
// It counts among the relay's running work until its handler has run.
void watch_client(RelayState& s) {
  if (s.finished) return;
  const koru_common::PeerState st = koru_common::peer_state(*s.client);
  if (st.error != 0) return fail_direction(s, 0, At::Reader, os_error(st.error));
  if (st.hung_up) return;
  ++s.running;
  koru_common::async_wait_peer(*s.client, s.ex, s.stop[2].slot(), [&s](const asio::error_code& ec) {
    --s.running;
    if (!s.finished && !ec) watch_client(s);
    s.wake.notify();
  });
}

// The direction's reader has ended: its writer is shut down.
asio::awaitable<void> finish_direction(RelayState& s, int index, ProxyStream& writer) {
  Direction& d = s.dirs[index];
  if (index == 1) s.upstream_ended = true;
  if (index == 0) {
    if (!s.upstream_ended) s.client_ended_first = true;
    s.client->read_ended();
  }
  IoResult<void> shut = co_await writer.shutdown();
  if (s.finished) co_return;
  if (!shut) {
    fail_direction(s, index, At::Writer, shut.error());
    co_return;
  }
  d.done = true;
  s.wake.notify();
}

// Bulk bytes between two sockets: spliced into the pipe and on into the
// writer's socket, never copied through the process. Each splice into the
// writer is counted when it has succeeded.
asio::awaitable<void> splice_direction(RelayState& s, int index, asio::ip::tcp::socket& in,
                                       asio::ip::tcp::socket& out, ProxyStream& writer, const Pipe& pipe) {
  Direction& d = s.dirs[index];
  const auto failed = [&](At at, const IoError& e) { fail_direction(s, index, at, e); };
  const int in_fd = in.native_handle();
  const int out_fd = out.native_handle();
  Budget budget;
  asio::error_code ec;
  for (;;) {
    const ssize_t n = ::splice(in_fd, nullptr, pipe.write_end, nullptr, std::size_t(kPipeBytes),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (!would_block(err)) co_return failed(At::Reader, os_error(err));
      co_await in.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (s.finished) co_return;
      if (ec) co_return failed(At::Reader, IoError::from_error_code(ec));
      continue;
    }
    if (n == 0) break;
    std::size_t left = std::size_t(n);
    while (left > 0) {
      const ssize_t w =
          ::splice(pipe.read_end, nullptr, out_fd, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (w < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (!would_block(err)) co_return failed(At::Writer, os_error(err));
        {
          Writing writing(s, index);
          co_await out.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          writing.end();
        }
        if (s.finished) co_return;
        if (ec) co_return failed(At::Writer, IoError::from_error_code(ec));
        continue;
      }
      if (w == 0) co_return failed(At::Writer, IoError(IoErrorKind::WriteZero, "write zero bytes to writer"));
      left -= std::size_t(w);
      count(s, index, std::uint64_t(w));
    }
    d.last_write = s.time.now();
    if (budget.spent(std::uint64_t(n))) {
      co_await yield_turn();
      if (s.finished) co_return;
    }
  }
  co_await finish_direction(s, index, writer);
}

// The writer's lending side, for a direction that reads into the buffers its
// writer lends (Direction::lent); nullptr once the writer stopped lending.
koru_common::WriteBytes* lending_side(ProxyStream& writer) {
  koru_common::WriteBytes* path = writer.write_bytes_path();
  return path != nullptr && path->lends_buffers() ? path : nullptr;
}

IoError stopped_lending() {
  return IoError(IoErrorKind::BrokenPipe, "writer stopped lending buffers mid-direction");
}

// What a burst of a direction leaves it to do: wait until its reader has
// bytes again, or nothing (the direction is over: it ended, failed, or the
// relay has finished).
enum class Next : std::uint8_t { Wait, End };

// A socket direction's bytes while the socket has some: on a buffer lent
// while they flow (given back, and the writer flushed, once the socket has
// none: Wait), past kGrowAfter through a pipe between two sockets, on the
// writer's own buffers where it lends them (each read into one and handed
// over whole, no copy; given back unused once the socket has none) or on a
// grown buffer of its own.
asio::awaitable<Next> socket_burst(RelayState& s, int index, asio::ip::tcp::socket& in, ProxyStream& writer) {
  Direction& d = s.dirs[index];
  const auto failed = [&](At at, const IoError& e) {
    fail_direction(s, index, at, e);
    return Next::End;
  };
  const int in_fd = in.native_handle();
  std::span<std::uint8_t> buf = d.grown;
  Budget budget;
  for (;;) {
    if (d.grown.empty() && !d.lent && d.total >= kGrowAfter) {
      s.buffers.give_back(index);
      buf = {};
      koru_common::WriteBytes* path = writer.write_bytes_path();
      asio::ip::tcp::socket* out = writer.plain_socket();
      if (out != nullptr && path == nullptr) {
        Pipe pipe;
        asio::error_code in_ec, out_ec;
        in.native_non_blocking(true, in_ec);
        out->native_non_blocking(true, out_ec);
        if (!in_ec && !out_ec && pipe.open()) {
          co_await splice_direction(s, index, in, *out, writer, pipe);
          co_return Next::End;
        }
      }
      if (path != nullptr && path->lends_buffers()) {
        d.lent = true;
      } else {
        d.grown.assign(kGrownBuffer, 0);
        buf = d.grown;
      }
    }
    koru_common::WriteBytes* lending_writer = nullptr;
    if (d.lent) {
      lending_writer = lending_side(writer);
      if (lending_writer == nullptr) co_return failed(At::Writer, stopped_lending());
      buf = lending_writer->lend_buffer();
    } else if (buf.empty()) {
      buf = s.buffers.take(index);
    }
    const std::optional<IoResult<std::size_t>> got = koru_common::receive_now(in_fd, buf);
    if (lending_writer != nullptr && (!got || !*got || **got == 0)) lending_writer->return_lent();
    if (got && !*got) co_return failed(At::Reader, got->error());
    if (!got) {
      if (d.grown.empty()) s.buffers.give_back(index);
      // The reader has nothing to give: the moment to flush the writer.
      Writing writing(s, index, true);
      IoResult<void> f = co_await writer.flush();
      writing.end();
      if (s.finished) co_return Next::End;
      if (!f) co_return failed(At::Writer, f.error());
      co_return Next::Wait;
    }
    const std::size_t n = **got;
    if (n == 0) break;
    if (lending_writer != nullptr) {
      Writing writing(s, index);
      IoResult<void> w = co_await lending_writer->write_lent(n);
      writing.end();
      if (s.finished) co_return Next::End;
      if (!w) co_return failed(At::Writer, w.error());
      count(s, index, n);
    } else {
      std::size_t pos = 0;
      while (pos < std::size_t(n)) {
        Writing writing(s, index);
        IoResult<std::size_t> w =
            co_await writer.write(std::span<const std::uint8_t>(buf.data() + pos, std::size_t(n) - pos));
        writing.end();
        if (s.finished) co_return Next::End;
        if (!w) co_return failed(At::Writer, w.error());
        if (*w == 0)
          co_return failed(At::Writer, IoError(IoErrorKind::WriteZero, "write zero bytes to writer"));
        pos += *w;
        count(s, index, *w);
      }
    }
    d.last_write = s.time.now();
    if (budget.spent(std::uint64_t(n))) {
      co_await yield_turn();
      if (s.finished) co_return Next::End;
    }
  }
  s.buffers.give_back(index);
  Writing writing(s, index, true);
  IoResult<void> f = co_await writer.flush();
  writing.end();
  if (s.finished) co_return Next::End;
  if (!f) co_return failed(At::Writer, f.error());
  co_await finish_direction(s, index, writer);
  co_return Next::End;
}

// A direction task's end: it counts itself out, and wakes the watch when
// a direction failed with an exception (which ends the relay too) or when
// the relay waits for its work to end. A burst's task that ends with its
// socket's wait started leaves the watch asleep: a direction's end and
// errors wake it themselves.
struct DirectionEnded {
  RelayState* s;
  void operator()(const std::exception_ptr& e) const noexcept {
    if (e && !s->failure) s->failure = e;
    --s->running;
    if (e || s->finished) s->wake.notify();
  }
};

// Starts a task of direction `index` on the relay's executor, stopped with
// the others once the watch has decided.
void spawn_direction(RelayState& s, int index, asio::awaitable<void> work) {
  ++s.running;
  asio::co_spawn(s.ex, std::move(work), asio::bind_cancellation_slot(s.stop[index].slot(), DirectionEnded{&s}));
}

void wait_for_socket(RelayState& s, int index, asio::ip::tcp::socket& in, ProxyStream& writer);

// A direction whose reader is a plain socket, one burst at a time: a task
// only while the socket has bytes (or its writer holds them up). Between
// bursts it holds no buffer, no task and no frame, only the wait for the
// socket to be readable (wait_for_socket), which starts the next burst.
asio::awaitable<void> socket_turn(RelayState& s, int index, asio::ip::tcp::socket& in, ProxyStream& writer) {
  const Next next = co_await socket_burst(s, index, in, writer);
  if (next == Next::Wait && !s.finished) wait_for_socket(s, index, in, writer);
}

// A wait with a handler, not a task; it counts among the relay's running
// work until its handler has run. Started from the burst's own task, which
// ends right after, so the task and its next one never share a stop slot.
void wait_for_socket(RelayState& s, int index, asio::ip::tcp::socket& in, ProxyStream& writer) {
  ++s.running;
  in.async_wait(asio::socket_base::wait_read,
                asio::bind_cancellation_slot(
                    s.stop[3 + index].slot(),
                    asio::bind_executor(s.ex, [&s, index, &in, &writer](const asio::error_code& ec) {
                      --s.running;
                      if (s.finished) {
                        s.wake.notify();
                      } else if (ec) {
                        fail_direction(s, index, At::Reader, IoError::from_error_code(ec));
                      } else {
                        spawn_direction(s, index, socket_turn(s, index, in, writer));
                      }
                    })));
}

// The most bytes one write of lent bytes takes. Larger loans than the
// stream-to-stream reads: each loan costs a system call and the stack a
// window update, and a loan of 256 KiB spends the fairness budget at once.
inline constexpr std::size_t kLendBytes = 256 * 1024;

// A direction whose reader lends its received bytes (ReadLending) and whose
// writer is a plain socket: the lent bytes go to the socket in one vectored
// write from where they lie, without a buffer of the relay's, and the reader
// counts as read exactly what the socket took. Like the stream burst it
// waits (Wait) once the reader has nothing, flushing the writer first.
asio::awaitable<Next> lent_burst(RelayState& s, int index, koru_common::ReadLender& lender,
                                 koru_common::StreamReadiness& readiness, asio::ip::tcp::socket& out,
                                 ProxyStream& writer, bool woken) {
  Direction& d = s.dirs[index];
  const auto failed = [&](At at, const IoError& e) {
    fail_direction(s, index, at, e);
    return Next::End;
  };
  const int out_fd = out.native_handle();
  std::array<iovec, koru_common::ReadLender::kMaxSlices> iov{};
  Budget budget;
  asio::error_code ec;
  for (;;) {
    if (!woken && !readiness.readable_now()) break;
    woken = false;
    IoResult<koru_common::ReadLender::Loan> loan = lender.lend(kLendBytes);
    if (!loan) co_return failed(At::Reader, loan.error());
    if (loan->bytes == 0) {
      if (!loan->end) break;
      IoResult<void> f = co_await writer.flush();
      if (s.finished) co_return Next::End;
      if (!f) co_return failed(At::Writer, f.error());
      co_await finish_direction(s, index, writer);
      co_return Next::End;
    }
    std::size_t slices = 0;
    for (std::span<const std::uint8_t> slice : loan->slices) {
      iov[slices].iov_base = const_cast<std::uint8_t*>(slice.data());
      iov[slices].iov_len = slice.size();
      ++slices;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = slices;
    ssize_t w = 0;
    std::optional<IoError> write_failed;
    bool stopped = false;
    {
      Writing writing(s, index);
      for (;;) {
        w = ::sendmsg(out_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w >= 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (!would_block(err)) {
          write_failed = os_error(err);
          break;
        }
        // The loan stays as it is while the socket has no room: only this
        // direction reads the stream.
        co_await out.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (s.finished) {
          stopped = true;
          break;
        }
        if (ec) {
          write_failed = IoError::from_error_code(ec);
          break;
        }
      }
      writing.end();
    }
    if (stopped) co_return Next::End;
    if (write_failed) co_return failed(At::Writer, *write_failed);
    if (w == 0) co_return failed(At::Writer, IoError(IoErrorKind::WriteZero, "write zero bytes to writer"));
    lender.consumed(std::size_t(w));
    count(s, index, std::uint64_t(w));
    d.last_write = s.time.now();
    if (budget.spent(std::uint64_t(w))) {
      co_await yield_turn();
      if (s.finished) co_return Next::End;
    }
  }
  // The reader has nothing to give: the moment to flush the writer.
  IoResult<void> f = co_await writer.flush();
  if (s.finished) co_return Next::End;
  if (!f) co_return failed(At::Writer, f.error());
  co_return Next::Wait;
}

// The lender of a direction whose reader lends and whose writer is a plain
// socket, once the reader lends; else nullptr.
koru_common::ReadLender* lender_for(koru_common::ReadLending* lending, ProxyStream& writer,
                                    koru_common::StreamReadiness* readiness) {
  if (lending == nullptr || readiness == nullptr || writer.plain_socket() == nullptr) return nullptr;
  return lending->lender_now();
}

// A stream direction's bytes. With `readiness` (a reader that can wait for
// bytes without a buffer) it is lent a buffer only while the reader has
// bytes, and gives it back once it has none (Wait), until the direction has
// grown a buffer of its own; any other reader keeps its buffer to the end.
// Past kGrowAfter a writer that lends buffers (WriteBytes::lend_buffer) is read
// into instead, each read handed over whole; with `readiness` the lent
// buffer too goes back while the reader has nothing.
// `woken`: the reader's wait has just completed, so it reads at once (the
// end of a stream may not show as readable).
asio::awaitable<Next> stream_burst(RelayState& s, int index, ProxyStream& reader, ProxyStream& writer,
                                   koru_common::StreamReadiness* readiness, koru_common::ReadLending* lending,
                                   bool woken) {
  Direction& d = s.dirs[index];
  const auto failed = [&](At at, const IoError& e) {
    fail_direction(s, index, at, e);
    return Next::End;
  };
  std::span<std::uint8_t> buf = readiness != nullptr ? std::span<std::uint8_t>() : s.buffers.take(index);
  Budget budget;
  for (;;) {
    if (koru_common::ReadLender* lender = lender_for(lending, writer, readiness)) {
      // From here on the reader's own buffers carry the bytes.
      if (!buf.empty() && d.grown.empty()) s.buffers.give_back(index);
      co_return co_await lent_burst(s, index, *lender, *readiness, *writer.plain_socket(), writer, woken);
    }
    koru_common::WriteBytes* lending_writer = nullptr;
    if (d.lent) {
      lending_writer = lending_side(writer);
      if (lending_writer == nullptr) co_return failed(At::Writer, stopped_lending());
    }
    if (readiness != nullptr && d.grown.empty()) {
      if (!woken && !readiness->readable_now()) {
        if (lending_writer != nullptr) {
          lending_writer->return_lent();
        } else if (!buf.empty()) {
          s.buffers.give_back(index);
        }
        co_return Next::Wait;
      }
      woken = false;
      if (lending_writer == nullptr && buf.empty()) buf = s.buffers.take(index);
    }
    if (!d.lent && d.grown.empty() && d.total >= kGrowAfter && buf.size() < kGrownBuffer) {
      koru_common::WriteBytes* path = writer.write_bytes_path();
      s.buffers.give_back(index);
      buf = {};
      if (index == 0 && path != nullptr) {
        d.scratch = true;
        d.headroom = path->headroom();
        d.grown.assign(d.headroom + kScratchPayload, 0);
        buf = std::span(d.grown).subspan(d.headroom);
      } else if (path != nullptr && path->lends_buffers()) {
        d.lent = true;
        lending_writer = path;
      } else {
        d.grown.assign(kGrownBuffer, 0);
        buf = d.grown;
      }
    }
    if (lending_writer != nullptr) buf = lending_writer->lend_buffer();
    IoResult<std::size_t> n = co_await reader.read(buf);
    if (s.finished) co_return Next::End;
    // An upstream that could not be waited on before its direction began
    // (start_upstream_direction) has answered.
    if (index == 1 && s.unanswered) s.unanswered.reset();
    if (lending_writer != nullptr && (!n || *n == 0)) lending_writer->return_lent();
    if (!n) co_return failed(At::Reader, n.error());
    if (*n == 0) break;
    if (lending_writer != nullptr) {
      Writing writing(s, index);
      IoResult<void> w = co_await lending_writer->write_lent(*n);
      writing.end();
      if (s.finished) co_return Next::End;
      if (!w) co_return failed(At::Writer, w.error());
      count(s, index, *n);
    }
    std::size_t pos = lending_writer != nullptr ? *n : 0;
    while (pos < *n) {
      IoResult<std::size_t> w;
      Writing writing(s, index);
      if (d.scratch) {
        koru_common::WriteBytes* path = writer.write_bytes_path();
        if (path == nullptr) {
          writing.end();
          co_return failed(At::Writer,
                           IoError(IoErrorKind::BrokenPipe, "writer lost its WriteBytes path mid-direction"));
        }
        // The headroom sits right in front of the unwritten payload; what it
        // covers was written already.
        const std::span<std::uint8_t> chunk = std::span(d.grown).subspan(pos, d.headroom + *n - pos);
        std::fill_n(chunk.begin(), d.headroom, std::uint8_t(0));
        w = co_await path->write_bytes(chunk);
      } else {
        w = co_await writer.write(std::span<const std::uint8_t>(buf.data() + pos, *n - pos));
      }
      writing.end();
      if (s.finished) co_return Next::End;
      if (!w) co_return failed(At::Writer, w.error());
      if (*w == 0)
        co_return failed(At::Writer, IoError(IoErrorKind::WriteZero, "write zero bytes to writer"));
      pos += *w;
      count(s, index, *w);
    }
    d.last_write = s.time.now();
    Writing flushing(s, index, true);
    IoResult<void> f = co_await writer.flush();
    flushing.end();
    if (s.finished) co_return Next::End;
    if (!f) co_return failed(At::Writer, f.error());
    if (budget.spent(*n)) {
      co_await yield_turn();
      if (s.finished) co_return Next::End;
    }
  }
  co_await finish_direction(s, index, writer);
  co_return Next::End;
}

void wait_for_stream(RelayState& s, int index, koru_common::StreamReadiness& readiness);

// A direction whose reader is any other stream, one burst at a time. One
// that can wait for bytes without a buffer (StreamReadiness) is a task only
// while it has bytes, as a plain socket is: between bursts its readiness
// keeps the wait's handler (wait_for_stream), which starts the next burst.
// Any other reader's burst runs to the direction's end. `woken`: the
// reader's wait has just completed.
asio::awaitable<void> stream_turn(RelayState& s, int index, bool woken) {
  ProxyStream& reader = index == 0 ? *s.client : *s.upstream;
  ProxyStream& writer = index == 0 ? *s.upstream : *s.client;
  koru_common::StreamReadiness* readiness = koru_common::readiness_of(reader);
  auto* lending = dynamic_cast<koru_common::ReadLending*>(&reader);
  const Next next = co_await stream_burst(s, index, reader, writer, readiness, lending, woken);
  if (next == Next::Wait && !s.finished) wait_for_stream(s, index, *readiness);
}

// A wait with a handler, as a socket direction's (wait_for_socket): it
// counts among the relay's running work until its handler has run. A failed
// wait is the woken read's to report.
void wait_for_stream(RelayState& s, int index, koru_common::StreamReadiness& readiness) {
  ++s.running;
  readiness.async_wait_readable(s.ex, s.stop[3 + index].slot(), [&s, index](const asio::error_code&) {
    --s.running;
    if (s.finished) {
      s.wake.notify();
    } else {
      spawn_direction(s, index, stream_turn(s, index, true));
    }
  });
}

// Starts direction `index`: a plain socket's first burst, or any other
// reader's, as a task of its own. `woken`: the reader's wait has just
// completed.
void start_direction(RelayState& s, int index, ProxyStream& reader, ProxyStream& writer, bool woken = false) {
  if (asio::ip::tcp::socket* in = reader.plain_socket()) {
    spawn_direction(s, index, socket_turn(s, index, *in, writer));
  } else {
    spawn_direction(s, index, stream_turn(s, index, woken));
  }
}

// The proxy-to-client direction of a dial still counted by the client's
// listener (RelayState::unanswered), when its reader can be waited on
// without a buffer: one wait with a handler (no task, no buffer) for the
// server's first byte, its end or an error, which lets the count go and
// starts the direction. The bursts after it carry no check. Any other
// reader starts at once and its reads let the count go (stream_burst).
void start_upstream_direction(RelayState& s) {
  ProxyStream& reader = *s.upstream;
  ProxyStream& writer = *s.client;
  if (!s.unanswered || !koru_common::waits_readable(reader)) return start_direction(s, 1, reader, writer);
  ++s.running;
  koru_common::async_wait_readable(reader, s.ex, s.stop[4].slot(), [&s](const asio::error_code&) {
    --s.running;
    s.unanswered.reset();
    if (s.finished) {
      s.wake.notify();
    } else {
      // A failed wait is the first read's to report.
      start_direction(s, 1, *s.upstream, *s.client, true);
    }
  });
}

// Decides the endings that are not a direction's own: an error, the
// half-close quiet period, the client's FIN behind an upload the server
// does not take, and the idle timeout. Not a coroutine: the relay's frame
// keeps it and asks it after every wake-up whether the relay is over, and
// otherwise until when it may sleep (none: until a wake-up), so that an
// idle relay keeps one wait and no frame of the watch's own.
class Watch {
 public:
  Watch(Clock::time_point start, std::chrono::seconds idle) noexcept
      : start_(start), idle_(idle), idle_deadline_(start + idle) {}

  // True once the relay is over; otherwise `next` is the moment to look again.
  bool decided(RelayState& s, std::optional<Clock::time_point>& next) {
    Direction& a = s.dirs[0];
    Direction& b = s.dirs[1];
    next.reset();
    if (s.error || s.failure || (a.done && b.done)) return true;
    if (s.sinks.connection && s.sinks.connection->closed.load(std::memory_order_acquire)) {
      s.closed_outside = true;
      return true;
    }
    const Clock::time_point now = s.time.now();
    if (a.done != b.done) {
      const Direction& other = a.done ? b : a;
      if (!half_armed_) {
        half_armed_ = true;
        half_at_ = other.total;
        half_deadline_ = now + kHalfCloseQuiet;
      } else if (other.total != half_at_) {
        half_at_ = other.total;
        half_deadline_ = std::max(other.last_write, start_) + kHalfCloseQuiet;
      }
      if (now >= half_deadline_) return true;  // a normal end with the totals
      next = half_deadline_;
    }
    // An upload that waits on its writer: once nothing has moved either way
    // for the quiet period, a client whose FIN has arrived behind the bytes
    // still to go has half-closed, and the connection ends as a half-closed
    // one does. A client still open keeps it; so does an upload or an
    // answer that moves, as a slow server's does.
    if (s.client_watch && !a.done && !s.wake_on_write) {
      const std::uint64_t combined = a.total + b.total;
      if (!stall_armed_) {
        stall_armed_ = true;
        stall_at_ = combined;
        stall_deadline_ = now + kHalfCloseQuiet;
      } else if (combined != stall_at_) {
        stall_at_ = combined;
        stall_deadline_ = std::max({a.last_write, b.last_write, start_}) + kHalfCloseQuiet;
      }
      if (now >= stall_deadline_) {
        if (!a.writing) {
          // Nothing waits: the next write tells the watch again.
          stall_armed_ = false;
          s.wake_on_write = true;
        } else if (koru_common::peer_state(*s.client).fin) {
          return true;  // a normal end with the totals
        } else {
          // Looked at again each quiet period from the last movement.
          while (stall_deadline_ <= now) stall_deadline_ += kHalfCloseQuiet;
        }
      }
      if (stall_armed_) next = next ? std::min(*next, stall_deadline_) : stall_deadline_;
    }
    if (idle_.count() > 0) {
      const std::uint64_t combined = a.total + b.total;
      if (combined != idle_at_) {
        idle_at_ = combined;
        idle_deadline_ = std::max({a.last_write, b.last_write, start_}) + idle_;
      }
      if (now >= idle_deadline_) {
        s.error = IoError(IoErrorKind::TimedOut, "relay idle timeout");
        return true;
      }
      next = next ? std::min(*next, idle_deadline_) : idle_deadline_;
    }
    return false;
  }

 private:
  const Clock::time_point start_;
  const std::chrono::seconds idle_;
  bool half_armed_ = false;
  bool stall_armed_ = false;
  std::uint64_t half_at_ = 0;
  Clock::time_point half_deadline_{};
  std::uint64_t idle_at_ = 0;
  Clock::time_point idle_deadline_;
  std::uint64_t stall_at_ = 0;
  Clock::time_point stall_deadline_{};
};

// The watch runs here, in the relay's own frame and its one wait; the two
// directions are tasks of their own on the same executor (between its bursts
// a wait with a handler, when its reader can wait without a buffer), each
// with a stop signal, and so is the wait on what
// the client's peer did (watch_client). Once the watch has decided (or the
// caller cancelled), all are stopped and waited for: they use this frame's
// state.
asio::awaitable<IoResult<RelayTotals>> run_relay(ProxyStream& client, ProxyStream& upstream,
                                                 RelayBuffers& buffers, CounterSinks sinks,
                                                 std::chrono::seconds idle,
                                                 std::shared_ptr<koru_common::time::TimeSource> time,
                                                 RelayEnding* ending, std::shared_ptr<void> unanswered) {
  RelayState s(*time, std::move(sinks), buffers);
  s.client = &client;
  s.upstream = &upstream;
  s.unanswered = std::move(unanswered);
  if (koru_common::watches_peer(client)) {
    s.client_watch = true;
    s.wake_on_write = true;
  }
  // The caller's cancellation stays set for it to see; meanwhile no wait
  // here may throw, or the directions would outlive the state they use.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  s.ex = co_await asio::this_coro::executor;
  // The connection's close (the API, a reload) wakes the watch, which ends
  // the relay; interest first, then the watch looks at the mark.
  struct CloseInterest {
    ConnCounters* counters = nullptr;
    std::uint64_t id = 0;
    ~CloseInterest() {
      if (counters) counters->remove_close_waiter(id);
    }
  } interest;
  if (s.sinks.connection) {
    interest.counters = s.sinks.connection.get();
    interest.id =
        s.sinks.connection->add_close_waiter([w = std::weak_ptr<koru_common::sync::Notify>(s.wake_owner)] {
          if (const auto wake = w.lock()) wake->notify();
        });
  }
  start_direction(s, 0, client, upstream);
  start_upstream_direction(s);
  std::exception_ptr watch_failure;
  try {
    Watch watch(s.time.now(), idle);
    std::optional<Clock::time_point> next;
    while (!watch.decided(s, next)) {
      if (next) {
        co_await s.time.wait_until(*next, s.wake);
      } else {
        co_await s.wake.wait();
      }
      if (co_await cancelled()) break;
    }
  } catch (...) {
    watch_failure = std::current_exception();
  }
  s.finished = true;
  for (asio::cancellation_signal& stop : s.stop) stop.emit(asio::cancellation_type::all);
  while (s.running > 0) co_await s.wake.wait();
  if (ending)
    *ending = RelayEnding{s.failed,        s.upstream_ended,     s.dirs[0].total,
                          s.dirs[1].total, s.client_ended_first, upstream.carrier_proven()};
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (watch_failure) std::rethrow_exception(watch_failure);
  if (s.failure) std::rethrow_exception(s.failure);
  if (s.error) co_return koru_common::fail(std::move(*s.error));
  co_return RelayTotals{s.dirs[0].total, s.dirs[1].total, s.closed_outside};
}

// Free 4096-byte buffers kept by each thread for the next direction that
// needs one.
struct BufferCache {
  static constexpr std::size_t kKept = 64;
  std::vector<std::unique_ptr<std::uint8_t[]>> free;
};

thread_local BufferCache buffer_cache;

}  // namespace

RelayBuffers::~RelayBuffers() {
  give_back(0);
  give_back(1);
}

std::span<std::uint8_t> RelayBuffers::take(int direction) {
  std::uint8_t*& slot = slots_[direction];
  if (slot == nullptr) {
    auto& free = buffer_cache.free;
    if (free.empty()) {
      slot = new std::uint8_t[kInitialBuffer]();
    } else {
      slot = free.back().release();
      free.pop_back();
      std::fill_n(slot, kInitialBuffer, std::uint8_t(0));
    }
  }
  return std::span(slot, kInitialBuffer);
}

void RelayBuffers::give_back(int direction) noexcept {
  std::uint8_t*& slot = slots_[direction];
  if (slot == nullptr) return;
  std::unique_ptr<std::uint8_t[]> owned(std::exchange(slot, nullptr));
  auto& free = buffer_cache.free;
  if (free.size() < BufferCache::kKept) {
    try {
      free.push_back(std::move(owned));
    } catch (...) {
    }
  }
}

void CounterSinks::add_upload(std::uint64_t n) const noexcept {
  if (connection) {
    connection->upload.fetch_add(std::int64_t(n), std::memory_order_relaxed);
    if (connection->linked) connection->linked->upload.fetch_add(n, std::memory_order_relaxed);
  }
  if (totals) totals->upload.fetch_add(n, std::memory_order_relaxed);
}

void CounterSinks::add_download(std::uint64_t n) const noexcept {
  if (connection) {
    connection->download.fetch_add(std::int64_t(n), std::memory_order_relaxed);
    if (connection->linked) connection->linked->download.fetch_add(n, std::memory_order_relaxed);
  }
  if (totals) totals->download.fetch_add(n, std::memory_order_relaxed);
}

// Plain functions, not coroutines: the relay's frame is run_relay's own, not
// one more frame per overload for the connection's whole life. It runs in
// place on the connection's own executor (a strand: see the header).
// Spawning onto a strand of our own from here would leave the caller's
// cancellation (the close signal) reaching into this operation from another
// thread, after the caller may have freed it.
asio::awaitable<IoResult<RelayTotals>> relay_bidirectional(
    ProxyStream& client, ProxyStream& upstream, RelayBuffers& buffers, CounterSinks sinks,
    std::chrono::seconds idle, std::shared_ptr<koru_common::time::TimeSource> time, RelayEnding* ending,
    std::shared_ptr<void> unanswered) {
  if (!time) time = koru_common::time::steady_time_source();
  return run_relay(client, upstream, buffers, std::move(sinks), idle, std::move(time), ending,
                   std::move(unanswered));
}

asio::awaitable<IoResult<RelayTotals>> relay_bidirectional(ProxyStream& client, ProxyStream& upstream,
                                                           RelayBuffers& buffers,
                                                           const ConnectionGuard& connection,
                                                           tunnel::Tunnel& tunnel, RelayEnding* ending,
                                                           std::shared_ptr<void> unanswered) {
  return run_relay(client, upstream, buffers, CounterSinks{connection.counters(), &tunnel.statistics()},
                   tunnel.tcp_idle_timeout(), tunnel.time_source(), ending, std::move(unanswered));
}

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_outbound(
    const koru_common::AdapterPtr& adapter, const koru_common::Metadata& metadata,
    koru_common::GroupDialScopePtr scope) {
  std::string name(adapter->name());
  auto dial = adapter->dial_tcp(metadata);
  auto r = co_await koru_common::group::dial_in_scope(std::move(dial), std::move(name), std::move(scope));
  co_return r;
}

namespace {
using DialResult = koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>;

// The dial as work that leaves its result with the caller.
asio::awaitable<void> dial_into(std::optional<DialResult>& out, const koru_common::AdapterPtr& adapter,
                                const koru_common::Metadata& metadata, koru_common::GroupDialScopePtr scope) {
  out.emplace(co_await dial_outbound(adapter, metadata, std::move(scope)));
}
}  // namespace

koru_common::AdapterPtr leaf_adapter(const koru_common::AdapterPtr& adapter, const koru_common::Metadata& m) {
  if (!adapter) return nullptr;
  koru_common::AdapterPtr cur = adapter->current_member(m);
  if (!cur) return nullptr;
  for (int hop = 1; hop < 16; ++hop) {
    koru_common::AdapterPtr next = cur->current_member(m);
    if (!next) break;
    cur = std::move(next);
  }
  return cur;
}

std::string_view kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::HostUnreachable:
      return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

namespace {

// The one ending the refusal hint belongs to: the server closed or reset
// the connection before anything worked on it. Nothing came back to what
// the client sent, and the connection had not carried the server's answers
// before (a multiplexed stream's session that worked had: its streams' ends
// say nothing of a refusal). A server still open, however quiet, closed
// nothing.
bool closed_before_anything_worked(const IoResult<RelayTotals>& result, const RelayEnding& ending) {
  if (ending.up == 0 || ending.down > 0 || ending.carrier_proven) return false;
  if (!result) {
    // A reset before any reply is the server's closing too.
    const IoErrorKind kind = result.error().kind();
    return ending.failed == RelayEnding::Failed::Upstream &&
           (kind == IoErrorKind::ConnectionReset || kind == IoErrorKind::UnexpectedEof);
  }
  return !result->closed && ending.upstream_ended;
}

}  // namespace

std::optional<std::string> outbound_failure(const IoResult<RelayTotals>& result, const RelayEnding& ending,
                                            std::string_view hint) {
  // A server that answers nothing at all to what the client sent.
  const bool silent = ending.up > 0 && ending.down == 0;
  const std::string_view why = closed_before_anything_worked(result, ending) ? hint : std::string_view();
  if (!result) {
    if (ending.failed == RelayEnding::Failed::Upstream) return result.error().message() + std::string(why);
    if (ending.failed == RelayEnding::Failed::None && silent) {
      return fmt::format("the server sent nothing back before the {} (after {} B from the client)",
                         result.error().message(), ending.up);
    }
    return std::nullopt;
  }
  if (result->closed || !silent) return std::nullopt;
  if (ending.upstream_ended) {
    return fmt::format(
        "the server closed the connection before sending anything back (after {} B from the client){}",
        ending.up, why);
  }
  return fmt::format("the server sent nothing back (after {} B from the client)", ending.up);
}

bool upstream_cut(const koru_common::IoResult<RelayTotals>& result, const RelayEnding& ending) noexcept {
  return !result && ending.failed == RelayEnding::Failed::Upstream;
}

bool server_silent(const RelayEnding& ending) noexcept { return ending.up > 0 && ending.down == 0; }

DialledNode dialled_node(const koru_common::AdapterPtr& adapter, const koru_common::GroupDialScope& scope) {
  DialledNode node{std::string(adapter->name()), adapter->adapter_type()};
  const std::vector<koru_common::GroupDialScope::Pick> picks = scope.picks();
  if (picks.empty()) return node;
  // The outermost group's pick first; the last is the member that carried it.
  const koru_common::GroupDialScope::Pick& leaf = picks.back();
  node.label += fmt::format(" \u2192 {}", leaf.member);
  if (leaf.outbound) node.type = leaf.outbound->adapter_type();
  return node;
}

bool refused_locally(koru_common::AdapterType type) noexcept {
  return type == koru_common::AdapterType::Reject || type == koru_common::AdapterType::RejectDrop;
}

std::string refusal_hint(koru_common::AdapterType type, const koru_common::Metadata& metadata,
                         bool server_first) {
  using koru_common::AdapterType;
  // Protocols whose server has no reply that says no: closing is its answer
  // to a client it cannot authenticate (and to a target it cannot reach).
  switch (type) {
    case AdapterType::Shadowsocks:
    case AdapterType::Vmess:
    case AdapterType::Vless:
    case AdapterType::Trojan:
    case AdapterType::Snell:
    case AdapterType::AnyTLS:
      break;
    default:
      return {};
  }
  // A server that was still left waiting when the client gave up had not
  // let the client in; one that ended by itself may as well have failed to
  // reach (or resolve) the destination.
  if (!server_first) return ": wrong password or cipher?";
  return fmt::format(": wrong password or cipher, or the server cannot reach {}?",
                     koru_common::Destination::of(metadata).to_string());
}

namespace {

// The dial and the bytes the inbound had read, noted and logged: a coroutine
// of its own that returns, so that its locals (the dial's result, its timing,
// the texts) are gone while the connection relays. Null when the connection
// ends here: the close won, or the dial or the prefix write failed.
asio::awaitable<koru_common::ProxyStreamPtr> open_upstream(
    const koru_common::Metadata& metadata, const koru_common::AdapterPtr& adapter,
    const koru_common::GroupDialScopePtr& scope, SnapshotPtr& snapshot, const ConnectionGuard& connection,
    tunnel::Tunnel& tunnel, std::span<const std::uint8_t> prefix) {
  using koru_common::kNoteDial;
  using koru_common::kNoteRelay;
  const std::shared_ptr<koru_common::ConnNotes> notes = co_await koru_common::conn_notes::current();
  const std::string dest = koru_common::Destination::of(metadata).to_string();
  const std::string_view inbound = koru_common::to_string(metadata.inbound_type);
  koru_common::ConnNotes::push(notes, kNoteDial, "Dialing {} via {} ({})", dest, adapter->name(),
                               koru_common::to_string(adapter->adapter_type()));
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    const auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? std::int64_t(0)
                         : std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };

  // The dial alone races the connection's close; once relaying, the relay's
  // watch sees the close itself.
  std::optional<DialResult> dial_result;
  const bool closed =
      co_await signals::until_closed(connection.counters(), dial_into(dial_result, adapter, metadata, scope));
  snapshot.reset();
  if (closed || !dial_result || co_await cancelled()) co_return nullptr;  // the caller notes a close
  DialResult& dialed = *dial_result;
  if (!dialed) {
    KORU_LOG(Warn, kTarget,
             fmt::format("{} {} dial error using {}: {}", inbound, dest, dialled_node(adapter, *scope).label,
                         dialed.error()));
    koru_common::ConnNotes::push(notes, kNoteDial, "Failed after {} ms: {}", elapsed_ms(), dialed.error());
    co_return nullptr;
  }
  koru_common::ConnNotes::push(notes, kNoteDial, "Connected in {} ms", elapsed_ms());
  koru_common::ProxyStreamPtr upstream = std::move(*dialed);

  if (!prefix.empty()) {
    IoResult<void> w = co_await koru_common::write_all(*upstream, prefix);
    if (!w) {
      KORU_LOG(Warn, kTarget,
               fmt::format("{} {} prefix write error: {}", inbound, dest, w.error().message()));
      koru_common::ConnNotes::push(notes, kNoteRelay, "Writing the buffered request failed: {}",
                                   w.error().message());
      co_return nullptr;
    }
    CounterSinks{connection.counters(), &tunnel.statistics()}.add_upload(prefix.size());
  }
  co_return upstream;
}

// The report of a relay's end in the log and the connection's notes.
void report_ending(const IoResult<RelayTotals>& r, const RelayEnding& ending,
                   const koru_common::Metadata& metadata, const DialledNode& node,
                   const ConnectionGuard& connection, const std::shared_ptr<koru_common::ConnNotes>& notes) {
  using koru_common::kNoteRelay;
  const std::string dest = koru_common::Destination::of(metadata).to_string();
  const std::string_view inbound = koru_common::to_string(metadata.inbound_type);
  const auto& c = connection.counters();
  const std::uint64_t up = c ? std::uint64_t(c->upload.load()) : 0;
  const std::uint64_t down = c ? std::uint64_t(c->download.load()) : 0;
  std::optional<std::string> cause;
  if (!refused_locally(node.type))
    cause = outbound_failure(r, ending, refusal_hint(node.type, metadata, !ending.client_ended_first));
  if (cause) {
    // Ended by the outbound's side: the one line that tells the user which
    // node failed and how.
    KORU_LOG(Warn, kTarget,
             fmt::format("{} {} relay error using {}: {} (up={} down={})", inbound, dest, node.label, *cause,
                         up, down));
  } else if (r) {
    KORU_LOG(Debug, kTarget, fmt::format("{} {} relay closed: up={} down={}", inbound, dest, r->up, r->down));
  } else {
    KORU_LOG(Debug, kTarget,
             fmt::format("{} {} relay error ({}): {} (up={} down={})", inbound, dest,
                         kind_name(r.error().kind()), r.error().message(), up, down));
  }
  if (r) {
    koru_common::ConnNotes::push(notes, kNoteRelay, "Closed: {} B up, {} B down", r->up, r->down);
  } else {
    koru_common::ConnNotes::push(notes, kNoteRelay, "Ended with an error: {}", r.error().message());
  }
}

}  // namespace

asio::awaitable<OpenedUpstream> open_relay_upstream(
    ProxyStream& client, const koru_common::Metadata& metadata, const koru_common::AdapterPtr& adapter,
    const koru_common::GroupDialScopePtr& scope, SnapshotPtr& snapshot, const ConnectionGuard& connection,
    tunnel::Tunnel& tunnel, std::span<const std::uint8_t> prefix) {
  CountedDial counted(client);
  auto asked = counted.start(metadata, adapter);
  const bool may_dial = co_await std::move(asked);
  if (!may_dial) co_return OpenedUpstream{};
  OpenedUpstream opened;
  opened.stream = co_await open_upstream(metadata, adapter, scope, snapshot, connection, tunnel, prefix);
  opened.unanswered = counted.dialled(opened.stream.get());
  co_return opened;
}

asio::awaitable<bool> CountedDial::start(const koru_common::Metadata& metadata,
                                         const koru_common::AdapterPtr& adapter) {
  // The node dialled (a group's current member): the client's listener may
  // keep no more places for that node's connections not answered yet.
  const koru_common::AdapterPtr leaf = leaf_adapter(adapter, metadata);
  const koru_common::OutboundAdapter& dialled = leaf ? *leaf : *adapter;
  const std::string_view node = dialled.name();
  direct_ = dialled.adapter_type() == koru_common::AdapterType::Direct;
  auto asked = client_.dial_starting(node);
  const bool may_dial = co_await std::move(asked);
  if (may_dial) co_return true;
  const std::shared_ptr<koru_common::ConnNotes> notes = co_await koru_common::conn_notes::current();
  koru_common::ConnNotes::push(
      notes, koru_common::kNoteDial,
      "Not dialled: {}'s connections not answered yet hold its share of the listener's places", node);
  co_return false;
}

std::shared_ptr<void> CountedDial::dialled(koru_common::ProxyStream* upstream) noexcept {
  std::shared_ptr<void> count = client_.keep_dial();
  // No stream: the dial failed, and its count ends here.
  if (!count || upstream == nullptr) return nullptr;
  // A stream whose connection is still being set up keeps the connection
  // counted until the set-up ends, whatever the relay does meanwhile.
  (void)upstream->hold_while_setting_up(count);
  // A destination reached directly that stays silent is that one
  // destination's business: DIRECT's count ends with the dial.
  if (direct_) return nullptr;
  return count;
}

asio::awaitable<void> report_relay_ending(const IoResult<RelayTotals>& r, RelayEnding& ending,
                                          const koru_common::Metadata& metadata,
                                          const koru_common::AdapterPtr& adapter,
                                          const koru_common::GroupDialScope& scope,
                                          const ConnectionGuard& connection, std::size_t prefix) {
  if (r && r->closed) co_return;
  if (co_await cancelled()) co_return;
  ending.up += prefix;
  const std::shared_ptr<koru_common::ConnNotes> notes = co_await koru_common::conn_notes::current();
  const DialledNode node = dialled_node(adapter, scope);
  report_ending(r, ending, metadata, node, connection, notes);
  if (server_silent(ending) && !refused_locally(node.type)) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    koru_common::group::tell_member_silent(adapter, scope, executor);
  }
}

}  // namespace koru_tunnel::relay
