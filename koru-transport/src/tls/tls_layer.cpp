#include "koru_transport/tls/tls_layer.hpp"

#include <fstream>
#include <random>

#include <koru_common/data_folder.hpp>
#include <koru_common/thread_rng.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/log.hpp>
#include <koru_common/safe_path.hpp>

#include "reality_tls.hpp"
#include "tls/boring_backend.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::tls {

using koru_common::fail;

namespace {

constexpr std::string_view kTarget = "koru_transport::tls";
constexpr std::string_view kRealityTarget = "koru_transport::reality_tls";
constexpr std::string_view kRealityHelloTarget = "koru_transport::reality_hello";
constexpr std::size_t kPemFileLimit = 1048576;

std::string escaped(std::string_view text) { return koru_common::unicode_text::debug_quoted(text); }

RealityProfile reality_profile_for(const std::optional<std::string>& fingerprint) {
  if (!fingerprint) return RealityProfile::Chrome;
  const std::string& f = *fingerprint;
  if (f == "chrome" || f == "chrome120") return RealityProfile::Chrome;
  if (f == "firefox" || f == "firefox120") return RealityProfile::Firefox;
  if (f == "safari" || f == "safari16") return RealityProfile::Safari;
  if (f == "ios") return RealityProfile::Ios;
  if (f == "edge") return RealityProfile::Edge;
  if (f == "random") {
    const unsigned slot = (static_cast<std::uint32_t>(koru_common::thread_rng()()) & 0xffu) % 12u;
    if (slot <= 5) return RealityProfile::Chrome;
    if (slot <= 8) return RealityProfile::Safari;
    if (slot <= 10) return RealityProfile::Ios;
    return RealityProfile::Firefox;
  }
  koru_common::log::warn(
      kRealityHelloTarget,
      fmt::format("client-fingerprint=\"{}\" has no TLS 1.3 profile for Reality TLS; using \"chrome\"", f));
  return RealityProfile::Chrome;
}

std::mutex& home_mu() {
  static std::mutex mu;
  return mu;
}

std::optional<std::filesystem::path>& home_slot() {
  static std::optional<std::filesystem::path> slot;
  return slot;
}

}  // namespace

TlsLayer::~TlsLayer() = default;

std::optional<RealityProfile> TlsLayer::reality_profile() const noexcept {
  if (!reality_) return std::nullopt;
  return reality_->profile;
}

koru_common::Result<std::shared_ptr<TlsLayer>, TransportError> TlsLayer::create(const TlsOptions& options) {
  if (!options.sni && options.reality)
    return fail(TransportError::config("Reality TLS requires a server name; set `servername` or `server`."));
  std::optional<std::string> sni;
  if (options.sni) sni = normalize_server_name(*options.sni);

  std::shared_ptr<TlsLayer> layer(new TlsLayer());
  layer->client_fingerprint_ = options.client_fingerprint;

  if (options.reality) {
    if (options.ech_config_list)
      return fail(
          TransportError::config("reality-opts cannot be combined with ech-opts on the same TLS layer"));
    if (options.client_cert)
      return fail(TransportError::config("Reality TLS client certificates are not supported"));
    if (options.skip_cert_verify)
      koru_common::log::warn(
          kRealityTarget,
          "skip-cert-verify=true is ignored for Reality TLS; Reality HMAC authentication is still "
          "required");
    if (options.verify_name)
      koru_common::log::warn(
          kRealityTarget, "verify_name is ignored for Reality TLS; the server name comes from reality-opts");
    if (options.cert_pin)
      koru_common::log::warn(
          kRealityTarget, "cert_pin is ignored for Reality TLS; the Reality handshake owns authentication");
    layer->sni_ = *sni;
    layer->reality_ =
        Reality{options.alpn, *options.reality, reality_profile_for(options.client_fingerprint)};
    return layer;
  }

  if (options.skip_cert_verify)
    koru_common::log::warn(
        kTarget,
        "skip-cert-verify=true: TLS certificate verification is disabled; the connection is NOT "
        "authenticated against a trusted CA",
        {{"sni", sni.value_or("")}});
  if (!sni) return fail(TransportError::config("the TLS layer requires a server name."));
  for (const std::string& id : options.alpn) {
    if (id.empty() || id.size() > 255)
      return fail(TransportError::config(
          fmt::format("alpn: protocol id {} must be 1–255 bytes (RFC 7301 §3.1)", escaped(id))));
  }
  if (options.ech_config_list && options.ech_config_list->size() >= 65536)
    return fail(TransportError::config(fmt::format("ech: ECHConfigList {} bytes exceeds the u16 wire bound",
                                                   options.ech_config_list->size())));
  if (options.verify_name) {
    const std::string& v = *options.verify_name;
    if (v.empty() || v.size() > 255 || v.find('\0') != std::string::npos)
      return fail(
          TransportError::config(fmt::format("verify_name {} must be 1–255 bytes without NUL", escaped(v))));
  }
  if (options.min_version == TlsVersion::Tls13 && options.max_version == TlsVersion::Tls12)
    return fail(TransportError::config("min_version TLS 1.3 conflicts with max_version TLS 1.2"));
  if (options.ech_config_list && options.max_version == TlsVersion::Tls12)
    return fail(TransportError::config("ech requires TLS 1.3 but max_version caps at TLS 1.2"));

  if (!options.additional_roots.empty() || options.client_cert || options.curves) {
    auto probe = boring_backend::build_connector(options);
    if (!probe) return fail(std::move(probe.error()));
  }
  koru_common::log::debug(kTarget, "TLS: BoringSSL backend (lazy init)",
                          {{"fingerprint", options.client_fingerprint.value_or("none")},
                           {"ech", options.ech_config_list.has_value()},
                           {"sni", *sni}});
  TlsOptions copy = options;
  copy.sni = sni;
  layer->sni_ = *sni;
  layer->boring_ = std::make_unique<BoringBackend>(std::move(copy));
  return layer;
}

