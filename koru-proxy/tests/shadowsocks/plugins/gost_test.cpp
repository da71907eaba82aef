// gost-plugin: its option reader, the confinement of its certificate paths,
// and the reload of the client certificate against a python3-websockets TLS
// server that reports the client certificate it was shown.

#include <fstream>

#include <gtest/gtest.h>

#include <asio.hpp>

#include <koru_common/log.hpp>

#include "shadowsocks/plugins/gost.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_proxy;
using group_test::run;

TEST(GostPluginOptions, ReadsAndRefuses) {
  auto o =
      gost_plugin::parse_opts("mode=ws;tls;host=h.example;path=/g;certificate=c.pem;private-key=k.pem;mux");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->mode, "websocket");
  EXPECT_TRUE(o->tls);
  EXPECT_TRUE(o->mux);
  EXPECT_EQ(o->certificate, "c.pem");
  EXPECT_EQ(o->private_key, "k.pem");
  auto bad = gost_plugin::parse_opts("mode=quic");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "gost-plugin: unsupported mode 'quic' (only 'websocket' is supported)");
}

bool make_cert(const proxy_test::TempDir& dir, const std::string& cn) {
  auto openssl = proxy_test::find_program("openssl");
  if (!openssl) return false;
  const std::string cmd =
      *openssl +
      " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + cn +
      " -keyout " + (dir.path() / (cn + ".key")).string() + " -out " + (dir.path() / (cn + ".crt")).string() +
      " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` to a temporary file and renames it over `to`.
void replace(const std::filesystem::path& to, const std::string& text) {
  const auto tmp = to.string() + ".new";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, to);
}

TEST(GostTlsSource, PathsStayInsideTheBaseDirectory) {
  proxy_test::TempDir dir;
  auto s = gost_plugin::GostTlsSource::create({}, std::filesystem::path("../outside.crt"), std::nullopt,
                                              dir.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("escapes"), std::string::npos) << s.error();
}

asio::awaitable<koru_common::ProxyStreamPtr> tcp_to(std::uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  asio::error_code ec;
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                           asio::redirect_error(asio::use_awaitable, ec));
  co_return std::make_unique<koru_common::TcpProxyStream>(std::move(s));
}

asio::awaitable<std::string> read_n(koru_common::ProxyStream& s, std::size_t n) {
  std::string got(n, '\0');
  auto r = co_await koru_common::read_exact(s, std::span(reinterpret_cast<std::uint8_t*>(got.data()), n));
  co_return r ? got : "read failed: " + r.error().message();
}

TEST(GostTlsSource, ReloadsReplacedFilesAndKeepsTheLastGoodPair) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules("websockets"), "python3-websockets is not installed");
  proxy_test::TempDir dir;
  const auto server_pem = proxy_test::self_signed_pem(dir);
  ASSERT_TRUE(server_pem);
  ASSERT_TRUE(make_cert(dir, "one"));
  ASSERT_TRUE(make_cert(dir, "two"));
  dir.write("trusted.pem", slurp(dir.path() / "one.crt") + slurp(dir.path() / "two.crt"));
  dir.write("client.crt", slurp(dir.path() / "one.crt"));
  dir.write("client.key", slurp(dir.path() / "one.key"));

  asio::io_context io;
  const std::uint16_t port = proxy_test::free_port();
  auto peer = proxy_test::Peer::start(
      {"/usr/bin/python3", "data/gost_ws_server.py", std::to_string(port), (dir.path() / "cert.pem").string(),
       (dir.path() / "key.pem").string(), (dir.path() / "trusted.pem").string()},
      dir.path() / "server.log");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(proxy_test::accepting(port)) << slurp(dir.path() / "server.log");

  auto opts = gost_plugin::parse_opts("tls;host=localhost;path=/gost");
  ASSERT_TRUE(opts);
  koru_transport::tls::TlsOptions base;
  base.sni = "localhost";
  base.skip_cert_verify = true;
  auto source = gost_plugin::GostTlsSource::create(base, dir.path() / "client.crt", dir.path() / "client.key",
                                                   dir.path());
  ASSERT_TRUE(source) << source.error();

  auto connect = [&]() {
    return run(
        io,
        [&]() -> asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> {
          co_return co_await gost_plugin::wrap(*opts, "127.0.0.1", gost_plugin::current_tls_layer(**source),
                                               co_await tcp_to(port));
        }());
  };
  auto first = connect();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(run(io, read_n(**first, 3)), "one");

  replace(dir.path() / "client.crt", slurp(dir.path() / "two.crt"));
  replace(dir.path() / "client.key", slurp(dir.path() / "two.key"));
  auto second = connect();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(run(io, read_n(**second, 3)), "two");
  // The open connection keeps its certificate and works on.
  ASSERT_TRUE(run(io, koru_common::write_all(**first, proxy_test::bytes("still"))));
  ASSERT_TRUE(run(io, (*first)->flush()));
  EXPECT_EQ(run(io, read_n(**first, 5)), "still");

  using koru_common::log::Level;
  koru_common::log::Capture capture;
  std::filesystem::remove(dir.path() / "client.key");
  auto third = connect();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(run(io, read_n(**third, 3)), "two");
  auto fourth = connect();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(capture.count(Level::Warn, "gost-plugin: key reload: "), 1u);

  // A broken pair keeps the last good one.
  dir.write("client.key", "not a key");
  auto fifth = connect();
  ASSERT_TRUE(fifth);
  EXPECT_EQ(run(io, read_n(**fifth, 3)), "two");
  EXPECT_EQ(capture.count(Level::Warn, "gost-plugin: cert/key reload invalid, keeping last pair"), 1u);
}

}  // namespace
