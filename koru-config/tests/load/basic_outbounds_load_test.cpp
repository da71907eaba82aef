// A document with only the core's own outbound kinds (direct, reject, pass,
// http, socks5, rematch) loads with the real outbounds, and they dial.

#include <gtest/gtest.h>

#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <koru_config/load_config.hpp>
#include "load/validated_sections.hpp"

namespace {

using koru_common::Metadata;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<void> echo(asio::ip::tcp::socket& socket) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

// Accepts connections; each gets `greet` (the proxy's handshake, reading the
// client's bytes as it goes) and then echoes.
void serve(asio::ip::tcp::acceptor& acceptor,
           std::function<asio::awaitable<bool>(asio::ip::tcp::socket&)> greet) {
  asio::co_spawn(
      acceptor.get_executor(),
      [&acceptor, greet]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(kTuple);
          if (ec) co_return;
          auto one = [](asio::ip::tcp::socket s, auto g) -> asio::awaitable<void> {
            if (co_await g(s)) co_await echo(s);
          };
          asio::co_spawn(acceptor.get_executor(), one(std::move(socket), greet), asio::detached);
        }
      },
      asio::detached);
}

asio::awaitable<bool> read_n(asio::ip::tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(buf), kTuple);
  co_return !ec;
}

asio::awaitable<bool> http_connect_greet(asio::ip::tcp::socket& s) {
  std::string head;
  std::array<char, 1> c{};
  while (!head.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(c), kTuple);
    if (ec) co_return false;
    head.push_back(c[0]);
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(ok), kTuple);
  co_return !ec;
}

asio::awaitable<bool> socks5_greet(asio::ip::tcp::socket& s) {
  if (!co_await read_n(s, 3)) co_return false;  // 05 01 00
  const std::array<std::uint8_t, 2> choice = {0x05, 0x00};
  (void)co_await asio::async_write(s, asio::buffer(choice), kTuple);
  if (!co_await read_n(s, 5 + 9 + 2)) co_return false;  // CONNECT to the name "127.0.0.1"
  const std::array<std::uint8_t, 10> reply = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0, 0};
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), kTuple);
  co_return !ec;
}

TEST(BasicOutboundsLoad, EveryKindDials) {
  asio::io_context io;
  asio::ip::tcp::acceptor echo_acceptor(io, {kV4, 0}), http_acceptor(io, {kV4, 0}), socks_acceptor(io, {kV4, 0});
  serve(echo_acceptor, [](asio::ip::tcp::socket&) -> asio::awaitable<bool> { co_return true; });
  serve(http_acceptor, http_connect_greet);
  serve(socks_acceptor, socks5_greet);
  const std::string yaml = fmt::format(R"(
proxies:
  - {{name: up-http, type: http, server: 127.0.0.1, port: {}}}
  - {{name: up-socks, type: socks5, server: 127.0.0.1, port: {}, udp: true}}
  - {{name: plain, type: direct}}
  - {{name: back, type: rematch, target-sub-rule: sub}}
rules:
  - MATCH,DIRECT
)",
                                       http_acceptor.local_endpoint().port(), socks_acceptor.local_endpoint().port());
  auto loaded = koru_config::load_config(yaml, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& adapters = loaded->sections->adapters;

  struct Case {
    std::string name;
    koru_common::AdapterType kind;
    std::string expect;  // the echo, "" for a sink, or the error
  };
  const std::vector<Case> cases = {
      {"DIRECT", koru_common::AdapterType::Direct, "through"},
      {"COMPATIBLE", koru_common::AdapterType::Compatible, "through"},
      {"plain", koru_common::AdapterType::Direct, "through"},
      {"up-http", koru_common::AdapterType::Http, "through"},
      {"up-socks", koru_common::AdapterType::Socks5, "through"},
      {"REJECT", koru_common::AdapterType::Reject, ""},
      {"PASS", koru_common::AdapterType::Pass, ""},
      {"back", koru_common::AdapterType::Rematch,
       "Proxy error: rematch 'back' is a control outbound \u2014 it cannot open a socket"},
  };
  std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
  for (const Case& c : cases) {
    auto it = adapters.find(c.name);
    ASSERT_NE(it, adapters.end()) << c.name;
    EXPECT_EQ(it->second->adapter_type(), c.kind) << c.name;
    std::string got = "hung";
    asio::io_context client;
    asio::co_spawn(
        client,
        [&]() -> asio::awaitable<void> {
          Metadata m;
          m.host = "127.0.0.1";
          m.destination_port = echo_acceptor.local_endpoint().port();
          auto stream = co_await it->second->dial_tcp(m);
          if (!stream) {
            got = stream.error().message();
            co_return;
          }
          if (!co_await koru_common::write_all(**stream, bytes("through"))) {
            got = "write failed";
            co_return;
          }
          std::string back;
          std::array<std::uint8_t, 64> buf{};
          while (back.size() < 7) {
            auto n = co_await (*stream)->read(buf);
            if (!n || *n == 0) break;
            back.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          got = back;
        },
        asio::detached);
    client.run_for(std::chrono::seconds(10));
    EXPECT_EQ(got, c.expect) << c.name;
  }
  const auto rematch = adapters.find("back")->second->rematch_target();
  ASSERT_TRUE(rematch);
  EXPECT_FALSE(rematch->first);
  EXPECT_EQ(rematch->second ? std::string(rematch->second->view()) : "", "sub");
  io.stop();
  runner.join();
}

}  // namespace
