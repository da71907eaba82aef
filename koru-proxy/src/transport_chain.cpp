#include <koru_proxy/transport_chain.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "option_text.hpp"

namespace koru_proxy {

using option_text::headers;
using option_text::hex;
using option_text::list;
using option_text::opt;
using option_text::Overloaded;

std::string dump(const TlsOptions& v) {
  std::string reality = "-";
  if (v.reality) {
    reality = fmt::format("{{pk=<32 bytes> sid={} pq={}}}", hex(v.reality->short_id),
                          v.reality->support_x25519mlkem768);
  }
  return fmt::format("tls sni={} alpn={} skip={} fp={} reality={} ech={}", v.server_name, list(v.alpn),
                     v.skip_cert_verify, opt(v.client_fingerprint), reality,
                     v.ech_config ? fmt::format("<{} bytes>", v.ech_config->size()) : std::string("-"));
}

std::string dump(const XhttpOptions& v) {
  return fmt::format("padding={}-{} path={} hosts={} scheme={} headers={} mode={} no-grpc-header={}",
                     v.padding_min, v.padding_max, v.path, list(v.hosts), v.scheme, headers(v.headers),
                     v.mode, v.no_grpc_header);
}

std::string dump(const StreamLayer& v) {
  return std::visit(
      Overloaded{
          [](const TlsOptions& t) { return dump(t); },
          [](const WsConfig& w) {
            return fmt::format("ws path={} host={} early-data={}/{}", w.path, w.host_header,
                               opt(w.early_data_header_name), w.max_early_data);
          },
          [](const H2Layer& h) { return fmt::format("h2 path={} hosts={}", h.path, list(h.hosts)); },
          [](const GrpcLayer& g) {
            return fmt::format("grpc service={} authority={}", g.service_name, g.authority);
          },
          [](const HttpUpgradeLayer& h) {
            return fmt::format("httpupgrade path={} host={} headers={}", h.path, h.host, headers(h.headers));
          },
          [](const XhttpLayer& x) { return "xhttp " + dump(x.options); },
      },
      v);
}

std::string dump(const TransportChain& v) {
  std::vector<std::string> items;
  for (const auto& layer : v.layers) items.push_back(dump(layer));
  return fmt::format("[{}]", fmt::join(items, " | "));
}

}  // namespace koru_proxy
