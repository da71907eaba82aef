// `koru-cli run` serving fake-IP DNS with the pool kept in the data folder,
// killed with SIGKILL at random moments and in the middle of snapshot
// writes, and started again on the same folder: a name answered before a
// kill gets its address again or one that no other name ever had, and no
// temporary file of a killed write outlives the restart. And the DNS
// server's TCP side: 128 idle clients do not keep a new one waiting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <koru_dns/message.hpp>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using Clock = std::chrono::steady_clock;
namespace message = koru_dns::message;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

message::Bytes a_query(std::uint16_t id, const std::string& name) {
  return dns_test::encode(
      message::make_query(id, message::Question{dns_test::name(name), message::type::A, message::kClassIn}));
}

// The address of an A reply to `name`, or none.
std::optional<asio::ip::address> answer_of(std::span<const std::uint8_t> reply, const std::string& name) {
  auto m = message::decode(reply);
  if (!m || m->questions.size() != 1 || m->answers.empty()) return std::nullopt;
  if (m->questions[0].name != dns_test::name(name)) return std::nullopt;
  return m->answers[0].address();
}

// A UDP client asking A questions in batches.
class UdpAsker {
 public:
  explicit UdpAsker(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), to_(loopback(port)) {}
  ~UdpAsker() { ::close(fd_); }

  // Sends one query per name; `between` runs once they are all out.
  // Returns the answers that came until `wait` passed without one (a short
  // while once `killed` is set).
  std::map<std::string, asio::ip::address> ask(const std::vector<std::string>& names,
                                               const std::function<void()>& between = {},
                                               const std::atomic<bool>* killed = nullptr,
                                               std::chrono::milliseconds wait = 5s) {
    const std::uint16_t base = next_id_;
    next_id_ = static_cast<std::uint16_t>(next_id_ + names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto q = a_query(static_cast<std::uint16_t>(base + i), names[i]);
      (void)::sendto(fd_, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
    if (between) between();
    std::map<std::string, asio::ip::address> got;
    std::array<std::uint8_t, 1500> buf{};
    auto last = Clock::now();  // of the last reply
    while (got.size() < names.size()) {
      if (Clock::now() - last >= (killed != nullptr && *killed ? 100ms : wait)) break;
      if (!readable(fd_, 20ms)) continue;
      last = Clock::now();
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 12) continue;
      const auto index = static_cast<std::uint16_t>(((buf[0] << 8) | buf[1]) - base);
      if (index >= names.size()) continue;  // a late reply to an earlier batch
      if (auto a = answer_of(std::span(buf.data(), static_cast<std::size_t>(n)), names[index]))
        got.emplace(names[index], *a);
    }
    return got;
  }

 private:
  int fd_;
  sockaddr_in to_;
  std::uint16_t next_id_ = 1;
};

// The temporary files of snapshot writes in `folder` that do not belong to
// process `live`.
std::vector<std::string> foreign_temporaries(const std::filesystem::path& folder, pid_t live) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename();
    if (name.rfind("fakeip-", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    if (live > 0 && name.find(fmt::format(".json.{}.", live)) != std::string::npos) continue;
    out.push_back(name);
  }
  return out;
}

bool has_temporary_of(const std::filesystem::path& folder, pid_t pid) {
  const std::string mark = fmt::format(".json.{}.", pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().find(mark) != std::string::npos) return true;
  return false;
}

class DnsRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(std::filesystem::exists(KORU_CLI_PATH), "koru-cli is not built");
    std::filesystem::create_directories(dir_.path() / "home");
    port_ = dns_test::free_port();
    // Fake-IP answers are local: the nameserver is a closed port.
    document_ = dir_.write("core.yaml", fmt::format(R"(mode: rule
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/15
  store-fake-ip: true
  nameserver:
    - 127.0.0.1:{}
rules:
  - MATCH,DIRECT
)",
                                                    port_, dns_test::free_port()));
  }

  std::unique_ptr<Cli> start(int life) {
    auto cli = std::make_unique<Cli>(document_, dir_.path() / "home",
                                     dir_.path() / fmt::format("life-{}.log", life));
    const auto port = cli->wait_ready();
    EXPECT_EQ(port, port_) << cli->output();
    return port ? std::move(cli) : nullptr;
  }

  std::filesystem::path folder() const { return dir_.path() / "home" / "koru"; }

  dns_test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::filesystem::path document_;
};

