#include <openssl/ssl.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/engine_internal.hpp"
#include "tarvo_engine/adapter.hpp"
#include "tarvo_engine/engine.hpp"

namespace tarvo_engine {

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

// Accepts every chain for every name, and every handshake signature.
ssl_verify_result_t accept_any_cert(SSL*, uint8_t*) { return ssl_verify_ok; }

constexpr uint16_t kSignatureSchemes[] = {SSL_SIGN_ECDSA_SECP256R1_SHA256, SSL_SIGN_ECDSA_SECP384R1_SHA384,
                                          SSL_SIGN_ECDSA_SECP521R1_SHA512, SSL_SIGN_ED25519,
                                          SSL_SIGN_RSA_PSS_RSAE_SHA256,    SSL_SIGN_RSA_PSS_RSAE_SHA384,
                                          SSL_SIGN_RSA_PSS_RSAE_SHA512,    SSL_SIGN_RSA_PKCS1_SHA256,
                                          SSL_SIGN_RSA_PKCS1_SHA384,       SSL_SIGN_RSA_PKCS1_SHA512};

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

std::string ssl_error_text(SSL* ssl, int rc) {
  const int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
    return "tls handshake eof";
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

}  // namespace

asio::awaitable<ProbeResult> tls_handshake_probe(std::shared_ptr<CertPinCache> cache, const Node& node) {
  using namespace asio::experimental::awaitable_operators;
  if (!node.tls || !node.tls->enabled || !node.tls->insecure) co_return std::optional<std::string>();
  internal::ensure_tls_library();
  const auto started = std::chrono::steady_clock::now();
  const std::string name = node.server_name();
  const std::string key = node.id + "|" + name;
  {
    std::lock_guard lock(cache->mu);
    if (auto pin = cache->get_fresh(key, started, kPinMaxAge)) co_return pin;
  }
  auto ex = co_await asio::this_coro::executor;

  // Resolution and connects under one limit.
  tcp::socket socket(ex);
  {
    asio::steady_timer timer(ex, kProbeStepLimit);
    auto connect = [&]() -> asio::awaitable<asio::error_code> {
      tcp::resolver resolver(ex);
      const auto resolved = co_await resolver.async_resolve(
          node.server, std::to_string(node.port), asio::experimental::as_tuple(asio::use_awaitable));
      if (std::get<0>(resolved)) co_return std::get<0>(resolved);
      const auto connected = co_await asio::async_connect(socket, std::get<1>(resolved),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
      co_return std::get<0>(connected);
    };
    auto r = co_await (connect() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return probe_failure("connect timeout");
    const asio::error_code ec = std::get<0>(r);
    if (ec) co_return probe_failure(fmt::format("connect failed: {}", ec.message()));
  }

  asio::error_code addr_ec;
  const auto literal = asio::ip::make_address(name, addr_ec);
  if (addr_ec && !dns_name(name)) co_return probe_failure(fmt::format("invalid SNI {}", name));

  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_custom_verify(ctx.get(), SSL_VERIFY_PEER, accept_any_cert);
  SSL_CTX_set_verify_algorithm_prefs(ctx.get(), kSignatureSchemes, std::size(kSignatureSchemes));
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  if (addr_ec) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  (void)literal;
  socket.non_blocking(true);
  SSL_set_fd(ssl.get(), socket.native_handle());
  SSL_set_connect_state(ssl.get());

  const auto handshake_deadline = std::chrono::steady_clock::now() + kProbeStepLimit;
  while (true) {
    const int rc = SSL_do_handshake(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      co_return probe_failure(fmt::format("TLS handshake failed: {}", ssl_error_text(ssl.get(), rc)));
    asio::steady_timer timer(ex, handshake_deadline);
    auto ready = co_await (
        socket.async_wait(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                          asio::experimental::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (ready.index() == 1) co_return probe_failure("TLS handshake timeout");
  }
  const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl.get());
  if (!chain || sk_CRYPTO_BUFFER_num(chain) == 0) co_return probe_failure("no peer certificate");
  const CRYPTO_BUFFER* leaf = sk_CRYPTO_BUFFER_value(chain, 0);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(CRYPTO_BUFFER_data(leaf), CRYPTO_BUFFER_len(leaf), digest);
  std::string pin;
  for (std::uint8_t b : digest) pin += fmt::format("{:02x}", b);
  {
    std::lock_guard lock(cache->mu);
    cache->entries[key] = {pin, started};
  }
  co_return std::optional<std::string>(pin);
}

}  // namespace tarvo_engine
