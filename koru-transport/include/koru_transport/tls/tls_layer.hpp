#pragma once
// TlsLayer: the client TLS front of the core. A caller builds one layer from
// its TlsOptions and keeps it; each connect turns an open byte stream into a
// TLS stream. The back end is chosen once: BoringSSL (fingerprinted
// ClientHello, ALPN, ECH, session reuse, certificate checks) or REALITY.
//
//   auto layer = tls::TlsLayer::create(options);           // checks, no I/O
//   if (!layer) return fail(layer.error());                 // invalid config: ...
//   auto tls = co_await (*layer)->connect(std::move(tcp));  // tls handshake: ...

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/stream_layer.hpp"
#include "koru_transport/tls/tls_options.hpp"
#include "koru_transport/transport_error.hpp"

namespace koru_transport::tls {

class BoringBackend;

enum class RealityProfile : std::uint8_t { Chrome, Firefox, Safari, Ios, Edge };

class TlsLayer final : public StreamLayer {
 public:
  // Checks the options and builds the layer; refusals are Config errors.
  static koru_common::Result<std::shared_ptr<TlsLayer>, TransportError> create(const TlsOptions& options);
  ~TlsLayer() override;

  // Runs the client handshake over `stream` (consumed in every case) and
  // yields the TLS stream.
  asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr stream) const;

  asio::awaitable<StreamResult> wrap(koru_common::ProxyStreamPtr inner) const override {
    return connect(std::move(inner));
  }
  const TlsLayer* as_tls() const noexcept override { return this; }

  bool is_reality() const noexcept { return reality_.has_value(); }
  // The normalised server name.
  const std::string& server_name() const noexcept { return sni_; }
  const std::optional<std::string>& client_fingerprint() const noexcept { return client_fingerprint_; }
  // The REALITY profile of a REALITY layer.
  std::optional<RealityProfile> reality_profile() const noexcept;
  // The BoringSSL back end of a BoringSSL layer, else nullptr.
  const BoringBackend* boring() const noexcept { return boring_.get(); }

 private:
  struct Reality {
    std::vector<std::string> alpn;
    RealityConfig config;
    RealityProfile profile;
  };
  TlsLayer() = default;

  std::string sni_;
  std::optional<std::string> client_fingerprint_;
  std::unique_ptr<BoringBackend> boring_;
  std::optional<Reality> reality_;
};

using TlsLayerPtr = std::shared_ptr<const TlsLayer>;

// The raw passthrough switches of the TLS streams (XTLS Vision): true when
// `stream` is a TLS stream of this library and from now on bypasses TLS in
// that direction; false for any other stream or when the switch is refused.
struct TlsStream {
  static bool enable_raw_read(koru_common::ProxyStream& stream);
  static bool enable_raw_write(koru_common::ProxyStream& stream);
  // The ALPN protocol the server selected, or none (also for non-TLS streams).
  static std::optional<std::string> negotiated_alpn(const koru_common::ProxyStream& stream);
  // The DER of the certificate the server presented first (its leaf), or
  // none (also for REALITY and non-TLS streams).
  static std::optional<std::vector<std::uint8_t>> peer_certificate(const koru_common::ProxyStream& stream);
  // True when `stream` is a TLS stream of this library that holds received
  // bytes nobody has read yet (decrypted data, undecrypted records, or a
  // remembered end of stream); false for any other stream.
  static bool has_unread_input(const koru_common::ProxyStream& stream);
};

// The home directory of the core for relative certificate and key paths:
// the one set with set_home_dir, else the configuration directory.
std::filesystem::path home_dir();
void set_home_dir(std::optional<std::filesystem::path> dir);

struct InlinePem {
  std::string text;
};
using PemSource = std::variant<InlinePem, std::filesystem::path>;

// A certificate or key option: inline PEM (it contains "-----BEGIN") or the
// path of a file, confined to the core's home directory (absolute paths too,
// unless "SAFE_PATHS" or "SKIP_SAFE_PATH_CHECK" allow them); a refused path
// is a Config error carrying the check's text.
koru_common::Result<PemSource, TransportError> resolve_pem_or_path(std::string_view value);

// The bytes of a PEM file, at most 1048576 ("file exceeds 1048576 bytes").
koru_common::IoResult<std::string> read_pem_file(const std::filesystem::path& path);

}  // namespace koru_transport::tls
