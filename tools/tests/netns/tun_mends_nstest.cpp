// `koru-cli run` with a TUN block and fake-IP DNS, in this program's own
// network and mount namespace: a UDP flow to a name that only the proxy can
// resolve goes to the proxy by name (dante relays it to a UDP echo server),
// and a hijacked DNS answer too large for UDP comes back cut, with TC set,
// while the resolver file's original waits in the data folder; a download
// of megabytes through the device from a loopback server arrives whole.

#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/netns_process.hpp"
#include "loopback_peers.hpp"
#include "koru_test/require_peer.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::UdpEcho;
using koru_dns::message::Message;
using koru_dns::message::Question;
using koru_dns::message::Record;
namespace dns_type = koru_dns::message::type;
using Bytes = std::vector<std::uint8_t>;

// A query without EDNS.
Bytes query(std::uint16_t id, const std::string& name, std::uint16_t qtype) {
  Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back(Question{dns_test::name(name), qtype, koru_dns::message::kClassIn});
  return dns_test::encode(m);
}

// One UDP exchange from a socket of this namespace; the reply, empty when
// none came (three tries, a second apart).
Bytes exchange(const std::string& ip, std::uint16_t port, const Bytes& out) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  Bytes in(65535);
  ssize_t n = -1;
  for (int attempt = 0; attempt < 3 && n < 0; ++attempt) {
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    n = ::recv(fd, in.data(), in.size(), 0);
  }
  ::close(fd);
  in.resize(n < 0 ? 0 : std::size_t(n));
  return in;
}

class TunMends : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::create_directories(dir_.path() / "home");
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    if (hosts_mounted_) ::umount("/etc/hosts");
  }

  // The document: fake-IP DNS over `nameserver`, TUN routing the fake-IP
  // range with DNS hijack, `extra` (proxies) and the one rule.
  std::filesystem::path document(std::uint16_t nameserver, const std::string& extra,
                                 const std::string& rule) {
    dns_port_ = dns_test::free_port();
    return dir_.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: debug
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  use-system-hosts: false
  nameserver:
    - 127.0.0.1:{}
{}tun:
  enable: true
  auto-route: fake-ip
  dns-hijack:
    - any:53
rules:
  - {}
)",
                                               dns_test::free_port(), dns_port_, nameserver, extra, rule));
  }

  koru_test::TempDir dir_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread io_thread_;
  std::uint16_t dns_port_ = 0;
  bool hosts_mounted_ = false;
};

// The core's own DNS cannot name echo.proxy-only.test (its nameserver says
// NXDOMAIN, and it does not read the hosts file); dante, the SOCKS5 node,
// finds it in the namespace's hosts file. The flow's fake IP gives the name.
TEST_F(TunMends, UdpFlowToANameOnlyTheProxyResolvesGoesByName) {
  const auto danted = koru_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted is needed (scripts/setup installs dante-server)");
  const auto hosts = dir_.write("hosts", "127.0.0.1 localhost\n127.0.0.1 echo.proxy-only.test\n");
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  hosts_mounted_ = true;

  dns_test::UdpServer nameserver(io_, [](const Bytes& q) {
    return std::vector<Bytes>{dns_test::encode(dns_test::reply_to(dns_test::decode_query(q), {}, 3))};
  });
  const std::uint16_t socks_port = dns_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir_, socks_port, true);
  ASSERT_TRUE(dante && koru_test::accepting(socks_port));
  UdpEcho echo;

  const auto doc = document(nameserver.port(),
                            fmt::format("proxies:\n  - name: dante\n    type: socks5\n    server: 127.0.0.1\n"
                                        "    port: {}\n    udp: true\n",
                                        socks_port),
                            "MATCH,dante");
  Cli cli(doc, dir_.path() / "home", dir_.path() / "cli.log");
  ASSERT_TRUE(cli.wait_announced("mixed tcp")) << cli.output();

  const Bytes answer = exchange("127.0.0.1", dns_port_, query(0x5151, "echo.proxy-only.test", dns_type::A));
  auto decoded = koru_dns::message::decode(answer);
  ASSERT_TRUE(decoded && !decoded->answers.empty()) << "no fake IP for the name\n" << cli.output();
  const auto fake = decoded->answers[0].address();
  ASSERT_TRUE(fake);
  ASSERT_EQ(fake->to_string().rfind("198.18.", 0), 0u) << fake->to_string();

  const std::string payload = "koru udp by name";
  const Bytes reply = exchange(fake->to_string(), echo.port(), Bytes(payload.begin(), payload.end()));
  EXPECT_EQ(std::string(reply.begin(), reply.end()), payload) << cli.output();
  const std::string out = cli.output();
  EXPECT_NE(out.find(fmt::format("--> echo.proxy-only.test:{} match", echo.port())), std::string::npos)
      << out;
  EXPECT_EQ(out.find("dst_ip not resolved"), std::string::npos) << out;
  EXPECT_EQ(cli.terminate(SIGTERM, 20s), std::optional<int>(0)) << cli.output();
}

