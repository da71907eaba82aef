#include "tls/boring_backend.hpp"

#include <map>
#include <random>
#include <tuple>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <koru_common/log.hpp>
#include <koru_common/thread_rng.hpp>

namespace koru_transport::tls {

namespace builtin_roots {
extern const char* const kPem[];
extern const std::size_t kCount;
}  // namespace builtin_roots

using boring_stream::error_queue_text;
using koru_common::fail;

namespace fingerprint {

namespace {

constexpr std::string_view kChromeCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr std::string_view kChromeSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";

constexpr ClientProfile kChrome{"chrome", kChromeCiphers, "X25519:P-256:P-384", kChromeSigalgs, true, true};
constexpr ClientProfile kEdge{
    "edge",
    kChromeCiphers,
    "X25519:P-256:P-384",
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1",
    true,
    false};
constexpr ClientProfile kAndroid{"android", kChromeCiphers, "P-256:X25519", kChromeSigalgs, false, false};
constexpr ClientProfile kSafari{
    "safari",
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA:ECDHE-ECDSA-3DES-EDE-CBC-SHA:"
    "ECDHE-RSA-3DES-EDE-CBC-SHA:DES-CBC3-SHA",
    "X25519:P-256:P-384",
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "ecdsa_secp521r1_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "rsa_pkcs1_sha1",
    false,
    false};
constexpr ClientProfile kFirefox{
    "firefox",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:DES-CBC3-SHA",
    "X25519:P-256:P-384:P-521",
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512",
    false,
    false};

}  // namespace

const ClientProfile* profile_by_name(std::string_view name) noexcept {
  if (name == "chrome" || name == "chrome120") return &kChrome;
  if (name == "edge") return &kEdge;
  if (name == "android") return &kAndroid;
  if (name == "safari" || name == "safari16" || name == "ios") return &kSafari;
  if (name == "firefox" || name == "firefox120") return &kFirefox;
  return nullptr;
}

const ClientProfile& random_profile(std::uint32_t draw) noexcept {
  const unsigned slot = (draw & 0xffu) % 12u;
  if (slot <= 5) return kChrome;
  if (slot <= 10) return kSafari;
  return kFirefox;
}

}  // namespace fingerprint

namespace boring_backend {

namespace {

constexpr std::string_view kDefaultCiphers =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

void ensure_library_init() {
  static std::once_flag once;
  std::call_once(once, [] { CRYPTO_library_init(); });
}

std::array<std::uint8_t, 32> hex32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  auto nib = [](char c) -> std::uint8_t { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return out;
}

struct BlockList {
  std::mutex mu;
  std::vector<std::array<std::uint8_t, 32>> digests;
};

BlockList& block_list_storage() {
  static BlockList* list = [] {
    auto* l = new BlockList;
    for (std::string_view h : {"ebed6475c2c2d80fcb199f3fe8dd6e6b3ce60b77eb15d4e42c3dec0c6f5b5105",
                               "49dd353dc2b919a3770645117d0e60c16115e7d1bc259eefe734b00ea434fe5f",
                               "e0254c7fcdc265e2f0f8a428dabb75ab4ae039b4872d62f5ee57f0877d5a8a41",
                               "5c0660a2b164910d8ff589c18e14552e9e0ec237dcefe2cb736d41a4811f81a0",
                               "ec4ffa1ad0ac88081314b7aaffef6a91f97cd57291bb5ba686c5415f5eb4f6b6",
                               "92c063d67e8f14db71d288e11266ffdaf69cbf115f7bab14f3bc2f68d25e0e30",
                               "43bffa19d6ef651451f6841e019931e96f6f2eaeff28ab4b6f1ce4576de2717b",
                               "63ecefee431d49523bc1136c4e72d0206a477086caf606cd5cf025686c109cf8"})
      l->digests.push_back(hex32(h));
    return l;
  }();
  return *list;
}

bool spki_blocked(X509* cert) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  if (key == nullptr) return false;
  std::uint8_t* der = nullptr;
  const int len = i2d_X509_PUBKEY(key, &der);
  if (len <= 0) return false;
  std::array<std::uint8_t, 32> digest{};
  SHA256(der, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(der);
  BlockList& list = block_list_storage();
  std::lock_guard lock(list.mu);
  return std::find(list.digests.begin(), list.digests.end(), digest) != list.digests.end();
}

int block_list_verify_cb(int ok, X509_STORE_CTX* store_ctx) {
  X509* cert = X509_STORE_CTX_get_current_cert(store_ctx);
  if (cert != nullptr && spki_blocked(cert)) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REVOKED);
    return 0;
  }
  return ok;
}

int ctx_cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The per-connection no-store flag: a non-null value means "do not cache".
int no_store_index() {
  static const int index = [] {
    int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (i < 0) {
      koru_common::log::error(kTarget, "Ssl ex_data index allocation");
      std::abort();
    }
    return i;
  }();
  return index;
}

int new_session_cb(SSL* ssl, SSL_SESSION* session) {
  if (SSL_get_ex_data(ssl, no_store_index()) != nullptr) return 0;  // BoringSSL frees it
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return 0;
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctx_cache_index()));
  if (cache == nullptr) return 0;
  cache->store(name, session);
  return 1;
}

