// A client's bytes on a SOCKS5 inbound connection, through the inbound's own
// handler: the greeting and method choice, the username/password
// sub-negotiation, the request (command, IPv4/name/IPv6 address, port), the
// replies, the sniffer's peek at what follows a CONNECT, and the hand-over to
// a tunnel whose every outbound refuses to dial (nothing leaves the process).
//
// The client is one end of a local socket pair that holds the whole input,
// then its end of stream. The first input byte picks whether the listener
// requires authentication (user "user", password "pass"); the rest is what
// the client sends. UDP ASSOCIATE would bind a relay socket: its command byte
// is turned into BIND (refused) before the bytes are sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <koru_common/adapter.hpp>
#include <koru_fuzz/support.hpp>

#include "koru_listener/socks5.hpp"

namespace {

using namespace koru_listener;
using koru_common::fail;
using koru_common::ProxyError;

class Refusing final : public koru_common::OutboundAdapter {
 public:
  std::string_view name() const noexcept override { return "DIRECT"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Direct; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, ProxyError>> dial_tcp(
      const koru_common::Metadata&) override {
    co_return fail(ProxyError::proxy("fuzz: no dialing"));
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, ProxyError>> dial_udp(
      const koru_common::Metadata&) override {
    co_return fail(ProxyError::proxy("fuzz: no dialing"));
  }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

std::shared_ptr<const InboundContext> context(bool auth) {
  auto make = [](bool with_auth) {
    auto ctx = std::make_shared<InboundContext>();
    auto refusing = std::make_shared<Refusing>();
    koru_tunnel::tunnel::TunnelSettings settings;
    settings.find_process_mode = koru_common::FindProcessMode::Off;
    ctx->tunnel = std::make_shared<koru_tunnel::tunnel::Tunnel>(refusing, refusing, settings);
    ctx->tunnel->set_mode(koru_common::TunnelMode::Direct);
    ctx->name = "fuzz-socks";
    ctx->inbound_port = 1080;
    if (with_auth) {
      auto users = std::make_shared<const koru_common::inbound_access::UserTable>(
          koru_common::inbound_access::UserTable{{"user", "pass"}});
      ctx->auth = std::make_shared<const koru_common::inbound_access::Authenticator>(
          std::vector<koru_common::inbound_access::IpNet>{}, users);
    }
    koru_config::SnifferConfig sc;
    sc.enable = true;
    sc.tls_ports = {443};
    sc.http_ports = {80};
    sc.timeout = std::chrono::milliseconds(2);
    ctx->sniffer = sniffer::Sniffer::from_config(sc);
    ctx->handshake_timeout = std::chrono::seconds(5);  // a guard; every read completes at once
    return std::shared_ptr<const InboundContext>(ctx);
  };
  static const auto plain = make(false);
  static const auto with_users = make(true);
  return auth ? with_users : plain;
}

// The offset of the request's command byte, when the input gets that far.
std::optional<std::size_t> command_at(std::span<const std::uint8_t> b, bool auth) {
  if (b.size() < 2) return std::nullopt;
  std::size_t at = 2 + b[1];
  if (auth) {
    if (at + 2 > b.size()) return std::nullopt;
    at += 2 + b[at + 1];  // VER, ULEN, user
    if (at + 1 > b.size()) return std::nullopt;
    at += 1 + b[at];      // PLEN, password
  }
  if (at + 1 >= b.size()) return std::nullopt;
  return at + 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  koru_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  const bool auth = (data[0] & 1) != 0;
  std::vector<std::uint8_t> sent(data + 1, data + size);
  if (auto cmd = command_at(sent, auth); cmd && sent[*cmd] == 3) sent[*cmd] = 2;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::size_t off = 0;
  while (off < sent.size()) {
    const ssize_t n = ::write(fds[1], sent.data() + off, sent.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  static asio::io_context io;
  asio::ip::tcp::socket ours(io);
  ours.assign(asio::ip::tcp::v4(), fds[0]);
  auto stream = std::make_unique<ClientStream>(std::move(ours));
  const koru_common::SocketAddr peer{asio::ip::make_address("127.0.0.1"), 40000};
  asio::co_spawn(io, socks5::handle_connection(std::move(stream), peer, context(auth)), asio::detached);
  io.restart();
  io.run();
  ::close(fds[1]);
  return 0;
}
