#pragma once
// The UDP road of the TUN listener. One task, run_udp_nat, takes every UDP
// datagram the userspace stack yields: it answers or hands off DNS queries
// when DNS is hijacked, drops what cannot be routed, and feeds every other
// datagram to the flow of its (client, destination) pair, one task per flow
// (handle_tun_udp_flow), at most 1024 flows with least-recently-active
// eviction. Replies of every flow and DNS answer leave through one TUN reply
// queue that the reply writer drains into the stack.
//
//   auto socket = tun::netstack_udp_socket(parts->udp);     // udp_netstack.hpp
//   spawn(tun::run_udp_nat(tun::UdpNatInputs{executor, name, timeout, route, tunnel,
//                                            live_flows, socket, sniffer, prefixes, dns_hijack}));
//
// Log target: koru_listener::tun::udp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>
#include <koru_config/listeners.hpp>
#include <koru_dns/server.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/sniffer.hpp"
#include "tun/udp_queue.hpp"

namespace koru_listener::tun {

inline constexpr std::string_view kUdpTarget = "koru_listener::tun::udp";

// Flows one NAT task keeps at once.
inline constexpr std::size_t kMaxUdpFlows = 1024;
// Payloads waiting for one flow task.
inline constexpr std::size_t kUplinkQueueLen = 64;
// Replies waiting for the reply writer.
inline constexpr std::size_t kReplyQueueLen = 512;
// Hijacked DNS queries resolving at once.
inline constexpr std::size_t kDnsInFlight = 64;

using Payload = std::vector<std::uint8_t>;

// One reply towards a TUN client: `source` is the address the client sent
// to (the flow's original destination, the DNS server it asked).
struct ReplyDatagram {
  Payload payload;
  asio::ip::udp::endpoint source;
  asio::ip::udp::endpoint destination;
};
using ReplySender = QueueSender<ReplyDatagram>;

// One datagram from the TUN: `source` is the client.
struct TunDatagram {
  Payload payload;
  asio::ip::udp::endpoint source;
  asio::ip::udp::endpoint destination;
};

// What the NAT task needs of the stack's UDP socket (udp_netstack.hpp adapts
// the stack's own).
class TunUdpSocket {
 public:
  virtual ~TunUdpSocket() = default;
  // The next datagram; none once the socket is closed.
  virtual asio::awaitable<std::optional<TunDatagram>> receive() = 0;
  // Never waits; a full queue is an error of kind WouldBlock.
  virtual koru_common::IoResult<void> send_to(std::span<const std::uint8_t> payload,
                                              const asio::ip::udp::endpoint& source,
                                              const asio::ip::udp::endpoint& destination) = 0;
};

// The TUN's own prefixes: datagrams into them are not routed.
struct TunPrefixes {
  asio::ip::address_v4 inet4;
  std::uint8_t inet4_prefix = 0;  // 0..32
  std::optional<asio::ip::address_v6> inet6;
  std::uint8_t inet6_prefix = 0;  // 0..128
};

// Limited broadcast, multicast, or inside the TUN's own prefixes.
bool is_non_routable_dst(const asio::ip::address& ip, const TunPrefixes& prefixes);

// Milliseconds of the tunnel's clock: a flow's last activity.
using FlowActivity = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the listener hands every flow.
struct TunUdpListener {
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  std::shared_ptr<const sniffer::Sniffer> sniffer;
  std::optional<koru_config::ListenerSpecialRoute> route;
};

// What one flow task is given; it owns it for its life.
struct UdpFlowContext {
  asio::any_io_executor executor;  // where the flow's reply reader runs
  asio::ip::udp::endpoint client;
  asio::ip::udp::endpoint original_destination;
  std::string inbound_name;
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(60)};
  QueueReceiver<Payload> uplink;
  ReplySender replies;
  FlowActivity activity;
  std::shared_ptr<const TunUdpListener> listener;
};

// Serves one flow until it goes idle, the tunnel's UDP sessions are flushed,
// its uplink or the TUN reply queue closes (an ordinary end), or it fails
// (the error text). Runs on a strand.
asio::awaitable<koru_common::Result<void, std::string>> handle_tun_udp_flow(UdpFlowContext ctx);

struct UdpNatInputs {
  asio::any_io_executor executor;  // where the NAT task's tasks run
  std::string listener_name;
  std::chrono::nanoseconds udp_timeout{std::chrono::seconds(60)};
  std::optional<koru_config::ListenerSpecialRoute> route;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  std::shared_ptr<std::atomic<std::uint64_t>> live_flows;  // shared with the listener
  std::shared_ptr<TunUdpSocket> socket;
  std::shared_ptr<const sniffer::Sniffer> sniffer;
  TunPrefixes prefixes;
  bool dns_hijack = false;
};

// Runs until the socket's receive ends; then ends every flow and task it
// started. Like every task here it runs on a strand (task::spawn gives one):
// its waits race each other.
asio::awaitable<void> run_udp_nat(UdpNatInputs in);

// Counts one DNS response dropped for saturation; warns at counts that are
// powers of two.
void warn_dns_hijack_saturated(std::atomic<std::uint64_t>& dropped);

// Gives an IP-only destination the host name that the resolver recorded for
// its address (a fake IP's, or an earlier answer's).
void note_connection(const koru_dns::server::DnsResolver* resolver, koru_common::Metadata& m);

// Subtracts without going below 0.
void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n);

}  // namespace koru_listener::tun
