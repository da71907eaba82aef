// The unlock tests through tinyproxy, standing for the engine's local
// listener, to the scripted python3 servers on 127.0.0.1: the exit-IP lookup
// over plain HTTP and the service pages over HTTPS (CONNECT) with a test CA.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pendra_service/unlock.hpp>

#include "koru_test/peer_process.hpp"
#include "koru_test/refusing_port.hpp"
#include "koru_test/require_peer.hpp"
#include "support/http_fixture.hpp"

namespace {

using namespace pendra_service;
using namespace std::chrono_literals;

class UnlockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Peers;
    auto tinyproxy = koru_test::find_program("tinyproxy");
    auto certs = tarvo_test::make_fixture_certs(env->dir.path());
    if (!tinyproxy || !certs || !koru_test::have_python_modules()) return;
    env->ca = certs->ca_pem.string();
    env->lookup = tarvo_test::start_http_fixture(env->dir);
    env->pages = tarvo_test::start_http_fixture(env->dir, certs);
    if (env->pages) env->proxy = tarvo_test::start_tinyproxy(env->dir, *tinyproxy, env->pages->port);
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    KORU_REQUIRE_PEER(env->proxy, "tinyproxy, openssl or /usr/bin/python3 is not available");
    ASSERT_TRUE(env->lookup);
  }

  struct Peers {
    koru_test::TempDir dir;
    std::string ca;
    std::optional<tarvo_test::HttpFixture> lookup, pages;
    std::optional<tarvo_test::Tinyproxy> proxy;
  };
  static inline Peers* env = nullptr;

  static asio::ip::tcp::endpoint listener() { return {asio::ip::make_address("127.0.0.1"), env->proxy->port}; }

  // The settings of a run whose exit region the lookup server answers with
  // `region` ("-": no country).
  static UnlockSettings settings(const std::string& region, std::vector<UnlockTarget> targets) {
    UnlockSettings s;
    s.lookup_base = env->lookup->url("/region/" + region + "/");
    s.targets = std::move(targets);
    s.timeout = 5s;
    s.extra_ca_file = env->ca;
    s.local_time = [] { return std::string("2025-01-31 14:05:09"); };
    return s;
  }
  static UnlockTarget page(std::string id, std::string check, const std::string& path) {
    return {id, id + " name", env->pages->url(path), std::move(check)};
  }

  static koru_common::Result<nlohmann::json, std::string> run(std::optional<asio::ip::tcp::endpoint> listen,
                                                              std::optional<std::string> only, UnlockSettings s) {
    asio::io_context io;
    auto done = tarvo_test::run_on(io, unlock_test(listen, std::move(only), std::move(s)));
    if (!done) return koru_common::fail(std::string("the run did not end"));
    return std::move(*done);
  }

  static std::size_t requests_to(const tarvo_test::HttpFixture& server, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r["path"].get<std::string>().starts_with(prefix)) ++n;
    return n;
  }
};

TEST_F(UnlockTest, PagesClassifiedInTableOrder) {
  struct Case {
    UnlockTarget target;
    std::string status, detail;
  };
  const Case cases[] = {
      // Slow first: the items keep the table's order whatever ends first.
      {page("slow", "status", "/hold"), "supported", "HTTP 200"},
      {{"bilibili_cn", "cn", "", "region_cn"}, "unsupported", "出口地区 TW"},
      {{"bilibili_hk", "hk", "", "region_hk"}, "supported", "出口地区 TW"},
      {{"unset", "unset", "", "status"}, "failed", "未配置探测地址"},
      {page("phrase-short", "status", "/page/49999/region"), "unsupported", "页面提示地区不可用"},
      {page("phrase-long", "status", "/page/50000/region"), "supported", "HTTP 200"},
      {page("country", "status", "/page/300/country"), "unsupported", "页面提示地区不可用"},
      {page("tiktok-short", "tiktok", "/page/19999/na"), "unsupported", "页面提示地区不可用"},
      {page("tiktok-long", "tiktok", "/page/20000/na"), "supported", "HTTP 200"},
      {page("tiktok-phrase", "tiktok", "/page/30000/region"), "supported", "HTTP 200"},
      {page("youtube", "youtube", "/page/100/plain"), "supported", "页面可访问 Premium"},
      {page("youtube-blocked", "youtube", "/page/100/region"), "unsupported", "Premium 在出口地区不可用"},
      {page("s451", "status", "/status/451"), "unsupported", "HTTP 451"},
      {page("s404", "status", "/status/404"), "failed", "HTTP 404"},
      {page("s500", "status", "/status/500"), "failed", "HTTP 500"},
      {page("five-redirects", "status", "/redirect/5"), "supported", "HTTP 200"},
      {page("six-redirects", "status", "/redirect/6"), "failed", "网络错误"},
      {page("dropped-once", "status", "/drop/page-once/1"), "supported", "HTTP 200"},
  };
  std::vector<UnlockTarget> targets;
  for (const Case& c : cases) targets.push_back(c.target);
  auto result = run(listener(), std::nullopt, settings("TW", targets));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["region"], "TW");
  EXPECT_EQ((*result)["tested_at"], "2025-01-31 14:05:09");
  const auto& items = (*result)["items"];
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(items[i], (nlohmann::json{{"id", c.target.id},
                                        {"name", c.target.name},
                                        {"status", c.status},
                                        {"region", "TW"},
                                        {"detail", c.detail},
                                        {"checked_at", "2025-01-31 14:05:09"}}));
  }
  // Six redirects fail each attempt at the sixth hop; the refused connection
  // was asked again once.
  EXPECT_EQ(requests_to(*env->pages, "/redirect/6"), 2u);
  EXPECT_EQ(requests_to(*env->pages, "/drop/page-once"), 2u);
  // Every page went through the listener, named by the browser's agent.
  for (const auto& r : env->pages->requests())
    EXPECT_TRUE(r["headers"]["user-agent"].get<std::string>().starts_with("Mozilla/5.0 (Windows NT 10.0"));
}