std::string alpn_wire(const std::vector<std::string>& alpn) {
  std::string wire;
  for (const std::string& id : alpn) {
    wire += static_cast<char>(id.size());
    wire += id;
  }
  return wire;
}

}  // namespace

bool certificate_denied(X509* cert) { return cert != nullptr && spki_blocked(cert); }

const std::vector<X509*>& builtin_roots() {
  static const std::vector<X509*>* roots = [] {
    ensure_library_init();
    auto* out = new std::vector<X509*>;
    for (std::size_t i = 0; i < builtin_roots::kCount; ++i) {
      bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(builtin_roots::kPem[i], -1));
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) {
        koru_common::log::error(kTarget, "built-in root does not parse", {{"index", i}});
        std::abort();
      }
      out->push_back(cert);
    }
    return out;
  }();
  return *roots;
}

std::vector<std::array<std::uint8_t, 32>> block_list() {
  BlockList& list = block_list_storage();
  std::lock_guard lock(list.mu);
  return list.digests;
}

void add_to_block_list(const std::array<std::uint8_t, 32>& digest) {
  BlockList& list = block_list_storage();
  std::lock_guard lock(list.mu);
  list.digests.push_back(digest);
}

SessionCache::~SessionCache() {
  for (auto& [name, session] : entries_) SSL_SESSION_free(session);
}

void SessionCache::store(std::string name, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kSessionCacheSize) {
    SSL_SESSION_free(entries_.front().second);
    entries_.pop_front();
  }
  entries_.emplace_back(std::move(name), session);
}

SSL_SESSION* SessionCache::take_newest(std::string_view name) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first == name) {
      SSL_SESSION* session = it->second;
      entries_.erase(std::next(it).base());
      return session;
    }
  }
  return nullptr;
}

