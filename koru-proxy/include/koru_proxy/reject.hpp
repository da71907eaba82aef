#pragma once
// The outbounds that never open a socket: the sink behind REJECT,
// REJECT-DROP, PASS and PASS-RULE, the placeholder of an entry that could not
// be built, and the rematch control node.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <koru_common/adapter.hpp>

namespace koru_common::time {
class TimeSource;
}

namespace koru_proxy {

// A stream that reads as ended at once and swallows every write.
class RejectStream final : public koru_common::ProxyStream {
 public:
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;
};

// A packet connection that accepts every datagram and never delivers one.
class RejectPacketConn final : public koru_common::PacketConn {
 public:
  asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override;
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override;
};

// REJECT, REJECT-DROP, PASS or PASS-RULE. A dial hands back a RejectStream
// (REJECT-DROP only after `drop_delay`, 60 seconds, on `time`; nullptr: the
// steady clock) or a RejectPacketConn;
// connect_over drops the stream it is given and fails with "rejected".
class RejectOutbound final : public koru_common::OutboundAdapter {
 public:
  static constexpr std::chrono::seconds kDropDelay{60};

  // `kind` is Reject, RejectDrop, Pass or PassRule (any other reads as Reject).
  explicit RejectOutbound(koru_common::AdapterType kind,
                          std::chrono::steady_clock::duration drop_delay = kDropDelay,
                          std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  std::string_view name() const noexcept override;
  koru_common::AdapterType adapter_type() const noexcept override { return kind_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  bool drops() const noexcept { return drop_; }

 private:
  koru_common::AdapterType kind_;
  bool drop_;
  std::chrono::steady_clock::duration drop_delay_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// Stands for an entry that could not be built; answers the entry's name and
// kind, and every dial fails with "proxy '<name>' is unavailable in this
// build: <reason>".
class UnavailableOutbound final : public koru_common::OutboundAdapter {
 public:
  UnavailableOutbound(std::string name, std::string reason, koru_common::AdapterType kind)
      : name_(std::move(name)), reason_(std::move(reason)), kind_(kind) {}

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return kind_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  const std::string& reason() const noexcept { return reason_; }

 private:
  koru_common::ProxyError error() const;

  std::string name_;
  std::string reason_;
  koru_common::AdapterType kind_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// The "rematch" control node: it only carries the targets that send the
// tunnel back into rule matching; dialing it fails.
class RematchOutbound final : public koru_common::OutboundAdapter {
 public:
  RematchOutbound(std::string name, std::optional<std::string> target_rematch_name,
                  std::optional<std::string> target_sub_rule)
      : name_(std::move(name)),
        target_rematch_name_(std::move(target_rematch_name)),
        target_sub_rule_(std::move(target_sub_rule)) {}

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Rematch; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<koru_common::RematchTarget> rematch_target() const override;

 private:
  koru_common::ProxyError error() const;

  std::string name_;
  std::optional<std::string> target_rematch_name_;
  std::optional<std::string> target_sub_rule_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

}  // namespace koru_proxy