// 20 kills, every second one at the first snapshot write after the life's
// quota of new names, the others at a random moment while queries are on
// the way. About 40,000 names in all (a sanitized core writes and reads a
// 60,000-entry file slowly enough to take the run past a minute), in a /15
// pool (131,067 addresses), so that the reservations the kills leave unused
// never make the pool wrap.
TEST_F(DnsRobustness, FakeIpMappingsSurviveKillsAtAnyMoment) {
  constexpr int kKills = 20;
  constexpr std::size_t kBatch = 64;
  std::mt19937 random(20240611);
  std::map<std::string, asio::ip::address> address_of;  // the last answer for each name
  std::map<asio::ip::address, std::string> name_of;     // the one name each address was ever answered for
  std::vector<std::string> names;                       // every name answered, in order
  std::size_t fresh = 0;
  int kills_in_writes = 0;
  std::size_t asked_again = 0;
  std::size_t kept = 0;

  // Records answers; an address answered for a second name is the fault.
  const auto record = [&](const std::map<std::string, asio::ip::address>& got) {
    for (const auto& [name, a] : got) {
      auto [it, first_time] = name_of.emplace(a, name);
      EXPECT_EQ(it->second, name) << a.to_string() << " answered for " << it->second << " and for " << name;
      if (!address_of.contains(name)) names.push_back(name);
      address_of[name] = a;
    }
  };

  std::size_t previous_life_start = 0;
  for (int life = 0; life <= kKills; ++life) {
    auto cli = start(life);
    ASSERT_TRUE(cli) << "life " << life;
    const pid_t pid = cli->pid();
    EXPECT_EQ(foreign_temporaries(folder(), pid), std::vector<std::string>{}) << "after restart " << life;
    UdpAsker asker(port_);

    // Asked again: the names of the life before (the ones a kill may have
    // cut off from the file) and some older ones.
    std::vector<std::string> again(names.begin() + static_cast<std::ptrdiff_t>(previous_life_start),
                                   names.end());
    for (int i = 0; i < 200 && previous_life_start > 0; ++i)
      again.push_back(names[random() % previous_life_start]);
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    for (std::size_t at = 0; at < again.size(); at += kBatch) {
      const std::vector<std::string> batch(
          again.begin() + static_cast<std::ptrdiff_t>(at),
          again.begin() + static_cast<std::ptrdiff_t>(std::min(again.size(), at + kBatch)));
      const auto got = asker.ask(batch);
      ASSERT_EQ(got.size(), batch.size()) << "life " << life << cli->output();
      for (const auto& [name, a] : got) kept += address_of.at(name) == a;
      asked_again += got.size();
      record(got);
    }
    if (life == kKills) {
      EXPECT_EQ(cli->terminate(SIGTERM), std::optional<int>(0)) << cli->output();
      break;
    }
    previous_life_start = names.size();

    // New names up to the quota, then the kill.
    const std::size_t quota = std::uniform_int_distribution<std::size_t>(2000, 4000)(random);
    const bool in_a_write = life % 2 == 1;
    std::atomic<bool> armed{false};
    std::atomic<bool> killed{false};
    std::atomic<bool> done{false};
    std::thread watcher;
    if (in_a_write) {
      // Kills the moment a write of this process is seen under way.
      watcher = std::thread([&] {
        const auto until = Clock::now() + 20s;
        while (!done && Clock::now() < until) {
          if (armed && has_temporary_of(folder(), pid)) {
            ::kill(pid, SIGKILL);
            killed = true;
            return;
          }
          std::this_thread::sleep_for(100us);
        }
      });
    }
    std::size_t asked = 0;
    while (!killed) {
      std::vector<std::string> batch;
      for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(fmt::format("n{}.kill.test", fresh++));
      const bool last = !in_a_write && asked + kBatch >= quota;
      const auto kill_now = [&] {
        if (!last) return;
        // Some replies are still on their way.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        ::kill(pid, SIGKILL);
        killed = true;
      };
      const auto got = asker.ask(batch, kill_now, &killed);
      if (!killed) {
        ASSERT_EQ(got.size(), batch.size()) << "life " << life << cli->output();
      }
      record(got);
      asked += kBatch;
      if (in_a_write && asked >= quota) armed = true;
      if (in_a_write && asked >= quota + 20'000) break;  // no write seen under way
    }
    done = true;
    if (watcher.joinable()) watcher.join();
    EXPECT_TRUE(killed) << "life " << life << ": no snapshot write seen";
    (void)cli->terminate(SIGKILL);
    if (!foreign_temporaries(folder(), -1).empty()) ++kills_in_writes;
  }
  std::cout << names.size() << " names answered; " << kept << " of " << asked_again
            << " asked again after a kill kept their address; " << kills_in_writes
            << " kills left a write unfinished\n";
  EXPECT_GT(names.size(), 55'000u) << "about 60,000 mappings over the kills";
  EXPECT_GT(kept, asked_again / 2) << "most mappings outlive a kill";
  EXPECT_GE(kills_in_writes, 3) << "kills during snapshot writes";
}

// A TCP connection with blocking reads bounded by poll.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in to = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~TcpClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(std::uint16_t id, const std::string& name) {
    const auto q = a_query(id, name);
    message::Bytes framed = {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    (void)::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL);
  }
  // The address of the next reply within `wait`, or none.
  std::optional<asio::ip::address> reply(const std::string& name, std::chrono::milliseconds wait) {
    message::Bytes got;
    const auto until = Clock::now() + wait;
    while (true) {
      if (got.size() >= 2 && got.size() >= 2u + ((got[0] << 8) | got[1])) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !readable(fd_, left)) return std::nullopt;
      std::array<std::uint8_t, 4096> buf{};
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return std::nullopt;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return answer_of(std::span(got).subspan(2), name);
  }
  // True when the server closes the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    if (!readable(fd_, wait)) return false;
    std::array<std::uint8_t, 1> byte{};
    return ::recv(fd_, byte.data(), byte.size(), MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(DnsRobustness, ANewTcpClientIsAnsweredWhile128OthersIdle) {
  auto cli = start(0);
  ASSERT_TRUE(cli);
  const auto tcp_port = cli->wait_announced("dns tcp");
  ASSERT_EQ(tcp_port, port_);
  // 128 clients, each answered once, then silent: all asked first and read
  // after, so that the setup stays far inside the server's idle limit.
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (std::uint16_t i = 0; i < 128; ++i) {
    idle.push_back(std::make_unique<TcpClient>(*tcp_port));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->send(i, fmt::format("idle{}.test", i));
    // The first is answered before the others ask: it is idle the longest.
    if (i == 0) {
      ASSERT_TRUE(idle[0]->reply("idle0.test", 5s)) << cli->output();
    }
  }
  for (std::uint16_t i = 1; i < 128; ++i)
    ASSERT_TRUE(idle[i]->reply(fmt::format("idle{}.test", i), 5s)) << "client " << i << cli->output();
  TcpClient next(*tcp_port);
  ASSERT_TRUE(next.connected());
  next.send(0x0129, "new.test");
  const auto answer = next.reply("new.test", 5s);
  ASSERT_TRUE(answer) << cli->output();
  EXPECT_EQ(answer->to_string().rfind("198.18.", 0), 0u) << answer->to_string();
  // Its place was the first client's, idle the longest; the others were
  // not closed by their idle limit meanwhile, so the answer did not wait for one.
  EXPECT_TRUE(idle[0]->closed_within(2s));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed_within(0ms)) << "client " << i;
  // Another idle client is still served.
  idle[64]->send(0x0164, "again.test");
  EXPECT_TRUE(idle[64]->reply("again.test", 5s));
  EXPECT_EQ(cli->terminate(), std::optional<int>(0)) << cli->output();
}

}  // namespace