// A TXT answer of three 250-byte strings, asked without EDNS through the
// device: the hijack answers it within 512 bytes, with TC set.
TEST_F(TunMends, HijackedAnswerOverTheUdpLimitComesBackTruncated) {
  dns_test::UdpServer nameserver(io_, [](const Bytes& q) {
    const Message request = dns_test::decode_query(q);
    std::vector<Record> answers;
    for (char c : {'a', 'b', 'c'}) {
      Record r{request.questions[0].name, dns_type::TXT, koru_dns::message::kClassIn, 60, {}};
      r.rdata.push_back(250);
      r.rdata.insert(r.rdata.end(), 250, std::uint8_t(c));
      answers.push_back(std::move(r));
    }
    return std::vector<Bytes>{dns_test::encode(dns_test::reply_to(request, std::move(answers)))};
  });
  const std::string resolv_before = koru_cli_test::read_file("/etc/resolv.conf");
  const auto doc = document(nameserver.port(), "", "MATCH,DIRECT");
  Cli cli(doc, dir_.path() / "home", dir_.path() / "cli.log");
  ASSERT_TRUE(cli.wait_announced("mixed tcp")) << cli.output();
  // The resolver file's original waits in the data folder, for its owner only.
  const auto backup = dir_.path() / "home" / "koru" / "resolv.conf.koru-backup";
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0) << "no backup in the data folder";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(koru_cli_test::read_file(backup), resolv_before);
  EXPECT_NE(::access("/etc/resolv.conf.koru-backup", F_OK), 0);

  // Inside the fake-IP range, so the route leads it into the device.
  const Bytes answer = exchange("198.18.255.53", 53, query(0x7a7a, "big.koru.test", dns_type::TXT));
  ASSERT_FALSE(answer.empty()) << "no hijacked answer\n" << cli.output();
  EXPECT_LE(answer.size(), 512u);
  auto decoded = koru_dns::message::decode(answer);
  ASSERT_TRUE(decoded) << answer.size() << " bytes that do not decode";
  EXPECT_EQ(decoded->header.id, 0x7a7a);
  EXPECT_TRUE(decoded->header.tc);
  EXPECT_LT(decoded->answers.size(), 3u);
  EXPECT_GE(nameserver.queries(), 1u);
  EXPECT_EQ(cli.terminate(SIGTERM, 20s), std::optional<int>(0)) << cli.output();
  EXPECT_EQ(koru_cli_test::read_file("/etc/resolv.conf"), resolv_before);
  EXPECT_FALSE(std::filesystem::exists(backup));
}

// A download of megabytes from a loopback server, by a client whose
// connection goes into the device (the name's fake IP): the relay reads the
// server's bytes into the chunks the TUN connection lends it, and every byte
// arrives as sent, then the end of the stream.
TEST_F(TunMends, ADownloadOfMegabytesThroughTheDeviceArrivesWhole) {
  dns_test::UdpServer nameserver(io_, [](const Bytes& q) {
    const Message request = dns_test::decode_query(q);
    std::vector<Record> answers;
    if (request.questions[0].qtype == dns_type::A)
      answers.push_back(Record::a(request.questions[0].name, 60, asio::ip::make_address_v4("127.0.0.1")));
    return std::vector<Bytes>{dns_test::encode(dns_test::reply_to(request, std::move(answers)))};
  });
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 77;
  Bytes sent(kSize);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t at_len = sizeof at;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &at_len);
  // The server answers the client's first byte with the download, then closes.
  std::thread serving([&] {
    const int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char first = 0;
    if (::recv(c, &first, 1, 0) == 1) {
      for (std::size_t done = 0; done < sent.size();) {
        const ssize_t n =
            ::send(c, sent.data() + done, std::min<std::size_t>(sent.size() - done, 1 << 20), MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(c);
  });
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      ::shutdown(fd, SHUT_RDWR);  // an accept still waiting ends
      if (t.joinable()) t.join();
      ::close(fd);
    }
  } join{serving, server};

  const auto doc = document(nameserver.port(), "", "MATCH,DIRECT");
  Cli cli(doc, dir_.path() / "home", dir_.path() / "cli.log");
  ASSERT_TRUE(cli.wait_announced("mixed tcp")) << cli.output();
  const Bytes answer = exchange("127.0.0.1", dns_port_, query(0x2b2b, "source.koru.test", dns_type::A));
  auto decoded = koru_dns::message::decode(answer);
  ASSERT_TRUE(decoded && !decoded->answers.empty()) << "no fake IP for the name\n" << cli.output();
  const auto fake = decoded->answers[0].address();
  ASSERT_TRUE(fake);
  ASSERT_EQ(fake->to_string().rfind("198.18.", 0), 0u) << fake->to_string();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = at.sin_port;
  ::inet_pton(AF_INET, fake->to_string().c_str(), &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  ASSERT_EQ(::send(fd, "g", 1, MSG_NOSIGNAL), 1);
  Bytes got;
  Bytes buf(1 << 16);
  ssize_t n = 0;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
  const int end = n == 0 ? 0 : errno;
  ::close(fd);
  EXPECT_EQ(end, 0) << std::strerror(end);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the download's bytes changed on the way\n" << cli.output();
  EXPECT_EQ(cli.terminate(SIGTERM, 20s), std::optional<int>(0)) << cli.output();
}

}  // namespace
