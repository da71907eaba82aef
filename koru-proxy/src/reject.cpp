#include "koru_proxy/reject.hpp"

#include <fmt/format.h>

#include <koru_common/time/clock.hpp>

namespace koru_proxy {

using koru_common::AdapterType;
using koru_common::fail;
using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

asio::awaitable<IoResult<std::size_t>> RejectStream::read(std::span<std::uint8_t>) { co_return std::size_t{0}; }
asio::awaitable<IoResult<std::size_t>> RejectStream::write(std::span<const std::uint8_t> data) {
  co_return data.size();
}
asio::awaitable<IoResult<void>> RejectStream::flush() { co_return IoResult<void>{}; }
asio::awaitable<IoResult<void>> RejectStream::shutdown() { co_return IoResult<void>{}; }

asio::awaitable<Result<koru_common::Received, ProxyError>> RejectPacketConn::recv_from(std::span<std::uint8_t>) {
  co_return fail(ProxyError::proxy("rejected"));
}
asio::awaitable<Result<std::size_t, ProxyError>> RejectPacketConn::send_to(std::span<const std::uint8_t> data,
                                                                           koru_common::SocketAddr) {
  co_return data.size();
}
IoResult<koru_common::SocketAddr> RejectPacketConn::local_addr() const {
  return fail(koru_common::IoError(koru_common::IoErrorKind::Other, "rejected"));
}

RejectOutbound::RejectOutbound(AdapterType kind, std::chrono::steady_clock::duration drop_delay,
                               std::shared_ptr<koru_common::time::TimeSource> time)
    : kind_(kind),
      drop_(kind == AdapterType::RejectDrop),
      drop_delay_(drop_delay),
      time_(time ? std::move(time) : koru_common::time::steady_time_source()) {
  if (kind_ != AdapterType::RejectDrop && kind_ != AdapterType::Pass && kind_ != AdapterType::PassRule)
    kind_ = AdapterType::Reject;
}

std::string_view RejectOutbound::name() const noexcept {
  switch (kind_) {
    case AdapterType::RejectDrop: return "REJECT-DROP";
    case AdapterType::Pass: return "PASS";
    case AdapterType::PassRule: return "PASS-RULE";
    default: return "REJECT";
  }
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> RejectOutbound::dial_tcp(const Metadata&) {
  if (drop_) co_await koru_common::time::sleep_until(*time_, koru_common::time::deadline_after(time_->now(), drop_delay_));
  co_return ProxyStreamPtr(std::make_unique<RejectStream>());
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> RejectOutbound::dial_udp(const Metadata&) {
  co_return PacketConnPtr(std::make_shared<RejectPacketConn>());
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> RejectOutbound::connect_over(ProxyStreamPtr stream,
                                                                                 const Metadata&) {
  stream.reset();
  co_return fail(ProxyError::proxy("rejected"));
}

ProxyError UnavailableOutbound::error() const {
  return ProxyError::proxy(fmt::format("proxy '{}' is unavailable in this build: {}", name_, reason_));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> UnavailableOutbound::dial_tcp(const Metadata&) {
  co_return fail(error());
}
asio::awaitable<Result<PacketConnPtr, ProxyError>> UnavailableOutbound::dial_udp(const Metadata&) {
  co_return fail(error());
}
asio::awaitable<Result<ProxyStreamPtr, ProxyError>> UnavailableOutbound::connect_over(ProxyStreamPtr stream,
                                                                                      const Metadata&) {
  stream.reset();
  co_return fail(error());
}

ProxyError RematchOutbound::error() const {
  return ProxyError::proxy(
      fmt::format("rematch '{}' is a control outbound \u2014 it cannot open a socket", name_));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> RematchOutbound::dial_tcp(const Metadata&) {
  co_return fail(error());
}
asio::awaitable<Result<PacketConnPtr, ProxyError>> RematchOutbound::dial_udp(const Metadata&) {
  co_return fail(error());
}
asio::awaitable<Result<ProxyStreamPtr, ProxyError>> RematchOutbound::connect_over(ProxyStreamPtr stream,
                                                                                  const Metadata&) {
  stream.reset();
  co_return fail(error());
}

std::optional<koru_common::RematchTarget> RematchOutbound::rematch_target() const {
  auto text = [](const std::optional<std::string>& v) -> std::optional<koru_common::CompactText> {
    if (!v) return std::nullopt;
    return koru_common::CompactText(*v);
  };
  return koru_common::RematchTarget{text(target_rematch_name_), text(target_sub_rule_)};
}

}  // namespace koru_proxy
