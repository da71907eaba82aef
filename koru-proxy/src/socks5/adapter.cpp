#include "koru_proxy/socks5/adapter.hpp"
#include "socks5/udp_source.hpp"
#include "server_tls.hpp"

#include <array>
#include <atomic>
#include <cstdlib>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/task_local.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IpAddr;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
using koru_common::SocketAddr;
namespace socket_protect = koru_common::socket_protect;

namespace {

constexpr std::string_view kTarget = "koru_proxy::socks5_adapter";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool dial_lookup_exempt(const Metadata& m) {
  return m.skip_process_lookup || m.inbound_type == koru_common::InboundType::Tunnel;
}

asio::awaitable<Result<void, ProxyError>> send(ProxyStream& s, std::span<const std::uint8_t> bytes) {
  auto w = co_await koru_common::write_all(s, bytes);
  if (!w) co_return fail(ProxyError::io(std::move(w.error())));
  co_return Result<void, ProxyError>{};
}

asio::awaitable<Result<void, ProxyError>> recv(ProxyStream& s, std::span<std::uint8_t> buf) {
  auto r = co_await koru_common::read_exact(s, buf);
  if (!r) {
    if (r.error().kind() == IoErrorKind::UnexpectedEof)
      co_return fail(ProxyError::io(IoError(IoErrorKind::UnexpectedEof, "early eof")));
    co_return fail(ProxyError::io(std::move(r.error())));
  }
  co_return Result<void, ProxyError>{};
}

std::string hex(std::uint8_t b) { return fmt::format("0x{:02x}", b); }

IpAddr canonical(IpAddr ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

bool is_unspecified(const IpAddr& ip) { return canonical(ip).is_unspecified(); }

// What the association shares with its watcher: whether the server has
// closed the control connection, and the switch that stops the watcher.
struct Association {
  std::atomic<bool> control_closed{false};
  asio::cancellation_signal stop;
  asio::any_io_executor executor;
};

// Reads the control stream until it ends, so the association lives as long
// as the connection; marks the association closed when the server ends it.
asio::awaitable<void> watch_control(ProxyStreamPtr control, std::shared_ptr<Association> association) {
  std::array<std::uint8_t, 16> buf{};
  for (;;) {
    auto n = co_await control->read(buf);
    if (!n || *n == 0) break;
  }
  association->control_closed.store(true);
  koru_common::log::debug(kTarget, "socks5 udp: control connection closed; the association is over");
}

class Socks5PacketConn final : public koru_common::PacketConn {
 public:
  Socks5PacketConn(std::variant<socket_protect::UdpSocket, PacketConnPtr> carrier, RelayAddress relay,
                   std::optional<std::pair<std::string, std::uint16_t>> domain_target,
                   std::shared_ptr<Association> association)
      : carrier_(std::move(carrier)),
        relay_(std::move(relay)),
        domain_target_(std::move(domain_target)),
        association_(std::move(association)) {}

  ~Socks5PacketConn() override { stop_watcher(); }

  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (association_->control_closed.load()) co_return fail(closed_error());
      SocketAddr source;
      std::size_t n = 0;
      if (auto* socket = std::get_if<socket_protect::UdpSocket>(&carrier_)) {
        auto [ec, got] = co_await socket->async_receive(asio::buffer(buf.data(), buf.size()), kTuple);
        if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
        n = got;
        if (const auto* addr = std::get_if<SocketAddr>(&relay_.value)) source = *addr;
      } else {
        auto got = co_await std::get<PacketConnPtr>(carrier_)->recv_from(buf);
        if (!got) co_return fail(std::move(got.error()));
        n = got->size;
        source = got->from;
        if (!is_unspecified(source.ip) && !socks5_adapter::udp_source_matches(relay_, source)) {
          koru_common::log::debug(kTarget, fmt::format("socks5 udp: dropped chained datagram from {} (expected {})",
                                                       source.to_string(), relay_.debug()));
          continue;
        }
      }
      auto parsed = parse(buf.first(n));
      if (!parsed) {
        koru_common::log::debug(
            kTarget, fmt::format("socks5 udp: dropping malformed relay datagram: {}", parsed.error().message()));
        continue;
      }
      co_return std::move(*parsed);
    }
  }

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           SocketAddr target) override {
    if (association_->control_closed.load()) co_return fail(closed_error());
    std::vector<std::uint8_t> datagram;
    datagram.reserve(data.size() + 262);
    datagram.insert(datagram.end(), {0, 0, 0});
    std::uint16_t port = target.port;
    if (domain_target_) {
      datagram.push_back(0x03);
      datagram.push_back(static_cast<std::uint8_t>(domain_target_->first.size()));
      datagram.insert(datagram.end(), domain_target_->first.begin(), domain_target_->first.end());
      port = domain_target_->second;
    } else {
      const IpAddr ip = canonical(target.ip);
      if (ip.is_v4()) {
        datagram.push_back(0x01);
        const auto b = ip.to_v4().to_bytes();
        datagram.insert(datagram.end(), b.begin(), b.end());
      } else {
        datagram.push_back(0x04);
        const auto b = ip.to_v6().to_bytes();
        datagram.insert(datagram.end(), b.begin(), b.end());
      }
    }
    datagram.push_back(static_cast<std::uint8_t>(port >> 8));
    datagram.push_back(static_cast<std::uint8_t>(port & 0xFF));
    datagram.insert(datagram.end(), data.begin(), data.end());
    if (auto* socket = std::get_if<socket_protect::UdpSocket>(&carrier_)) {
      auto [ec, sent] = co_await socket->async_send(asio::buffer(datagram), kTuple);
      if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
      (void)sent;
      co_return data.size();
    }
    if (datagram.size() > 65535) {
      co_return fail(ProxyError::proxy(
          fmt::format("socks5 udp: {}B datagram exceeds the u16 frame limit", datagram.size())));
    }
    const SocketAddr relay = relay_socket_addr();
    auto sent = co_await std::get<PacketConnPtr>(carrier_)->send_to(datagram, relay);
    if (!sent) co_return fail(std::move(sent.error()));
    if (*sent < datagram.size()) {
      co_return fail(ProxyError::proxy(
          fmt::format("socks5 udp: short write on chained conn ({} < {})", *sent, datagram.size())));
    }
    co_return data.size();
  }

  koru_common::IoResult<SocketAddr> local_addr() const override {
    if (const auto* socket = std::get_if<socket_protect::UdpSocket>(&carrier_)) {
      asio::error_code ec;
      auto ep = socket->local_endpoint(ec);
      if (ec) return fail(IoError::from_error_code(ec));
      return SocketAddr::from(ep);
    }
    return std::get<PacketConnPtr>(carrier_)->local_addr();
  }

  Result<void, ProxyError> close() override {
    stop_watcher();
    if (const auto* chained = std::get_if<PacketConnPtr>(&carrier_)) return (*chained)->close();
    return {};
  }

 private:
  static ProxyError closed_error() {
    return ProxyError::proxy("socks5 udp: the server closed the control connection; the association is over");
  }

  void stop_watcher() {
    if (stopped_.exchange(true)) return;
    auto association = association_;
    asio::post(association->executor, [association] { association->stop.emit(asio::cancellation_type::all); });
  }

  SocketAddr relay_socket_addr() const {
    if (const auto* addr = std::get_if<SocketAddr>(&relay_.value)) return *addr;
    return SocketAddr{asio::ip::address_v4::any(), relay_.port()};
  }

  static Result<koru_common::Received, ProxyError> parse(std::span<std::uint8_t> d) {
    if (d.size() < 4) return fail(ProxyError::proxy("socks5: short UDP datagram"));
    if (d[2] != 0) return fail(ProxyError::proxy("socks5: fragmented UDP datagram not supported"));
    SocketAddr from;
    std::size_t header = 0;
    if (d[3] == 0x01) {
      if (d.size() < 10) return fail(ProxyError::proxy("socks5: truncated v4 UDP header"));
      asio::ip::address_v4::bytes_type b;
      std::copy_n(d.begin() + 4, 4, b.begin());
      from = SocketAddr{asio::ip::address_v4(b), static_cast<std::uint16_t>((d[8] << 8) | d[9])};
      header = 10;
    } else if (d[3] == 0x04) {
      if (d.size() < 22) return fail(ProxyError::proxy("socks5: truncated v6 UDP header"));
      asio::ip::address_v6::bytes_type b;
      std::copy_n(d.begin() + 4, 16, b.begin());
      from = SocketAddr{asio::ip::address_v6(b), static_cast<std::uint16_t>((d[20] << 8) | d[21])};
      header = 22;
    } else {
      return fail(ProxyError::proxy(fmt::format("socks5: unsupported UDP reply atyp {}", hex(d[3]))));
    }
    const std::size_t payload = d.size() - header;
    std::copy(d.begin() + static_cast<std::ptrdiff_t>(header), d.end(), d.begin());
    return koru_common::Received{payload, from};
  }

  std::variant<socket_protect::UdpSocket, PacketConnPtr> carrier_;
  RelayAddress relay_;
  std::optional<std::pair<std::string, std::uint16_t>> domain_target_;
  std::shared_ptr<Association> association_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::uint16_t RelayAddress::port() const noexcept {
  return std::visit([](const auto& v) -> std::uint16_t { return v.port; }, value);
}