void SessionCache::forget(std::string_view name) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first == name) {
      SSL_SESSION_free(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t SessionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

koru_common::Result<ConnectorPtr, TransportError> build_connector(const TlsOptions& options) {
  ensure_library_init();
  ERR_clear_error();
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx || !SSL_CTX_set_cipher_list(ctx.get(), kDefaultCiphers.data()))
    return fail(TransportError::config("boring TLS init: " + error_queue_text()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  auto connector = std::make_shared<BoringConnector>();
  if (options.client_fingerprint) {
    const std::string& name = *options.client_fingerprint;
    const fingerprint::ClientProfile* profile = nullptr;
    if (name == "random") {
      profile = &fingerprint::random_profile(static_cast<std::uint32_t>(koru_common::thread_rng()()));
    } else {
      profile = fingerprint::profile_by_name(name);
    }
    if (profile == nullptr) {
      koru_common::log::warn(
          kTarget,
          fmt::format("client-fingerprint=\"{}\" is not yet supported; using BoringSSL defaults.", name));
    } else {
      connector->profile = profile;
      if (!SSL_CTX_set_cipher_list(ctx.get(), std::string(profile->ciphers).c_str()))
        return fail(TransportError::config("boring: set_cipher_list: " + error_queue_text()));
      if (!SSL_CTX_set1_curves_list(ctx.get(), std::string(profile->groups).c_str()))
        return fail(TransportError::config("boring: set_curves_list: " + error_queue_text()));
      SSL_CTX_set_grease_enabled(ctx.get(), profile->grease ? 1 : 0);
      SSL_CTX_set_permute_extensions(ctx.get(), profile->permute_extensions ? 1 : 0);
      if (!SSL_CTX_set1_sigalgs_list(ctx.get(), std::string(profile->sigalgs).c_str()))
        return fail(TransportError::config("boring: set_sigalgs_list: " + error_queue_text()));
    }
  }
  if (!options.verify_algorithms.empty() &&
      !SSL_CTX_set_verify_algorithm_prefs(ctx.get(), options.verify_algorithms.data(),
                                          options.verify_algorithms.size()))
    return fail(TransportError::config("boring: set_verify_algorithm_prefs: " + error_queue_text()));
  if (options.curves && !SSL_CTX_set1_curves_list(ctx.get(), options.curves->c_str()))
    return fail(TransportError::config("boring: set_curves_list: " + error_queue_text()));
  if (!options.alpn.empty()) {
    const std::string wire = alpn_wire(options.alpn);
    // Zero is success here.
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()) !=
        0)
      return fail(TransportError::config("boring: set_alpn_protos: " + error_queue_text()));
  }

  if (options.skip_cert_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, block_list_verify_cb);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
      return fail(TransportError::config("boring: X509_STORE_new: " + error_queue_text()));
    SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it now
    for (X509* root : builtin_roots()) {
      if (!X509_STORE_add_cert(store, root)) {
        // The same root twice is harmless.
        const unsigned long code = ERR_peek_last_error();
        if (ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          ERR_clear_error();
          continue;
        }
        return fail(TransportError::config("root store add_cert: " + error_queue_text()));
      }
    }
    for (const auto& der : options.additional_roots) {
      const std::uint8_t* p = der.data();
      bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!cert || p != der.data() + der.size())
        return fail(
            TransportError::config("additional_roots: invalid CA cert (boring): " + error_queue_text()));
      if (!X509_STORE_add_cert(store, cert.get())) {
        const unsigned long code = ERR_peek_last_error();
        if (ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          ERR_clear_error();
          continue;
        }
        return fail(TransportError::config("additional_roots: add_cert (boring): " + error_queue_text()));
      }
    }
  }

  if (options.client_cert) {
    bssl::UniquePtr<BIO> cert_bio(BIO_new_mem_buf(options.client_cert->cert_pem.data(),
                                                  static_cast<int>(options.client_cert->cert_pem.size())));
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
      return fail(
          TransportError::config("client_cert.cert_pem: PEM parse error (boring): " + error_queue_text()));
    bssl::UniquePtr<BIO> key_bio(BIO_new_mem_buf(options.client_cert->key_pem.data(),
                                                 static_cast<int>(options.client_cert->key_pem.size())));
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key)
      return fail(
          TransportError::config("client_cert.key_pem: PEM parse error (boring): " + error_queue_text()));
    if (!SSL_CTX_use_certificate(ctx.get(), cert.get()))
      return fail(TransportError::config("boring: set_certificate: " + error_queue_text()));
    if (!SSL_CTX_use_PrivateKey(ctx.get(), key.get()))
      return fail(TransportError::config("boring: set_private_key: " + error_queue_text()));
  }

  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  connector->cache = std::make_shared<SessionCache>();
  SSL_CTX_set_ex_data(ctx.get(), ctx_cache_index(), connector->cache.get());
  SSL_CTX_sess_set_new_cb(ctx.get(), new_session_cb);
  (void)no_store_index();
  connector->ctx = std::move(ctx);
  return ConnectorPtr(std::move(connector));
}

koru_common::Result<ConnectorPtr, TransportError> shared_connector(const TlsOptions& options) {
  using Key = std::tuple<std::vector<std::string>, std::optional<std::string>, std::optional<std::string>,
                         bool, std::vector<std::uint16_t>>;
  static std::mutex mu;
  static auto* cache = new std::map<Key, ConnectorPtr>;
  Key key{options.alpn, options.client_fingerprint, options.curves, options.skip_cert_verify,
          options.verify_algorithms};
  {
    std::lock_guard lock(mu);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
  }
  auto built = build_connector(options);
  if (!built) return built;
  std::lock_guard lock(mu);
  auto [it, inserted] = cache->emplace(std::move(key), *built);
  return it->second;
}

