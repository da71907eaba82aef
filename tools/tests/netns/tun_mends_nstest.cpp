// `koru-cli run` with a TUN block and fake-IP DNS, in this program's own
// network and mount namespace: a UDP flow to a name that only the proxy can
// resolve goes to the proxy by name (dante relays it to a UDP echo server),
// and a hijacked DNS answer too large for UDP comes back cut, with TC set,
// while the resolver file's original waits in the data folder; a download
// of megabytes through the device from a loopback server arrives whole, and
// so do a download and an upload of megabytes at once, direct and through a
// node (Debian's ss-server, trojan) that reaches the server by its name; a
// client still sending when the server fails after its end is reset; a
// client that resets while its upload waits on a server that reads nothing
// is let go at once.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/netns_process.hpp"
#include "loopback_peers.hpp"
#include "koru_test/require_peer.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/tcp_window.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "trojan_peer.hpp"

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

// A nameserver's answer to `q`: every name is 127.0.0.1 (A), with no other
// records.
std::vector<Bytes> answer_loopback(const Bytes& q) {
  const Message request = dns_test::decode_query(q);
  std::vector<Record> answers;
  if (request.questions[0].qtype == dns_type::A)
    answers.push_back(Record::a(request.questions[0].name, 60, asio::ip::make_address_v4("127.0.0.1")));
  return std::vector<Bytes>{dns_test::encode(dns_test::reply_to(request, std::move(answers)))};
}

// Every send and receive on `fd` waits at most 10 s.
void bound_waits(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
    nameservers_.clear();  // closed once no thread serves them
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

  // A nameserver on loopback answering by `script`, served by the fixture's
  // thread until the test's end.
  dns_test::UdpServer& serve_names(dns_test::Script script) {
    nameservers_.push_back(std::make_unique<dns_test::UdpServer>(io_, std::move(script)));
    return *nameservers_.back();
  }

  // The fake IP the core's DNS gives `name` (asked with the query id `id`);
  // empty, the failure reported, when its answer holds none in the range.
  std::string fake_ip_of(const std::string& name, std::uint16_t id, Cli& cli) {
    const Bytes answer = exchange("127.0.0.1", dns_port_, query(id, name, dns_type::A));
    auto decoded = koru_dns::message::decode(answer);
    const auto address = decoded && !decoded->answers.empty() ? decoded->answers[0].address() : std::nullopt;
    if (!address) {
      ADD_FAILURE() << "no fake IP for " << name << "\n" << cli.output();
      return {};
    }
    if (address->to_string().rfind("198.18.", 0) != 0) {
      ADD_FAILURE() << name << " got " << address->to_string() << ", outside the fake-IP range";
      return {};
    }
    return address->to_string();
  }

  // A TCP connection from this namespace to `ip`:`port` (a fake IP: into the
  // device), its waits bounded, with a receive buffer of `rcvbuf` bytes when
  // that is not 0; -1, the failure reported, when it cannot connect.
  static int dial(const std::string& ip, std::uint16_t port, int rcvbuf = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bound_waits(fd);
    if (rcvbuf != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "connect to " << ip << ":" << port << ": " << std::strerror(errno);
      ::close(fd);
      return -1;
    }
    return fd;
  }

  koru_test::TempDir dir_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread io_thread_;
  std::vector<std::unique_ptr<dns_test::UdpServer>> nameservers_;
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

  dns_test::UdpServer& nameserver = serve_names([](const Bytes& q) {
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

  const std::string fake = fake_ip_of("echo.proxy-only.test", 0x5151, cli);
  ASSERT_FALSE(fake.empty());

  const std::string payload = "koru udp by name";
  const Bytes reply = exchange(fake, echo.port(), Bytes(payload.begin(), payload.end()));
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
  dns_test::UdpServer& nameserver = serve_names([](const Bytes& q) {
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
  dns_test::UdpServer& nameserver = serve_names(answer_loopback);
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
  const std::string fake = fake_ip_of("source.koru.test", 0x2b2b, cli);
  ASSERT_FALSE(fake.empty());
  const int fd = dial(fake, ntohs(at.sin_port));
  ASSERT_GE(fd, 0);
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

// ---- megabytes both ways, direct and through a node

// The byte at `i` of the stream `seed` names: each direction has its own.
std::uint8_t pattern(std::uint32_t seed, std::size_t i) {
  return static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 11);
}

inline constexpr std::uint32_t kDownSeed = 0;
inline constexpr std::uint32_t kUpSeed = 0x9e3779b9u;

// What one side of a connection has read of the stream `seed`: how many
// bytes, where the first one that was not the stream's lay, and how its
// reads ended (none while they go on).
struct Received {
  std::size_t bytes = 0;
  std::optional<std::size_t> first_wrong;
  std::optional<int> end;  // 0: the end of the stream; else the error

  // Reads on until `until` bytes in all, or the stream's end or failure.
  void read(int fd, std::uint32_t seed, std::size_t until) {
    std::vector<std::uint8_t> buf(1 << 16);
    while (bytes < until && !end) {
      const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), until - bytes), 0);
      if (n <= 0) {
        end = n == 0 ? 0 : errno;
        return;
      }
      for (std::size_t i = 0; i < std::size_t(n) && !first_wrong; ++i)
        if (buf[i] != pattern(seed, bytes + i)) first_wrong = bytes + i;
      bytes += std::size_t(n);
    }
  }
  std::string end_text() const { return !end ? "none yet" : *end == 0 ? "the end" : std::strerror(*end); }
};

// Sends `size` bytes of the stream `seed`; true when all went.
bool send_all(int fd, std::uint32_t seed, std::size_t size) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(buf.size(), size - done);
    for (std::size_t i = 0; i < piece; ++i) buf[i] = pattern(seed, done + i);
    for (std::size_t at = 0; at < piece;) {
      const ssize_t n = ::send(fd, buf.data() + at, piece - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += std::size_t(n);
    }
    done += piece;
  }
  return true;
}

