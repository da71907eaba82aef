#pragma once
// The gost-plugin transport of the Shadowsocks outbound: a WebSocket
// connection, inside TLS when asked, whose TLS client certificate and key
// are files watched for replacement: each new connection takes the layer
// built from the files' current contents, or the last good pair.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <koru_common/proxy_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_transport/tls/tls_layer.hpp>
#include <koru_transport/ws.hpp>

namespace koru_proxy::gost_plugin {

struct GostPluginOptions {
  std::string mode = "websocket";
  std::string host;
  std::string path = "/";
  bool tls = false;
  bool skip_cert_verify = false;
  std::optional<std::string> name_cert_verify;
  std::optional<std::string> certificate;  // client certificate file
  std::optional<std::string> private_key;  // its key file
  bool mux = false;
  std::map<std::string, std::string> headers;
  std::optional<std::string> ech_opts;
};

koru_common::Result<GostPluginOptions, std::string> parse_opts(std::string_view text);

class GostTlsSource {
 public:
  // The certificate and key paths must lie inside `base_dir` (or the extra
  // allowed directories); the first load must succeed.
  static koru_common::Result<std::shared_ptr<GostTlsSource>, std::string> create(
      koru_transport::tls::TlsOptions base, std::optional<std::filesystem::path> cert_path,
      std::optional<std::filesystem::path> key_path, const std::filesystem::path& base_dir);

  // The layer for the next connection, reloading changed files first.
  std::shared_ptr<const koru_transport::tls::TlsLayer> current();

  struct FileMeta {
    bool present = false;
    std::filesystem::file_time_type mtime{};
    std::uintmax_t size = 0;
    friend bool operator==(const FileMeta&, const FileMeta&) = default;
  };

 private:
  GostTlsSource() = default;
  koru_transport::tls::TlsOptions base_;
  std::optional<std::filesystem::path> cert_path_, key_path_;
  std::mutex mu_;
  FileMeta cert_meta_, key_meta_;
  std::string cert_pem_, key_pem_;
  std::shared_ptr<const koru_transport::tls::TlsLayer> layer_;
};

// gost_plugin::current_tls_layer, by its other name.
inline std::shared_ptr<const koru_transport::tls::TlsLayer> current_tls_layer(GostTlsSource& source) {
  return source.current();
}

// The TLS layer of `tls` (when given), then the WebSocket upgrade.
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> wrap(
    const GostPluginOptions& options, std::string_view server,
    std::shared_ptr<const koru_transport::tls::TlsLayer> tls, koru_common::ProxyStreamPtr stream);

}  // namespace koru_proxy::gost_plugin
