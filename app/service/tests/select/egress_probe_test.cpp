// The SOCKS5 egress probe against danted, against the embedded engine's own
// listener, and against a scripted loopback server giving bad answers; the
// node probe's kinds against scripted loopback servers on a clock the test
// drives: the server moves the clock on before it answers, so the probe's
// figure is the time the server took on the caller's clock and nothing
// else; what each kind puts on the wire and what passes it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <koru_common/runtime.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_test/loopback_server.hpp>
#include <koru_test/peer_process.hpp>
#include <koru_test/refusing_port.hpp>
#include <koru_test/require_peer.hpp>
#include <tarvo_engine/compiler.hpp>
#include <tarvo_engine/engine.hpp>

#include "pendra_service/node_probe.hpp"
#include "pendra_service/node_select.hpp"
#include "support/harness.hpp"

namespace {

using namespace std::chrono_literals;
using pendra_service::ProbeOptions;
using pendra_service::connectivity_request;
using pendra_service::socks5_egress_probe;

asio::ip::tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// One connection served by a script: before each reply it reads exactly
// the bytes the client is expected to send, then it closes (or, with
// `hold`, keeps the connection open without a word). What it read is kept.
class ScriptedSocks {
 public:
  struct Step {
    std::size_t read;
    std::string reply;
  };
  ScriptedSocks(std::vector<Step> steps, bool hold = false) : steps_(std::move(steps)), hold_(hold) {}
  std::uint16_t port() const { return server_.port(); }
  std::string received() {
    std::lock_guard g(mu_);
    return received_;
  }

 private:
  void serve(int fd) {
    for (const Step& step : steps_) {
      std::string got(step.read, '\0');
      std::size_t have = 0;
      while (have < step.read) {
        const ssize_t n = ::read(fd, got.data() + have, step.read - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      {
        std::lock_guard g(mu_);
        received_.append(got, 0, have);
      }
      if (have < step.read) break;
      if (!step.reply.empty() && ::write(fd, step.reply.data(), step.reply.size()) < 0) break;
    }
    if (hold_) {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
    }
  }

  std::vector<Step> steps_;
  bool hold_;
  std::mutex mu_;
  std::string received_;
  // Last: its thread is gone before the script and the record are.
  koru_test::LoopbackServer server_{[this](int fd) { serve(fd); }, 1};
};

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

class EgressProbe : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{2};

  std::optional<std::uint32_t> probe(std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                                     std::uint64_t step_seconds = 3) {
    auto done = engine_test::run(rt, socks5_egress_probe(loopback(proxy_port), host, port,
                                                         connectivity_request(host), step_seconds),
                                 30s);
    EXPECT_TRUE(done) << "the probe did not end";
    return done.value_or(std::nullopt);
  }
};

TEST_F(EgressProbe, ScriptedAnswers) {
  const std::string host = "check.test";
  const std::string request = connectivity_request(host);
  const std::string connect = bytes({5, 1, 0, 3, 10}) + host + bytes({0, 80});
  const std::string ok_v4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  using Step = ScriptedSocks::Step;
  struct Case {
    std::string what;
    std::vector<Step> steps;
    bool hold;
    bool succeeds;
  };
  const Case cases[] = {
      {"v4 bound address, 204", {{3, bytes({5, 0})}, {connect.size(), ok_v4}, {request.size(), answer}}, false, true},
      {"an error page counts", {{3, bytes({5, 0})}, {connect.size(), ok_v4}, {request.size(), "HTTP/1.1 502 x"}},
       false, true},
      {"v6 bound address",
       {{3, bytes({5, 0})}, {connect.size(), bytes({9, 0, 0, 4}) + std::string(18, '\0')}, {request.size(), "x"}},
       false, true},
      // ATYP 3 with length 0: exactly the 2 port bytes follow; reading more
      // would wait for bytes the server only sends after the request.
      {"domain bound address of length 0",
       {{3, bytes({5, 0})}, {connect.size(), bytes({5, 0, 0, 3, 0, 0, 80})}, {request.size(), "H"}}, false, true},
      {"domain bound address of length 3",
       {{3, bytes({5, 0})}, {connect.size(), bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80})}, {request.size(), "H"}},
       false, true},
      {"05 FF: no acceptable method", {{3, bytes({5, 0xff})}}, true, false},
      {"greeting answered by another version", {{3, bytes({4, 0})}}, true, false},
      {"CONNECT refused (reply 05)", {{3, bytes({5, 0})}, {connect.size(), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       true, false},
      {"CONNECT reply 01", {{3, bytes({5, 0})}, {connect.size(), bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}}, true,
       false},
      {"unknown address type", {{3, bytes({5, 0})}, {connect.size(), bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})}}, true,
       false},
      {"close after the greeting", {{3, bytes({5, 0})}}, false, false},
      {"close inside the bound address", {{3, bytes({5, 0})}, {connect.size(), bytes({5, 0, 0, 1, 127, 0})}}, false,
       false},
      {"close instead of an answer", {{3, bytes({5, 0})}, {connect.size(), ok_v4}, {request.size(), ""}}, false,
       false},
      {"close at once", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSocks server(c.steps, c.hold);
    ASSERT_NE(server.port(), 0);
    const auto got = probe(server.port(), host, 80, 1);
    EXPECT_EQ(got.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(server.received(), bytes({5, 1, 0}) + connect + request);
    }
  }
}

// A silent server with a step limit of 0: the probe gives up (after the one
// second that 0 stands for) instead of waiting for ever.
TEST_F(EgressProbe, SilentServerWithZeroStepLimitGivesUp) {
  ScriptedSocks server({{3, ""}}, true);
  EXPECT_FALSE(probe(server.port(), "check.test", 80, 0));
}

TEST_F(EgressProbe, HostTooLongForTheRequestFails) {
  ScriptedSocks server({});
  EXPECT_FALSE(probe(server.port(), std::string(256, 'a'), 80));
}

TEST_F(EgressProbe, ThroughDanted) {
  auto danted = koru_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted is not installed");
  koru_test::TempDir dir;
  engine_test::HttpServer web(rt);
  const std::uint16_t port = koru_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir, port);
  ASSERT_TRUE(dante);
  ASSERT_TRUE(koru_test::accepting(port));
  EXPECT_TRUE(probe(port, "127.0.0.1", web.port()));
  // Nothing listens behind it: danted refuses the CONNECT.
  EXPECT_FALSE(probe(port, "127.0.0.1", koru_test::free_port()));
}

