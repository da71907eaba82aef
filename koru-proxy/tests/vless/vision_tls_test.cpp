// XTLS Vision end to end with real inner TLS: `openssl s_server` is the
// destination behind a Vision server written here from the server side of
// the wire format (outer TLS with BoringSSL, VLESS header, Vision frames,
// raw switch). The server proves self-consistency with this reading of the
// format, not interop with another server. With TLS 1.3 inside, both
// directions switch to raw TCP below the outer TLS; with TLS 1.2 neither does.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <koru_common/log.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "vless/adapter.hpp"

#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using proxy_test::run_bounded;

constexpr std::array<std::uint8_t, 16> kUuid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// What the Vision server saw and did.
struct VisionLog {
  int client_last_command = -1;  // the command of the client's last padded frame
  int server_last_command = -1;
  bool tls13_seen = false;
  std::size_t raw_from_client = 0;  // bytes read below the outer TLS
  std::size_t raw_to_client = 0;
  int request_command = -1;  // the VLESS command of the request
};

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ssl_read_exact(SSL* ssl, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const int r = SSL_read(ssl, out, static_cast<int>(n));
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool ssl_write_all(SSL* ssl, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const int r = SSL_write(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The client's frames: [user id] command, content length, padding length,
// content, padding; after the last frame the bytes pass as they are.
struct FrameParser {
  bool need_uuid = true;
  Bytes head;
  std::size_t content = 0, padding = 0;
  int command = 0;
  bool in_body = false;
  bool done = false;
  // Appends the content found in `in` to `out`.
  bool feed(std::span<const std::uint8_t> in, Bytes& out) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (done) {
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
        return true;
      }
      if (!in_body) {
        const std::size_t need = need_uuid ? 21 : 5;
        while (head.size() < need && i < in.size()) head.push_back(in[i++]);
        if (head.size() < need) return true;
        const std::size_t at = need_uuid ? 16 : 0;
        if (need_uuid && !std::equal(kUuid.begin(), kUuid.end(), head.begin())) return false;
        command = head[at];
        content = std::size_t(head[at + 1]) << 8 | head[at + 2];
        padding = std::size_t(head[at + 3]) << 8 | head[at + 4];
        need_uuid = false;
        head.clear();
        in_body = true;
      }
      const std::size_t c = std::min(content, in.size() - i);
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + c));
      content -= c;
      i += c;
      const std::size_t p = std::min(padding, in.size() - i);
      padding -= p;
      i += p;
      if (content == 0 && padding == 0) {
        in_body = false;
        if (command != 0) done = true;
      }
    }
    return true;
  }
};

Bytes server_frame(bool first, std::uint8_t command, std::span<const std::uint8_t> content) {
  Bytes f;
  if (first) f.insert(f.end(), kUuid.begin(), kUuid.end());
  const std::size_t padding = content.size() < 900 ? 900 - content.size() : 0;
  f.push_back(command);
  f.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(content.size()));
  f.push_back(static_cast<std::uint8_t>(padding >> 8));
  f.push_back(static_cast<std::uint8_t>(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + padding, 0);
  return f;
}

