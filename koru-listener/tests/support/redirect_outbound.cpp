#include "support/redirect_outbound.hpp"

#include <optional>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/loopback_outbound.hpp"

namespace listener_test {
namespace {

using koru_common::ProxyError;

// Takes every connection to the fixed targets, whatever its destination.
class RedirectOutbound final : public koru_common::OutboundAdapter {
 public:
  RedirectOutbound(std::shared_ptr<Seen> seen, asio::ip::tcp::endpoint tcp, asio::ip::udp::endpoint udp)
      : seen_(std::move(seen)), tcp_(tcp), udp_(udp) {}
  std::string_view name() const noexcept override { return "DIRECT"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Direct; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, ProxyError>> dial_tcp(
      const koru_common::Metadata& m) override {
    {
      std::lock_guard lock(seen_->mu);
      seen_->tcp.push_back(m);
    }
    co_return co_await connect_loopback_tcp(tcp_);
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, ProxyError>> dial_udp(
      const koru_common::Metadata& m) override {
    {
      std::lock_guard lock(seen_->mu);
      seen_->udp.push_back(m);
    }
    co_return co_await open_loopback_udp(udp_);
  }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  std::shared_ptr<Seen> seen_;
  asio::ip::tcp::endpoint tcp_;
  asio::ip::udp::endpoint udp_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

}  // namespace

koru_common::AdapterPtr make_redirect_outbound(asio::ip::tcp::endpoint tcp, asio::ip::udp::endpoint udp,
                                               std::shared_ptr<Seen> seen) {
  return std::make_shared<RedirectOutbound>(std::move(seen), tcp, udp);
}

}  // namespace listener_test
