#include "support/redirect_outbound.hpp"

#include <optional>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_listener/client_stream.hpp"

namespace listener_test {
namespace {

using koru_common::fail;
using koru_common::ProxyError;

class UdpConn final : public koru_common::PacketConn {
 public:
  UdpConn(asio::ip::udp::socket s, asio::ip::udp::endpoint target) : socket_(std::move(s)), target_(target) {}
  asio::awaitable<koru_common::Result<koru_common::Received, ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override {
    asio::error_code ec;
    asio::ip::udp::endpoint from;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
    co_return koru_common::Received{n, asked_ ? *asked_ : koru_common::SocketAddr::from(from)};
  }
  asio::awaitable<koru_common::Result<std::size_t, ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override {
    asked_ = target;
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), target_,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
    co_return n;
  }
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    return koru_common::SocketAddr::from(socket_.local_endpoint());
  }
  koru_common::Result<void, ProxyError> close() override {
    asio::error_code ec;
    socket_.close(ec);
    return {};
  }

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint target_;
  std::optional<koru_common::SocketAddr> asked_;
};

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
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    asio::error_code ec;
    co_await s.async_connect(tcp_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
    co_return std::make_unique<koru_listener::ClientStream>(std::move(s));
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, ProxyError>> dial_udp(
      const koru_common::Metadata& m) override {
    {
      std::lock_guard lock(seen_->mu);
      seen_->udp.push_back(m);
    }
    asio::ip::udp::socket s(co_await asio::this_coro::executor,
                            asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    co_return std::make_shared<UdpConn>(std::move(s), udp_);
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