// A loopback server that takes one connection and at once sends `size`
// bytes of the download's stream and reads the upload's up to its end; then
// it closes. It leaves the end to the client: a server that closes both
// ways once one side has ended (ss-server does) would otherwise cut the
// upload short.
class DuplexSource {
 public:
  explicit DuplexSource(std::size_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DuplexSource() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  DuplexSource(const DuplexSource&) = delete;
  DuplexSource& operator=(const DuplexSource&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the server's end (10 s for a connection at most): whether it
  // accepted one.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }
  const Received& upload() const { return upload_; }
  bool sent_download() const { return sent_; }

 private:
  void serve() {
    const int c = koru_cli_test::accept_within(fd_, 10000);
    if (c < 0) return;
    accepted_ = true;
    bound_waits(c);
    std::thread sending([&] { sent_ = send_all(c, kDownSeed, size_); });
    upload_.read(c, kUpSeed, size_ + 1);  // one byte more than sent: the end must come instead
    sending.join();
    ::close(c);
  }

  std::size_t size_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool accepted_ = false;
  bool sent_ = false;
  Received upload_;
  std::thread thread_;
};

// Where a row's connection goes: DIRECT, or a Debian server as the core's
// node "node", started in the test's folder with its names resolved by the
// nameserver on the given port or the hosts file.
struct Route {
  const char* name;
  std::vector<const char*> programs;  // the peers it needs
  const char* target;                 // the rule's
  const char* log;                    // the server's log in the test's folder, if any
  // The core's "proxies" entries; none when the server did not start.
  std::function<std::optional<std::string>(const koru_test::TempDir& dir, std::uint16_t nameserver,
                                           std::vector<std::unique_ptr<koru_test::Peer>>& peers)>
      start;
};

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

std::optional<std::string> start_direct(const koru_test::TempDir&, std::uint16_t,
                                        std::vector<std::unique_ptr<koru_test::Peer>>&) {
  return "";
}

std::optional<std::string> start_ss_server(const koru_test::TempDir& dir, std::uint16_t nameserver,
                                           std::vector<std::unique_ptr<koru_test::Peer>>& peers) {
  const std::uint16_t port = dns_test::free_port();
  auto ss = koru_test::Peer::start(
      {*koru_test::find_program("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "ss-pass",
       "-m", "aes-256-gcm", "-v", "-d", fmt::format("127.0.0.1:{}", nameserver)},
      dir.path() / "ss.log");
  if (!ss || !koru_test::accepting(port)) return std::nullopt;
  peers.push_back(std::move(ss));
  return fmt::format(
      "proxies:\n  - {{name: node, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, "
      "password: ss-pass}}\n",
      port);
}

std::optional<std::string> start_trojan(const koru_test::TempDir& dir, std::uint16_t,
                                        std::vector<std::unique_ptr<koru_test::Peer>>& peers) {
  // What is no Trojan goes to a port nobody listens on.
  auto tj =
      koru_cli_test::start_trojan(*koru_test::find_program("trojan"), *koru_test::find_program("openssl"),
                                  dir, "trojan-pass", dns_test::free_port());
  if (!tj || !koru_test::accepting(tj->port)) return std::nullopt;
  peers.push_back(std::move(tj->peer));
  return fmt::format(
      "proxies:\n  - {{name: node, type: trojan, server: 127.0.0.1, port: {}, "
      "password: trojan-pass, sni: localhost, skip-cert-verify: true}}\n",
      tj->port);
}

class TunBothWays : public TunMends, public ::testing::WithParamInterface<Route> {};

// A client whose connection goes into the device (the name's fake IP) sends
// megabytes while it receives as many, through a small receive buffer, so
// that its window fills and empties many times, then ends its side. Past a
// direction's first 128 KiB the download is read into the chunks the TUN
// connection lends: from the socket for DIRECT, by the node's stream (its
// decryption) through a node. Every byte of both directions arrives as
// sent, each side then sees the other's end, and the core reports the
// connection closed without a fault.
TEST_P(TunBothWays, MegabytesEachWayArriveWholeAndTheConnectionEndsCleanly) {
  const Route& route = GetParam();
  for (const char* program : route.programs)
    KORU_REQUIRE_PEER(koru_test::find_program(program), program << " is needed (scripts/setup installs it)");
  // The hosts file names the server for a node that looks names up there.
  const auto hosts = dir_.write("hosts", "127.0.0.1 localhost\n127.0.0.1 source.koru.test\n");
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  hosts_mounted_ = true;
  dns_test::UdpServer& nameserver = serve_names(answer_loopback);
  std::vector<std::unique_ptr<koru_test::Peer>> peers;
  const std::optional<std::string> proxies = route.start(dir_, nameserver.port(), peers);
  ASSERT_TRUE(proxies) << route.name << ": the server did not start";

  constexpr std::size_t kSize = 8 * 1024 * 1024 + 77;
  DuplexSource source(kSize);
  ASSERT_NE(source.port(), 0);
  const auto doc = document(nameserver.port(), *proxies, fmt::format("MATCH,{}", route.target));
  Cli cli(doc, dir_.path() / "home", dir_.path() / "cli.log");
  ASSERT_TRUE(cli.wait_announced("mixed tcp")) << cli.output();
  const std::string fake = fake_ip_of("source.koru.test", 0x3c3c, cli);
  ASSERT_FALSE(fake.empty());
  const int fd = dial(fake, source.port(), 64 * 1024);
  ASSERT_GE(fd, 0);
  bool uploaded = false;
  std::thread uploading([&] { uploaded = send_all(fd, kUpSeed, kSize); });
  Received down;
  down.read(fd, kDownSeed, kSize);
  uploading.join();
  // Both directions done: the client ends its side, and the end comes back.
  const bool whole = down.bytes == kSize && !down.end;
  ::shutdown(fd, SHUT_WR);
  down.read(fd, kDownSeed, kSize + 1);
  ::close(fd);
  const bool reached = source.finish();
  const auto why = [&] {
    return cli.output() + (route.log ? koru_cli_test::read_file(dir_.path() / route.log) : std::string());
  };

  EXPECT_TRUE(whole) << "the download stopped at " << down.bytes << " B: " << down.end_text() << "\n"
                     << why();
  EXPECT_EQ(down.bytes, kSize);
  EXPECT_EQ(down.end, std::optional<int>(0)) << down.end_text();
  EXPECT_FALSE(down.first_wrong) << "the download's byte " << *down.first_wrong << " changed on the way";
  EXPECT_TRUE(uploaded) << why();
  ASSERT_TRUE(reached) << "the server was never reached\n" << why();
  EXPECT_TRUE(source.sent_download());
  EXPECT_EQ(source.upload().bytes, kSize) << source.upload().end_text() << "\n" << why();
  EXPECT_EQ(source.upload().end, std::optional<int>(0)) << source.upload().end_text();
  EXPECT_FALSE(source.upload().first_wrong)
      << "the upload's byte " << *source.upload().first_wrong << " changed on the way";
  EXPECT_EQ(cli.terminate(SIGTERM, 20s), std::optional<int>(0)) << cli.output();
  const std::string out = cli.output();
  const std::string dest = fmt::format("source.koru.test:{}", source.port());
  EXPECT_NE(out.find(fmt::format("--> {} match Match({}) using {}", dest, route.target, route.target)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("Tun {} relay closed: up={} down={}", dest, kSize, kSize)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, TunBothWays,
    ::testing::Values(Route{"Direct", {}, "DIRECT", nullptr, start_direct},
                      Route{"Shadowsocks", {"ss-server"}, "node", "ss.log", start_ss_server},
                      Route{"Trojan", {"trojan", "openssl"}, "node", "trojan.log", start_trojan}),
    [](const ::testing::TestParamInfo<Route>& row) { return std::string(row.param.name); });

// ---- a server that fails after its end

// The server ends its side at once, reads 256 KiB of the client's upload
// (the relay then reads into the lent chunks), takes no more until the
// client's window into the device is shut by the unread rest, then closes
// with bytes unread, so that the relay's next write fails with a reset. The
// client, which read the end of the download first, learns of the loss by a
// reset of its own: its send fails, and it does not stall until it gives up.
TEST_F(TunMends, AClientStillSendingWhenTheServerFailsAfterItsEndIsReset) {
  dns_test::UdpServer& nameserver = serve_names(answer_loopback);
  std::uint16_t port = 0;
  const int server = koru_cli_test::listen_loopback(port);
  ASSERT_GE(server, 0);
  const int small = 64 * 1024;  // inherited by the accepted socket: the upload backs up soon
  ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::promise<void> window_shut;
  std::atomic<std::size_t> server_read{0};
  std::thread serving([&, shut = window_shut.get_future()] {
    const int c = koru_cli_test::accept_within(server, 10000);
    if (c < 0) return;
    bound_waits(c);
    ::shutdown(c, SHUT_WR);
    std::vector<std::uint8_t> buf(1 << 16);
    while (server_read < 256 * 1024) {
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      server_read += std::size_t(n);
    }
    shut.wait_for(10s);
    ::close(c);  // bytes unread: a reset
  });
  struct Join {
    std::thread& t;
    std::promise<void>& shut;
    int fd;
    bool told = false;
    ~Join() {
      if (!told) shut.set_value();
      ::shutdown(fd, SHUT_RDWR);  // an accept still waiting ends
      if (t.joinable()) t.join();
      ::close(fd);
    }
  } join{serving, window_shut, server};

  const auto doc = document(nameserver.port(), "", "MATCH,DIRECT");
  Cli cli(doc, dir_.path() / "home", dir_.path() / "cli.log");
  ASSERT_TRUE(cli.wait_announced("mixed tcp")) << cli.output();
  const std::string fake = fake_ip_of("source.koru.test", 0x4d4d, cli);
  ASSERT_FALSE(fake.empty());
  const int fd = dial(fake, port);
  ASSERT_GE(fd, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_client{fd};
  Received down;
  down.read(fd, kDownSeed, 1);
  EXPECT_EQ(down.end, std::optional<int>(0)) << "the download did not end first: " << down.end_text();
  ASSERT_TRUE(koru_test::shuts_peer_window(fd, 10s)) << "the device's window stayed open\n" << cli.output();
  join.told = true;
  window_shut.set_value();
  // Blocking sends now: the reset ends them, else the 10 s bound.
  const std::vector<std::uint8_t> more(64 * 1024, 'm');
  int err = 0;
  for (int sends = 0; sends < 256 && err == 0; ++sends)
    if (::send(fd, more.data(), more.size(), MSG_NOSIGNAL) < 0) err = errno;
  EXPECT_TRUE(err == ECONNRESET || err == EPIPE)
      << "the client's send ended with " << std::strerror(err) << " after " << server_read.load()
      << " B reached the server\n"
      << cli.output();
  EXPECT_GE(server_read.load(), 256u * 1024u);
  EXPECT_EQ(cli.terminate(SIGTERM, 20s), std::optional<int>(0)) << cli.output();
}

// ---- a client that leaves while its upload waits

// A client whose connection goes into the device uploads to a loopback
// server that accepts and reads nothing, until the device's window stays
// shut: the core's upload waits on the server, the server says nothing, and
// the relay reads neither side. Then the client resets the connection. The
// core lets go of it all the same, at once: its connection to the server
// closes (its descriptors come back to what they were). Another connection
// through the device is answered before, meanwhile and after.
TEST_F(TunMends, AClientThatResetsWhileItsUploadWaitsOnTheServerIsLetGo) {
  dns_test::UdpServer& nameserver = serve_names(answer_loopback);
  koru_cli_test::HoldingServer holder;
  koru_cli_test::CountingServer other;
  const auto doc = document(nameserver.port(), "", "MATCH,DIRECT");
  Cli cli(doc, dir_.path() / "home", dir_.path() / "cli.log");
  ASSERT_TRUE(cli.wait_announced("mixed tcp")) << cli.output();
  const std::string held_ip = fake_ip_of("held.koru.test", 0x5e5e, cli);
  const std::string other_ip = fake_ip_of("other.koru.test", 0x5f5f, cli);
  ASSERT_FALSE(held_ip.empty() || other_ip.empty());
  const auto fetch = [&] {
    const int fd = dial(other_ip, other.port());
    if (fd < 0) return false;
    const bool asked = koru_cli_test::write_text(fd, "GET / HTTP/1.1\r\nHost: other\r\n\r\n");
    const std::string answer = koru_cli_test::read_some(fd, 1 << 16, 10s);
    ::close(fd);
    return asked && answer.ends_with("hello");
  };
  ASSERT_TRUE(fetch()) << cli.output();
  const pid_t core = cli.pid();
  const std::size_t before = koru_cli_test::settled([&] { return koru_cli_test::descriptors(core); }, 500ms);

  const int fd = dial(held_ip, holder.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(koru_test::shuts_peer_window(fd, 10s)) << "the device's window stayed open\n" << cli.output();
  // What the client still has to send stays: the core reads it no more.
  const int stuck = koru_cli_test::settled(
      [&] {
        int n = -1;
        return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
      },
      1s);
  EXPECT_GT(stuck, 0);
  EXPECT_GE(koru_cli_test::descriptors(core), before + 1);
  EXPECT_TRUE(fetch()) << "another connection while the upload waits\n" << cli.output();

  const linger abort_on_close{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  ::close(fd);
  EXPECT_TRUE(koru_test::eventually([&] { return koru_cli_test::descriptors(core) <= before; }, 10s))
      << koru_cli_test::descriptors(core) << " descriptors, " << before << " before\n"
      << cli.output();
  EXPECT_TRUE(fetch()) << cli.output();
  EXPECT_EQ(cli.terminate(SIGTERM, 20s), std::optional<int>(0)) << cli.output();
}

}  // namespace
