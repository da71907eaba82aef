#include <fmt/format.h>

#include "client/transport.hpp"
#include "koru_common/log.hpp"
#include "koru_common/socket_protect.hpp"

namespace koru_dns::client {
namespace {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::Metadata;
using koru_common::ProxyError;
namespace protect = koru_common::socket_protect;

constexpr std::size_t kProxyUdpBuffer = 65535;

// An outbound's failure under a context: "<context>: <error>", of kind
// unsupported when the innermost cause is an unsupported operation.
DnsClientError proxy_failure(std::string_view context, const ProxyError& error) {
  const ProxyError& cause = error.innermost();
  const IoError* io = cause.io_error();
  const bool unsupported = cause.kind() == koru_common::ProxyErrorKind::NotSupported ||
                           cause.kind() == koru_common::ProxyErrorKind::UdpNotSupportedByRelay ||
                           (io != nullptr && io->kind() == IoErrorKind::Unsupported);
  return DnsClientError::io(IoError(unsupported ? IoErrorKind::Unsupported : IoErrorKind::Other,
                                    fmt::format("{}: {}", context, error.message())));
}

// The metadata of a dial to the nameserver: by host name when the client
// keeps one for its proxy, else by its socket address (IPv4-mapped addresses
// as IPv4), always as an inner connection of the core.
Metadata dial_metadata(const DnsClient& client, koru_common::NetworkType network) {
  Metadata md;
  md.network = network;
  md.inbound_type = koru_common::InboundType::Inner;
  if (network == koru_common::NetworkType::Tcp && client.proxy_host()) {
    md.host = koru_common::CompactText(client.proxy_host()->host);
    md.destination_port = client.proxy_host()->port;
    return md;
  }
  const koru_common::SocketAddr server = protect::to_canonical_socket_addr(client.transport().server);
  md.destination_ip = server.ip;
  md.host = koru_common::CompactText(server.ip.to_string());
  md.destination_port = server.port;
  return md;
}

}  // namespace

asio::awaitable<ClientResult<koru_common::ProxyStreamPtr>> dial_via_proxy(ClientPtr client) {
  if (client->transport().kind == UpstreamTransport::Kind::Rcode)
    co_return fail(DnsClientError::io(IoError(IoErrorKind::Other, "rcode transport has no dial address")));
  const Metadata md = dial_metadata(*client, koru_common::NetworkType::Tcp);
  auto stream = co_await protect::with_dns_proxy_dial(client->proxy()->dial_tcp(md));
  if (!stream) co_return fail(proxy_failure("dns-via-proxy dial", stream.error()));
  co_return std::move(*stream);
}

asio::awaitable<ClientResult<message::Bytes>> dns_tcp_exchange(ClientPtr client, message::Bytes query_bytes) {
  auto stream = co_await dial_via_proxy(client);
  if (!stream) co_return fail(std::move(stream.error()));
  if (auto w = co_await write_framed_message(**stream, query_bytes); !w) co_return fail(std::move(w.error()));
  co_return co_await read_framed_message(**stream);
}

asio::awaitable<ClientResult<message::Message>> udp_exchange_via_proxy(ClientPtr client,
                                                                       message::Bytes query_bytes,
                                                                       const message::Message& query) {
  const Metadata md = dial_metadata(*client, koru_common::NetworkType::Udp);
  const koru_common::SocketAddr server = protect::to_canonical_socket_addr(client->transport().server);
  auto dialed = co_await protect::with_dns_proxy_dial(client->proxy()->dial_udp(md));
  if (!dialed) co_return fail(proxy_failure("dns-via-proxy UDP dial", dialed.error()));
  koru_common::PacketConnPtr conn = std::move(*dialed);
  struct Closer {
    koru_common::PacketConnPtr& c;
    ~Closer() { (void)c->close(); }
  } closer{conn};

  auto sent = co_await conn->send_to(query_bytes, server);
  if (!sent) co_return fail(proxy_failure("dns-via-proxy UDP send", sent.error()));
  if (*sent < query_bytes.size())
    co_return fail(DnsClientError::invalid_response("short DNS datagram write"));

  std::vector<std::uint8_t> buffer(kProxyUdpBuffer, 0);
  std::optional<message::Message> answer;
  while (!answer) {
    auto got = co_await conn->recv_from(buffer);
    if (!got) {
      if (const IoError* io = got.error().io_error();
          io != nullptr && got.error().kind() == koru_common::ProxyErrorKind::Io)
        co_return fail(DnsClientError::io(*io));
      co_return fail(proxy_failure("dns-via-proxy UDP receive", got.error()));
    }
    // A relay that does not report the source gives the unspecified
    // address; the ID and question checks still apply to it.
    const koru_common::SocketAddr from = protect::to_canonical_socket_addr(got->from);
    if (!from.ip.is_unspecified() && from != server) continue;
    if (got->size > buffer.size())
      co_return fail(DnsClientError::invalid_response("oversized DNS datagram read"));
    auto checked = check_response(std::span(buffer).first(got->size), query);
    if (!checked) continue;
    answer = std::move(*checked);
  }
  if (!answer->header.tc) co_return std::move(*answer);

  (void)conn->close();
  KORU_LOG(Debug, "koru_dns::client", "dns udp via proxy: truncated answer, asking again over tcp",
           {{"upstream", client->label()}});
  auto raw = co_await dns_tcp_exchange(std::move(client), std::move(query_bytes));
  if (!raw) co_return fail(std::move(raw.error()));
  co_return check_response(*raw, query);
}

}  // namespace koru_dns::client
