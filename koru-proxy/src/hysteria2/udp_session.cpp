#include "hysteria2/udp_session.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/thread_rng.hpp>

#include "hysteria2/adapter.hpp"

namespace koru_proxy::hysteria2 {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyError;
using koru_common::Result;

namespace {

ProxyError session_closed() { return ProxyError::proxy("hysteria2 udp: session closed"); }

}  // namespace

UdpSessionHandle::~UdpSessionHandle() { sink_->close_session(id_); }

Result<void, Hysteria2Error> UdpSessionHandle::send(std::span<const std::uint8_t> payload,
                                                    std::string_view target) {
  if (payload.size() > kMaxUdpPayload) {
    log_udp_drop(drops_, "oversized UDP payload");
    return {};
  }
  switch (sink_->try_send_udp(std::string(target), std::vector<std::uint8_t>(payload.begin(), payload.end()),
                              id_)) {
    case QueueOffer::Queued:
      return {};
    case QueueOffer::Full:
      log_udp_drop(drops_, "driver queue full");
      return {};
    case QueueOffer::Closed:
      break;
  }
  return fail(Hysteria2Error::closed());
}

Hysteria2PacketConn::~Hysteria2PacketConn() {
  requests_->close();
  inbound_->close();
}

asio::awaitable<Result<koru_common::Received, ProxyError>> Hysteria2PacketConn::recv_from(
    std::span<std::uint8_t> buf) {
  if (!co_await recv_lock_.lock())
    co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "hysteria2 udp: recv cancelled")));
  koru_common::sync::AsyncLockGuard held(recv_lock_);
  for (;;) {
    if (auto item = inbound_->try_pop()) {
      if (!*item) co_return fail(std::move(item->error()));
      InboundDatagram& d = **item;
      const std::size_t n = std::min(buf.size(), d.payload.size());
      std::copy_n(d.payload.begin(), n, buf.begin());
      co_return koru_common::Received{n, d.source};
    }
    if (inbound_->closed()) co_return fail(session_closed());
    if (!co_await inbound_->readable()->take())
      co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "hysteria2 udp: recv cancelled")));
  }
}

asio::awaitable<Result<std::size_t, ProxyError>> Hysteria2PacketConn::send_to(
    std::span<const std::uint8_t> data, koru_common::SocketAddr target) {
  auto [answer, answered] = SendAnswer::make();
  {
    if (!co_await send_lock_.lock())
      co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "hysteria2 udp: send cancelled")));
    koru_common::sync::AsyncLockGuard held(send_lock_);
    SendRequest request{domain_target_ ? *domain_target_ : target.to_string(),
                        std::vector<std::uint8_t>(data.begin(), data.end()), std::move(answer)};
    auto queueing = requests_->push(std::move(request));
    if (!co_await std::move(queueing)) {
      if (requests_->closed()) co_return fail(session_closed());
      co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "hysteria2 udp: send cancelled")));
    }
  }
  auto receiving = answered.receive();
  auto got = co_await std::move(receiving);
  if (!got) co_return fail(ProxyError::proxy("hysteria2 udp: send task stopped"));
  co_return std::move(*got);
}

koru_common::IoResult<koru_common::SocketAddr> Hysteria2PacketConn::local_addr() const {
  return koru_common::SocketAddr{asio::ip::address_v4::any(), 0};
}

Result<void, ProxyError> Hysteria2PacketConn::close() {
  SendRequest marker;
  if (requests_->try_push(marker) == QueueOffer::Full) requests_->close();
  return {};
}

