#include "hysteria2/adapter.hpp"

#include <algorithm>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_proxy::hysteria2 {

std::size_t pool_slot_count(std::optional<std::uint64_t> quic_connections) {
  if (!quic_connections) return 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*quic_connections, 1, 8));
}

std::string server_address_text(std::string_view server, std::uint16_t port) {
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(server), ec);
  if (!ec)
    return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port)
                      : fmt::format("{}:{}", ip.to_string(), port);
  return fmt::format("{}:{}", server, port);
}

koru_common::Result<std::shared_ptr<Hysteria2Adapter>, std::string> Hysteria2Adapter::create(
    std::string name, const Hysteria2Options& options, koru_common::TcpDialerPtr dialer) {
  const std::string label = fmt::format("hysteria2[{}]", name);
  if (options.up != 0)
    koru_common::log::warn(kAdapterTarget,
                           label +
                               ": `up` is ignored: congestion control is BBRv2 and this QUIC implementation "
                               "has no Brutal");
  const std::size_t slots = pool_slot_count(options.quic_connections);
  if (options.password.empty()) return koru_common::fail(label + ": password must not be empty");
  if (options.port == 0) return koru_common::fail(label + ": port must be non-zero");
  if (options.skip_cert_verify && options.fingerprint)
    koru_common::log::warn(kAdapterTarget,
                           label +
                               ": skip-cert-verify is ignored because fingerprint is set; the certificate is "
                               "still pinned");

  auto config = std::make_shared<ClientConfig>();
  config->obfs = options.obfs.kind;
  if (options.obfs.kind != Hysteria2ObfsKind::None) {
    if (!options.obfs_password || options.obfs_password->empty())
      return koru_common::fail(label + ": missing obfs-password");
    config->obfs_password = *options.obfs_password;
    if (options.obfs.kind == Hysteria2ObfsKind::Gecko) {
      const std::uint16_t min =
          options.obfs.min_packet_size == 0 ? kGeckoDefaultMin : options.obfs.min_packet_size;
      const std::uint16_t max =
          options.obfs.max_packet_size == 0 ? kGeckoDefaultMax : options.obfs.max_packet_size;
      if (!(min <= max && max <= kGeckoLimit))
        return koru_common::fail(
            fmt::format("{}: gecko packet sizes must satisfy min <= max <= {}, got min {}, max {}", label,
                        kGeckoLimit, min, max));
      config->gecko_min = min;
      config->gecko_max = max;
    }
  }
  config->name = name;
  config->server = options.server;
  config->port = options.port;
  config->address = server_address_text(options.server, options.port);
  config->password = options.password;
  config->sni = options.sni;
  config->skip_cert_verify = options.skip_cert_verify;
  config->fingerprint = options.fingerprint;
  config->down = options.down;
  config->ports = options.ports;
  if (options.hop_interval) {
    config->hop_min_seconds = options.hop_interval->min_seconds;
    config->hop_max_seconds = options.hop_interval->max_seconds;
  }
  config->fast_open = options.fast_open;
  config->initial_stream_receive_window = options.initial_stream_receive_window;
  config->max_stream_receive_window = options.max_stream_receive_window;
  config->initial_connection_receive_window = options.initial_connection_receive_window;
  config->max_connection_receive_window = options.max_connection_receive_window;

  std::shared_ptr<Hysteria2Adapter> adapter(new Hysteria2Adapter);
  adapter->name_ = std::move(name);
  adapter->address_ = config->address;
  adapter->udp_ = options.udp;
  koru_common::TcpDialerPtr front = dialer && dialer->is_chained() ? std::move(dialer) : nullptr;
  adapter->pool_ = std::make_shared<Hysteria2ClientPool>(std::move(config), slots, std::move(front));
  adapter->health_ = std::make_shared<koru_common::AdapterHealth>(10);
  return adapter;
}

}  // namespace koru_proxy::hysteria2
