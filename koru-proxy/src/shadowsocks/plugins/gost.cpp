#include "shadowsocks/plugins/gost.hpp"


#include <fmt/format.h>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <koru_common/safe_path.hpp>

#include "shadowsocks/plugins/plugin_util.hpp"

namespace koru_proxy::gost_plugin {

using koru_common::fail;
using koru_common::ProxyError;
using koru_common::Result;
using plugin_util::truthy;

namespace {

constexpr std::string_view kTarget = "koru_proxy::gost_plugin";
constexpr std::string_view kName = "gost-plugin";

GostTlsSource::FileMeta meta_of(const std::filesystem::path& p) {
  std::error_code ec;
  GostTlsSource::FileMeta m;
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return m;
  m.mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return {};
  m.size = std::filesystem::file_size(p, ec);
  if (ec) return {};
  m.present = true;
  return m;
}

std::optional<std::string> load(const std::filesystem::path& p) {
  if (!meta_of(p).present) return std::nullopt;
  auto text = koru_common::fs::read_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<GostPluginOptions, std::string> parse_opts(std::string_view text) {
  GostPluginOptions o;
  for (const auto& [key, value] : plugin_util::split_items(text)) {
    if (key == "mode") {
      o.mode = value;
    } else if (key == "host") {
      o.host = value;
    } else if (key == "path") {
      o.path = value;
    } else if (key == "tls") {
      o.tls = truthy(value);
    } else if (key == "skip-cert-verify") {
      o.skip_cert_verify = truthy(value);
    } else if (key == "name-cert-verify") {
      o.name_cert_verify = value;
    } else if (key == "certificate") {
      o.certificate = value;
    } else if (key == "private-key") {
      o.private_key = value;
    } else if (key == "mux") {
      o.mux = truthy(value);
    } else if (key == "ech-opts") {
      o.ech_opts = value;
    } else if (key == "header") {
      auto header = plugin_util::header_item(value);
      if (!header) {
        koru_common::log::warn(kTarget, fmt::format("gost-plugin: malformed header entry '{}'", value));
        continue;
      }
      o.headers[header->first] = std::move(header->second);
    } else {
      koru_common::log::warn(kTarget, fmt::format("gost-plugin: ignoring unknown opt '{}'", key));
    }
  }
  if (auto error = plugin_util::websocket_mode_error(o.mode, kName)) return fail(std::move(*error));
  return o;
}

Result<std::shared_ptr<GostTlsSource>, std::string> GostTlsSource::create(
    koru_transport::tls::TlsOptions base, std::optional<std::filesystem::path> cert_path,
    std::optional<std::filesystem::path> key_path, const std::filesystem::path& base_dir) {
  auto s = std::shared_ptr<GostTlsSource>(new GostTlsSource());
  for (auto* p : {&cert_path, &key_path}) {
    if (!*p) continue;
    auto checked = koru_common::safe_path::check_path(base_dir, **p);
    if (!checked) return fail(fmt::format("{}: {}", kName, checked.error()));
    *p = *checked;
  }
  if (cert_path) {
    auto pem = load(*cert_path);
    if (!pem)
      return fail(
          fmt::format("{}: certificate {} missing, non-regular, or unreadable", kName, cert_path->string()));
    s->cert_pem_ = std::move(*pem);
    s->cert_meta_ = meta_of(*cert_path);
  }
  if (key_path) {
    auto pem = load(*key_path);
    if (!pem)
      return fail(fmt::format("{}: key {} missing, non-regular, or unreadable", kName, key_path->string()));
    s->key_pem_ = std::move(*pem);
    s->key_meta_ = meta_of(*key_path);
  }
  auto opts = base;
  if (cert_path || key_path) opts.client_cert = koru_transport::tls::ClientCert{s->cert_pem_, s->key_pem_};
  auto layer = koru_transport::tls::TlsLayer::create(opts);
  if (!layer) return fail(fmt::format("{}: {}", kName, layer.error().message()));
  s->layer_ = std::move(*layer);
  s->base_ = std::move(base);
  s->cert_path_ = std::move(cert_path);
  s->key_path_ = std::move(key_path);
  return s;
}

std::shared_ptr<const koru_transport::tls::TlsLayer> GostTlsSource::current() {
  if (!cert_path_ && !key_path_) {
    std::lock_guard g(mu_);
    return layer_;
  }
  const FileMeta cert = cert_path_ ? meta_of(*cert_path_) : FileMeta{};
  const FileMeta key = key_path_ ? meta_of(*key_path_) : FileMeta{};
  std::lock_guard g(mu_);
  if (cert == cert_meta_ && key == key_meta_) return layer_;
  cert_meta_ = cert;
  key_meta_ = key;
  std::string cert_pem = cert_pem_, key_pem = key_pem_;
  if (cert_path_) {
    auto pem = load(*cert_path_);
    if (!pem) {
      koru_common::log::warn(kTarget,
                             fmt::format("{}: cert reload: {} missing, non-regular, or unreadable — keeping "
                                         "last pair",
                                         kName, cert_path_->string()));
      return layer_;
    }
    cert_pem = std::move(*pem);
  }
  if (key_path_) {
    auto pem = load(*key_path_);
    if (!pem) {
      koru_common::log::warn(kTarget,
                             fmt::format("{}: key reload: {} missing, non-regular, or unreadable — keeping "
                                         "last pair",
                                         kName, key_path_->string()));
      return layer_;
    }
    key_pem = std::move(*pem);
  }
  auto opts = base_;
  opts.client_cert = koru_transport::tls::ClientCert{cert_pem, key_pem};
  auto layer = koru_transport::tls::TlsLayer::create(opts);
  if (!layer) {
    koru_common::log::warn(kTarget, fmt::format("{}: cert/key reload invalid, keeping last pair: {}", kName,
                                                layer.error().message()));
    return layer_;
  }
  cert_pem_ = std::move(cert_pem);
  key_pem_ = std::move(key_pem);
  layer_ = std::move(*layer);
  KORU_LOG(Debug, kTarget, fmt::format("{}: reloaded client certificate/key files", kName));
  return layer_;
}

asio::awaitable<Result<koru_common::ProxyStreamPtr, ProxyError>> wrap(
    const GostPluginOptions& options, std::string_view server,
    std::shared_ptr<const koru_transport::tls::TlsLayer> tls, koru_common::ProxyStreamPtr stream) {
  if (tls) {
    auto s = co_await tls->connect(std::move(stream));
    if (!s) co_return fail(s.error().into_proxy_error());
    stream = std::move(*s);
  }
  koru_transport::WsConfig ws;
  ws.path = options.path;
  ws.host_header = options.host.empty() ? std::string(server) : options.host;
  for (const auto& [k, v] : options.headers) ws.extra_headers.emplace_back(k, v);
  auto layer = koru_transport::WsLayer::create(std::move(ws));
  if (!layer) co_return fail(layer.error().into_proxy_error());
  auto s = co_await (*layer)->wrap(std::move(stream));
  if (!s) co_return fail(s.error().into_proxy_error());
  co_return std::move(*s);
}

}  // namespace koru_proxy::gost_plugin
