// The core's group builders behind a real load: a document whose groups of
// every kind sit over koru's own SOCKS5 outbounds loads, and each group dials
// through loopback SOCKS5 servers to a loopback echo server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <koru_common/group_scope.hpp>
#include <koru_config/load_config.hpp>
#include <koru_config/selector_store.hpp>
#include <koru_proxy/groups.hpp>
#include "graph/group_builders.hpp"
#include "graph/proxy_group_parser.hpp"
#include "load/validated_sections.hpp"

#include "support/fake_dns.hpp"

namespace koru_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using koru_common::AdapterPtr;

template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  return out;
}

// A loopback listener serving each connection with `serve`; the listener's
// handle travels with its accept loop, which may start after it is gone.
class Listener {
 public:
  using Serve = std::function<asio::awaitable<void>(std::shared_ptr<tcp::socket>)>;
  Listener(asio::io_context& io, Serve serve)
      : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(io, loop(acceptor_, std::move(serve)), asio::detached);
  }
  ~Listener() {
    asio::error_code ec;
    acceptor_->close(ec);
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  static asio::awaitable<void> loop(std::shared_ptr<tcp::acceptor> acceptor, Serve serve) {
    for (;;) {
      asio::error_code ec;
      tcp::socket s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !acceptor->is_open()) co_return;
      asio::co_spawn(acceptor->get_executor(), serve(std::make_shared<tcp::socket>(std::move(s))),
                     asio::detached);
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[4096];
  asio::error_code ec;
  for (;;) {
    const std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  to->shutdown(tcp::socket::shutdown_send, ec);
}

// A SOCKS5 server without authentication that only connects to 127.0.0.1;
// it records each CONNECT target as "host:port".
struct Socks5Server {
  explicit Socks5Server(asio::io_context& io)
      : targets(std::make_shared<std::vector<std::string>>()),
        listener(io, [t = targets](std::shared_ptr<tcp::socket> s) { return serve(s, t); }) {}

  static asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s,
                                     std::shared_ptr<std::vector<std::string>> targets) {
    asio::error_code ec;
    auto r = asio::redirect_error(asio::use_awaitable, ec);
    std::uint8_t head[2];
    co_await asio::async_read(*s, asio::buffer(head), r);
    if (ec || head[0] != 5) co_return;
    std::vector<std::uint8_t> methods(head[1]);
    co_await asio::async_read(*s, asio::buffer(methods), r);
    const std::uint8_t choice[2] = {5, 0};
    co_await asio::async_write(*s, asio::buffer(choice), r);
    std::uint8_t req[4];
    co_await asio::async_read(*s, asio::buffer(req), r);
    if (ec || req[1] != 1) co_return;
    std::string host;
    if (req[3] == 1) {
      std::uint8_t v4[4];
      co_await asio::async_read(*s, asio::buffer(v4), r);
      host = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    } else if (req[3] == 3) {
      std::uint8_t len = 0;
      co_await asio::async_read(*s, asio::buffer(&len, 1), r);
      host.resize(len);
      co_await asio::async_read(*s, asio::buffer(host), r);
    } else {
      co_return;
    }
    std::uint8_t port_bytes[2];
    co_await asio::async_read(*s, asio::buffer(port_bytes), r);
    if (ec) co_return;
    const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
    targets->push_back(fmt::format("{}:{}", host, port));
    auto onward = std::make_shared<tcp::socket>(s->get_executor());
    if (host == "127.0.0.1")
      co_await onward->async_connect({asio::ip::address_v4::loopback(), port}, r);
    const bool ok = host == "127.0.0.1" && !ec;
    const std::uint8_t reply[10] = {5, static_cast<std::uint8_t>(ok ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(*s, asio::buffer(reply), r);
    if (!ok || ec) co_return;
    asio::co_spawn(s->get_executor(), pump(s, onward), asio::detached);
    co_await pump(onward, s);
  }

  std::shared_ptr<std::vector<std::string>> targets;
  Listener listener;
};

asio::awaitable<void> echo(std::shared_ptr<tcp::socket> s) { co_await pump(s, s); }

asio::awaitable<void> http_204(std::shared_ptr<tcp::socket> s) {
  std::string head;
  char buf[1024];
  asio::error_code ec;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    head.append(buf, n);
  }
  const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  co_await asio::async_write(*s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

class GroupBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    group_builders::install(GroupBuilderRegistry::global());
    std::string pattern = (fs::temp_directory_path() / "koru-groups-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string document() const {
    const std::string probe = fmt::format("http://127.0.0.1:{}/generate_204", http_.port());
    return fmt::format(
        "proxies:\n"
        "  - {{name: s1, type: socks5, server: 127.0.0.1, port: {0}}}\n"
        "  - {{name: s2, type: socks5, server: 127.0.0.1, port: {1}}}\n"
        "  - {{name: dead, type: socks5, server: 127.0.0.1, port: {2}}}\n"
        "proxy-groups:\n"
        "  - {{name: pick, type: select, proxies: [s1, s2]}}\n"
        "  - {{name: auto, type: url-test, url: '{3}', interval: 300, tolerance: 50, proxies: [s1, s2]}}\n"
        "  - {{name: fb, type: fallback, url: '{3}', interval: 60, proxies: [dead, s2]}}\n"
        "  - {{name: lb, type: load-balance, strategy: round-robin, url: '{3}', interval: 300, proxies: [s1, s2]}}\n"
        "  - {{name: hash, type: load-balance, strategy: consistent-hashing, url: '{3}', proxies: [s1, s2]}}\n"
        "  - {{name: chain, type: relay, proxies: [s1, s2]}}\n"
        "  - {{name: outer, type: select, proxies: [fb, chain]}}\n",
        socks_a_.listener.port(), socks_b_.listener.port(), closed_port_, probe);
  }

  // Dials `group` to the echo server and exchanges one line; the member the
  // group used, or the failure.
  std::string exchange(const AdapterPtr& group) {
    koru_common::Metadata m;
    m.host = koru_common::CompactText("127.0.0.1");
    m.destination_ip = asio::ip::address_v4::loopback();
    m.destination_port = echo_.port();
    auto scope = std::make_shared<koru_common::GroupDialScope>();
    auto result = run(io_, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await koru_common::group::dial_in_scope(group->dial_tcp(m), std::string(group->name()), scope);
      if (!stream) co_return "error: " + stream.error().message();
      const std::string ping = "ping\n";
      auto sent = co_await koru_common::write_all(**stream, {reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()});
      if (!sent) co_return "error: " + sent.error().message();
      std::uint8_t back[5];
      auto got = co_await koru_common::read_exact(**stream, back);
      if (!got) co_return "error: " + got.error().message();
      if (std::string(reinterpret_cast<const char*>(back), 5) != ping) co_return std::string("error: echo mismatch");
      co_return scope->take_member().value_or("(none)");
    }());
    return result.value_or("error: did not finish");
  }

  static std::uint16_t closed_port(asio::io_context& io) {
    Listener gone(io, echo);
    return gone.port();
  }

  asio::io_context io_;
  Socks5Server socks_a_{io_};
  Socks5Server socks_b_{io_};
  Listener echo_{io_, echo};
  Listener http_{io_, http_204};
  std::uint16_t closed_port_ = closed_port(io_);
  fs::path dir_;
  test_support::ScopedDnsFactory dns_;
};

}  // namespace

TEST_F(GroupBuilders, EveryKindLoadsAndDials) {
  auto loaded = load_config(document(), std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const AdapterRegistry& adapters = loaded->sections->adapters;
  struct Case {
    std::string group;
    koru_common::AdapterType type;
    std::string used;
  } cases[] = {
      {"pick", koru_common::AdapterType::Selector, "s1"},
      {"auto", koru_common::AdapterType::URLTest, ""},  // both answer in about the same time
      {"fb", koru_common::AdapterType::Fallback, "s2"},  // dead fails its check
      {"lb", koru_common::AdapterType::LoadBalance, "s1"},
      {"lb", koru_common::AdapterType::LoadBalance, "s2"},
      {"hash", koru_common::AdapterType::LoadBalance, ""},
      {"chain", koru_common::AdapterType::Relay, "(none)"},
      {"outer", koru_common::AdapterType::Selector, "fb"},
  };
  for (const auto& c : cases) {
    const AdapterPtr group = adapters.at(c.group);
    EXPECT_EQ(group->adapter_type(), c.type) << c.group;
    const std::string used = exchange(group);
    if (c.used.empty()) {
      EXPECT_TRUE(used == "s1" || used == "s2") << c.group << ": " << used;
    } else {
      EXPECT_EQ(used, c.used) << c.group;
    }
  }
  EXPECT_EQ(adapters.at("fb")->current_member({})->name(), "s2");

  // The relay chain: s1's server opened the way to s2's, which reached the echo server.
  const std::string s2_server = fmt::format("127.0.0.1:{}", socks_b_.listener.port());
  const std::string echo_target = fmt::format("127.0.0.1:{}", echo_.port());
  int relayed = 0;
  for (const auto& t : *socks_a_.targets) relayed += t == s2_server;
  EXPECT_EQ(relayed, 1);

  // Select is switched at run time.
  auto pick = std::dynamic_pointer_cast<koru_proxy::Selector>(adapters.at("pick"));
  ASSERT_TRUE(pick);
  ASSERT_TRUE(pick->select("s2").has_value());
  EXPECT_EQ(exchange(pick), "s2");
  EXPECT_EQ(socks_b_.targets->back(), echo_target);
}

TEST_F(GroupBuilders, SelectStartsFromTheSavedChoice) {
  {
    std::ofstream(dir_ / kSelectorCacheFile) << R"({"pick": "s2"})";
  }
  auto loaded = load_config(document(), dir_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto pick = std::dynamic_pointer_cast<koru_proxy::Selector>(loaded->sections->adapters.at("pick"));
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->selected(), "s2");
  EXPECT_EQ(exchange(pick), "s2");
  ASSERT_TRUE(pick->select("s1").has_value());
  EXPECT_EQ(loaded->selector_store->get("pick"), "s1");
}
}  // namespace koru_config