std::string RelayAddress::debug() const {
  if (const auto* a = std::get_if<SocketAddr>(&value)) return fmt::format("Addr({})", a->to_string());
  if (const auto* d = std::get_if<Domain>(&value)) return fmt::format("Domain {{ host: \"{}\", port: {} }}", d->host, d->port);
  const auto& s = std::get<Server>(value);
  return fmt::format("Server {{ port: {}, v6: {} }}", s.port, s.v6);
}

namespace socks5_adapter {

bool udp_source_matches(const RelayAddress& relay, const SocketAddr& source) {
  if (std::holds_alternative<RelayAddress::Domain>(relay.value)) return relay.port() == source.port;
  if (const auto* a = std::get_if<SocketAddr>(&relay.value)) return koru_proxy::udp_source_matches(*a, source);
  return relay.port() == source.port;
}

}  // namespace socks5_adapter

Socks5Adapter::Socks5Adapter(std::string name, std::string server, std::uint16_t port,
                             std::optional<Credentials> credentials, bool tls, bool skip_cert_verify,
                             koru_common::TcpDialerPtr dialer)
    : credentials_(std::move(credentials)),
      name_(std::move(name)),
      server_(std::move(server)),
      address_(fmt::format("{}:{}", server_, port)),
      dialer_(dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer()),
      health_(std::make_shared<koru_common::AdapterHealth>(10)),
      port_(port) {
  if (tls) tls_ = server_tls_layer(server_, skip_cert_verify, "Socks5Adapter", kTarget);
}