TEST_F(EgressProbe, ThroughTheEnginesListener) {
  engine_test::HttpServer web(rt);
  tarvo_engine::Engine engine(rt.executor());
  tarvo_engine::ConnectOptions options;
  options.mixed_port = koru_test::free_port();
  options.dns_nameserver = "127.0.0.1";
  options.log_level = "warn";
  auto yaml = tarvo_engine::compile_single_node(engine_test::direct_node(), "direct", std::nullopt, options);
  ASSERT_TRUE(yaml) << yaml.error();
  auto started = engine_test::run(
      rt, tarvo_engine::start_embedded_engine(engine, *yaml, tarvo_engine::StartReason::InitialStart));
  ASSERT_TRUE(started && *started) << (started ? started->error().message() : "start did not end");
  ASSERT_TRUE(engine.listen_addr);
  const std::uint16_t listener = engine.listen_addr->port();
  EXPECT_TRUE(probe(listener, "127.0.0.1", web.port()));
  EXPECT_FALSE(probe(listener, "127.0.0.1", koru_test::free_port()));
  auto stopped = engine_test::run(rt, tarvo_engine::stop_engine(engine));
  EXPECT_TRUE(stopped && *stopped);
}

// One connection handed to `serve`, then closed; what `serve` read is kept.
class OneConnection {
 public:
  using Serve = std::function<void(int fd, std::string& received)>;
  explicit OneConnection(Serve serve) : serve_(std::move(serve)) {}
  std::uint16_t port() const { return server_.port(); }
  asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), port()}; }
  std::string received() {
    std::lock_guard g(mu_);
    return received_;
  }

 private:
  Serve serve_;
  std::mutex mu_;
  std::string received_;
  // Last: its thread is gone before the script and the record are.
  koru_test::LoopbackServer server_{[this](int fd) {
                                      std::string got;
                                      serve_(fd, got);
                                      std::lock_guard g(mu_);
                                      received_ = std::move(got);
                                    },
                                    1};
};

