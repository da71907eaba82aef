#include "support/tls_client.hpp"

#include <openssl/ssl.h>

#include "support/tcp_stream.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::testing {

Outcome connect_once(const tls::TlsLayer& layer, std::uint16_t port, bool request) {
  Outcome out;
  out.finished = run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(port);
    if (!tcp) {
      out.error = TransportError::io(tcp.error());
      co_return;
    }
    auto tls = co_await layer.connect(std::move(*tcp));
    if (!tls) {
      out.error = std::move(tls.error());
      co_return;
    }
    koru_common::ProxyStream& stream = **tls;
    if (auto* boring = dynamic_cast<tls::BoringStream*>(&stream)) {
      out.version = static_cast<std::uint16_t>(SSL_version(boring->ssl()));
      out.session_reused = SSL_session_reused(boring->ssl()) == 1;
    }
    out.alpn = tls::TlsStream::negotiated_alpn(stream);
    out.peer_certificate = tls::TlsStream::peer_certificate(stream);
    if (request) {
      static constexpr std::string_view kGet = "GET / HTTP/1.0\r\n\r\n";
      auto w = co_await koru_common::write_all(
          stream, std::span(reinterpret_cast<const std::uint8_t*>(kGet.data()), kGet.size()));
      if (!w) {
        out.read_error = w.error().message();
        co_return;
      }
      (void)co_await stream.flush();
    }
    auto body = co_await read_to_end(stream);
    if (!body)
      out.read_error = body.error().message();
    else
      out.response = std::move(*body);
    (void)co_await stream.shutdown();
  });
  return out;
}

}  // namespace koru_transport::testing
