#pragma once
// The outbound of the configuration tests: it opens nothing, and its dials
// fail with "stub tcp <name>" / "stub udp <name>" after recording the dial
// context in force. It keeps the dialer it was built with, shows `detail` as
// its server text, names `chain` as the proxy it dials through, and answers
// as a rematch node when `rematch` is set.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/adapter.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/tcp_dialer.hpp>

namespace koru_config::test_support {

class FakeOutbound final : public koru_common::OutboundAdapter {
 public:
  FakeOutbound(std::string name, koru_common::AdapterType type, koru_common::TcpDialerPtr dialer = nullptr)
      : name_(std::move(name)), type_(type), dialer_(std::move(dialer)) {}
  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return type_; }
  std::string detail_text() const override { return detail; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata&) override {
    seen = co_await koru_common::socket_protect::current_dial_context();
    co_return koru_common::fail(koru_common::ProxyError::proxy("stub tcp " + name_));
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata&) override {
    seen = co_await koru_common::socket_protect::current_dial_context();
    co_return koru_common::fail(koru_common::ProxyError::proxy("stub udp " + name_));
  }
  std::optional<std::string> dial_chain() const override { return chain; }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<koru_common::RematchTarget> rematch_target() const override {
    if (!rematch) return std::nullopt;
    return koru_common::RematchTarget{koru_common::CompactText("again"), std::nullopt};
  }
  const koru_common::TcpDialerPtr& dialer() const { return dialer_; }

  std::optional<koru_common::DialContext> seen;
  bool rematch = false;
  std::string detail;
  std::optional<std::string> chain;

 private:
  std::string name_;
  koru_common::AdapterType type_;
  koru_common::TcpDialerPtr dialer_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// A fake outbound with a server text, dialing through "outer" when `chained`.
inline std::shared_ptr<FakeOutbound> fake_server(std::string name, std::string server, bool chained = false) {
  auto out = std::make_shared<FakeOutbound>(std::move(name), koru_common::AdapterType::Socks5);
  out->detail = std::move(server);
  if (chained) out->chain = "outer";
  return out;
}

}  // namespace koru_config::test_support
