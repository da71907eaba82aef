// A document with vmess and vless nodes loads them as the real outbounds, and
// they dial through Debian's v2ray (started here on loopback) to an echo, as
// a new user's first configuration would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <koru_config/load_config.hpp>
#include "koru_test/peer_process.hpp"
#include "load/validated_sections.hpp"
#include "koru_test/require_peer.hpp"

extern char** environ;

namespace {

using koru_common::Metadata;
using koru_test::accepting;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

using koru_test::free_port;

// v2ray with a VMess and a VLESS inbound and a freedom outbound, stopped
// with the object.
class V2ray {
 public:
  V2ray(std::uint16_t vmess, std::uint16_t vless) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("koru-config-v2ray-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    const auto conf = dir_ / "config.json";
    std::ofstream(conf) << fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess", "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
      "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}}}
  ],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                       vmess, kUuid, vless, kUuid);
    const std::string prog = "/usr/bin/v2ray", flag = "-config", path = conf.string();
    char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(flag.c_str()),
                    const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "v2ray.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~V2ray() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return pid_ > 0; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

asio::awaitable<void> echo(asio::ip::tcp::socket s) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

TEST(VmessVlessLoad, NodesDialThroughV2ray) {
  KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/v2ray"), "v2ray is not installed (scripts/setup installs it)");
  const std::uint16_t vmess_port = free_port();
  std::uint16_t vless_port = free_port();
  while (vless_port == vmess_port) vless_port = free_port();
  V2ray server(vmess_port, vless_port);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(accepting(vmess_port));
  ASSERT_TRUE(accepting(vless_port));

  asio::io_context io;
  asio::ip::tcp::acceptor echo_acceptor(io, {kV4, 0});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await echo_acceptor.async_accept(kTuple);
          if (ec) co_return;
          asio::co_spawn(io, echo(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  const std::string yaml = fmt::format(R"(
proxies:
  - {{name: vm, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: aes-128-gcm, udp: true}}
  - {{name: vm-auto, type: vmess, server: 127.0.0.1, port: {}, uuid: {}}}
  - {{name: vl, type: vless, server: 127.0.0.1, port: {}, uuid: {}, udp: true}}
rules:
  - MATCH,vm
)",
                                       vmess_port, kUuid, vmess_port, kUuid, vless_port, kUuid);
  auto loaded = koru_config::load_config(yaml, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& adapters = loaded->sections->adapters;
  std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
  for (const char* name : {"vm", "vm-auto", "vl"}) {
    auto it = adapters.find(name);
    ASSERT_NE(it, adapters.end()) << name;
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
          const std::string text = "through v2ray";
          auto w = co_await koru_common::write_all(
              **stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          if (!w) {
            got = "write failed";
            co_return;
          }
          std::string back;
          std::array<std::uint8_t, 64> buf{};
          while (back.size() < text.size()) {
            auto n = co_await (*stream)->read(buf);
            if (!n || *n == 0) break;
            back.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          got = back;
        },
        asio::detached);
    client.run_for(std::chrono::seconds(10));
    EXPECT_EQ(got, "through v2ray") << name;
  }
  io.stop();
  runner.join();
}

}  // namespace
