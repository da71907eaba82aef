#pragma once
// DNS that the TUN listener answers itself with the tunnel's resolver: the
// loopback server on UDP 127.0.0.1:53 and [::1]:53 (where the DNS guard
// points the machine's adapters), and the answer to a DNS datagram that the
// UDP path took out of the adapter's traffic and could not answer at once.
//
//   auto sockets = bind_loopback_dns(executor);            // at listener start
//   spawn(serve_tun_local_dns(std::move(*sockets), tunnel));
//   spawn(answer_hijacked_query(std::move(query), std::move(permit), resolver, reply_path));
//
// Log targets: koru_listener::tun::local_dns (loopback server) and
// koru_listener::tun::udp (hijacked queries).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/io_error.hpp>
#include <koru_dns/server.hpp>
#include <koru_tunnel/tunnel.hpp>

namespace koru_listener::tun::local_dns {

// The two loopback sockets of one listener start.
struct LoopbackDnsSockets {
  asio::ip::udp::socket v4;                 // 127.0.0.1
  std::optional<asio::ip::udp::socket> v6;  // [::1]; none without IPv6 loopback
};

// Binds 127.0.0.1, then [::1], both on `port` (53 outside tests). Fails with
// "bind 127.0.0.1:53: {}" or "bind [::1]:53: {}" around the system's error
// (its kind kept); the first socket is closed again when the second fails.
// A machine without IPv6 loopback (the address is not available or the
// family not supported) gets no [::1] socket and a WARN; any other failure
// of it, a taken port among them, still fails.
koru_common::IoResult<LoopbackDnsSockets> bind_loopback_dns(const asio::any_io_executor& executor,
                                                            std::uint16_t port = 53);

// Serves both sockets until dropped, answering with the tunnel's current
// resolver (read again for every query, so a reload reaches it).
asio::awaitable<void> serve_tun_local_dns(LoopbackDnsSockets sockets,
                                          std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel);

// ---- Hijacked queries -----------------------------------------------------------

// One DNS datagram taken out of the adapter's traffic.
struct HijackedQuery {
  std::vector<std::uint8_t> query;      // the UDP payload
  asio::ip::udp::endpoint source;       // the client
  asio::ip::udp::endpoint destination;  // the DNS server the client asked
};

// What the TUN reply queue said to a non-waiting send.
enum class ReplyOffer : std::uint8_t { Accepted, Full, Closed };

// The UDP path's side of a hijacked query.
struct HijackReplyPath {
  // Puts one reply on the TUN reply queue without waiting: the payload, its
  // source (the server the client asked) and its destination (the client).
  std::function<ReplyOffer(std::vector<std::uint8_t> payload, asio::ip::udp::endpoint source,
                           asio::ip::udp::endpoint destination)>
      offer;
  // Counts one dropped response and warns when due (warn_dns_hijack_saturated
  // with the NAT task's drop counter).
  std::function<void()> saturated;
};

// Resolves one hijacked query with `resolver` (the resolver the dispatcher
// took; a reload does not change it) and offers the answer, from the server
// the client asked to the client. An unanswerable query gets no reply; a full
// queue drops the reply through `saturated`; a closed queue drops it without
// counting. `permit` is one of the NAT task's DNS in-flight permits and is
// released when the task ends. Never fails.
asio::awaitable<void> answer_hijacked_query(HijackedQuery query,
                                            koru_dns::server::QueryPermits::Permit permit,
                                            koru_dns::server::DnsResolverPtr resolver, HijackReplyPath reply);

// "xx xx ..." over the first 48 bytes (all of them when fewer).
std::string hex_preview(std::span<const std::uint8_t> bytes);

}  // namespace koru_listener::tun::local_dns
