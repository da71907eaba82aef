// The TCP entry for bare connections: the name of an unmapped fake-IP
// destination read from the client's first flight, then the handler.
#include <koru_common/deadline_read.hpp>
#include <koru_common/sniffer.hpp>

#include "koru_tunnel/tcp_handler.hpp"

namespace koru_tunnel::tcp {

namespace {
constexpr std::size_t kSniffBytes = 8192;

// The client's first bytes, read until they hold a whole first TLS record
// (or clearly are not TLS), the buffer is full, the stream ends or fails, or
// the deadline passes.
asio::awaitable<std::vector<std::uint8_t>> read_first_flight(koru_common::ProxyStream& client,
                                                             std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<std::uint8_t> buf(kSniffBytes);
  std::size_t got = 0;
  do {
    auto n = co_await koru_common::read_some_until(client, std::span(buf).subspan(got), deadline);
    if (!n || *n == 0) break;
    got += *n;
  } while (got < buf.size() && koru_common::sniffer::tls_record_incomplete(std::span(buf).first(got)));
  buf.resize(got);
  // The bytes wait for the outbound as long as the connection lives.
  buf.shrink_to_fit();
  co_return buf;
}
}  // namespace

asio::awaitable<std::vector<std::uint8_t>> sniff_fake_ip_name(const tunnel::Tunnel& tunnel,
                                                              koru_common::ProxyStream& client,
                                                              koru_common::Metadata& metadata,
                                                              std::chrono::milliseconds sniff_wait) {
  if (!tunnel.needs_fake_ip_sniff(metadata)) co_return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> prefix = co_await read_first_flight(client, sniff_wait);
  std::optional<koru_common::CompactText> name = koru_common::sniffer::tls_client_hello_sni(prefix);
  if (!name) name = koru_common::sniffer::sniff_http_host(prefix);
  if (name) metadata.sniff_host = std::move(*name);
  co_return prefix;
}

asio::awaitable<void> handle_tcp(std::shared_ptr<tunnel::Tunnel> tunnel, koru_common::ProxyStreamPtr client,
                                 koru_common::Metadata metadata, std::chrono::milliseconds sniff_wait) {
  std::vector<std::uint8_t> prefix = co_await sniff_fake_ip_name(*tunnel, *client, metadata, sniff_wait);
  co_await conn_notes::with_scope(std::move(metadata), std::move(tunnel), std::move(client),
                                  std::move(prefix));
}

}  // namespace koru_tunnel::tcp
