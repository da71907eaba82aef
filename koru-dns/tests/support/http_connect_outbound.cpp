/*
 * Opens a tunnel through an HTTP proxy: it connects to the proxy, sends a CONNECT request for the
 * destination, reads the response head and, on status 200, hands the same socket over as the
 * stream. The host name is passed on unresolved, which leaves the lookup to the proxy.
 */
#include "support/http_connect_outbound.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "client/transport.hpp"

namespace dns_test {

using koru_common::fail;
using koru_common::IoError;
using koru_common::ProxyError;

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, ProxyError>> HttpConnectOutbound::dial_tcp(
    const koru_common::Metadata& metadata) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  asio::error_code ec;
  co_await s.async_connect(server_.endpoint<asio::ip::tcp>(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
  const std::string target = fmt::format("{}:{}", metadata.host.view(), metadata.destination_port);
  const std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target);
  co_await asio::async_write(s, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // The response head, byte by byte, so that nothing after it is consumed.
  std::string head;
  // A failed write leaves ec set, so the loop is skipped and the check below reports it. The size
  // limit stops a peer that never sends the blank line.
  while (!ec && !head.ends_with("\r\n\r\n") && head.size() < 8192) {
    char c = 0;
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) head.push_back(c);
  }
  if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
  // The status code starts at offset 9: in "HTTP/1.1 407 ..." substr(9, 3) is "407", which becomes
  // the error's code. Text that is not a number gives 0.
  if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200"))
    co_return fail(
        ProxyError::http_connect(static_cast<std::uint16_t>(std::atoi(head.substr(9, 3).c_str()))));
  co_return koru_dns::client::make_tcp_stream(std::move(s));
}

asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, ProxyError>> HttpConnectOutbound::dial_udp(
    const koru_common::Metadata&) {
  co_return fail(ProxyError::not_supported("http: UDP is not supported"));
}

}  // namespace dns_test
