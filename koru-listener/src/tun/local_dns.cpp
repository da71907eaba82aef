/*
 * Answers DNS for the TUN listener along two separate paths, both resolving through koru_dns. On
 * the loopback path, bind_loopback_dns opens the sockets first, then serve_tun_local_dns takes
 * ownership of them and runs one server per socket over a shared resolver handle. On the hijack
 * path, answer_hijacked_query holds the permit and deals with exceptions while answer resolves the
 * query, trims the reply and offers it to the queue behind HijackReplyPath.
 */
#include "tun/local_dns.hpp"

#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>

#include <koru_common/log.hpp>
#include <koru_tunnel/dns_handle.hpp>

namespace koru_listener::tun::local_dns {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;
using Udp = asio::ip::udp;

namespace {
constexpr std::string_view kLocalDnsTarget = "koru_listener::tun::local_dns";
constexpr std::string_view kUdpTarget = "koru_listener::tun::udp";
constexpr std::size_t kPreviewBytes = 48;

// `no_address` tells whether a failure says the address or its family is
// not available here.
IoResult<Udp::socket> bind_one(const asio::any_io_executor& executor, const Udp::endpoint& at,
                               bool* no_address = nullptr) {
  // Open and bind share one error code, and bind is skipped once open has failed, so the code
  // reported belongs to the first step that failed. The local socket closes on the error return.
  Udp::socket socket(executor);
  asio::error_code ec;
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) {
    if (no_address)
      *no_address = ec == asio::error_code(EADDRNOTAVAIL, asio::error::get_system_category()) ||
                    ec == asio::error::address_family_not_supported;
    const std::string where = koru_common::SocketAddr::from(at).to_string();
    return fail(IoError::from_error_code(ec).wrap(fmt::format("bind {}", where)));
  }
  return socket;
}

// One hijacked query from resolution to the offered reply.
asio::awaitable<void> answer(HijackedQuery& q, koru_dns::server::DnsResolverPtr resolver,
                             const HijackReplyPath& reply) {
  const std::string client = koru_common::SocketAddr::from(q.source).to_string();
  auto answered = co_await koru_dns::server::handle_packet(q.query, std::move(resolver));
  if (!answered) {
    KORU_LOG(Debug, kUdpTarget,
             fmt::format("tun dns-hijack: unanswerable query from {}: {}", client, answered.error()));
    co_return;
  }
  // Cut for UDP like the loopback server's answers: a client without EDNS
  // never gets more than 512 bytes.
  std::vector<std::uint8_t> limited = koru_dns::server::limit_udp_reply(q.query, std::move(*answered));
  KORU_LOG(Debug, kUdpTarget,
           fmt::format("tun dns-hijack: reply {} bytes -> {} | {}", limited.size(), client,
                       hex_preview(limited)));
  switch (reply.offer(std::move(limited), q.destination, q.source)) {
    case ReplyOffer::Accepted:
    case ReplyOffer::Closed:
      break;
    case ReplyOffer::Full:
      reply.saturated();
      break;
  }
}
}  // namespace

std::string hex_preview(std::span<const std::uint8_t> bytes) {
  // The clamp is needed because span::first requires a count no larger than the span. For 100
  // input bytes 48 remain, which print as 96 digits and 47 spaces: 143 characters, within the 144
  // reserved. Empty input gives an empty string.
  bytes = bytes.first(std::min(bytes.size(), kPreviewBytes));
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  return out;
}

IoResult<LoopbackDnsSockets> bind_loopback_dns(const asio::any_io_executor& executor, std::uint16_t port) {
  auto v4 = bind_one(executor, Udp::endpoint(asio::ip::address_v4::loopback(), port));
  if (!v4) return fail(std::move(v4.error()));
  bool no_address = false;
  auto v6 = bind_one(executor, Udp::endpoint(asio::ip::address_v6::loopback(), port), &no_address);
  if (!v6) {
    if (!no_address) return fail(std::move(v6.error()));  // the IPv4 socket closes here
    koru_common::log::warn(kLocalDnsTarget,
                           fmt::format("tun local-dns: no IPv6 loopback, [::1]:{} is not served: {}", port,
                                       v6.error().message()));
    return LoopbackDnsSockets{std::move(*v4), std::nullopt};
  }
  return LoopbackDnsSockets{std::move(*v4), std::move(*v6)};
}

asio::awaitable<void> serve_tun_local_dns(LoopbackDnsSockets sockets,
                                          std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel) {
  using namespace asio::experimental::awaitable_operators;
  const koru_dns::server::ResolverHandlePtr handle = koru_tunnel::dns_resolver_handle(std::move(tunnel));
  if (!sockets.v6) {
    koru_common::log::info(kLocalDnsTarget, "tun local-dns: serving on 127.0.0.1:53");
    co_await koru_dns::server::serve(koru_dns::server::local_dns_handler(std::move(sockets.v4), handle));
    co_return;
  }
  koru_common::log::info(kLocalDnsTarget, "tun local-dns: serving on 127.0.0.1:53 and [::1]:53");
  // The && runs both servers at once and waits for both to finish; an exception from one cancels
  // the other and then reaches the caller.
  co_await (koru_dns::server::serve(koru_dns::server::local_dns_handler(std::move(sockets.v4), handle)) &&
            koru_dns::server::serve(koru_dns::server::local_dns_handler(std::move(*sockets.v6), handle)));
}

asio::awaitable<void> answer_hijacked_query(HijackedQuery query,
                                            koru_dns::server::QueryPermits::Permit permit,
                                            koru_dns::server::DnsResolverPtr resolver,
                                            HijackReplyPath reply) {
  // As a local, the permit is released when the body ends, by return or by exception, while a
  // parameter lives until the coroutine frame is destroyed. The query and reply path stay in this
  // frame too, which keeps the references passed to answer valid across its suspensions.
  const koru_dns::server::QueryPermits::Permit held = std::move(permit);
  try {
    co_await answer(query, std::move(resolver), reply);
  } catch (const asio::system_error& e) {
    // Cancellation has to travel on to whoever awaits this task; other exceptions end here with a
    // warning and cost only this one reply.
    if (e.code() == asio::error::operation_aborted) throw;
    koru_common::log::warn(kUdpTarget, "tun dns-hijack: query task survived an unexpected failure");
  } catch (...) {
    koru_common::log::warn(kUdpTarget, "tun dns-hijack: query task survived an unexpected failure");
  }
}

}  // namespace koru_listener::tun::local_dns