// Reads exactly `n` bytes (fewer when the peer closes) onto `into`.
bool read_n(int fd, std::size_t n, std::string& into) {
  std::string got(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = ::read(fd, got.data() + have, n - have);
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  into.append(got, 0, have);
  return have == n;
}

// Reads up to the blank line that ends a request head.
bool read_head(int fd, std::string& into) {
  char c;
  while (into.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) return false;
    into += c;
  }
  return true;
}

void say(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

class NodeProbe : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{2};
  std::shared_ptr<koru_common::time::ManualTimeSource> time = std::make_shared<koru_common::time::ManualTimeSource>();

  std::optional<std::uint32_t> probe(ProbeOptions options) {
    auto done = engine_test::run(rt, pendra_service::probe_node(std::move(options), time), 30s);
    EXPECT_TRUE(done) << "the probe did not end";
    return done.value_or(std::nullopt);
  }
};

// Through the listener as SOCKS5: the target by name, the request once the
// tunnel stands; the first byte of whatever comes back passes.
TEST_F(NodeProbe, Socks5EgressTimesTheAnswerOnTheCallersClock) {
  const std::string request = pendra_service::connectivity_request("check.test");
  const std::string connect = bytes({5, 1, 0, 3, 10}) + "check.test" + bytes({0, 80});
  struct Case {
    const char* what;
    std::string answer;  // empty: closed instead
    std::optional<std::uint32_t> figure;
  };
  const Case cases[] = {
      {"an answer after 250 ms", "HTTP/1.1 204 No Content\r\n\r\n", 250},
      {"one byte of an error page", "H", 250},
      {"closed instead of an answer", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneConnection server([&](int fd, std::string& got) {
      if (!read_n(fd, 3, got)) return;
      say(fd, bytes({5, 0}));
      if (!read_n(fd, connect.size(), got)) return;
      say(fd, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
      if (!read_n(fd, request.size(), got)) return;
      time->advance(250ms);
      say(fd, c.answer);
    });
    EXPECT_EQ(probe(ProbeOptions::socks5_egress(server.endpoint(), "check.test", 80, request, 2s)), c.figure);
    EXPECT_EQ(server.received(), bytes({5, 1, 0}) + connect + request);
  }
}

// Through the listener as an HTTP proxy: the URL in absolute form; only a
// status from 200 to 299 passes.
TEST_F(NodeProbe, HttpEgressPassesOnASuccessStatus) {
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::uint32_t> figure;
  };
  const Case cases[] = {
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 250},
      {"299", "HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n", 250},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"502 from a node that cannot reach out", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
       std::nullopt},
      {"no HTTP at all", "H", std::nullopt},
      {"closed", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneConnection proxy([&](int fd, std::string& got) {
      if (!read_head(fd, got)) return;
      time->advance(250ms);
      say(fd, c.answer);
    });
    EXPECT_EQ(probe(ProbeOptions::http_egress("127.0.0.1", proxy.port(), "http://check.test/generate_204", 5s)),
              c.figure);
    EXPECT_TRUE(proxy.received().starts_with("GET http://check.test/generate_204 HTTP/1.1\r\n")) << proxy.received();
  }
}

// The entry only: a port that takes the connection passes at once, whatever
// it then does; a refused one fails.
TEST_F(NodeProbe, LatencyIsTheEntrysConnect) {
  OneConnection closes([](int, std::string&) {});
  koru_test::RefusingPort refusing;
  EXPECT_EQ(probe(ProbeOptions::latency("127.0.0.1", closes.port(), 2s)), 0u);
  EXPECT_EQ(probe(ProbeOptions::latency("127.0.0.1", refusing.port(), 2s)), std::nullopt);
  EXPECT_EQ(probe(ProbeOptions::latency("localhost", refusing.port(), 2s)), std::nullopt);  // by name
}

}  // namespace
