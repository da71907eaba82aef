// `koru-cli run` on several I/O threads: the connections a listener accepts
// are spread over them, each served whole on the one it was accepted onto.
// Many curl downloads at once, over HTTP and SOCKS5, arrive whole on one
// thread, on a few and on the default (one per core), through both doors;
// a thread count that is not a number from 1 up is refused before anything
// starts.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"

namespace {

using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::shell;

constexpr std::size_t kBytes = 8u << 20;  // 8 MiB
constexpr int kDownloads = 24;

class IoThreads : public koru_cli_test::HelloPeerTest {
 protected:
  void SetUp() override {
    koru_cli_test::HelloPeerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    sha_ = koru_cli_test::write_random_file(dir_.path() / "www" / "big.bin", kBytes);
    std::ofstream(dir_.path() / "core.yaml")
        << "listeners:\n  - name: many\n    type: mixed\n    listen: 127.0.0.1\n    port: 0\n"
           "mode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n";
  }

  // kDownloads downloads at once through the mixed port, every other one
  // over SOCKS5: the SHA-256 of each.
  std::vector<std::string> download_all(std::uint16_t mixed) {
    std::string script;
    for (int i = 0; i < kDownloads; ++i) {
      const std::string proxy = i % 2 == 0 ? fmt::format("-x http://127.0.0.1:{}", mixed)
                                           : fmt::format("--socks5-hostname 127.0.0.1:{}", mixed);
      script += fmt::format(
          "(curl -sS --max-time 60 {} http://127.0.0.1:{}/file/big.bin | sha256sum | cut -d' ' -f1 > {}) & ",
          proxy, http_port_, (dir_.path() / fmt::format("sum.{}", i)).string());
    }
    (void)shell(script + "wait");
    std::vector<std::string> sums;
    for (int i = 0; i < kDownloads; ++i) {
      std::string s = read_file(dir_.path() / fmt::format("sum.{}", i));
      while (!s.empty() && s.back() == '\n') s.pop_back();
      sums.push_back(std::move(s));
    }
    return sums;
  }

  std::string sha_;
};

struct Case {
  const char* name;
  koru_cli_test::Door door;
  std::vector<std::string> options;
};

TEST_F(IoThreads, ParallelDownloadsArriveWholeOnEveryThreadCount) {
  const Case cases[] = {
      {"one thread", koru_cli_test::kDoors[0], {"--threads", "1"}},
      {"three threads", koru_cli_test::kDoors[0], {"--threads", "3"}},
      {"one per core", koru_cli_test::kDoors[0], {}},
      {"engine, one per core", koru_cli_test::kDoors[1], {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cli cli(dir_.path() / "core.yaml", dir_.path() / "home", dir_.path() / "cli.log", c.door.program,
            c.options);
    const auto mixed = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(mixed) << cli.output();
    const std::vector<std::string> sums = download_all(*mixed);
    for (int i = 0; i < kDownloads; ++i) EXPECT_EQ(sums[std::size_t(i)], sha_) << "download " << i;
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
    EXPECT_NE(cli.output().find("stopped\n"), std::string::npos) << cli.output();
  }
}

TEST(IoThreadsOption, ACountThatIsNotAPositiveNumberIsRefused) {
  for (const char* count : {"0", "-1", "two", "4x", "", "100000"}) {
    const auto [out, code] =
        koru_cli_test::command(fmt::format("{} run --threads '{}' nothing.yaml 2>&1", KORU_CLI_PATH, count));
    EXPECT_EQ(code, 2) << count;
    EXPECT_NE(out.find("--threads takes a number from 1 to"), std::string::npos) << out;
  }
  // The option without a document is a usage mistake.
  const auto [out, code] = koru_cli_test::command(fmt::format("{} run --threads 2 2>&1", KORU_CLI_PATH));
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
}

}  // namespace
