#pragma once
// What the VMess and VLESS tests share: the user id, the destinations, the
// python3 oracle's runner, a stream that records what is written and serves
// scripted reads, and a loopback server that records what arrives.

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio.hpp>

#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>

#include "support/peers.hpp"

namespace vmess_vless_test {

using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
using Bytes = std::vector<std::uint8_t>;

inline const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
inline constexpr std::array<std::uint8_t, 16> kUuid = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                                       0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

using proxy_test::to;

using proxy_test::hex;

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The next bytes of a scripted read from `reads` at `pos` into `buf`.
inline std::size_t serve_read(const Bytes& reads, std::size_t& pos, std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), reads.size() - pos);
  std::copy_n(reads.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
  pos += n;
  return n;
}

// A stream that records every inner write and serves scripted reads; each
// write accepts at most `accept` bytes.
class RecordingStream final : public ProxyStream {
 public:
  explicit RecordingStream(Bytes reads = {}, std::size_t accept = SIZE_MAX) : reads_(std::move(reads)), accept_(accept) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_return serve_read(reads_, pos_, buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    const std::size_t n = std::min(data.size(), accept_);
    writes->emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override {
    ++*flushes;
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

  std::shared_ptr<std::vector<Bytes>> writes = std::make_shared<std::vector<Bytes>>();
  std::shared_ptr<int> flushes = std::make_shared<int>(0);

 private:
  Bytes reads_;
  std::size_t pos_ = 0;
  std::size_t accept_;
};

// The adapters against a loopback server that records what arrives.
struct Recorder {
  asio::io_context io;
  std::shared_ptr<std::string> got = std::make_shared<std::string>();
  std::unique_ptr<proxy_test::ScriptedServer> server;
  Recorder() {
    server = std::make_unique<proxy_test::ScriptedServer>(io, [got = got](ProxyStreamPtr s) -> asio::awaitable<void> {
      *got = co_await proxy_test::read_to_end(*s);
    });
  }
  // Runs `body` and the server on one context until both are done.
  void run(std::function<asio::awaitable<void>(std::uint16_t)> body) {
    bool finished = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> {
          co_await body(server->port());
          finished = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(finished);
  }
};

// Debian's v2ray on loopback: a VMess and a VLESS inbound for the user id
// `uuid` (both take the Mux command) and a freedom outbound, its log in
// `dir`. The peer is null when it did not start or does not accept.
struct V2rayInbounds {
  std::unique_ptr<proxy_test::Peer> peer;
  std::uint16_t vmess_port = 0;
  std::uint16_t vless_port = 0;
};

inline V2rayInbounds start_v2ray(const std::string& program, const proxy_test::TempDir& dir,
                                 std::string_view uuid, std::string_view loglevel) {
  V2rayInbounds v;
  v.vmess_port = proxy_test::free_port();
  v.vless_port = proxy_test::free_port();
  while (v.vless_port == v.vmess_port) v.vless_port = proxy_test::free_port();
  const auto conf = dir.write("config.json", fmt::format(R"({{
  "log": {{"loglevel": "{}"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
      "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
      "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}}}
  ],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                         loglevel, v.vmess_port, uuid, v.vless_port, uuid));
  v.peer = proxy_test::Peer::start({program, "-config", conf.string()}, dir.path() / "v2ray.log");
  if (v.peer && (!proxy_test::accepting(v.vmess_port) || !proxy_test::accepting(v.vless_port))) v.peer.reset();
  return v;
}

}  // namespace vmess_vless_test
