// `koru-cli run` relaying an upload, through a DIRECT rule and through a
// Shadowsocks node (Debian's ss-server), to a loopback server that accepts
// and never reads. The client sends through the mixed port (SOCKS5) until
// the core holds bytes it cannot pass on, none left on the client's side,
// then goes: with a reset (SO_LINGER 0) or a plain close, whose FIN reaches
// the core behind the upload still to go. Meanwhile the core's upload waits
// on the server and its other direction on the silent server's bytes, so
// neither reads the client. The core lets go of the connection all the same
// (its descriptors come back to what they were): at once after the reset,
// after the half-close quiet period after the FIN. Other connections work
// throughout.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/require_peer.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::descriptors;
using koru_cli_test::HoldingServer;
using koru_cli_test::read_file;
using koru_cli_test::settled;

std::uint16_t local_port(int fd) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return ntohs(at.sin_port);
}

// Bytes the client has sent that its kernel still holds.
int unsent(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Bytes that lie unread in the core's socket of the connection between its
// `listen_port` and the client's `client_port` (the kernel's table of TCP
// sockets, either family); -1 when there is no such socket.
long unread_at_core(std::uint16_t listen_port, std::uint16_t client_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto port_of = [](const std::string& address) {
        return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
      };
      if (port_of(local) != listen_port || port_of(remote) != client_port) continue;
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

struct Case {
  const char* name;
  bool shadowsocks;  // else DIRECT
  bool reset;        // else a plain close
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClientGoneRun : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "home");
    std::string proxies = "proxies: []\n";
    std::string target = "DIRECT";
    if (GetParam().shadowsocks) {
      const auto ss_server = dns_test::find_program("ss-server");
      KORU_REQUIRE_PEER(ss_server, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
      const std::uint16_t ss_port = dns_test::free_port();
      ss_ = dns_test::Peer::start(
          {*ss_server, "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "ss-pass", "-m", "aes-128-gcm"},
          dir_.path() / "ss.log");
      ASSERT_TRUE(ss_);
      ASSERT_TRUE(dns_test::accepting(ss_port)) << read_file(dir_.path() / "ss.log");
      proxies = fmt::format(
          "proxies:\n  - {{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: ss-pass}}\n",
          ss_port);
      target = "ss";
    }
    const auto document = dir_.path() / "core.yaml";
    std::ofstream(document) << fmt::format("mixed-port: {}\nmode: rule\nlog-level: debug\n{}rules:\n  - MATCH,{}\n",
                                           dns_test::free_port(), proxies, target);
    cli_.emplace(document, dir_.path() / "home", dir_.path() / "cli.log");
    const auto port = cli_->wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli_->output();
    mixed_port_ = *port;
  }

  // A request to the counting server through the core, answered.
  bool fetch() {
    const int fd = koru_cli_test::socks_connect(mixed_port_, other_.port());
    if (fd < 0) return false;
    const bool asked = koru_cli_test::write_text(fd, "GET / HTTP/1.1\r\nHost: other\r\n\r\n");
    const std::string answer = koru_cli_test::read_some(fd, 1 << 16, 10s);
    ::close(fd);
    return asked && answer.ends_with("hello");
  }

  std::string logs() { return cli_->output() + read_file(dir_.path() / "ss.log"); }

  dns_test::TempDir dir_;
  std::unique_ptr<dns_test::Peer> ss_;
  HoldingServer holder_;
  koru_cli_test::CountingServer other_;
  std::optional<Cli> cli_;
  std::uint16_t mixed_port_ = 0;
};

TEST_P(ClientGoneRun, TheCoreLetsGoOfAClientThatLeftItsUploadWaitingOnTheServer) {
  ASSERT_TRUE(fetch()) << logs();
  const pid_t core = cli_->pid();
  const std::size_t before = settled([&] { return descriptors(core); }, 500ms);

  const int fd = koru_cli_test::socks_connect(mixed_port_, holder_.port());
  ASSERT_GE(fd, 0) << logs();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::uint16_t client_port = local_port(fd);
  // Sent in pieces, each taken whole by the core before the next, until
  // the core holds bytes it has not read: its upload waits on the server.
  const std::string piece(16 * 1024, 'u');
  bool held = false;
  for (int i = 0; i < 4096 && !held; ++i) {
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    ASSERT_EQ(n, ssize_t(piece.size())) << "errno " << errno;
    ASSERT_TRUE(koru_test::eventually([&] { return unsent(fd) == 0; }, 10s))
        << "the core took no more before it held any unread";
    // Unread and staying so: the core has stopped reading the client.
    held = unread_at_core(mixed_port_, client_port) >= 64 * 1024 &&
           settled([&] { return unread_at_core(mixed_port_, client_port); }, 1s) >= 64 * 1024;
  }
  ASSERT_TRUE(held) << logs();
  EXPECT_GE(descriptors(core), before + 2);
  EXPECT_TRUE(fetch()) << "another connection while the upload waits\n" << logs();

  if (GetParam().reset) {
    const linger abort_on_close{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  }
  ::close(fd);
  // A reset is seen at once; a FIN after the quiet period of a half-close.
  const auto bound = GetParam().reset ? 10s : 60s;
  EXPECT_TRUE(koru_test::eventually([&] { return descriptors(core) <= before; }, bound))
      << descriptors(core) << " descriptors, " << before << " before\n"
      << logs();
  EXPECT_TRUE(fetch()) << logs();
  EXPECT_TRUE(cli_->running()) << logs();
}

const Case kCases[] = {
    {"direct_reset", false, true},
    {"direct_close", false, false},
    {"shadowsocks_reset", true, true},
    {"shadowsocks_close", true, false},
};

INSTANTIATE_TEST_SUITE_P(Endings, ClientGoneRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

}  // namespace
