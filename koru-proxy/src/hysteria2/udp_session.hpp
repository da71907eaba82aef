#pragma once
// One Hysteria2 UDP session as its caller sees it: the PacketConn the
// tunnel holds, the task that serves it, and the handle through which the
// task talks to the connection driver. The caller's send requests (128) and
// the datagrams received for it (1024) are bounded queues between the
// connection and the task; the task never waits for the driver: a full
// driver queue drops the datagram.
//
//   auto opened = ...;  // the driver's answer to OpenUdpSession
//   auto conn = start_udp_session(executor, sink, std::move(opened), domain_target, time);
//   co_await conn->send_to(payload, target);

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/metadata.hpp>
#include <koru_common/proxy_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/sync/oneshot.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>

#include "hysteria2/error.hpp"
#include "hysteria2/udp_defrag.hpp"
#include "hysteria2/udp_message.hpp"
#include "hysteria2/udp_queue.hpp"

namespace koru_proxy::hysteria2 {

using koru_common::sync::OneShot;

inline constexpr std::size_t kUdpSendRequests = 128;
inline constexpr std::size_t kUdpInbound = 1024;
inline constexpr std::size_t kMaxUdpDomainTarget = 2048;

// The driver's command queue as a UDP session uses it; the driver
// implements it over its queue. Neither call waits.
class UdpCommandSink {
 public:
  virtual ~UdpCommandSink() = default;
  // SendUdp: Queued, Full (the command is lost) or Closed.
  virtual QueueOffer try_send_udp(std::string address, std::vector<std::uint8_t> payload,
                                  std::uint32_t session) = 0;
  // CloseUdpSession; lost when the queue is full or closed.
  virtual void close_session(std::uint32_t session) = 0;
};

// The session's side of the driver; dropping it ends the session there.
class UdpSessionHandle {
 public:
  UdpSessionHandle(std::shared_ptr<UdpCommandSink> sink, OpenedUdpSession opened)
      : sink_(std::move(sink)), receiver_(std::move(opened.receiver)), id_(opened.id) {}
  ~UdpSessionHandle();
  UdpSessionHandle(const UdpSessionHandle&) = delete;
  UdpSessionHandle& operator=(const UdpSessionHandle&) = delete;

  // Queues one SendUdp without waiting. A payload above 4096 bytes or a full
  // driver queue is a counted drop and still a success; a closed driver is
  // Closed.
  koru_common::Result<void, Hysteria2Error> send(std::span<const std::uint8_t> payload,
                                                 std::string_view target);

  UdpSessionQueue& receiver() noexcept { return *receiver_; }
  UdpDefragger& defragger() noexcept { return defragger_; }
  std::atomic<std::uint64_t>& drops() noexcept { return drops_; }
  std::uint32_t id() const noexcept { return id_; }

 private:
  std::shared_ptr<UdpCommandSink> sink_;
  std::shared_ptr<UdpSessionQueue> receiver_;
  UdpDefragger defragger_;
  std::atomic<std::uint64_t> drops_{0};
  std::uint32_t id_;
};

// The answer to one send request: the length sent or the error. A request
// dropped unanswered closes it ("hysteria2 udp: send task stopped").
using SendAnswer = OneShot<koru_common::Result<std::size_t, koru_common::ProxyError>>;

// A datagram to send, or (without an answer) the close marker.
struct SendRequest {
  std::string target;
  std::vector<std::uint8_t> payload;
  SendAnswer::Sender answer;
};

struct InboundDatagram {
  std::vector<std::uint8_t> payload;
  koru_common::SocketAddr source;
};
using InboundItem = koru_common::Result<InboundDatagram, koru_common::ProxyError>;

using SendRequestQueue = UdpQueue<SendRequest>;
using InboundQueue = UdpQueue<InboundItem>;

class Hysteria2PacketConn final : public koru_common::PacketConn {
 public:
  Hysteria2PacketConn(std::optional<std::string> domain_target, std::shared_ptr<SendRequestQueue> requests,
                      std::shared_ptr<InboundQueue> inbound)
      : domain_target_(std::move(domain_target)),
        requests_(std::move(requests)),
        inbound_(std::move(inbound)) {}
  // The session task stops once the connection is gone.
  ~Hysteria2PacketConn() override;

  asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override;
  // Every datagram goes to the domain target when the session has one.
  asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override;
  // 0.0.0.0:0: the session has no socket of its own.
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override;
  // Stops the session task: after the requests already queued when there is
  // room for the close marker, at once (the queued ones unsent) when not.
  koru_common::Result<void, koru_common::ProxyError> close() override;

  const std::optional<std::string>& domain_target() const noexcept { return domain_target_; }

 private:
  std::optional<std::string> domain_target_;
  std::shared_ptr<SendRequestQueue> requests_;
  std::shared_ptr<InboundQueue> inbound_;
  koru_common::sync::AsyncLock send_lock_;  // one sender at a time waits for room
  koru_common::sync::AsyncLock recv_lock_;
};

// The task of one session: send requests go to the driver, the driver's
// messages are reassembled and handed to the connection. It stops when the
// connection closes or goes, or when the driver ends the session (the
// connection then reads "hysteria2 udp recv: closed"); its handle then
// tells the driver.
asio::awaitable<void> run_udp_session(std::unique_ptr<UdpSessionHandle> handle,
                                      std::shared_ptr<SendRequestQueue> requests,
                                      std::shared_ptr<InboundQueue> inbound,
                                      std::shared_ptr<koru_common::time::TimeSource> time);

// Builds the queues, starts the session task on `executor` and returns the
// caller's connection.
std::shared_ptr<Hysteria2PacketConn> start_udp_session(const asio::any_io_executor& executor,
                                                       std::shared_ptr<UdpCommandSink> sink,
                                                       OpenedUdpSession opened,
                                                       std::optional<std::string> domain_target,
                                                       std::shared_ptr<koru_common::time::TimeSource> time);

// The session's fixed target for a UDP flow to a host name without an
// address ("host:port"), none otherwise; above 2048 bytes NotSupported.
koru_common::Result<std::optional<std::string>, koru_common::ProxyError> udp_domain_target(
    const koru_common::Metadata& metadata);

// The destination as the UDP-associating log line shows it.
std::string udp_destination_text(const koru_common::Metadata& metadata);

}  // namespace koru_proxy::hysteria2
