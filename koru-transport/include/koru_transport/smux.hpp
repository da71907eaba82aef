#pragma once
// A client session of smux version 1: many byte streams over one carrier.
// It is the core's one smux: the multiplexing client's sessions, kcptun's
// over KCP and the gost plugin's single-stream session are all of this kind.
// Every frame is an 8-byte header (version 1, command, payload length as
// little-endian 16 bits, stream id as little-endian 32 bits) and its payload;
// SYN opens a stream, FIN ends one direction, PSH carries data, NOP keeps the
// session alive. The protocol has no window: each stream keeps what arrives
// for it (a StreamInbox) up to its receive share, and the streams together up
// to the session's receive budget, while the receive loop reads on; a paused
// reader within them loses nothing however long it rests, and its siblings
// never wait for it. Past either bound the loop waits only while readers keep
// consuming; a stream whose reader consumes nothing for 500 ms while past it
// is retired alone, its reader getting what was queued and then the
// retirement. A stream's write puts at most one frame's worth of the
// caller's bytes on the carrier without copying them: it returns once the
// carrier has written them; cancelled while its frame still waits in the
// queue, it is withdrawn (Interrupted, none of it sent).
//
// The session's tasks (receive loop, writer, spill forwarder, keep-alive)
// run on the executor given at creation and take their time from a
// TimeSource. The session ends when its carrier ends, on a protocol error,
// when the keep-alive finds the peer silent, on shutdown(), or when the last
// handle and stream go.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_transport {
class InboxShare;
}  // namespace koru_transport

namespace koru_transport::smux {

inline constexpr std::uint8_t kVersion = 1;
enum Command : std::uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3 };
inline constexpr std::size_t kHeaderSize = 8;
// Chunks a stream may hold; one more (a flood of tiny frames) retires it at
// once. Enough for a paused download of small frames to fill its share.
inline constexpr std::size_t kStreamChunks = 65536;
inline constexpr std::size_t kOutboundItems = 64;

struct Header {
  std::uint8_t version = 0;
  std::uint8_t command = 0;
  std::uint16_t length = 0;
  std::uint32_t stream_id = 0;
};

// One frame in one buffer; `payload` holds at most 65535 bytes.
std::vector<std::uint8_t> encode_frame(std::uint8_t command, std::uint32_t stream_id,
                                       std::span<const std::uint8_t> payload = {});
Header decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) noexcept;

struct SessionConfig {
  using Duration = std::chrono::milliseconds;
  // (interval, timeout); the keep-alive runs when present and both are non-zero.
  std::optional<std::pair<Duration, Duration>> keep_alive;
  // The most undelivered bytes one stream may hold, and all streams of the
  // session together; past either the stream is retired.
  std::uint64_t stream_receive_share = 16u << 20;
  std::uint64_t max_frame_size = 32768;  // 1..65535
  std::uint64_t receive_budget = 64u << 20;
  // The budget the session's streams count against when it is shared by
  // the sessions of one pool (so that a burst of sessions holds no more
  // than one would); none: a receive_budget of the session's own.
  std::shared_ptr<InboxShare> receive_share;

  // The sessions of the multiplexing client.
  static SessionConfig mux_client() { return {}; }
};

class Session {
 public:
  struct State;
  // Starts the session's tasks on `executor`. Cannot fail; the frame size is
  // clamped to 1..65535 and a budget of 0 is raised to 1.
  static std::shared_ptr<Session> create(
      const asio::any_io_executor& executor, koru_common::ProxyStreamPtr carrier, SessionConfig config,
      std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source());
  explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The last owner going shuts the session down (open streams keep it).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues SYN for the next odd id and yields the stream at once; fails with
  // BrokenPipe "smux session is closed" or "smux writer gone".
  static asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> open_stream(
      std::shared_ptr<Session> session);
  // Marks the session closed and drops its streams' entries: their readers
  // get what was queued, then "smux session closed".
  void close();
  // close(), then ends every task of the session.
  void shutdown();
  bool is_closed() const noexcept;
  // Bytes of the receive budget free now (for tests and diagnostics).
  std::uint64_t budget_available() const;

 private:
  std::shared_ptr<State> state_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace koru_transport::smux
