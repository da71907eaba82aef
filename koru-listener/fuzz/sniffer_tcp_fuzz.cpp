// The first bytes of a client's TCP connection as the sniffer reads them: a
// TLS ClientHello's server name (record, handshake, session ID, cipher
// suites, compression, extensions, the server_name list) or the Host header
// of an HTTP/1.x request head, chosen by the destination port as the policy
// says, then what the sniffed name does to the connection's metadata.
//
// Invariants: a sniffed name is a valid host in lower case; a name under the
// skip list never reaches the metadata.
#include <cstdlib>

#include <koru_common/net.hpp>
#include <koru_common/sniffer.hpp>

#include "koru_listener/sniffer.hpp"

namespace {

using koru_listener::sniffer::Sniffer;

const Sniffer& policy() {
  static const std::shared_ptr<const Sniffer> s = [] {
    koru_config::SnifferConfig c;
    c.enable = true;
    c.tls_ports = {443};
    c.http_ports = {80};
    c.skip_domain = {"+.skip.test"};
    c.override_destination = true;
    return Sniffer::from_config(c);
  }();
  return *s;
}

void check_name(const std::optional<koru_common::CompactText>& name) {
  if (!name) return;
  const std::string_view v = name->view();
  if (!koru_common::net::is_valid_host(v)) std::abort();
  for (char c : v)
    if (c >= 'A' && c <= 'Z') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_name(koru_common::sniffer::tls_client_hello_sni(bytes));
  check_name(koru_common::sniffer::sniff_http_host(bytes));

  // Through the policy: port 443 sniffs TLS, port 80 HTTP.
  for (std::uint16_t port : {443, 80}) {
    koru_common::Metadata m;
    m.destination_ip = asio::ip::make_address_v4("192.0.2.10");
    m.destination_port = port;
    policy().sniff_tcp_payload(bytes, m);
    if (!m.sniff_host.empty()) {
      check_name(m.sniff_host);
      const std::string_view v = m.sniff_host.view();
      if (v == "skip.test" || (v.size() > 10 && v.ends_with(".skip.test"))) std::abort();
      if (m.host != m.sniff_host) std::abort();
    }
  }
  return 0;
}
