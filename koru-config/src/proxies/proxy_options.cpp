#include <koru_config/proxy_options.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace koru_config {

using koru_common::AdapterType;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string secret(const std::string& s) { return fmt::format("<{} bytes>", s.size()); }

std::string opt(const std::optional<std::string>& s) { return s ? *s : std::string("-"); }

template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("-");
}

std::string headers(const HeaderList& list) {
  std::vector<std::string> items;
  for (const auto& [k, v] : list) items.push_back(fmt::format("{}:{}", k, v));
  return fmt::format("[{}]", fmt::join(items, ","));
}

std::string list(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, ",")); }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string opt_mux(const std::optional<MuxOptions>& m) { return m ? "{" + dump(*m) + "}" : std::string("-"); }

}  // namespace

AdapterType adapter_type_of(const OutboundSpec& spec) noexcept {
  return std::visit(Overloaded{
                        [](const ShadowsocksOptions&) { return AdapterType::Shadowsocks; },
                        [](const TrojanOptions&) { return AdapterType::Trojan; },
                        [](const HttpOptions&) { return AdapterType::Http; },
                        [](const Socks5Options&) { return AdapterType::Socks5; },
                        [](const VlessOptions&) { return AdapterType::Vless; },
                        [](const VmessOptions&) { return AdapterType::Vmess; },
                        [](const SnellOptions&) { return AdapterType::Snell; },
                        [](const Hysteria2Options&) { return AdapterType::Hysteria2; },
                        [](const AnyTlsOptions&) { return AdapterType::AnyTLS; },
                        [](const DirectOptions&) { return AdapterType::Direct; },
                        [](const DnsNodeOptions&) { return AdapterType::Dns; },
                        [](const RematchOptions&) { return AdapterType::Rematch; },
                    },
                    spec);
}

std::string_view to_string(MuxProtocol v) noexcept {
  switch (v) {
    case MuxProtocol::Smux: return "smux";
    case MuxProtocol::Yamux: return "yamux";
    case MuxProtocol::H2mux: return "h2mux";
    case MuxProtocol::Muxcool: return "muxcool";
  }
  return "?";
}

std::string_view to_string(VmessCipher v) noexcept {
  switch (v) {
    case VmessCipher::Aes128Gcm: return "aes-128-gcm";
    case VmessCipher::Chacha20Poly1305: return "chacha20-poly1305";
    case VmessCipher::None: return "none";
  }
  return "?";
}

std::string_view to_string(SnellObfsMode v) noexcept {
  switch (v) {
    case SnellObfsMode::Off: return "off";
    case SnellObfsMode::Http: return "http";
    case SnellObfsMode::Tls: return "tls";
  }
  return "?";
}

std::string_view to_string(SnellVersion v) noexcept {
  switch (v) {
    case SnellVersion::V3: return "v3";
    case SnellVersion::V4: return "v4";
    case SnellVersion::V5: return "v5";
    case SnellVersion::V6: return "v6";
  }
  return "?";
}

std::string_view to_string(SnellV6Mode v) noexcept {
  switch (v) {
    case SnellV6Mode::Default: return "default";
    case SnellV6Mode::Unshaped: return "unshaped";
    case SnellV6Mode::UnsafeRaw: return "unsafe-raw";
  }
  return "?";
}

std::string_view to_string(Hysteria2ObfsKind v) noexcept {
  switch (v) {
    case Hysteria2ObfsKind::None: return "none";
    case Hysteria2ObfsKind::Salamander: return "salamander";
    case Hysteria2ObfsKind::Gecko: return "gecko";
  }
  return "?";
}

std::string dump(const DialOptions& v) {
  return fmt::format("mark={} iface={} tfo={} mptcp={} ip-version={}", opt_num(v.routing_mark),
                     v.interface_name ? *v.interface_name : std::string("-"), v.tfo, v.mptcp, v.ip_version);
}

std::string dump(const TlsOptions& v) {
  std::string reality = "-";
  if (v.reality) {
    reality = fmt::format("{{pk=<32 bytes> sid={} pq={}}}", hex(v.reality->short_id), v.reality->support_x25519mlkem768);
  }
  return fmt::format("tls sni={} alpn={} skip={} fp={} reality={} ech={}", v.server_name, list(v.alpn),
                     v.skip_cert_verify, opt(v.client_fingerprint), reality,
                     v.ech_config ? fmt::format("<{} bytes>", v.ech_config->size()) : std::string("-"));
}

std::string dump(const XhttpOptions& v) {
  return fmt::format("padding={}-{} path={} hosts={} scheme={} headers={} mode={} no-grpc-header={}", v.padding_min,
                     v.padding_max, v.path, list(v.hosts), v.scheme, headers(v.headers), v.mode, v.no_grpc_header);
}