bool has_tls13_server_hello(std::span<const std::uint8_t> b) {
  // supported_versions (0x002b) of length 2 selecting 0x0304.
  const std::uint8_t ext[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  return b.size() > 5 && b[0] == 0x16 && std::search(b.begin(), b.end(), std::begin(ext), std::end(ext)) != b.end();
}

// One connection: outer TLS, VLESS request to a loopback port, Vision both
// ways, then raw or TLS passthrough; ends when both sides closed.
void serve_vision(int listener, SSL_CTX* ctx, VisionLog& log, std::uint16_t mux_port = 0) {
  pollfd lp{listener, POLLIN, 0};
  if (::poll(&lp, 1, 15000) <= 0) return;
  const int client = ::accept(listener, nullptr, nullptr);
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), client);
  if (SSL_accept(ssl.get()) != 1) {
    ::close(client);
    return;
  }
  // version, user id, addon length, addon, command, then for TCP the port
  // and IPv4 address. The Mux command goes to `mux_port`, a VLESS server
  // that speaks mux.cool, under a VLESS header of its own whose response
  // header is taken off before the bytes go back.
  std::uint8_t head[18];
  Bytes addon;
  std::uint8_t rest[8];
  bool ok = ssl_read_exact(ssl.get(), head, 18);
  if (ok) {
    addon.resize(head[17]);
    ok = ssl_read_exact(ssl.get(), addon.data(), addon.size()) && ssl_read_exact(ssl.get(), rest, 1);
  }
  log.request_command = ok ? rest[0] : -1;
  const bool mux = ok && rest[0] == 3 && mux_port != 0;
  if (ok && !mux) ok = ssl_read_exact(ssl.get(), rest + 1, 7);
  const int target = !ok ? -1 : connect_loopback(mux ? mux_port : static_cast<std::uint16_t>(rest[1] << 8 | rest[2]));
  if (target < 0) {
    ::close(client);
    return;
  }
  std::size_t strip = 0;
  if (mux) {
    Bytes request = {0};
    request.insert(request.end(), kUuid.begin(), kUuid.end());
    request.push_back(0);
    request.push_back(3);
    send_all(target, request.data(), request.size());
    strip = 2;
  }
  const std::uint8_t response[2] = {0, 0};
  ssl_write_all(ssl.get(), response, 2);
  FrameParser parser;
  bool client_raw = false, server_raw = false, server_padding = true, first_frame = true;
  bool client_open = true, target_open = true;
  std::array<std::uint8_t, 16384> buf{};
  while (client_open || target_open) {
    pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {target, static_cast<short>(target_open ? POLLIN : 0), 0}};
    const bool pending = client_open && !client_raw && SSL_pending(ssl.get()) > 0;
    if (!pending && ::poll(fds, 2, 10000) <= 0) break;
    if (client_open && (pending || fds[0].revents)) {
      Bytes out;
      ssize_t n = 0;
      if (client_raw) {
        n = ::recv(client, buf.data(), buf.size(), 0);
        if (n > 0) {
          log.raw_from_client += static_cast<std::size_t>(n);
          out.assign(buf.begin(), buf.begin() + n);
        }
      } else {
        n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
        if (n > 0 && !parser.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), out)) n = 0;
        if (parser.done) {
          log.client_last_command = parser.command;
          client_raw = parser.command == 2;
        }
      }
      if (n <= 0) {
        client_open = false;
        ::shutdown(target, SHUT_WR);
      } else if (!send_all(target, out.data(), out.size())) {
        client_open = false;
      }
    }
    if (target_open && fds[1].revents) {
      const ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
      if (n <= 0) {
        target_open = false;
        if (server_raw) {
          ::shutdown(client, SHUT_WR);
        } else {
          SSL_shutdown(ssl.get());
        }
        continue;
      }
      std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
      const std::size_t cut = std::min(strip, chunk.size());
      strip -= cut;
      chunk = chunk.subspan(cut);
      if (chunk.empty()) continue;
      if (server_raw) {
        log.raw_to_client += chunk.size();
        send_all(client, chunk.data(), chunk.size());
      } else if (!server_padding) {
        ssl_write_all(ssl.get(), chunk.data(), chunk.size());
      } else {
        if (has_tls13_server_hello(chunk)) log.tls13_seen = true;
        std::uint8_t command = 0;
        if (chunk.size() >= 3 && chunk[0] == 0x17 && chunk[1] == 3 && chunk[2] == 3) command = log.tls13_seen ? 2 : 1;
        const Bytes f = server_frame(first_frame, command, chunk);
        first_frame = false;
        ssl_write_all(ssl.get(), f.data(), f.size());
        if (command != 0) {
          log.server_last_command = command;
          server_padding = false;
          server_raw = command == 2;
        }
      }
    }
  }
  ::close(target);
  ::close(client);
}

class VisionInnerTls : public ::testing::TestWithParam<const char*> {};

