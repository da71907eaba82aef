#include <koru_proxy/outbound_spec.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "option_text.hpp"

namespace koru_proxy {

using koru_common::AdapterType;
using option_text::headers;
using option_text::list;
using option_text::opt;
using option_text::opt_num;
using option_text::Overloaded;
using option_text::secret;

namespace {

std::string opt_mux(const std::optional<MuxOptions>& m) {
  return m ? fmt::format("{{{}}}", dump(*m)) : std::string("-");
}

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

std::string dump(const OutboundSpec& v) {
  return std::visit(
      Overloaded{
          [](const ShadowsocksOptions& s) {
            // The plugin's mode only when it carries datagrams.
            const std::string_view mode = s.plugin_mode == sip003::Mode::UdpOnly     ? " plugin-mode=udp_only"
                                          : s.plugin_mode == sip003::Mode::TcpAndUdp ? " plugin-mode=tcp_and_udp"
                                                                                     : "";
            return fmt::format("ss {}:{} password={} cipher={} udp={} plugin={} plugin-opts={}{} fp={} mux={}",
                               s.server, s.port, secret(s.password), s.cipher, s.udp, opt(s.plugin),
                               opt(s.plugin_opts), mode, opt(s.client_fingerprint), opt_mux(s.mux));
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
            return fmt::format("vless {}:{} uuid=<16 bytes> vision={} udp={} encryption={} chain={} mux={}",
                               o.server, o.port, o.vision, o.udp,
                               o.encryption ? o.encryption->mode : std::string("-"), dump(o.chain),
                               opt_mux(o.mux));
          },
          [](const VmessOptions& o) {
            return fmt::format("vmess {}:{} uuid=<16 bytes> cipher={} udp={} chain={} mux={}", o.server,
                               o.port, to_string(o.cipher), o.udp, dump(o.chain), opt_mux(o.mux));
          },
          [](const SnellOptions& s) {
            return fmt::format("snell {}:{} psk={} obfs={}{} version={} udp={} reuse={} mode={}", s.server,
                               s.port, secret(s.psk), to_string(s.obfs.mode),
                               s.obfs.host.empty() ? "" : "@" + s.obfs.host, to_string(s.version), s.udp,
                               s.reuse, s.v6_mode ? std::string(to_string(*s.v6_mode)) : std::string("-"));
          },
          [](const Hysteria2Options& h) {
            std::string obfs(to_string(h.obfs.kind));
            if (h.obfs.kind == Hysteria2ObfsKind::Gecko) {
              obfs += fmt::format("({}-{})", h.obfs.min_packet_size, h.obfs.max_packet_size);
            }
            return fmt::format(
                "hysteria2 {}:{} ports={} password={} sni={} skip={} udp={} up={} down={} obfs={} "
                "obfs-password={} "
                "hop={} fingerprint={} fast-open={} windows={}/{}/{}/{} quic-connections={}",
                h.server, h.port, opt(h.ports), secret(h.password), opt(h.sni), h.skip_cert_verify, h.udp,
                h.up, h.down, obfs, h.obfs_password ? secret(*h.obfs_password) : std::string("-"),
                h.hop_interval
                    ? fmt::format("{}-{}", h.hop_interval->min_seconds, h.hop_interval->max_seconds)
                    : std::string("-"),
                opt(h.fingerprint), h.fast_open, opt_num(h.initial_stream_receive_window),
                opt_num(h.max_stream_receive_window), opt_num(h.initial_connection_receive_window),
                opt_num(h.max_connection_receive_window), opt_num(h.quic_connections));
          },
          [](const AnyTlsOptions& a) {
            return fmt::format(
                "anytls {}:{} password={} alpn={} sni={} skip={} fingerprint={} name-cert-verify={} fp={} "
                "udp={}",
                a.server, a.port, secret(a.password), list(a.alpn), opt(a.sni), a.skip_cert_verify,
                opt(a.fingerprint), opt(a.name_cert_verify), opt(a.client_fingerprint), a.udp);
          },
          [](const DirectOptions& d) {
            std::vector<std::string> ns;
            for (const auto& a : d.nameservers) ns.push_back(fmt::format("{}", a));
            return fmt::format("direct timeout={} dns={} ipv6={} shared-resolver={}",
                               opt_num(d.connect_timeout_seconds), list(ns), d.ipv6,
                               d.shared_resolver != nullptr);
          },
          [](const DnsNodeOptions&) { return std::string("dns"); },
          [](const RematchOptions& r) {
            return fmt::format("rematch name={} sub-rule={}", opt(r.target_rematch_name),
                               opt(r.target_sub_rule));
          },
      },
      v);
}

}  // namespace koru_proxy