TEST_F(UnlockTest, TimeOutsAreNotRepeated) {
  // The held page answers long after the limit and the stalled one never
  // ends its body, so the limit is what ends both, however loaded the machine.
  auto s = settings("HK", {page("held", "status", "/hold/60"), page("stalled", "status", "/stall")});
  s.timeout = 3s;
  const auto before_hold = requests_to(*env->pages, "/hold");
  const auto before_stall = requests_to(*env->pages, "/stall");
  auto result = run(listener(), std::nullopt, s);
  ASSERT_TRUE(result) << result.error();
  const auto& items = (*result)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["status"], "failed");
  EXPECT_EQ(items[0]["detail"], "请求超时");
  EXPECT_EQ(items[1]["status"], "failed");
  EXPECT_EQ(items[1]["detail"], "响应读取失败");
  EXPECT_EQ(requests_to(*env->pages, "/hold"), before_hold + 1);
  EXPECT_EQ(requests_to(*env->pages, "/stall"), before_stall + 1);
}

TEST_F(UnlockTest, ExitRegionLookups) {
  const koru_test::RefusingPort refusing;
  const std::uint16_t closed = refusing.port();
  struct Case {
    std::string base;
    std::string region;
    std::string cn, hk;  // the two region items' status
  };
  const Case cases[] = {
      {env->lookup->url("/region/CN"), "CN", "supported", "unsupported"},
      {env->lookup->url("/region/cn"), "cn", "unsupported", "unsupported"},
      {env->lookup->url("/region/MO"), "MO", "unsupported", "supported"},
      {env->lookup->url("/region/-"), "", "failed", "failed"},
      {env->lookup->url("/text/links"), "", "failed", "failed"},  // not JSON
      {fmt::format("http://127.0.0.1:{}", closed), "", "failed", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto s = settings("-", {{"bilibili_cn", "cn", "", "region_cn"},
                            {"bilibili_hk", "hk", "", "region_hk"},
                            page("page", "status", "/page/10/plain")});
    s.lookup_base = c.base;
    auto result = run(listener(), std::nullopt, s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["region"], c.region);
    const auto& items = (*result)["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["status"], c.cn);
    EXPECT_EQ(items[1]["status"], c.hk);
    EXPECT_EQ(items[0]["detail"], c.region.empty() ? "无法获取出口地区" : "出口地区 " + c.region);
    EXPECT_EQ(items[2]["status"], "supported");  // still probed
    for (const auto& it : items) EXPECT_EQ(it["region"], c.region);
  }
}

TEST_F(UnlockTest, ChoosingTargetsAndTheListener) {
  std::vector<UnlockTarget> targets = unlock_targets();
  for (UnlockTarget& t : targets)
    if (!t.url.empty()) t.url = env->pages->url("/page/10/plain");

  // Not running: the error at once, nothing asked.
  const auto asked = env->lookup->requests().size();
  auto stopped = run(std::nullopt, std::nullopt, settings("JP", targets));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "请先连接节点再运行解锁测试");
  EXPECT_EQ(env->lookup->requests().size(), asked);

  // A listener on every address is reached on loopback.
  const asio::ip::tcp::endpoint any{asio::ip::address_v4::any(), env->proxy->port};
  auto one = run(any, std::string("  netflix \t"), settings("JP", targets));
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ((*one)["items"].size(), 1u);
  EXPECT_EQ((*one)["items"][0]["id"], "netflix");
  EXPECT_EQ((*one)["items"][0]["status"], "supported");
  const auto lookups = env->lookup->requests();
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups.back()["path"], "/region/JP/json/?fields=status,countryCode,query");
  EXPECT_TRUE(lookups.back()["headers"].contains("via")) << lookups.back().dump();  // through the proxy

  for (const std::string only : {"Netflix", "", "  ", "nope"}) {
    const auto before = env->lookup->requests().size();
    auto refused = run(listener(), only, settings("JP", targets));
    ASSERT_FALSE(refused) << only;
    EXPECT_EQ(refused.error(), "未知的测试项");
    EXPECT_EQ(env->lookup->requests().size(), before + 1);  // the lookup ran first
  }

  auto all = run(listener(), std::nullopt, settings("HK", targets));
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ((*all)["items"].size(), 13u);
  EXPECT_EQ((*all)["items"][12]["id"], "youtube");
  EXPECT_EQ((*all)["items"][12]["detail"], "页面可访问 Premium");
}

}  // namespace