TEST_P(VisionInnerTls, SwitchesToDirectOnlyOverTls13) {
  const std::string version = GetParam();
  // The server thread's TLS writes may meet a client that already left.
  ::signal(SIGPIPE, SIG_IGN);
  auto openssl = proxy_test::find_program("openssl");
  proxy_test::TempDir dir;
  KORU_REQUIRE_PEER(openssl && proxy_test::self_signed_pem(dir), "the openssl tool is needed");
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  const std::uint16_t inner_port = proxy_test::free_port();
  auto s_server = proxy_test::Peer::start({*openssl, "s_server", "-accept", fmt::format("127.0.0.1:{}", inner_port),
                                           "-cert", cert, "-key", key, "-" + version, "-rev", "-quiet"},
                                          dir.path() / "s_server.log");
  ASSERT_TRUE(s_server);
  ASSERT_TRUE(proxy_test::accepting(inner_port));

  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
  std::uint16_t vision_port = 0;
  const int listener = listen_loopback(vision_port);
  VisionLog seen;
  std::thread server([&] { serve_vision(listener, ctx.get(), seen); });

  koru_proxy::VlessOptions vl;
  vl.server = "127.0.0.1";
  vl.port = vision_port;
  vl.uuid = kUuid;
  vl.vision = true;
  koru_proxy::TlsOptions outer;
  outer.server_name = "localhost";
  outer.skip_cert_verify = true;  // the test's self-signed certificate
  vl.chain.push(outer);
  koru_proxy::OutboundBuildContext bctx{"vision", nullptr};
  auto adapter = koru_proxy::OutboundBuilderRegistry::global().find(koru_common::AdapterType::Vless)(
      koru_proxy::OutboundSpec(vl), bctx);
  ASSERT_TRUE(adapter) << adapter.error().text;
  koru_transport::tls::TlsOptions inner_opts;
  inner_opts.sni = "localhost";
  inner_opts.skip_cert_verify = true;
  auto inner_layer = koru_transport::tls::TlsLayer::create(inner_opts);
  ASSERT_TRUE(inner_layer);

  std::string reply;
  koru_common::log::Capture logs;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    koru_common::Metadata m;
    m.destination_ip = asio::ip::make_address("127.0.0.1");
    m.destination_port = inner_port;
    auto vision = co_await (*adapter)->dial_tcp(m);
    EXPECT_TRUE(vision) << (vision ? "" : vision.error().message());
    if (!vision) co_return;
    auto tls = co_await (*inner_layer)->wrap(std::move(*vision));
    EXPECT_TRUE(tls) << (tls ? "" : tls.error().message());
    if (!tls) co_return;
    // The reversing echo of s_server: the first round rides in the last
    // padded frames, the later ones below the outer TLS (over TLS 1.3).
    for (const char* line : {"first round\n", "second round\n", "third round\n"}) {
      (void)co_await koru_common::write_all(**tls, proxy_test::bytes(line));
      (void)co_await (*tls)->flush();
      std::string got;
      std::array<std::uint8_t, 256> buf{};
      while (got.find('\n') == std::string::npos) {
        auto n = co_await (*tls)->read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      reply += got;
    }
    (void)co_await (*tls)->shutdown();
  }, std::chrono::seconds(20)));
  server.join();
  ::close(listener);

  EXPECT_EQ(reply, "dnuor tsrif\ndnuor dnoces\ndnuor driht\n");
  if (version == "tls1_3") {
    EXPECT_TRUE(seen.tls13_seen);
    EXPECT_EQ(seen.client_last_command, 2);
    EXPECT_EQ(seen.server_last_command, 2);
    EXPECT_GT(seen.raw_from_client, 0u);
    EXPECT_GT(seen.raw_to_client, 0u);
    EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug, "direct write passthrough enabled"));
    EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug, "direct passthrough enabled"));
  } else {
    EXPECT_FALSE(seen.tls13_seen);
    EXPECT_EQ(seen.client_last_command, 1);
    EXPECT_EQ(seen.server_last_command, 1);
    EXPECT_EQ(seen.raw_from_client, 0u);
    EXPECT_EQ(seen.raw_to_client, 0u);
    EXPECT_FALSE(logs.contains(koru_common::log::Level::Debug, "passthrough enabled"));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, VisionInnerTls, ::testing::Values("tls1_3", "tls1_2"));

}  // namespace

