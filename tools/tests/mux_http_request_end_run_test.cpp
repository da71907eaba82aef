// `koru-cli run` with a VMess-over-TLS node whose smux block lets a carrier
// hold one stream at a time (max-streams: 1), on one I/O thread, for smux,
// yamux and h2mux (the peers of vmess_mux_peers.hpp). Plain HTTP requests go
// through the mixed port from clients that end in each way a client does:
// curl, which exits once it has the response (to a request with and
// without a body), a client that half-closes its socket right after the
// request, and one that keeps its connection open until it has read the
// whole body and closes it then.
//
// Every response arrives whole. Once the client has ended its side, the
// request's stream ends too (an h2mux server, as HTTP/2 servers do, ends its
// answer only once the request's stream has ended), so the relay is over
// within moments and the next request rides the same carrier: the
// multiplexing server never accepts a second one.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "vmess_mux_peers.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::count_of;
using koru_cli_test::read_file;
using koru_cli_test::shell;

constexpr std::size_t kBigBytes = 2u << 20;
constexpr std::string_view kRelayClosed = "HTTP single-request relay closed";

struct Protocol {
  const char* name;
};
void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

class MuxHttpRequestEndRun : public koru_cli_test::VmessMuxPeerTest,
                             public ::testing::WithParamInterface<Protocol> {};

// GET http://127.0.0.1:`http``path` through the HTTP proxy on `proxy`, on a
// connection of the caller's own, with no Connection header (the client
// would keep the connection). `half_close`: the client ends its side right
// after the request. The body as long as the response's Content-Length
// says, read without waiting for the connection's end; or what went wrong.
std::string get_body(std::uint16_t proxy, std::uint16_t http, std::string_view path, bool half_close) {
  const int fd = koru_cli_test::connect_loopback(proxy);
  if (fd < 0) return "no connection to the mixed port";
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string request = fmt::format("GET http://127.0.0.1:{0}{1} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n",
                                          http, path);
  if (!koru_cli_test::write_text(fd, request)) return "the request did not go out";
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string got = koru_cli_test::read_until(fd, "\r\n\r\n", 20s);
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return "no response head: " + got;
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = got.find(kLength);
  if (at == std::string::npos || at > head_end) return "no Content-Length: " + got.substr(0, head_end);
  const std::size_t length = std::stoul(got.substr(at + kLength.size()));
  std::string body = got.substr(head_end + 4);
  if (body.size() < length) body += koru_cli_test::read_some(fd, length - body.size(), 20s);
  return body;
}

TEST_P(MuxHttpRequestEndRun, ARequestLetsGoOfItsStreamOnceItsClientHasEnded) {
  const auto big_path = dir_.path() / "www" / "big.bin";
  const std::string big_sha = koru_cli_test::write_random_file(big_path, kBigBytes);
  const std::string big = read_file(big_path);
  ASSERT_EQ(big.size(), kBigBytes);
  const auto document = write_one_stream_node(vmess_port, GetParam().name);
  // One I/O thread: the end of a relay, which its log line reports, has
  // given its stream's place on the carrier back before the thread takes
  // the next connection.
  Cli cli(document, dir_.path() / "home", dir_.path() / "cli.log", KORU_CLI_PATH, {"--threads", "1"});
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const auto logs = [&] { return cli.output() + mux_log() + read_file(dir_.path() / "v2ray.log"); };
  const std::string origin = fmt::format("http://127.0.0.1:{}", http_port_);
  const auto curl = [&](const std::string& args) {
    return shell(fmt::format("curl -sS --max-time 30 -x http://127.0.0.1:{} {} 2>&1", *port, args));
  };

  struct Client {
    const char* name;
    std::function<std::string()> run;  // what the client received, or what went wrong
    const std::string& want;
  };
  const std::string hello = "hello";
  const Client clients[] = {
      {"curl exits after the response", [&] { return curl(origin + "/file/hello.txt"); }, hello},
      {"curl exits after the response to its body",
       [&] { return curl(fmt::format("--data-binary @{} {}/sha256", big_path.string(), origin)); },
       big_sha},
      {"the client half-closes right after its request",
       [&] { return get_body(*port, http_port_, "/file/big.bin", true); }, big},
      {"the client keeps its connection until it has the body, then closes it",
       [&] { return get_body(*port, http_port_, "/file/big.bin", false); }, big},
      {"curl once more", [&] { return curl(origin + "/file/hello.txt"); }, hello},
  };
  std::size_t closed = 0;
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    const std::string got = client.run();
    EXPECT_EQ(got.size(), client.want.size()) << got.substr(0, 300);
    EXPECT_TRUE(got == client.want) << "the response differs from what the server sent";
    // The request before this one had given its stream back: this one was
    // carried on the same carrier.
    EXPECT_EQ(carriers(), 1u) << logs();
    ++closed;
    ASSERT_TRUE(cli.wait_output([&](const std::string& out) { return count_of(out, kRelayClosed) == closed; }, 10s))
        << "the relay is still open after its client ended\n"
        << logs();
  }
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxHttpRequestEndRun,
                         ::testing::Values(Protocol{"smux"}, Protocol{"yamux"}, Protocol{"h2mux"}),
                         [](const ::testing::TestParamInfo<Protocol>& p) { return std::string(p.param.name); });

}  // namespace
