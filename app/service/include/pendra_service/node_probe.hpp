#pragma once
// The one probe of a node, in the two kinds the application measures with:
//
//  - latency: a TCP connect to the node's own server and port (a host name
//    by the system resolver, its addresses in turn): how fast the node's
//    entry answers. It says nothing of whether the node carries traffic.
//  - egress: one request through a local listener of an engine that runs
//    the node, so the traffic crosses the node. The listener is spoken to
//    as a SOCKS5 proxy (the target handed over by name, the bytes sent once
//    the tunnel stands, the first byte of any answer passes) or as an HTTP
//    proxy (a GET of a URL; a status from 200 to 299 passes).
//
// The connect's check, the egress watch, the latency test's roads and,
// through the latency test, auto-select and the periodic test all measure
// with it. The figure is read off the caller's time source; the network
// waits are bounded on the sockets' own timers.
//
//   auto ms = co_await probe_node(ProbeOptions::latency("node.example", 443, 4s), time);
//   auto out = co_await probe_node(ProbeOptions::socks5_egress(listener, "check.example", 80,
//                                                              connectivity_request("check.example"), 8s), time);
//
// Nothing on failure: a probe's failure carries no reason.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/time/clock.hpp>

namespace pendra_service {

enum class ProbeKind : std::uint8_t { Latency, Egress };
// How an egress probe speaks to the engine's listener.
enum class ListenerProtocol : std::uint8_t { Socks5, Http };

struct ProbeOptions {
  ProbeKind kind = ProbeKind::Latency;
  ListenerProtocol via = ListenerProtocol::Socks5;
  // Latency: the node's server and port. Egress: the listener's address.
  std::string host;
  std::uint16_t port = 0;
  // Egress through SOCKS5: where the listener is asked to connect, by name,
  // and the bytes sent once the tunnel stands.
  std::string target_host;
  std::uint16_t target_port = 0;
  std::string request;
  // Egress through HTTP: the URL fetched.
  std::string url;
  // Latency and HTTP: the whole probe's limit. SOCKS5: the limit of each of
  // its steps (the connect, the SOCKS5 exchange, the request's write, the
  // answer's read).
  std::chrono::milliseconds limit{0};

  static ProbeOptions latency(std::string server, std::uint16_t port, std::chrono::milliseconds limit);
  static ProbeOptions socks5_egress(const asio::ip::tcp::endpoint& listener, std::string target_host,
                                    std::uint16_t target_port, std::string request, std::chrono::milliseconds step);
  static ProbeOptions http_egress(std::string listener_host, std::uint16_t listener_port, std::string url,
                                  std::chrono::milliseconds limit);
};

// The whole milliseconds on `time` since `since`: 0 when the clock went
// backwards, the largest count past it.
std::uint32_t elapsed_ms(const koru_common::time::TimeSource& time,
                         koru_common::time::TimeSource::Clock::time_point since);

// The elapsed whole milliseconds from the probe's start on `time` (the
// steady clock when none; 0 when the clock went backwards), or nothing.
asio::awaitable<std::optional<std::uint32_t>> probe_node(ProbeOptions options,
                                                         std::shared_ptr<const koru_common::time::TimeSource> time);

}  // namespace pendra_service
