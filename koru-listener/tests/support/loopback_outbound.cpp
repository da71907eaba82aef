/*
 * Supplies an outbound named DIRECT that connects TCP to loopback addresses and refuses other
 * destinations. A dial picks an address from the metadata without any DNS lookup, and the socket
 * is opened on the executor of the calling coroutine. UDP goes through UdpConn, which can send
 * everything to one fixed endpoint while the caller still sees replies from the address it asked
 * for. Failures come back as ProxyError values.
 */
#include "support/loopback_outbound.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/net.hpp>

#include "koru_listener/client_stream.hpp"

namespace listener_test {
namespace {

using koru_common::fail;
using koru_common::ProxyError;

// An address already in the metadata wins over the host. Of the names, "localhost" alone is known;
// another one that is not an IP literal gives no value, which dial_tcp refuses.
std::optional<koru_common::IpAddr> loopback_target(const koru_common::Metadata& m) {
  if (m.destination_ip) return m.destination_ip;
  if (m.host == "localhost") return asio::ip::address_v4::loopback();
  return koru_common::net::parse_ip_literal(m.host);
}

// Sends where it is asked, or always to `redirect` when one is set; replies
// then look as if they came from the address last asked.
class UdpConn final : public koru_common::PacketConn {
 public:
  UdpConn(asio::ip::udp::socket s, std::optional<asio::ip::udp::endpoint> redirect)
      : socket_(std::move(s)), redirect_(redirect) {}
  asio::awaitable<koru_common::Result<koru_common::Received, ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override {
    asio::error_code ec;
    asio::ip::udp::endpoint from;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
    // Without a redirect asked_ stays empty and the real sender is reported.
    co_return koru_common::Received{n, asked_ ? *asked_ : koru_common::SocketAddr::from(from)};
  }
  asio::awaitable<koru_common::Result<std::size_t, ProxyError>> send_to(
      std::span<const std::uint8_t> data, koru_common::SocketAddr target) override {
    asio::ip::udp::endpoint to = target.endpoint<asio::ip::udp>();
    if (redirect_) {
      // One target is remembered, not one per datagram. After sends to A and then B, a late answer
      // to A is reported as coming from B.
      asked_ = target;
      to = *redirect_;
    }
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), to,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
    co_return n;
  }
  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    asio::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return fail(koru_common::IoError::from_error_code(ec));
    return koru_common::SocketAddr::from(ep);
  }
  koru_common::Result<void, ProxyError> close() override {
    asio::error_code ec;
    // Asio cancels a receive still waiting on the socket, and recv_from then returns an error. An
    // error of the close itself is dropped.
    socket_.close(ec);
    return {};
  }

 private:
  asio::ip::udp::socket socket_;
  std::optional<asio::ip::udp::endpoint> redirect_;
  std::optional<koru_common::SocketAddr> asked_;
};

class LoopbackDirect final : public koru_common::OutboundAdapter {
 public:
  std::string_view name() const noexcept override { return "DIRECT"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Direct; }

  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, ProxyError>> dial_tcp(
      const koru_common::Metadata& m) override {
    auto ip = loopback_target(m);
    // Checked before a socket is opened, so a refused destination causes no traffic.
    if (!ip || !ip->is_loopback())
      co_return fail(ProxyError::proxy("test direct: not a loopback destination"));
    co_return co_await connect_loopback_tcp({*ip, m.destination_port});
  }

  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, ProxyError>> dial_udp(
      const koru_common::Metadata& m) override {
    // The metadata is not consulted: the target comes with each send_to, and no redirect is set.
    co_return co_await open_loopback_udp();
  }

  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  // One object for the adapter's whole life, so callers of health_state() share the same state.
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

}  // namespace

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_loopback_tcp(
    asio::ip::tcp::endpoint to) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  asio::error_code ec;
  co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
  // The stream takes over the socket; on the error path above, the socket closes as the coroutine
  // ends.
  co_return std::make_unique<koru_listener::ClientStream>(std::move(s));
}

asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> open_loopback_udp(
    std::optional<asio::ip::udp::endpoint> redirect) {
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  asio::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the kernel choose a free one. The bind is skipped when the open failed, so ec
  // keeps the first error. The socket is IPv4, so targets and redirects have to be IPv4 as well.
  if (!ec) s.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) co_return fail(ProxyError::io(koru_common::IoError::from_error_code(ec)));
  co_return std::make_shared<UdpConn>(std::move(s), redirect);
}

koru_common::AdapterPtr make_loopback_direct() { return std::make_shared<LoopbackDirect>(); }

}  // namespace listener_test