bool take_session(const BoringState& state, SSL* ssl) {
  if (state.verify_name || state.cert_pin) return false;
  SSL_SESSION* session = state.connector->cache->take_newest(state.server_name);
  if (session == nullptr) return false;
  const bool ok = SSL_set_session(ssl, session) == 1;
  if (!ok) ERR_clear_error();
  SSL_SESSION_free(session);
  return ok;
}

void forget_sessions(const BoringState& state) { state.connector->cache->forget(state.server_name); }

std::optional<std::vector<std::uint8_t>> BoringState::ech_config() const {
  std::lock_guard lock(ech_mu);
  return ech;
}

void BoringState::set_ech_config(std::vector<std::uint8_t> list) const {
  std::lock_guard lock(ech_mu);
  ech = std::move(list);
}

// The certificate pin of one connection and the name its chain is checked
// against when the pin names an intermediate.
struct PinCheck {
  std::array<std::uint8_t, 32> pin;
  std::string host;
};

void free_pin_check(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int index, long argl, void* argp) {
  delete static_cast<PinCheck*>(ptr);
}

int pin_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin_check);
  return index;
}

bool set_check_host(X509_VERIFY_PARAM* param, const std::string& host) {
  if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, 0);
  return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

bool pin_accepts(SSL* ssl, const PinCheck& check) {
  const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl);
  if (chain == nullptr || sk_CRYPTO_BUFFER_num(chain) == 0) return false;
  const std::size_t count = sk_CRYPTO_BUFFER_num(chain);
  std::vector<bssl::UniquePtr<X509>> certs;
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < count; ++i) {
    const CRYPTO_BUFFER* buf = sk_CRYPTO_BUFFER_value(chain, i);
    std::array<std::uint8_t, 32> digest{};
    SHA256(CRYPTO_BUFFER_data(buf), CRYPTO_BUFFER_len(buf), digest.data());
    const std::uint8_t* p = CRYPTO_BUFFER_data(buf);
    certs.emplace_back(d2i_X509(nullptr, &p, static_cast<long>(CRYPTO_BUFFER_len(buf))));
    if (!match && digest == check.pin) match = i;
  }
  if (!match) return false;
  if (*match == 0) return true;
  if (!certs[0] || !certs[*match]) return false;
  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  if (!store || !X509_STORE_add_cert(store.get(), certs[*match].get())) return false;
  bssl::UniquePtr<STACK_OF(X509)> untrusted(sk_X509_new_null());
  for (std::size_t i = 1; i <= *match; ++i) sk_X509_push(untrusted.get(), certs[i].get());
  bssl::UniquePtr<X509_STORE_CTX> store_ctx(X509_STORE_CTX_new());
  if (!store_ctx || !X509_STORE_CTX_init(store_ctx.get(), store.get(), certs[0].get(), untrusted.get()))
    return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(store_ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_STORE_CTX_set_trust(store_ctx.get(), X509_TRUST_SSL_SERVER);
  if (!set_check_host(param, check.host)) return false;
  const bool ok = X509_verify_cert(store_ctx.get()) == 1;
  // The untrusted stack borrows the certificates.
  while (sk_X509_num(untrusted.get()) > 0) sk_X509_pop(untrusted.get());
  return ok;
}

ssl_verify_result_t pin_verify_cb(SSL* ssl, std::uint8_t* out_alert) {
  const auto* check = static_cast<const PinCheck*>(SSL_get_ex_data(ssl, pin_index()));
  if (check != nullptr && pin_accepts(ssl, *check)) return ssl_verify_ok;
  *out_alert = SSL_AD_BAD_CERTIFICATE;
  return ssl_verify_invalid;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// "TLS handshake failed", the verification result when there is one, and
// the library's error queue.
std::string handshake_failure_text(SSL* ssl, std::string_view queue, std::string_view extra) {
  std::string text = "TLS handshake failed";
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    text +=
        fmt::format(": certificate verify failed: {} ({})", X509_verify_cert_error_string(verify), verify);
  if (!extra.empty()) text += fmt::format(": {}", extra);
  if (!queue.empty()) text += fmt::format(": {}", queue);
  return text;
}

}  // namespace boring_backend

using boring_backend::BoringState;
using boring_backend::HandshakeFailure;
using koru_common::IoError;
using koru_common::IoErrorKind;

