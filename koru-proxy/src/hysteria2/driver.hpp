#pragma once
// One Hysteria2 connection: the driver task that alone owns the QUIC
// connection, its socket, the authentication, the streams and the UDP
// sessions, and the objects through which everything else reaches it: the
// bounded command queue (256) with its five commands, the kept wake-up, the
// readiness slot, the driver-closed flag and the client handle.
//
//   auto client = co_await Hysteria2Driver::spawn(config, "example.com", peer, nullptr, options);
//   client->sender().send(OpenStream{...});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/sync/oneshot.hpp>
#include <koru_common/sync/queue.hpp>
#include <koru_common/sync/semaphore.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/task.hpp>
#include <koru_common/time/clock.hpp>

#include "hysteria2/client_config.hpp"
#include "hysteria2/error.hpp"
#include "hysteria2/udp_message.hpp"

namespace koru_proxy::hysteria2 {

using koru_common::sync::OneShot;
// A stream's write credits: one per byte handed to the driver and not yet in
// the QUIC stream. A stream that fails closes them, and a write handed its
// credits just then sees the failure instead of going on.
using Credits = koru_common::sync::Semaphore;
using CreditHold = koru_common::sync::SemaphoreHold;

inline constexpr std::string_view kDriverTarget = "koru_proxy::hysteria2::driver";
inline constexpr std::size_t kCommandQueue = 256;
inline constexpr std::size_t kStreamPiece = 16384;
inline constexpr std::size_t kReaderQueue = 16;
inline constexpr std::size_t kWriteCredits = 65536;

class TcpStream;

struct OpenStream {
  std::vector<std::uint8_t> request;
  bool fast_open = true;
  OneShot<koru_common::Result<std::unique_ptr<TcpStream>, Hysteria2Error>>::Sender reply;
};
struct StreamData {
  std::vector<std::uint8_t> data;
  CreditHold credits;
  std::uint64_t stream_id = 0;
};
struct OpenUdpSession {
  OneShot<OpenedUdpSession>::Sender reply;
};
struct CloseUdpSession {
  std::uint32_t session_id = 0;
};
struct SendUdp {
  std::string address;
  std::vector<std::uint8_t> payload;
  std::uint32_t session_id = 0;
};
using DriverCommand = std::variant<OpenStream, StreamData, OpenUdpSession, CloseUdpSession, SendUdp>;

// The connection's command queue: its reader's wake-up is the driver's, the
// last sender's going tells the driver, and senders waiting for a place are
// woken when the driver took commands. The driver closes it as it ends.
using CommandQueue = koru_common::sync::BoundedQueue<DriverCommand>;

// A sender of a connection's command queue; each copy counts as one.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(koru_common::sync::CountedSender<DriverCommand> sender) : sender_(std::move(sender)) {}
  enum class Try { Sent, Full, Closed };
  // Waits for a place; false once the driver released the queue.
  asio::awaitable<bool> send(DriverCommand command) const;
  // Puts the command in without waiting.
  Try try_send(DriverCommand command) const;
  bool closed() const noexcept { return !sender_ || sender_->closed(); }
  // Raises the driver's wake-up.
  void wake() const {
    if (sender_) sender_->readable()->notify();
  }
  void reset() noexcept { sender_.reset(); }

 private:
  koru_common::sync::CountedSender<DriverCommand> sender_;
};

// What the driver tells the pool of its connection, from its turns.
struct ConnectionRoom {
  // A stream opened now would carry nothing: the peer has left the
  // connection's whole send credit unanswered for a while (its reads of our
  // streams stopped), or it allows no more streams. Cleared once either
  // comes back.
  std::atomic<bool> no_new_stream{false};
  // The TCP streams and UDP sessions the connection carries.
  std::atomic<std::size_t> carried{0};
};

// The handle of one live connection. The last reference going cancels the
// driver (no close is sent then).
class Hysteria2Client {
 public:
  Hysteria2Client(CommandSender sender, std::shared_ptr<std::atomic<bool>> closed,
                  koru_common::task::TaskPtr task, bool server_udp,
                  std::shared_ptr<const ConnectionRoom> room)
      : sender_(std::move(sender)),
        closed_(std::move(closed)),
        task_(std::move(task)),
        server_udp_(server_udp),
        room_(std::move(room)) {}
  ~Hysteria2Client();
  Hysteria2Client(const Hysteria2Client&) = delete;
  Hysteria2Client& operator=(const Hysteria2Client&) = delete;

  const CommandSender& sender() const noexcept { return sender_; }
  bool server_udp() const noexcept { return server_udp_; }
  // The driver runs and its queue is open.
  bool live() const noexcept { return !closed_->load(std::memory_order_acquire) && !sender_.closed(); }
  bool driver_closed() const noexcept { return closed_->load(std::memory_order_acquire); }
  // A stream opened now could carry its request (ConnectionRoom).
  bool takes_streams() const noexcept { return !room_->no_new_stream.load(std::memory_order_acquire); }
  // The connection carries no stream and no UDP session.
  bool carries_nothing() const noexcept { return room_->carried.load(std::memory_order_acquire) == 0; }
  const koru_common::task::TaskPtr& task() const noexcept { return task_; }

 private:
  CommandSender sender_;
  std::shared_ptr<std::atomic<bool>> closed_;
  koru_common::task::TaskPtr task_;
  bool server_udp_;
  std::shared_ptr<const ConnectionRoom> room_;
};

using ClientPtr = std::shared_ptr<Hysteria2Client>;

struct DriverOptions {
  // Send deferral after bursts of received datagrams.
  std::chrono::nanoseconds delay{200000};
  std::uint32_t threshold = 8;
  // While stream bytes stream in (a drain took at least two packets) and
  // little of ours waits for acknowledgement, the driver rests this long
  // before it drains again instead of waking for each few datagrams; zero:
  // it wakes as they come.
  std::chrono::nanoseconds receive_pause{50000};
  // Give up waiting for readiness at this moment (none: wait).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::nanoseconds keep_alive{std::chrono::seconds(10)};
  // DER certificates trusted besides the built-in roots (tests).
  std::vector<std::vector<std::uint8_t>> extra_roots;
};

// How many driver tasks and sockets are alive in this process (for tests
// that look for leftovers).
std::size_t live_drivers() noexcept;

class Hysteria2Driver {
 public:
  // Prepares the socket (its own protected UDP socket, or `socket`: the
  // front endpoint), the TLS and QUIC configuration and the connection,
  // starts the driver task and waits until it reports the connection
  // authenticated.
  static asio::awaitable<koru_common::Result<ClientPtr, Hysteria2Error>> spawn(
      std::shared_ptr<const ClientConfig> config, std::string server_name, asio::ip::udp::endpoint peer,
      koru_common::DatagramSocketPtr socket, DriverOptions options);
};

}  // namespace koru_proxy::hysteria2
