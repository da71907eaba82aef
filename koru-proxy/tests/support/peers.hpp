#pragma once
// Loopback peers for the outbound tests: proxy servers from the system
// (danted, tinyproxy, stunnel4) run as child processes in a private folder,
// in-process TCP and UDP echo servers, a one-connection scripted TCP server,
// and a runner that bounds every test's wait.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>

#include "crypto/vectors.hpp"
#include "koru_test/peer_process.hpp"
#include "koru_test/run_bounded.hpp"

namespace proxy_test {

using namespace std::chrono_literals;

using koru_test::accepting;
using koru_test::find_program;
using koru_test::Peer;
using koru_test::TempDir;

using koru_test::free_port;
using koru_test::holds_udp_port;
using koru_test::PortUse;
using koru_test::start_on_free_port;

// kcptun-server (`program`) on a free UDP port, relaying to 127.0.0.1:`target`
// with `args`; `port` is set to the port it serves. Tried on a second port
// when the first was taken in between; null when neither served.
std::unique_ptr<Peer> start_kcptun_server(const std::string& program, const TempDir& dir, std::uint16_t target,
                                          const std::vector<std::string>& args, std::uint16_t& port);

using koru_test::run_bounded;

// True once a UDP echo on 127.0.0.1:`port` answers (about 5 seconds at most).
bool udp_echo_ready(std::uint16_t port);

// Reads until the end of the stream (or an error); the bytes read.
asio::awaitable<std::string> read_to_end(koru_common::ProxyStream& stream);
// Reads in steps of 64 bytes until the end of the stream; an error ends the
// text with "|" and its message.
asio::awaitable<std::string> read_to_end_or_error(koru_common::ProxyStream& stream);
// Writes all of `text`, then reads exactly its length back.
asio::awaitable<std::string> echo_round(koru_common::ProxyStream& stream, std::string text);

// A TCP echo server on `address` (port chosen by the system) serving on the
// given context until destroyed.
class TcpEcho {
 public:
  TcpEcho(asio::io_context& io, asio::ip::address address);
  std::uint16_t port() const { return port_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

// A UDP echo server: every datagram goes back to its sender, prefixed with
// `tag`.
class UdpEcho {
 public:
  UdpEcho(asio::io_context& io, asio::ip::address address, std::string tag = {});
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::uint16_t port_;
};

// Accepts one TCP connection on 127.0.0.1 and runs `script` with it as a
// stream; `done` is set when the script returned.
class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(koru_common::ProxyStreamPtr)>;
  ScriptedServer(asio::io_context& io, Script script);
  std::uint16_t port() const { return port_; }
  bool done() const { return *done_; }

 private:
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
  std::uint16_t port_;
};

// A destination by name (`host`, may be empty) or address, as a rule or a
// dial sees it.
inline koru_common::Metadata to(std::string host, std::optional<asio::ip::address> ip, std::uint16_t port,
                                koru_common::NetworkType network = koru_common::NetworkType::Tcp) {
  koru_common::Metadata m;
  m.host = host;
  m.destination_ip = ip;
  m.destination_port = port;
  m.network = network;
  return m;
}

// Bytes in lower-case hex.
using crypto_test::hex;

// Bytes as a span, for writing literal text.
inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A self-signed certificate and key in one PEM file (made with the openssl
// tool), or none when the tool is missing.
std::optional<std::filesystem::path> self_signed_pem(const TempDir& dir);

// ss-v2ray-plugin (`program`) in server mode on 127.0.0.1:`port`, forwarding
// WebSocket `path` on host "localhost" to 127.0.0.1:`remote`; with `tls`,
// over TLS with the certificate self_signed_pem wrote into `dir`.
std::unique_ptr<Peer> start_v2ray_plugin_server(const std::string& program, const TempDir& dir, std::uint16_t port,
                                                std::uint16_t remote, const std::string& path, bool tls);

// The stunnel program (stunnel4 or stunnel), or none when it is missing.
std::optional<std::string> find_stunnel();

// stunnel (`program`) in front of 127.0.0.1:`target`: TLS with the PEM file
// `pem` on a free port of 127.0.0.1, which goes into `port`; its
// configuration and log in `dir`; null when it did not come up.
std::unique_ptr<Peer> start_stunnel(const std::string& program, const TempDir& dir, const std::filesystem::path& pem,
                                    std::uint16_t target, std::uint16_t& port);

// Dials a TCP echo of its own on 127.0.0.1 through `adapter` and sends `text`
// round it: what came back, or the dial's error.
std::string echo_through(koru_common::OutboundAdapter& adapter, const std::string& text);

}  // namespace proxy_test
