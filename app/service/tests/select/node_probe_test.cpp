// The node probe's kinds against scripted loopback servers, on a clock the
// test drives: the server moves the clock on before it answers, so the
// probe's figure is the time the server took on the caller's clock and
// nothing else; what each kind puts on the wire and what passes it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <koru_common/runtime.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_test/refusing_port.hpp>

#include "pendra_service/node_probe.hpp"
#include "pendra_service/node_select.hpp"
#include "support/harness.hpp"

namespace {

using namespace std::chrono_literals;
using pendra_service::ProbeOptions;

// One connection handed to `serve`, then closed; what `serve` read is kept.
class OneConnection {
 public:
  using Serve = std::function<void(int fd, std::string& received)>;
  explicit OneConnection(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      serve_(fd, got);
      {
        std::lock_guard g(mu_);
        received_ = std::move(got);
      }
      ::close(fd);
    });
  }
  ~OneConnection() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }
  std::string received() {
    std::lock_guard g(mu_);
    return received_;
  }

 private:
  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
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

void say(int fd, std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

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