BoringBackend::BoringBackend(TlsOptions options) : options_(std::move(options)) {}
BoringBackend::~BoringBackend() = default;

koru_common::Result<const BoringState*, std::string> BoringBackend::state() const {
  std::call_once(once_, [this] {
    auto build = [this]() -> koru_common::Result<std::unique_ptr<BoringState>, TransportError> {
      if (!options_.sni) return fail(TransportError::config("the TLS layer requires a server name."));
      const bool shared = options_.additional_roots.empty() && !options_.client_cert &&
                          options_.client_fingerprint != std::optional<std::string>("random");
      auto connector =
          shared ? boring_backend::shared_connector(options_) : boring_backend::build_connector(options_);
      if (!connector) return fail(std::move(connector.error()));
      auto st = std::make_unique<BoringState>();
      st->server_name = normalize_server_name(*options_.sni);
      if (options_.verify_name) {
        const std::string& v = *options_.verify_name;
        st->verify_name = normalize_server_name(v);
      }
      st->connector = std::move(*connector);
      if (options_.min_version) st->min_version = protocol_version(*options_.min_version);
      if (options_.max_version) st->max_version = protocol_version(*options_.max_version);
      st->ech = options_.ech_config_list;
      st->cert_pin = options_.cert_pin;
      st->skip_cert_verify = options_.skip_cert_verify;
      return st;
    };
    auto built = build();
    if (built)
      state_ = std::move(*built);
    else
      state_error_ = built.error().message();
  });
  if (!state_) return fail(state_error_);
  return state_.get();
}

