#pragma once
// A client session of the smux v1 multiplexer: many byte streams over one
// carrier stream, each frame an 8-byte header (version 1, command, payload
// length little-endian 16-bit, stream id little-endian 32-bit) and its
// payload. Commands: SYN opens a stream, FIN ends its sending side, PSH
// carries data, NOP keeps the session alive. Version 1 has no per-stream
// window: the carrier's own flow control paces the session.

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

namespace koru_transport::smux {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kSyn = 0, kFin = 1, kPsh = 2, kNop = 3;
inline constexpr std::size_t kHeader = 8;

struct SessionConfig {
  std::uint32_t stream_buffer = 2097152;
  std::chrono::seconds keepalive_interval{10};
  std::chrono::seconds keepalive_timeout{30};
  std::uint32_t frame_size = 8192;
  std::uint32_t session_buffer = 4194304;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct State;
  // Starts the session's reader and keep-alive tasks on `executor`.
  static koru_common::IoResult<std::shared_ptr<Session>> create(const asio::any_io_executor& executor,
                                                                koru_common::ProxyStreamPtr carrier,
                                                                SessionConfig config);
  explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Session();

  // Sends SYN for a fresh stream id and yields the stream.
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> open_stream();
  // Ends the session: its streams read end of stream and fail writes.
  void close();
  bool is_closed() const noexcept;
  std::size_t stream_count() const;

 private:
  std::shared_ptr<State> state_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace koru_transport::smux