namespace {

// Vision's UDP rides a mux.cool session of its own: the Mux command goes
// through Vision to the server, which hands the mux.cool frames to v2ray's
// VLESS inbound; v2ray sends the datagrams to a socat echo.
TEST(VisionUdp, RidesItsOwnMuxCoolSession) {
  ::signal(SIGPIPE, SIG_IGN);
  auto openssl = proxy_test::find_program("openssl");
  auto v2ray = proxy_test::find_program("v2ray");
  auto socat = proxy_test::find_program("socat");
  proxy_test::TempDir dir;
  KORU_REQUIRE_PEER(openssl && proxy_test::self_signed_pem(dir), "the openssl tool is needed");
  KORU_REQUIRE_PEER(v2ray, "v2ray is not installed (scripts/setup installs it)");
  KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
  const std::uint16_t vless_port = proxy_test::free_port();
  const auto conf = dir.write("config.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
    "settings": {{"clients": [{{"id": "09080706-0504-0302-0100-010203040506"}}], "decryption": "none"}}}}],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                         vless_port));
  auto v2 = proxy_test::Peer::start({*v2ray, "-config", conf.string()}, dir.path() / "v2ray.log");
  ASSERT_TRUE(v2);
  ASSERT_TRUE(proxy_test::accepting(vless_port));
  const std::uint16_t udp = proxy_test::free_port(proxy_test::PortUse::Udp);
  auto echo = proxy_test::Peer::start({*socat, fmt::format("UDP4-RECVFROM:{},bind=127.0.0.1,fork", udp), "PIPE"},
                                      dir.path() / "socat.log");
  ASSERT_TRUE(echo);
  ASSERT_TRUE(proxy_test::udp_echo_ready(udp));

  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
  std::uint16_t vision_port = 0;
  const int listener = listen_loopback(vision_port);
  VisionLog seen;
  std::thread server([&] { serve_vision(listener, ctx.get(), seen, vless_port); });

  koru_proxy::VlessOptions vl;
  vl.server = "127.0.0.1";
  vl.port = vision_port;
  vl.uuid = kUuid;
  vl.vision = true;
  vl.udp = true;
  koru_proxy::TlsOptions outer;
  outer.server_name = "localhost";
  outer.skip_cert_verify = true;  // the test's self-signed certificate
  vl.chain.push(outer);
  koru_proxy::OutboundBuildContext bctx{"vision", nullptr};
  auto adapter = koru_proxy::OutboundBuilderRegistry::global().find(koru_common::AdapterType::Vless)(
      koru_proxy::OutboundSpec(vl), bctx);
  ASSERT_TRUE(adapter) << adapter.error().text;

  koru_common::log::Capture logs;
  const koru_common::SocketAddr target{asio::ip::make_address("127.0.0.1"), udp};
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    m.destination_ip = target.ip;
    m.destination_port = udp;
    auto conn = co_await (*adapter)->dial_udp(m);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    for (const std::string text : {"first datagram", "second", "third"}) {
      auto sent = co_await (*conn)->send_to(proxy_test::bytes(text), target);
      EXPECT_EQ(sent.value_or(0), text.size());
      std::array<std::uint8_t, 1500> buf{};
      auto got = co_await (*conn)->recv_from(buf);
      EXPECT_TRUE(got) << (got ? "" : got.error().message());
      if (!got) co_return;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), text);
      EXPECT_EQ(got->from, target);
    }
  }, std::chrono::seconds(20)));
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  EXPECT_EQ(seen.request_command, 3);
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug, "VLESS vision UDP (Mux.Cool) connecting to"));
  EXPECT_FALSE(logs.contains(koru_common::log::Level::Warn, "fell back to a bare Cmd::Udp request"));
}

}  // namespace