bool Socks5Adapter::support_udp() const { return udp_ && (!dialer_->is_chained() || dialer_->supports_udp()); }

std::optional<std::string> Socks5Adapter::tls_server_name() const {
  if (!tls_) return std::nullopt;
  return tls_->server_name();
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> Socks5Adapter::wrap_tls(ProxyStreamPtr stream) const {
  if (!tls_) co_return std::move(stream);
  auto wrapped = co_await tls_->connect(std::move(stream));
  if (!wrapped) co_return fail(wrapped.error().into_proxy_error());
  co_return std::move(*wrapped);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> Socks5Adapter::connect_server(bool lookup_exempt) const {
  auto opened = co_await dialer_->connect_host(server_, port_, lookup_exempt);
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  co_return co_await wrap_tls(std::move(*opened));
}

asio::awaitable<Result<void, ProxyError>> Socks5Adapter::negotiate(ProxyStream& stream) const {
  std::vector<std::uint8_t> greeting;
  if (credentials_) {
    if (credentials_->first.size() > 255) {
      co_return fail(ProxyError::proxy(fmt::format(
          "socks5: username too long ({} bytes, max 255 per RFC 1929)", credentials_->first.size())));
    }
    if (credentials_->second.size() > 255) {
      co_return fail(ProxyError::proxy(fmt::format(
          "socks5: password too long ({} bytes, max 255 per RFC 1929)", credentials_->second.size())));
    }
    greeting = {0x05, 0x02, 0x00, 0x02};
  } else {
    greeting = {0x05, 0x01, 0x00};
  }
  if (auto ok = co_await send(stream, greeting); !ok) co_return ok;
  std::array<std::uint8_t, 2> choice{};
  if (auto ok = co_await recv(stream, choice); !ok) co_return ok;
  if (choice[0] != 0x05) co_return fail(ProxyError::proxy(fmt::format("socks5: unexpected version byte {}", hex(choice[0]))));
  switch (choice[1]) {
    case 0x00: co_return Result<void, ProxyError>{};
    case 0x02: break;
    case 0xFF: co_return fail(ProxyError::socks5_no_acceptable_method());
    default:
      co_return fail(ProxyError::proxy(
          fmt::format("socks5: server selected method {}, which was not offered", hex(choice[1]))));
  }
  if (!credentials_) {
    co_return fail(ProxyError::proxy(
        "socks5: server selected username/password authentication, but no credentials are configured"));
  }
  std::vector<std::uint8_t> auth;
  auth.reserve(3 + credentials_->first.size() + credentials_->second.size());
  auth.push_back(0x01);
  auth.push_back(static_cast<std::uint8_t>(credentials_->first.size()));
  auth.insert(auth.end(), credentials_->first.begin(), credentials_->first.end());
  auth.push_back(static_cast<std::uint8_t>(credentials_->second.size()));
  auth.insert(auth.end(), credentials_->second.begin(), credentials_->second.end());
  if (auto ok = co_await send(stream, auth); !ok) co_return ok;
  std::array<std::uint8_t, 2> status{};
  if (auto ok = co_await recv(stream, status); !ok) co_return ok;
  if (status[1] != 0) co_return fail(ProxyError::auth_failed());
  co_return Result<void, ProxyError>{};
}

asio::awaitable<Result<void, ProxyError>> Socks5Adapter::connect(ProxyStream& stream,
                                                                 const Metadata& metadata) const {
  const std::string_view host = metadata.host.view();
  if (host.size() > 255) {
    co_return fail(
        ProxyError::proxy(fmt::format("socks5: hostname too long ({} bytes, max 255 per protocol)", host.size())));
  }
  if (auto ok = co_await negotiate(stream); !ok) co_return ok;
  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00};
  if (!host.empty()) {
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  } else if (metadata.destination_ip && metadata.destination_ip->is_v4()) {
    request.push_back(0x01);
    const auto b = metadata.destination_ip->to_v4().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else if (metadata.destination_ip) {
    request.push_back(0x04);
    const auto b = metadata.destination_ip->to_v6().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else {
    co_return fail(ProxyError::proxy("socks5: no destination address in metadata"));
  }
  request.push_back(static_cast<std::uint8_t>(metadata.destination_port >> 8));
  request.push_back(static_cast<std::uint8_t>(metadata.destination_port & 0xFF));
  if (auto ok = co_await send(stream, request); !ok) co_return ok;
  std::array<std::uint8_t, 4> reply{};
  if (auto ok = co_await recv(stream, reply); !ok) co_return ok;
  if (reply[1] != 0) co_return fail(ProxyError::socks5_reply(reply[1]));
  std::size_t rest = 0;
  switch (reply[3]) {
    case 0x01: rest = 6; break;
    case 0x04: rest = 18; break;
    case 0x03: {
      std::array<std::uint8_t, 1> len{};
      if (auto ok = co_await recv(stream, len); !ok) co_return ok;
      rest = static_cast<std::size_t>(len[0]) + 2;
      break;
    }
    default:
      co_return fail(ProxyError::proxy(fmt::format("socks5: unknown atyp {} in response", hex(reply[3]))));
  }
  std::vector<std::uint8_t> bound(rest);
  if (auto ok = co_await recv(stream, bound); !ok) co_return ok;
  co_return Result<void, ProxyError>{};
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> Socks5Adapter::dial_tcp(const Metadata& metadata) {
  koru_common::log::debug(kTarget, fmt::format("socks5: CONNECT {}:{} via {}:{}", metadata.host.view(),
                                               metadata.destination_port, server_, port_));
  auto stream = co_await connect_server(dial_lookup_exempt(metadata));
  if (!stream) co_return fail(std::move(stream.error()));
  if (auto ok = co_await connect(**stream, metadata); !ok) co_return fail(std::move(ok.error()));
  co_return std::move(*stream);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> Socks5Adapter::connect_over(ProxyStreamPtr stream,
                                                                                const Metadata& metadata) {
  koru_common::log::debug(kTarget, fmt::format("socks5: CONNECT (relay) {}:{} over existing stream",
                                               metadata.host.view(), metadata.destination_port));
  auto wrapped = co_await wrap_tls(std::move(stream));
  if (!wrapped) co_return fail(std::move(wrapped.error()));
  if (auto ok = co_await connect(**wrapped, metadata); !ok) co_return fail(std::move(ok.error()));
  co_return std::move(*wrapped);
}

asio::awaitable<Result<SocketAddr, ProxyError>> Socks5Adapter::resolve_relay(const RelayAddress& relay) const {
  if (const auto* a = std::get_if<SocketAddr>(&relay.value)) co_return *a;
  if (const auto* d = std::get_if<RelayAddress::Domain>(&relay.value)) {
    auto resolved = co_await socket_protect::resolve(d->host, d->port);
    if (!resolved) co_return fail(ProxyError::io(std::move(resolved.error())));
    if (resolved->empty()) co_return fail(ProxyError::proxy(fmt::format("socks5: cannot resolve bound {}", d->host)));
    co_return resolved->front();
  }
  const auto& s = std::get<RelayAddress::Server>(relay.value);
  auto resolved = co_await socket_protect::resolve(server_, s.port);
  if (!resolved) co_return fail(ProxyError::io(std::move(resolved.error())));
  for (const SocketAddr& a : *resolved) {
    if (canonical(a.ip).is_v6() == s.v6) co_return a;
  }
  if (resolved->empty()) co_return fail(ProxyError::proxy(fmt::format("socks5: cannot resolve relay host {}", server_)));
  co_return resolved->front();
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> Socks5Adapter::dial_udp(const Metadata& metadata) {
  if (!udp_) co_return fail(ProxyError::not_supported("socks5: UDP ASSOCIATE not enabled (set `udp: true`)"));
  const bool chained = dialer_->is_chained();
  if (chained && !dialer_->supports_udp()) {
    co_return fail(ProxyError::not_supported(fmt::format(
        "socks5: `dialer-proxy` front cannot carry UDP (unsupported or unresolvable); refusing to leak the real "
        "source path ({})",
        address_)));
  }
  std::optional<std::pair<std::string, std::uint16_t>> domain_target;
  const std::string_view host = metadata.host.view();
  if (metadata.network == koru_common::NetworkType::Udp && !metadata.destination_ip && !host.empty()) {
    if (host.size() >= 256)
      co_return fail(ProxyError::not_supported("socks5: domain UDP target exceeds ATYP_DOMAIN length"));
    domain_target.emplace(std::string(host), metadata.destination_port);
  }
  const bool exempt = dial_lookup_exempt(metadata);
  auto control = co_await connect_server(exempt);
  if (!control) co_return fail(std::move(control.error()));
  ProxyStream& stream = **control;
  if (auto ok = co_await negotiate(stream); !ok) co_return fail(std::move(ok.error()));
  static constexpr std::array<std::uint8_t, 10> kAssociate = {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  if (auto ok = co_await send(stream, kAssociate); !ok) co_return fail(std::move(ok.error()));
  std::array<std::uint8_t, 4> reply{};
  if (auto ok = co_await recv(stream, reply); !ok) co_return fail(std::move(ok.error()));
  if (reply[1] != 0) co_return fail(ProxyError::socks5_reply(reply[1]));
  RelayAddress relay;
  auto read_port = [&]() -> asio::awaitable<Result<std::uint16_t, ProxyError>> {
    std::array<std::uint8_t, 2> p{};
    if (auto ok = co_await recv(stream, p); !ok) co_return fail(std::move(ok.error()));
    co_return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  };
  if (reply[3] == 0x01 || reply[3] == 0x04) {
    const bool v6 = reply[3] == 0x04;
    std::array<std::uint8_t, 16> raw{};
    if (auto ok = co_await recv(stream, std::span<std::uint8_t>(raw.data(), v6 ? 16 : 4)); !ok)
      co_return fail(std::move(ok.error()));
    auto port = co_await read_port();
    if (!port) co_return fail(std::move(port.error()));
    IpAddr ip;
    if (v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(raw.begin(), 16, b.begin());
      ip = asio::ip::address_v6(b);
    } else {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(raw.begin(), 4, b.begin());
      ip = asio::ip::address_v4(b);
    }
    if (ip.is_unspecified()) {
      relay.value = RelayAddress::Server{*port, v6};
    } else {
      relay.value = SocketAddr{ip, *port};
    }
  } else if (reply[3] == 0x03) {
    std::array<std::uint8_t, 1> len{};
    if (auto ok = co_await recv(stream, len); !ok) co_return fail(std::move(ok.error()));
    if (len[0] == 0) co_return fail(ProxyError::proxy("socks5: empty domain in UDP associate reply"));
    std::string name(len[0], '\0');
    if (auto ok = co_await recv(stream, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
        !ok)
      co_return fail(std::move(ok.error()));
    auto port = co_await read_port();
    if (!port) co_return fail(std::move(port.error()));
    if (!koru_common::unicode_text::is_utf8(name)) co_return fail(ProxyError::proxy("socks5: non-utf8 bound domain"));
    relay.value = RelayAddress::Domain{std::move(name), *port};
  } else {
    co_return fail(ProxyError::proxy(fmt::format("socks5: unknown atyp {} in response", hex(reply[3]))));
  }
  if (relay.port() == 0) {
    co_return fail(ProxyError::proxy(fmt::format("socks5: server advertised unusable relay {}", relay.debug())));
  }
  koru_common::log::debug(kTarget,
                          fmt::format("socks5: UDP ASSOCIATE via {}:{} → relay {}", server_, port_, relay.debug()));

  std::variant<socket_protect::UdpSocket, PacketConnPtr> carrier = PacketConnPtr();
  if (chained) {
    auto target_of = [&](const RelayAddress& r) -> koru_common::DialTarget {
      if (const auto* d = std::get_if<RelayAddress::Domain>(&r.value)) {
        if (auto ip = koru_common::net::parse_ip_literal(d->host))
          return koru_common::DialTarget::address(SocketAddr{*ip, d->port});
        return koru_common::DialTarget::domain(d->host, d->port);
      }
      if (const auto* s = std::get_if<RelayAddress::Server>(&r.value)) {
        if (auto ip = koru_common::net::parse_ip_literal(server_))
          return koru_common::DialTarget::address(SocketAddr{*ip, s->port});
        return koru_common::DialTarget::domain(server_, s->port);
      }
      return koru_common::DialTarget::address(std::get<SocketAddr>(r.value));
    };
    koru_common::DialTarget target = target_of(relay);
    auto conn = co_await dialer_->dial_packet(target, exempt);
    if (!conn && conn.error().kind() == IoErrorKind::Unsupported &&
        std::holds_alternative<koru_common::DialTarget::Domain>(target.value)) {
      auto local = co_await resolve_relay(relay);
      if (!local) co_return fail(std::move(local.error()));
      target = koru_common::DialTarget::address(*local);
      conn = co_await dialer_->dial_packet(target, exempt);
    }
    if (!conn) {
      if (conn.error().kind() == IoErrorKind::Unsupported) {
        co_return fail(ProxyError::not_supported(fmt::format("socks5 udp via dialer-proxy {}: {}", target.to_string(),
                                                             conn.error().message())));
      }
      co_return fail(ProxyError::io(std::move(conn.error())));
    }
    koru_common::log::debug(kTarget, fmt::format("socks5: UDP chained to relay {} via {}", relay.debug(), address_));
    carrier = std::move(*conn);
  } else {
    auto resolved = co_await resolve_relay(relay);
    if (!resolved) co_return fail(std::move(resolved.error()));
    const SocketAddr peer = socket_protect::to_canonical_socket_addr(*resolved);
    auto socket = co_await socket_protect::bind_udp_for(peer.ip);
    if (!socket) co_return fail(ProxyError::io(std::move(socket.error())));
    auto [ec] = co_await socket->async_connect(peer.endpoint<asio::ip::udp>(), kTuple);
    if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
    socket_protect::set_udp_recv_buffer(*socket);
    relay.value = peer;
    carrier = std::move(*socket);
  }

  auto association = std::make_shared<Association>();
  association->executor = koru_common::task::plain(co_await asio::this_coro::executor);
  asio::co_spawn(association->executor, watch_control(std::move(*control), association),
                 asio::bind_cancellation_slot(association->stop.slot(), asio::detached));
  co_return PacketConnPtr(std::make_shared<Socks5PacketConn>(std::move(carrier), std::move(relay),
                                                             std::move(domain_target), association));
}

}  // namespace koru_proxy