asio::awaitable<koru_common::Result<std::unique_ptr<BoringStream>, HandshakeFailure>>
BoringBackend::connect_typed(koru_common::ProxyStreamPtr stream) const {
  using Out = koru_common::Result<std::unique_ptr<BoringStream>, HandshakeFailure>;
  auto failed = [](TransportError e, std::unique_ptr<boring_stream::TlsConn> conn = nullptr) -> Out {
    return fail(HandshakeFailure{std::move(e), std::move(conn)});
  };
  auto st_result = state();
  if (!st_result) co_return failed(TransportError::config("boring TLS init: " + st_result.error()));
  const BoringState& st = **st_result;

  ERR_clear_error();
  bssl::UniquePtr<SSL> ssl(SSL_new(st.connector->ctx.get()));
  if (!ssl) co_return failed(TransportError::tls("boring: configure: " + error_queue_text()));
  const bool ip_name = is_ip_literal(st.server_name);
  if (st.min_version && !SSL_set_min_proto_version(ssl.get(), *st.min_version))
    co_return failed(TransportError::config("boring: set_min_proto_version: " + error_queue_text()));
  if (st.max_version && !SSL_set_max_proto_version(ssl.get(), *st.max_version))
    co_return failed(TransportError::config("boring: set_max_proto_version: " + error_queue_text()));

  const auto ech = st.ech_config();
  const bool ech_requested = ech.has_value();
  if (ech) {
    if (!SSL_set1_ech_config_list(ssl.get(), ech->data(), ech->size()))
      co_return failed(TransportError::config("boring: set_ech_config_list: " + error_queue_text()));
    if (!SSL_set_min_proto_version(ssl.get(), TLS1_3_VERSION))
      co_return failed(TransportError::config("boring: set_min_proto_version TLS1.3: " + error_queue_text()));
  }

  // The server name: SNI unless it is an IP literal, and the host check.
  auto bind_name = [&](bool host_check) -> bool {
    if (!ip_name && !SSL_set_tlsext_host_name(ssl.get(), st.server_name.c_str())) return false;
    if (host_check && !boring_backend::set_check_host(SSL_get0_param(ssl.get()), st.server_name))
      return false;
    return true;
  };
  bool offered = false;
  if (!st.verify_name && !st.cert_pin) {
    if (!bind_name(true)) co_return failed(TransportError::tls("boring: into_ssl: " + error_queue_text()));
    offered = boring_backend::take_session(st, ssl.get());
  } else {
    if (!bind_name(st.cert_pin.has_value()))
      co_return failed(TransportError::tls("boring: into_ssl: " + error_queue_text()));
    static int marker = 1;
    SSL_set_ex_data(ssl.get(), boring_backend::no_store_index(), &marker);
    if (st.cert_pin) {
      auto* check =
          new boring_backend::PinCheck{*st.cert_pin, st.verify_name ? *st.verify_name : st.server_name};
      SSL_set_ex_data(ssl.get(), boring_backend::pin_index(), check);
      SSL_set_custom_verify(ssl.get(), SSL_VERIFY_PEER, boring_backend::pin_verify_cb);
    } else if (!boring_backend::set_check_host(SSL_get0_param(ssl.get()), *st.verify_name)) {
      co_return failed(TransportError::tls("boring: set verify name: " + error_queue_text()));
    }
  }

  auto conn = std::make_unique<boring_stream::TlsConn>(std::move(ssl), std::move(stream), st.connector);
  SSL* s = conn->ssl();
  SSL_set_connect_state(s);

  // The failure of step 10: forget offered sessions, rotate ECH keys, and
  // tell I/O failures from TLS failures.
  auto handshake_failed = [&](std::string queue, std::optional<IoError> io) -> Out {
    if (offered) boring_backend::forget_sessions(st);
    const std::string failure = boring_backend::handshake_failure_text(
        s, queue, io ? std::string_view(io->message()) : std::string_view());
    if (!io && ech_requested && queue.find("ECH_REJECTED") != std::string::npos) {
      const std::uint8_t* retry = nullptr;
      std::size_t retry_len = 0;
      SSL_get0_ech_retry_configs(s, &retry, &retry_len);
      // Retry configurations are trusted only when the outer certificate
      // was checked.
      const bool outer_checked = !st.skip_cert_verify || st.cert_pin.has_value();
      if (retry_len > 0 && outer_checked) {
        std::vector<std::uint8_t> list(retry, retry + retry_len);
        const std::string hex = boring_backend::to_hex(list);
        st.set_ech_config(std::move(list));
        koru_common::log::warn(
            boring_backend::kTarget,
            "ECH rejected by server; rotated to retry_configs — next connect will use the new key",
            {{"sni", st.server_name}, {"retry_configs", hex}});
        return failed(TransportError::tls(fmt::format(
                          "boring TLS handshake (ECH rejected; retry_configs={}): {}", hex, failure)),
                      std::move(conn));
      }
    }
    if (io) {
      if (io->has_os_error()) return failed(TransportError::io(std::move(*io)), std::move(conn));
      return failed(TransportError::io(IoError(io->kind(), "boring TLS handshake: " + failure)),
                    std::move(conn));
    }
    return failed(TransportError::tls("boring TLS handshake: " + failure), std::move(conn));
  };

  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s);
    if (r == 1) break;
    const int err = SSL_get_error(s, r);
    if (err == SSL_ERROR_WANT_READ) {
      if (conn->pending_out() > 0) {
        auto d = co_await conn->drain();
        if (!d) co_return handshake_failed({}, std::move(d.error()));
      }
      auto f = co_await conn->fill();
      if (!f) co_return handshake_failed({}, std::move(f.error()));
      continue;
    }
    std::string queue = error_queue_text();
    if (err == SSL_ERROR_SYSCALL && conn->eof() && queue.empty())
      co_return handshake_failed({}, IoError(IoErrorKind::UnexpectedEof, "connection closed by peer"));
    co_return handshake_failed(std::move(queue), std::nullopt);
  }
  if (auto d = co_await conn->drain(); !d) co_return handshake_failed({}, std::move(d.error()));

  if (koru_common::log::enabled(koru_common::log::Level::Debug)) {
    koru_common::log::debug(boring_backend::kTarget, "boring TLS handshake complete",
                            {{"sni", st.server_name},
                             {"ech_requested", ech_requested},
                             {"ech_accepted", SSL_ech_accepted(s) == 1},
                             {"tls_version", SSL_get_version(s)},
                             {"session_reused", SSL_session_reused(s) == 1}});
  }
  co_return std::make_unique<BoringStream>(std::move(conn));
}

asio::awaitable<StreamResult> BoringBackend::connect(koru_common::ProxyStreamPtr stream) const {
  auto result = co_await connect_typed(std::move(stream));
  if (!result) co_return fail(std::move(result.error().error));
  co_return koru_common::ProxyStreamPtr(std::move(*result));
}

}  // namespace koru_transport::tls
