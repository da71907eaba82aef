#include <openssl/sha.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/stream.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "engine/engine_internal.hpp"
#include "tarvo_engine/adapter.hpp"
#include "tarvo_engine/engine.hpp"
#include "tarvo_engine/intelligence.hpp"

namespace tarvo_engine {

using tarvo_node::Node;

using asio::ip::tcp;
using ProbeResult = koru_common::Result<std::optional<std::string>, std::string>;

std::optional<std::string> CertPinCache::get_fresh(std::string_view key,
                                                   std::chrono::steady_clock::time_point now,
                                                   std::chrono::steady_clock::duration max_age) const {
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  const auto stored = it->second.second;
  if (now < stored || now - stored >= max_age) return std::nullopt;
  return it->second.first;
}

namespace {

inline constexpr std::chrono::seconds kPinMaxAge{86'400};
inline constexpr std::chrono::seconds kProbeStepLimit{4};

bool dns_name(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_'))
      return false;
  return true;
}

ProbeResult probe_failure(std::string_view text) {
  return koru_common::fail(adapter::redact_secrets(fmt::format("证书 pin 探测失败: {}", text)));
}

// The handshake's failure as the probe reports it: the connection failing
// under it (the peer hanging up or resetting) is "tls handshake eof".
std::string handshake_failure_text(const koru_transport::TransportError& error) {
  if (error.io_error() != nullptr) return "tls handshake eof";
  return std::string(error.text());
}

}  // namespace

asio::awaitable<ProbeResult> tls_handshake_probe(std::shared_ptr<CertPinCache> cache, const Node& node,
                                                 std::shared_ptr<koru_common::time::TimeSource> time) {
  using namespace asio::experimental::awaitable_operators;
  using koru_common::time::deadline_after;
  if (!node.tls || !node.tls->enabled || !node.tls->insecure) co_return std::optional<std::string>();
  if (!time) time = koru_common::time::steady_time_source();
  const auto started = time->now();
  const std::string name = node.server_name();
  const std::string key = node.id + "|" + name;
  {
    std::lock_guard lock(cache->mu);
    if (auto pin = cache->get_fresh(key, started, kPinMaxAge)) co_return pin;
  }
  auto ex = co_await asio::this_coro::executor;

  // Resolution and connects under one limit.
  tcp::socket socket(ex);
  koru_common::sync::Notify never;
  {
    auto connect = [&]() -> asio::awaitable<asio::error_code> {
      tcp::resolver resolver(ex);
      const auto resolved = co_await resolver.async_resolve(
          node.server, std::to_string(node.port), asio::experimental::as_tuple(asio::use_awaitable));
      if (std::get<0>(resolved)) co_return std::get<0>(resolved);
      const auto connected = co_await asio::async_connect(socket, std::get<1>(resolved),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
      co_return std::get<0>(connected);
    };
    auto r = co_await (connect() || time->wait_until(deadline_after(time->now(), kProbeStepLimit), never));
    if (r.index() == 1) co_return probe_failure("connect timeout");
    const asio::error_code ec = std::get<0>(r);
    if (ec) co_return probe_failure(fmt::format("connect failed: {}", ec.message()));
  }

  asio::error_code addr_ec;
  (void)asio::ip::make_address(name, addr_ec);
  if (addr_ec && !dns_name(name)) co_return probe_failure(fmt::format("invalid SNI {}", name));

  // The TLS front with every check off: any chain for any name.
  koru_transport::tls::TlsOptions options;
  options.sni = name;
  options.skip_cert_verify = true;
  options.min_version = koru_transport::tls::TlsVersion::Tls12;
  options.max_version = koru_transport::tls::TlsVersion::Tls13;
  options.verify_algorithms = intelligence::probe_signature_schemes();
  auto layer = koru_transport::tls::TlsLayer::create(options);
  if (!layer) co_return probe_failure(fmt::format("TLS handshake failed: {}", layer.error().message()));
  auto handshake =
      co_await ((*layer)->connect(std::make_unique<koru_common::TcpProxyStream>(std::move(socket))) ||
                time->wait_until(deadline_after(time->now(), kProbeStepLimit), never));
  if (handshake.index() == 1) co_return probe_failure("TLS handshake timeout");
  auto& tls = std::get<0>(handshake);
  if (!tls)
    co_return probe_failure(fmt::format("TLS handshake failed: {}", handshake_failure_text(tls.error())));
  const auto leaf = koru_transport::tls::TlsStream::peer_certificate(**tls);
  if (!leaf || leaf->empty()) co_return probe_failure("no peer certificate");
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(leaf->data(), leaf->size(), digest);
  std::string pin;
  for (std::uint8_t b : digest) pin += fmt::format("{:02x}", b);
  {
    std::lock_guard lock(cache->mu);
    cache->entries[key] = {pin, started};
  }
  co_return std::optional<std::string>(pin);
}

}  // namespace tarvo_engine
