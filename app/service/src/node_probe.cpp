#include "pendra_service/node_probe.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include <koru_common/deadline_read.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>
#include <koru_proxy/socks5/adapter.hpp>
#include <koru_transport/http_client.hpp>
#include <tarvo_runtime/http_client.hpp>

namespace pendra_service {
namespace {

using koru_common::time::TimeSource;
namespace transport_http = koru_transport::http;

// The network waits run on the sockets' timers, whatever the caller's time
// source is.
koru_common::time::Clock::time_point after(std::chrono::milliseconds limit) {
  return koru_common::time::deadline_after(koru_common::time::Clock::now(), limit);
}

asio::awaitable<koru_common::ProxyStreamPtr> open_tcp(std::string host, std::uint16_t port,
                                                      transport_http::Guard guard, std::chrono::milliseconds limit) {
  auto connecting = transport_http::connect_tcp(std::move(host), port, std::move(guard), after(limit), limit);
  auto opened = co_await std::move(connecting);
  if (!opened) co_return nullptr;
  co_return std::move(*opened);
}

// `op` within `limit`: false when it failed or ran out of time.
asio::awaitable<bool> in_time(asio::awaitable<bool> op, std::chrono::milliseconds limit) {
  auto done = co_await koru_common::within(std::move(op), after(limit));
  co_return done && *done;
}

asio::awaitable<bool> socks5_connect(const koru_proxy::Socks5Adapter& socks, koru_common::ProxyStream& stream,
                                     const koru_common::Metadata& target) {
  auto exchange = socks.connect(stream, target);
  auto done = co_await std::move(exchange);
  co_return done.has_value();
}

asio::awaitable<bool> send_all(koru_common::ProxyStream& stream, const std::string& bytes) {
  auto writing = koru_common::write_all(
      stream, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto written = co_await std::move(writing);
  co_return written.has_value();
}

// One read; true when it gave at least one byte.
asio::awaitable<bool> first_bytes(koru_common::ProxyStream& stream) {
  std::array<std::uint8_t, 4096> buf{};
  auto reading = stream.read(buf);
  auto got = co_await std::move(reading);
  co_return got && *got > 0;
}

asio::awaitable<bool> through_socks5(const ProbeOptions& o) {
  if (o.target_host.size() > 255) co_return false;  // its length is one byte
  auto opening = open_tcp(o.host, o.port, {}, o.limit);
  koru_common::ProxyStreamPtr stream = co_await std::move(opening);
  if (!stream) co_return false;
  // The house's SOCKS5 client: no authentication, the target by name.
  const koru_proxy::Socks5Adapter socks("egress-probe", o.host, o.port, std::nullopt, false, false, nullptr);
  koru_common::Metadata target;
  target.network = koru_common::NetworkType::Tcp;
  target.host = o.target_host;
  target.destination_port = o.target_port;
  auto connected = in_time(socks5_connect(socks, *stream, target), o.limit);
  if (!co_await std::move(connected)) co_return false;
  auto sent = in_time(send_all(*stream, o.request), o.limit);
  if (!co_await std::move(sent)) co_return false;
  auto answered = in_time(first_bytes(*stream), o.limit);
  co_return co_await std::move(answered);  // nothing read: the peer closed
}

asio::awaitable<bool> through_http(const ProbeOptions& o) {
  namespace http = tarvo_runtime::http;
  http::ClientSettings settings;
  settings.timeout = o.limit;
  auto client = http::Client::build(std::move(settings));
  if (!client) co_return false;
  http::ExplicitProxy proxy;
  proxy.scheme = http::ExplicitProxy::Scheme::Http;
  proxy.host = o.host;
  proxy.port = o.port;
  http::Request request;
  request.url = o.url;
  request.proxy = proxy;
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  co_return response && response->status() >= 200 && response->status() <= 299;
}

asio::awaitable<bool> entry_connect(const ProbeOptions& o) {
  transport_http::Guard guard;
  guard.resolver = transport_http::system_resolver();
  auto opening = open_tcp(o.host, o.port, std::move(guard), o.limit);
  koru_common::ProxyStreamPtr stream = co_await std::move(opening);
  co_return stream != nullptr;  // dropped at once: only the connect counts
}

}  // namespace

std::uint32_t elapsed_ms(const TimeSource& time, TimeSource::Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.now() - since).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

ProbeOptions ProbeOptions::latency(std::string server, std::uint16_t port, std::chrono::milliseconds limit) {
  ProbeOptions o;
  o.kind = ProbeKind::Latency;
  o.host = std::move(server);
  o.port = port;
  o.limit = limit;
  return o;
}

ProbeOptions ProbeOptions::socks5_egress(const asio::ip::tcp::endpoint& listener, std::string target_host,
                                         std::uint16_t target_port, std::string request,
                                         std::chrono::milliseconds step) {
  ProbeOptions o;
  o.kind = ProbeKind::Egress;
  o.via = ListenerProtocol::Socks5;
  o.host = listener.address().to_string();
  o.port = listener.port();
  o.target_host = std::move(target_host);
  o.target_port = target_port;
  o.request = std::move(request);
  o.limit = step;
  return o;
}

ProbeOptions ProbeOptions::http_egress(std::string listener_host, std::uint16_t listener_port, std::string url,
                                       std::chrono::milliseconds limit) {
  ProbeOptions o;
  o.kind = ProbeKind::Egress;
  o.via = ListenerProtocol::Http;
  o.host = std::move(listener_host);
  o.port = listener_port;
  o.url = std::move(url);
  o.limit = limit;
  return o;
}

asio::awaitable<std::optional<std::uint32_t>> probe_node(ProbeOptions options,
                                                         std::shared_ptr<const TimeSource> time) {
  if (!time) time = koru_common::time::steady_time_source();
  const auto began = time->now();
  options.limit = std::max(options.limit, std::chrono::milliseconds(1));
  bool passed = false;
  if (options.kind == ProbeKind::Latency) {
    auto reaching = entry_connect(options);
    passed = co_await std::move(reaching);
  } else if (options.via == ListenerProtocol::Socks5) {
    auto probing = through_socks5(options);
    passed = co_await std::move(probing);
  } else {
    auto fetching = through_http(options);
    passed = co_await std::move(fetching);
  }
  if (!passed) co_return std::nullopt;
  co_return elapsed_ms(*time, began);
}

}  // namespace pendra_service