std::string dump(const StreamLayer& v) {
  return std::visit(Overloaded{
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
                          return fmt::format("httpupgrade path={} host={} headers={}", h.path, h.host,
                                             headers(h.headers));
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

std::string dump(const MuxOptions& v) {
  return fmt::format("{} {}/{}/{} padding={} only-tcp={} brutal={}", to_string(v.protocol), v.max_connections,
                     v.min_streams, v.max_streams, v.padding, v.only_tcp,
                     v.brutal ? fmt::format("{}/{}", v.brutal->up, v.brutal->down) : std::string("-"));
}

std::string dump(const OutboundSpec& v) {
  return std::visit(
      Overloaded{
          [](const ShadowsocksOptions& s) {
            return fmt::format("ss {}:{} password={} cipher={} udp={} plugin={} plugin-opts={} fp={} mux={}", s.server,
                               s.port, secret(s.password), s.cipher, s.udp, opt(s.plugin), opt(s.plugin_opts),
                               opt(s.client_fingerprint), opt_mux(s.mux));
          },
          [](const TrojanOptions& t) {
            return fmt::format("trojan {}:{} password={} sni={} skip={} udp={} mux={}", t.server, t.port,
                               secret(t.password), t.sni, t.skip_cert_verify, t.udp, opt_mux(t.mux));
          },
          [](const HttpOptions& h) {
            return fmt::format("http {}:{} auth={} tls={} skip={} headers={}", h.server, h.port,
                               h.credentials ? h.credentials->username + "/" + secret(h.credentials->password)
                                             : std::string("-"),
                               h.tls, h.skip_cert_verify, headers(h.headers));
          },
          [](const Socks5Options& s) {
            return fmt::format("socks5 {}:{} auth={} tls={} skip={} udp={}", s.server, s.port,
                               s.credentials ? s.credentials->username + "/" + secret(s.credentials->password)
                                             : std::string("-"),
                               s.tls, s.skip_cert_verify, s.udp);
          },
          [](const VlessOptions& o) {
            return fmt::format("vless {}:{} uuid=<16 bytes> vision={} udp={} encryption={} chain={} mux={}", o.server,
                               o.port, o.vision, o.udp, o.encryption ? o.encryption->mode : std::string("-"),
                               dump(o.chain), opt_mux(o.mux));
          },
          [](const VmessOptions& o) {
            return fmt::format("vmess {}:{} uuid=<16 bytes> cipher={} udp={} chain={} mux={}", o.server, o.port,
                               to_string(o.cipher), o.udp, dump(o.chain), opt_mux(o.mux));
          },
          [](const SnellOptions& s) {
            return fmt::format("snell {}:{} psk={} obfs={}{} version={} udp={} reuse={} mode={}", s.server, s.port,
                               secret(s.psk), to_string(s.obfs.mode), s.obfs.host.empty() ? "" : "@" + s.obfs.host,
                               to_string(s.version), s.udp, s.reuse,
                               s.v6_mode ? std::string(to_string(*s.v6_mode)) : std::string("-"));
          },
          [](const Hysteria2Options& h) {
            std::string obfs(to_string(h.obfs.kind));
            if (h.obfs.kind == Hysteria2ObfsKind::Gecko) {
              obfs += fmt::format("({}-{})", h.obfs.min_packet_size, h.obfs.max_packet_size);
            }
            return fmt::format(
                "hysteria2 {}:{} ports={} password={} sni={} skip={} udp={} up={} down={} obfs={} obfs-password={} "
                "hop={} fingerprint={} fast-open={} windows={}/{}/{}/{} quic-connections={}",
                h.server, h.port, opt(h.ports), secret(h.password), opt(h.sni), h.skip_cert_verify, h.udp, h.up,
                h.down, obfs, h.obfs_password ? secret(*h.obfs_password) : std::string("-"),
                h.hop_interval ? fmt::format("{}-{}", h.hop_interval->min_seconds, h.hop_interval->max_seconds)
                               : std::string("-"),
                opt(h.fingerprint), h.fast_open, opt_num(h.initial_stream_receive_window),
                opt_num(h.max_stream_receive_window), opt_num(h.initial_connection_receive_window),
                opt_num(h.max_connection_receive_window), opt_num(h.quic_connections));
          },
          [](const AnyTlsOptions& a) {
            return fmt::format(
                "anytls {}:{} password={} alpn={} sni={} skip={} fingerprint={} name-cert-verify={} fp={} udp={}",
                a.server, a.port, secret(a.password), list(a.alpn), opt(a.sni), a.skip_cert_verify, opt(a.fingerprint),
                opt(a.name_cert_verify), opt(a.client_fingerprint), a.udp);
          },
          [](const DirectOptions& d) {
            std::vector<std::string> ns;
            for (const auto& a : d.nameservers) ns.push_back(fmt::format("{}", a));
            return fmt::format("direct timeout={} dns={} ipv6={} shared-resolver={}", opt_num(d.connect_timeout_seconds),
                               list(ns), d.ipv6, d.shared_resolver != nullptr);
          },
          [](const DnsNodeOptions&) { return std::string("dns"); },
          [](const RematchOptions& r) {
            return fmt::format("rematch name={} sub-rule={}", opt(r.target_rematch_name), opt(r.target_sub_rule));
          },
      },
      v);
}

}  // namespace koru_config
