#pragma once
// The scripted HTTP/1.1 server (http_fixture.py, run by Debian's python3) on
// 127.0.0.1 for the tests of the HTTP client and of what uses it, plain or
// with TLS from a test CA; and a runner for one coroutine on a fresh
// io_context.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "koru_test/peer_process.hpp"

namespace tarvo_test {

struct HttpFixture {
  std::unique_ptr<koru_test::Peer> peer;
  std::uint16_t port = 0;
  bool tls = false;
  std::filesystem::path log;

  // "http://127.0.0.1:<port>" (or https) followed by the path.
  std::string url(std::string_view path) const;
  // The requests served so far, oldest first.
  std::vector<nlohmann::json> requests() const;
};

// A test CA's PEM file and the server certificate (for 127.0.0.1 and
// "fixture.test") it signed, made by the openssl program in `dir`.
struct FixtureCerts {
  std::filesystem::path ca_pem, cert, key;
};
std::optional<FixtureCerts> make_fixture_certs(const std::filesystem::path& dir);

// None when python3 or the server does not come up within five seconds.
std::optional<HttpFixture> start_http_fixture(const koru_test::TempDir& dir,
                                              const std::optional<FixtureCerts>& tls = std::nullopt);

// tinyproxy on 127.0.0.1 for loopback clients, CONNECT allowed to
// `connect_port` only; none when it does not come up.
struct Tinyproxy {
  std::unique_ptr<koru_test::Peer> peer;
  std::uint16_t port = 0;
};
std::optional<Tinyproxy> start_tinyproxy(const koru_test::TempDir& dir, const std::string& program,
                                         std::uint16_t connect_port);

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::optional<T>* out) {
  T value = co_await std::move(op);
  out->emplace(std::move(value));
}

// Runs `op` on `io` for at most `limit`; none when it did not end.
template <class T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> op,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  asio::co_spawn(io, store_result(std::move(op), &out), asio::detached);
  io.restart();
  io.run_for(limit);
  return out;
}

}  // namespace tarvo_test
