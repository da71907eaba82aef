#pragma once
// A mux.cool client session over one carrier stream: many TCP streams and
// UDP flows, each opened by a New frame and carried in Keep frames. One
// driver alone writes the carrier (frames of every stream queue in one
// bounded queue of 64 and go out together) and reads it (each frame handed
// to its stream's inbox). The protocol has no flow control: a paused stream
// keeps what arrives for it up to its hold bound, the streams together up to
// the session's, and the driver reads on. Past a bound it waits only while
// readers keep consuming; a stream whose reader consumes nothing for 500 ms
// while past it is retired alone (its reader gets what was queued, then the
// retirement). A KeepAlive frame goes out every 30 s.
//
// The server answers no KeepAlive, so a carrier that went dead without an
// error (a NAT or firewall that forgot it: no byte, no FIN, no RST) shows
// only as silence after the client asked for something. A session whose
// oldest request (a New frame or TCP data) since it last received anything
// has waited kUnansweredAfter is unanswered: a pool opens no more streams on
// it. Once such a request has waited kDeadAfter, and no stream data was
// written to the carrier either for that long (an upload that the path goes
// on taking is alive), the session ends and its streams fail. A session
// that asks nothing is never judged, however long it is quiet.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_transport/stream_inbox.hpp>

#include "mux/muxcool/frame.hpp"

namespace koru_proxy::mux::muxcool {

inline constexpr std::size_t kOutboundQueue = 64;
// What one stream may hold unread, and all streams of a session together.
inline constexpr std::uint64_t kStreamHoldBytes = 16u << 20;
inline constexpr std::uint64_t kSessionHoldBytes = 64u << 20;
inline constexpr std::chrono::seconds kKeepAliveEvery{30};
// How long a request may go without a byte from the server: past the first
// the session takes no new streams, past the second it ends.
inline constexpr std::chrono::seconds kUnansweredAfter{15};
inline constexpr std::chrono::seconds kDeadAfter{60};

struct Core;
struct Incoming;
using Inbox = koru_transport::StreamInbox<Incoming>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the driver and the keep-alive on `executor`; `time` paces the
  // keep-alive (the steady clock when null). The streams count against
  // `share` (the bound of the sessions of one pool), else against a
  // kSessionHoldBytes bound of the session's own.
  static std::shared_ptr<Session> create(const asio::any_io_executor& executor, koru_common::ProxyStreamPtr carrier,
                                         std::shared_ptr<koru_common::time::TimeSource> time = nullptr,
                                         std::shared_ptr<koru_transport::InboxShare> share = nullptr);
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // The last owner gone closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A TCP stream towards host:port (an IP literal or a name).
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> open_stream(std::string host,
                                                                                 std::uint16_t port);
  // A UDP flow towards host:port; datagrams whose frames name no IP address
  // are reported as coming from `source`.
  asio::awaitable<koru_common::IoResult<koru_common::PacketConnPtr>> open_packet_conn(
      std::string host, std::uint16_t port, koru_common::SocketAddr source);

  // Ends the session: streams read "mux.cool session aborted: mux.cool
  // session closed", then fail with "mux.cool session closed".
  void close();
  bool closed() const noexcept;
  // Set once the 65535 stream ids are used up; the session goes on.
  bool ids_exhausted() const noexcept;
  // A request has waited kUnansweredAfter or more for the server's first
  // byte since the session last received one (logged once each time).
  bool unanswered() const noexcept;
  // Neither closed, nor out of ids, nor unanswered: a pool may open streams
  // on it.
  bool usable() const noexcept { return !closed() && !ids_exhausted() && !unanswered(); }
  // Streams and flows whose ids are in the stream table.
  std::size_t stream_count() const;

  // Queues one frame for the driver (waiting for room).
  asio::awaitable<koru_common::IoResult<void>> send_frame(Bytes frame);

 private:
  asio::awaitable<koru_common::IoResult<std::uint16_t>> register_stream(Network network, const std::string& host,
                                                                        std::uint16_t port,
                                                                        std::shared_ptr<Inbox>& inbox);
  std::shared_ptr<Core> core_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace koru_proxy::mux::muxcool
