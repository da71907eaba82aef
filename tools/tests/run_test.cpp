// `koru-cli run` serving a document's dns.listen, asked with dig over UDP and
// TCP: names of an unbound on loopback (the document's nameserver), hosts
// answers, fake-IP answers that map back after a restart, and a stop by
// SIGTERM that ends with exit code 0.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One koru-cli process with its output in a file.
class Cli {
 public:
  Cli(const std::filesystem::path& document, const std::filesystem::path& config_home,
      const std::filesystem::path& log)
      : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("XDG_CONFIG_HOME=" + config_home.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = KORU_CLI_PATH, command = "run", doc = document.string();
    char* argv[] = {program.data(), command.data(), doc.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Cli() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string output() const { return read_file(log_); }

  // The DNS port it announced once it printed "ready", or none.
  std::optional<std::uint16_t> wait_ready(std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && pid_ > 0) {
      const std::string out = output();
      if (out.find("ready\n") != std::string::npos) {
        std::smatch m;
        if (std::regex_search(out, m, std::regex("dns udp 127\\.0\\.0\\.1:([0-9]+)")))
          return static_cast<std::uint16_t>(std::stoi(m[1]));
        return std::nullopt;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Sends `signal` and waits for the end, at most `limit`: the exit code, or
  // none when it did not end by itself in time (or ended by a signal).
  std::optional<int> terminate(int signal = SIGTERM, std::chrono::milliseconds limit = 10s) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// dig's output for the arguments (its own timeout keeps it bounded).
std::string dig(std::uint16_t port, const std::string& args) {
  const std::string command = fmt::format("dig @127.0.0.1 -p {} +time=3 +tries=1 {} 2>&1", port, args);
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// unbound on loopback, the document, and the folder the core keeps its files in.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dns_test::find_program("unbound") || !dns_test::find_program("dig"))
      GTEST_SKIP() << "unbound or dig is not installed";
    upstream_port_ = dns_test::free_port();
    std::string conf = dns_test::unbound_conf(dir_.path(), upstream_port_);
    // An HTTPS record with address hints for a name the core fakes.
    conf.insert(conf.find("remote-control:"),
                "  local-data: \"svc.test. 300 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.5 ipv6hint=2001:db8::5\"\n");
    const auto conf_path = dir_.write("unbound.conf", conf);
    unbound_ = dns_test::Peer::start({*dns_test::find_program("unbound"), "-d", "-c", conf_path.string()},
                                     dir_.path() / "unbound.log");
    ASSERT_TRUE(unbound_);
    // Bounded wait until unbound answers.
    for (int i = 0; i < 100 && dig(upstream_port_, "+short www.test A").find("192.0.2.10") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    listen_port_ = dns_test::free_port();
    document_ = dir_.write("core.yaml", fmt::format(R"(mode: rule
ipv6: true
hosts:
  local.test: 10.9.9.9
profile:
  store-fake-ip: true
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter:
    - www.test
  nameserver:
    - 127.0.0.1:{}
rules:
  - MATCH,DIRECT
)",
                                                    listen_port_, upstream_port_));
    std::filesystem::create_directories(dir_.path() / "home");
  }

  std::unique_ptr<Cli> start(const char* log_name) {
    auto cli = std::make_unique<Cli>(document_, dir_.path() / "home", dir_.path() / log_name);
    auto port = cli->wait_ready();
    EXPECT_EQ(port, listen_port_) << cli->output();
    return port ? std::move(cli) : nullptr;
  }

  dns_test::TempDir dir_;
  std::unique_ptr<dns_test::Peer> unbound_;
  std::uint16_t upstream_port_ = 0;
  std::uint16_t listen_port_ = 0;
  std::filesystem::path document_;
};

TEST_F(RunFixture, DigOverUdpAndTcp) {
  auto cli = start("cli.log");
  ASSERT_TRUE(cli);
  const std::uint16_t port = listen_port_;
  // A name of the upstream, over UDP and over TCP.
  EXPECT_EQ(trimmed(dig(port, "+short www.test A")), "192.0.2.10");
  EXPECT_EQ(trimmed(dig(port, "+tcp +short www.test A")), "192.0.2.10");
  EXPECT_EQ(trimmed(dig(port, "+tcp +short www.test AAAA")), "2001:db8::10");
  // Hosts, with the question's letter case kept and dig's ID matched (dig
  // warns about a mismatch).
  const std::string hosts = dig(port, "LoCaL.TeSt A");
  EXPECT_NE(hosts.find("status: NOERROR"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find(";LoCaL.TeSt."), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("10.9.9.9"), std::string::npos) << hosts;
  EXPECT_EQ(hosts.find("ID mismatch"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("udp: 512"), std::string::npos) << "a hand-built reply: " << hosts;
  // A forwarded reply advertises 1232.
  const std::string mx = dig(port, "www.test MX");
  EXPECT_NE(mx.find("status: NOERROR"), std::string::npos) << mx;
  EXPECT_NE(mx.find("udp: 1232"), std::string::npos) << mx;
  // Fake-IP: an address of the pool, the same one over TCP.
  const std::string faked = trimmed(dig(port, "+short faked.example A"));
  EXPECT_EQ(faked.rfind("198.18.", 0), 0u) << faked;
  EXPECT_EQ(trimmed(dig(port, "+tcp +short faked.example A")), faked);
  // The HTTPS record of a faked name comes without its address hints.
  const std::string svc = dig(port, "+short svc.test HTTPS");
  EXPECT_NE(svc.find("alpn=\"h2\""), std::string::npos) << svc;
  EXPECT_EQ(svc.find("ipv4hint"), std::string::npos) << svc;
  EXPECT_EQ(svc.find("ipv6hint"), std::string::npos) << svc;

  EXPECT_EQ(cli->terminate(), std::optional<int>(0));
  EXPECT_NE(cli->output().find("stopped\n"), std::string::npos) << cli->output();
}

TEST_F(RunFixture, FakeIpAnswersMapBackAfterARestart) {
  std::string first, second;
  {
    auto cli = start("first.log");
    ASSERT_TRUE(cli);
    first = trimmed(dig(listen_port_, "+short one.example A"));
    second = trimmed(dig(listen_port_, "+short two.example A"));
    ASSERT_EQ(first.rfind("198.18.", 0), 0u) << first;
    ASSERT_NE(first, second);
    ASSERT_EQ(cli->terminate(SIGINT), std::optional<int>(0)) << cli->output();
  }
  auto cli = start("second.log");
  ASSERT_TRUE(cli);
  // Asked in the other order: the kept mappings answer, not a new allocation.
  EXPECT_EQ(trimmed(dig(listen_port_, "+tcp +short two.example A")), second);
  EXPECT_EQ(trimmed(dig(listen_port_, "+short one.example A")), first);
  EXPECT_EQ(cli->terminate(), std::optional<int>(0));
}

TEST_F(RunFixture, AListenAddressInUseEndsWithTheBindError) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), listen_port_));
  Cli cli(document_, dir_.path() / "home", dir_.path() / "taken.log");
  EXPECT_EQ(cli.terminate(0, 30s), std::optional<int>(1)) << cli.output();
  EXPECT_NE(cli.output().find(fmt::format("dns: cannot bind udp 127.0.0.1:{}: ", listen_port_)), std::string::npos)
      << cli.output();
  EXPECT_EQ(cli.output().find("\nready\n"), std::string::npos);
}

}  // namespace

namespace {

// "mixed-port" starts the mixed listener over the document's tunnel: its
// address is announced, and it answers a SOCKS5 greeting.
TEST(RunMixed, MixedPortServesSocks5) {
  dns_test::TempDir dir;
  const std::uint16_t port = dns_test::free_port();
  const auto document = dir.write("core.yaml", fmt::format("mixed-port: {}\nmode: direct\nrules:\n  - MATCH,DIRECT\n", port));
  std::filesystem::create_directories(dir.path() / "home");
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  (void)cli.wait_ready();
  const std::string out = cli.output();
  ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("mixed tcp 127.0.0.1:{}\n", port)), std::string::npos) << out;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const unsigned char greeting[3] = {0x05, 0x01, 0x00};
  ASSERT_EQ(::write(fd, greeting, 3), 3);
  unsigned char reply[2] = {};
  EXPECT_EQ(::recv(fd, reply, 2, MSG_WAITALL), 2);
  EXPECT_EQ(reply[0], 0x05);
  EXPECT_EQ(reply[1], 0x00);
  ::close(fd);
  EXPECT_EQ(cli.terminate(), std::optional<int>(0)) << cli.output();
}

}  // namespace