asio::awaitable<void> run_udp_session(std::unique_ptr<UdpSessionHandle> handle,
                                      std::shared_ptr<SendRequestQueue> requests,
                                      std::shared_ptr<InboundQueue> inbound,
                                      std::shared_ptr<koru_common::time::TimeSource> time) {
  UdpSessionQueue& receiver = handle->receiver();
  const auto wake = receiver.readable();
  for (;;) {
    // Closed by close() with no room for the marker, or the connection is
    // gone: requests still queued stay unsent.
    if (requests->closed()) break;
    std::optional<SendRequest> request;
    std::optional<UdpMessage> message;
    if (koru_common::thread_rng()() & 1) {
      request = requests->try_pop();
      if (!request) message = receiver.try_pop();
    } else {
      message = receiver.try_pop();
      if (!message) request = requests->try_pop();
    }

    if (request) {
      if (!request->answer) break;  // the close marker
      auto sent = handle->send(request->payload, request->target);
      // A caller that no longer waits is ignored.
      if (sent) {
        (void)request->answer.send(request->payload.size());
      } else {
        (void)request->answer.send(fail(sent.error().into_proxy_error("udp send")));
      }
      continue;
    }

    if (message) {
      auto fed = handle->defragger().feed(std::move(*message), handle->drops(), time->now());
      if (!fed) {
        log_udp_drop(handle->drops(), "bad UDP fragment set");
        continue;
      }
      if (!*fed) continue;
      UdpMessage& whole = **fed;
      const auto source = koru_common::net::parse_socket_addr_text(whole.address);
      if (!source) {
        KORU_LOG(Debug, kAdapterTarget,
                 fmt::format("hysteria2 udp: dropping datagram with invalid source '{}': {}", whole.address,
                             "invalid socket address syntax"));
        continue;
      }
      auto delivering = inbound->push(InboundDatagram{std::move(whole.payload), *source});
      if (!co_await std::move(delivering)) break;  // the connection is gone
      continue;
    }

    if (receiver.finished()) {
      auto ending = inbound->push(fail(Hysteria2Error::closed().into_proxy_error("udp recv")));
      (void)co_await std::move(ending);
      break;
    }
    if (!co_await wake->take()) break;  // cancelled
  }

  (void)requests->close_and_take();  // requests still queued answer "send task stopped"
  receiver.close();
  inbound->close();
  handle.reset();  // CloseUdpSession
}

std::shared_ptr<Hysteria2PacketConn> start_udp_session(const asio::any_io_executor& executor,
                                                       std::shared_ptr<UdpCommandSink> sink,
                                                       OpenedUdpSession opened,
                                                       std::optional<std::string> domain_target,
                                                       std::shared_ptr<koru_common::time::TimeSource> time) {
  if (!time) time = koru_common::time::steady_time_source();
  auto handle = std::make_unique<UdpSessionHandle>(std::move(sink), std::move(opened));
  auto requests = std::make_shared<SendRequestQueue>(kUdpSendRequests, handle->receiver().readable());
  auto inbound = std::make_shared<InboundQueue>(kUdpInbound, std::make_shared<koru_common::sync::Notify>());
  auto conn = std::make_shared<Hysteria2PacketConn>(std::move(domain_target), requests, inbound);
  auto task = run_udp_session(std::move(handle), std::move(requests), std::move(inbound), std::move(time));
  asio::co_spawn(executor, std::move(task), asio::detached);
  return conn;
}

Result<std::optional<std::string>, ProxyError> udp_domain_target(const koru_common::Metadata& metadata) {
  if (metadata.network != koru_common::NetworkType::Udp || metadata.destination_ip || metadata.host.empty())
    return std::optional<std::string>();
  std::string target = fmt::format("{}:{}", metadata.host.view(), metadata.destination_port);
  if (target.size() > kMaxUdpDomainTarget)
    return fail(ProxyError::not_supported(
        fmt::format("hy2: domain UDP target exceeds the 2048-byte address limit ({}B)", target.size())));
  return std::optional<std::string>(std::move(target));
}

std::string udp_destination_text(const koru_common::Metadata& metadata) {
  if (!metadata.host.empty()) return fmt::format("{}:{}", metadata.host.view(), metadata.destination_port);
  if (!metadata.destination_ip) return fmt::format(":{}", metadata.destination_port);
  return koru_common::SocketAddr{*metadata.destination_ip, metadata.destination_port}.to_string();
}

}  // namespace koru_proxy::hysteria2