asio::awaitable<StreamResult> TlsLayer::connect(koru_common::ProxyStreamPtr stream) const {
  if (reality_) {
    StreamResult result = co_await reality_tls::connect(std::move(stream), reality_->config, sni_,
                                                        reality_->alpn, reality_->profile);
    co_return result;
  }
  StreamResult result = co_await boring_->connect(std::move(stream));
  co_return result;
}

asio::awaitable<koru_common::Result<std::unique_ptr<BoringStream>, boring_backend::HandshakeFailure>>
connect_typed(const TlsLayer& layer, koru_common::ProxyStreamPtr stream) {
  if (layer.boring() == nullptr) {
    stream.reset();
    co_return fail(boring_backend::HandshakeFailure{
        TransportError::config("connect_typed is not supported on the REALITY backend"), nullptr});
  }
  auto result = co_await layer.boring()->connect_typed(std::move(stream));
  co_return result;
}

bool TlsStream::enable_raw_read(koru_common::ProxyStream& stream) {
  if (auto* reality = dynamic_cast<RealityStream*>(&stream)) {
    reality->enable_raw_read();
    koru_common::log::debug(kRealityTarget, "Reality TLS raw read passthrough enabled");
    return true;
  }
  if (auto* boring = dynamic_cast<BoringStream*>(&stream)) return boring->enable_raw_read();
  return false;
}

bool TlsStream::enable_raw_write(koru_common::ProxyStream& stream) {
  if (auto* reality = dynamic_cast<RealityStream*>(&stream)) {
    reality->enable_raw_write();
    koru_common::log::debug(kRealityTarget, "Reality TLS raw write passthrough enabled");
    return true;
  }
  if (auto* boring = dynamic_cast<BoringStream*>(&stream)) return boring->enable_raw_write();
  return false;
}

std::optional<std::string> TlsStream::negotiated_alpn(const koru_common::ProxyStream& stream) {
  const auto* boring = dynamic_cast<const BoringStream*>(&stream);
  if (boring == nullptr) return std::nullopt;
  const std::uint8_t* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(boring->ssl(), &data, &len);
  if (len == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::optional<std::vector<std::uint8_t>> TlsStream::peer_certificate(const koru_common::ProxyStream& stream) {
  const auto* boring = dynamic_cast<const BoringStream*>(&stream);
  if (boring == nullptr) return std::nullopt;
  const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(boring->ssl());
  if (chain == nullptr || sk_CRYPTO_BUFFER_num(chain) == 0) return std::nullopt;
  const CRYPTO_BUFFER* leaf = sk_CRYPTO_BUFFER_value(chain, 0);
  const std::uint8_t* der = CRYPTO_BUFFER_data(leaf);
  return std::vector<std::uint8_t>(der, der + CRYPTO_BUFFER_len(leaf));
}

bool TlsStream::has_unread_input(const koru_common::ProxyStream& stream) {
  const auto* boring = dynamic_cast<const BoringStream*>(&stream);
  return boring != nullptr && boring->has_unread_input();
}

std::filesystem::path home_dir() {
  std::lock_guard lock(home_mu());
  if (home_slot()) return *home_slot();
  return koru_common::data_folder::config_dir();
}

void set_home_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(home_mu());
  home_slot() = std::move(dir);
}

koru_common::Result<PemSource, TransportError> resolve_pem_or_path(std::string_view value) {
  if (value.find("-----BEGIN") != std::string_view::npos) return PemSource(InlinePem{std::string(value)});
  auto checked = koru_common::safe_path::check_path(home_dir(), std::filesystem::path(std::string(value)));
  if (!checked) return fail(TransportError::config(std::move(checked.error())));
  return PemSource(std::move(*checked));
}

koru_common::IoResult<std::string> read_pem_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(koru_common::IoError::last_os_error());
  std::string out;
  char buf[65536];
  while (out.size() <= kPemFileLimit) {
    in.read(buf,
            static_cast<std::streamsize>(std::min<std::size_t>(sizeof buf, kPemFileLimit + 1 - out.size())));
    const std::streamsize got = in.gcount();
    if (got > 0) out.append(buf, static_cast<std::size_t>(got));
    if (!in) {
      if (in.eof()) break;
      return fail(koru_common::IoError::last_os_error());
    }
    if (out.size() == kPemFileLimit + 1) break;
  }
  if (out.size() > kPemFileLimit)
    return fail(koru_common::IoError(koru_common::IoErrorKind::InvalidData, "file exceeds 1048576 bytes"));
  return out;
}

}  // namespace koru_transport::tls
