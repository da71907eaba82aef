// Proxy provider loads against the scripted loopback server: a payload
// applied once (no rebuild, no file written the second time), figures-only
// changes that rewrite only the side file, the cache as the fallback of a
// failed download, strict and lenient outcomes, and the background refresh of
// a stale cache that the start does not wait for.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/core_event.hpp>
#include <koru_common/log.hpp>
#include "document/raw_config.hpp"
#include "document/yaml_tree.hpp"
#include "internal_http/internal_http.hpp"
#include "providers/proxy_provider_load.hpp"
#include "proxies/proxy_test_util.hpp"
#include "support/drive.hpp"
#include "support/scripted_http_server.hpp"
#include "koru_test/peer_process.hpp"

namespace koru_config {
namespace {

namespace fs = std::filesystem;
using koru_common::log::Capture;
using koru_common::log::Level;

using koru_test::TempDir;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Core events published while it lives.
class Events {
 public:
  Events() {
    koru_common::set_core_event_sink(
        std::make_shared<const koru_common::CoreEventSink>([this](const koru_common::CoreEvent& e) {
          std::lock_guard lock(mu_);
          messages_.push_back(e.message);
        }));
  }
  ~Events() { koru_common::set_core_event_sink(nullptr); }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

using testing::drive;

RawConfig document(const std::string& text) {
  auto parsed = yaml_tree::read_document(text);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return parsed ? std::move(*parsed) : RawConfig{};
}

class ProviderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0) << "the scripted server did not start";
    internal_http::Limits limits;
    limits.dial_timeout = std::chrono::milliseconds(10000);
    limits.response_timeout = std::chrono::milliseconds(10000);
    proxy_provider::set_download_limits(limits);
  }
  void TearDown() override { proxy_provider::set_download_limits({}); }

  // The provider `p` of a one-entry "proxy-providers" document.
  ProxyProviderPtr provider(const std::string& flow, std::optional<fs::path> dir, bool strict = false) {
    config_ = document("proxy-providers:\n  p: " + flow + "\n");
    ProviderEnvironment env{strict, false, std::nullopt, nullptr, nullptr, std::move(dir)};
    auto built = ProxyProvider::create("p", config_.proxy_providers->at("p"), env);
    EXPECT_TRUE(built) << built.error().message;
    return built ? *built : nullptr;
  }

  void get(const std::string& path) {
    auto got = drive(internal_http::fetch(server_.url(path), {}, nullptr, 1024, false));
    ASSERT_TRUE(got) << got.error().text;
  }

  ::test_support::ScriptedServer server_;
  proxy_test::FakeBuilders builders_;
  RawConfig config_;
};

// One provider through a sequence of downloads: each step's figures, the
// files left, and how many nodes were built in all.
TEST_F(ProviderLoad, SamePayloadAppliesOnceAndFiguresOnlyRewriteTheSideFile) {
  TempDir dir;
  auto p = provider(fmt::format("{{type: http, url: '{}'}}", server_.url("/sub")), dir.path());
  ASSERT_TRUE(p);
  const fs::path cache = dir.path() / "provider_p.yaml";
  const fs::path side = dir.path() / "provider_p.yaml.subscription-userinfo";
  struct Step {
    const char* name;
    std::string figures;  // announced by the server ("" for none)
    bool clear_files;     // remove the cache and side file first
    bool cache_after;     // the cache file exists afterwards
    std::optional<std::string> side_after;
    std::size_t builds_after;  // nodes built so far
  };
  const Step steps[] = {
      {"first download", "upload=1;%20download=2;%20total=3;%20expire=4", false, true,
       "upload=1; download=2; total=3; expire=4", 2},
      {"same payload, same figures", "upload=1;%20download=2;%20total=3;%20expire=4", true, false,
       std::nullopt, 2},
      {"same payload, new figures", "upload=5", true, false, "upload=5; download=0; total=0; expire=0", 2},
      {"same payload, figures gone", "", false, false, std::nullopt, 2},
  };
  Events events;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    get("/set-figures/" + step.figures);
    if (step.clear_files) {
      fs::remove(cache);
      fs::remove(side);
    }
    auto loaded = drive(proxy_provider::fetch_with_cache_fallback(p, false, true, false));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(*loaded);
    EXPECT_EQ(p->proxies()->size(), 2u);
    EXPECT_EQ(fs::exists(cache), step.cache_after);
    EXPECT_EQ(read_file(side), step.side_after);
    EXPECT_EQ(builders_.specs.size(), step.builds_after);
  }
  // Only a fetched payload that replaced an earlier one is announced; none did.
  EXPECT_TRUE(events.messages().empty());
}

// Where a load's document comes from and what it ends in, strict and lenient.
TEST_F(ProviderLoad, OutcomesTable) {
  const std::string payload = "proxies:\n  - {name: c1, type: socks5, server: 127.0.0.1, port: 1}\n";
  struct Case {
    const char* name;
    std::string flow;
    std::optional<std::string> file;  // written at provider_p.yaml (the cache or the document)
    bool strict;
    std::string outcome;  // "applied", "empty" or the error text
    std::size_t members;
    std::string warning;  // a WARN message expected, or ""
    std::string event;    // the core event expected, or ""
  };
  const std::string missing = server_.url("/status/404");
  const Case cases[] = {
      {"404 with a cache applies the cache", fmt::format("{{type: http, url: '{}'}}", missing), payload,
       false, "applied", 1, "proxy-provider 'p': HTTP provider fetch failed (HTTP 404",
       "Updating proxy provider 'p' failed: HTTP 404"},
      {"404 without a cache starts empty", fmt::format("{{type: http, url: '{}'}}", missing), std::nullopt,
       true, "empty", 0, "proxy-provider 'p': initial provider load failed: HTTP 404",
       "Updating proxy provider 'p' failed: HTTP 404"},
      {"an HTML page is not a payload, even in strict mode",
       fmt::format("{{type: http, url: '{}'}}", server_.url("/html")), payload, true, "empty", 0,
       "proxy-provider 'p': initial provider load failed: provider content is not a proxy list",
       "Updating proxy provider 'p' failed: provider content is not a proxy list: invalid type: string"},
      {"file provider", "{type: file, path: provider_p.yaml}", payload, true, "applied", 1, "", ""},
      {"missing file, lenient", "{type: file, path: provider_p.yaml}", std::nullopt, false, "empty", 0,
       "proxy-provider 'p': initial provider load failed: failed to read ",
       "Updating proxy provider 'p' failed: failed to read "},
      {"missing file, strict", "{type: file, path: provider_p.yaml}", std::nullopt, true,
       "proxy-provider 'p': failed to read {dir}/provider_p.yaml: No such file or directory (os error 2)", 0,
       "", "Updating proxy provider 'p' failed: failed to read "},
      {"bad document, lenient", "{type: file, path: provider_p.yaml}", "just text", false, "empty", 0,
       "proxy-provider 'p': initial provider load failed: provider content is not a proxy list: invalid "
       "type: "
       "string",
       "Updating proxy provider 'p' failed: provider content is not a proxy list: invalid type: string"},
      {"bad document, strict", "{type: file, path: provider_p.yaml}", "just text", true,
       "proxy-provider 'p': provider content is not a proxy list: invalid type: string (9 bytes), "
       "expected a sequence",
       0, "",
       "Updating proxy provider 'p' failed: provider content is not a proxy list: invalid type: string"},
      {"unknown download proxy",
       fmt::format("{{type: http, url: '{}', proxy: nowhere}}", server_.url("/sub")), std::nullopt, false,
       "empty", 0,
       "proxy-provider 'p': initial provider load failed (proxy not resolvable yet): download proxy "
       "'nowhere' "
       "is not a known proxy or group",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) write_file(dir.path() / "provider_p.yaml", *c.file);
    auto p = provider(c.flow, dir.path(), c.strict);
    ASSERT_TRUE(p);
    Capture capture;
    Events events;
    auto loaded = drive(proxy_provider::fetch_with_cache_fallback(p, c.strict, true, false));
    std::string outcome = loaded ? (*loaded ? "applied" : "empty") : loaded.error().message;
    std::string expected = c.outcome;
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path().string());
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(p->proxies()->size(), c.members);
    if (!c.warning.empty()) {
      EXPECT_TRUE(capture.contains(Level::Warn, c.warning));
    }
    // One warning, naming the provider, for one failed load.
    EXPECT_EQ(capture.count(Level::Warn, "proxy-provider 'p': "), c.warning.empty() ? 0u : 1u);
    const auto published = events.messages();
    if (c.event.empty()) {
      EXPECT_TRUE(published.empty()) << published.front();
    } else {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_TRUE(published.front().starts_with(c.event)) << published.front();
    }
  }
}

// A cache older than the provider's interval (any age without one) loads at
// once and one background download then replaces the members; the start does
// not wait for it. A fresh cache starts none.
TEST_F(ProviderLoad, StaleCacheRefreshesInTheBackground) {
  const std::string cached = "proxies:\n  - {name: c1, type: socks5, server: 127.0.0.1, port: 1}\n";
  struct Case {
    const char* name;
    std::string interval;
    std::size_t members_after;
  };
  const Case cases[] = {{"no interval", "", 2}, {"fresh cache", ", interval: 3600", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "provider_p.yaml", cached);
    const RawConfig config = document(fmt::format("proxy-providers:\n  p: {{type: http, url: '{}'{}}}\n",
                                                  server_.url("/gated"), c.interval));
    providers::ProviderFailureReport failures;
    providers::ProxyProviderStart start{
        &*config.proxy_providers, dir.path(), false, false, std::nullopt, nullptr, nullptr, &failures};
    auto created = drive(proxy_provider::create_all(start));
    ASSERT_TRUE(created) << created.error().message;
    const ProxyProviderPtr p = created->at("p");
    // The download waits behind the gate: the start returned on the cache.
    EXPECT_EQ(p->proxies()->size(), 1u);
    get("/open-gate");
    proxy_provider::wait_background_refreshes();
    EXPECT_EQ(p->proxies()->size(), c.members_after);
  }
}

// Loads of one provider take turns, also from runtimes of their own (the
// background refresh, the validation pass): each waits for the one before it
// to end, and every one comes through. The start waits for the first
// downloads it began, and each has applied when it returns.
TEST_F(ProviderLoad, LoadsOfOneProviderTakeTurnsAndTheStartWaitsForItsDownloads) {
  TempDir dir;
  auto p = provider(fmt::format("{{type: http, url: '{}'}}", server_.url("/slow/x")), dir.path());
  ASSERT_TRUE(p);
  std::vector<std::thread> loads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    loads.emplace_back([&] {
      (void)drive(proxy_provider::fetch_with_cache_fallback(p, false, false, false));
      ++ended;
    });
  }
  for (auto& t : loads) t.join();
  EXPECT_EQ(ended.load(), 3);
  auto seen = drive(internal_http::fetch(server_.url("/slow-max"), {}, nullptr, 1024, false));
  ASSERT_TRUE(seen) << seen.error().text;
  EXPECT_EQ(std::string(seen->body.begin(), seen->body.end()), "1");  // never two downloads at once

  const RawConfig config =
      document(fmt::format("proxy-providers:\n  a: {{type: http, url: '{0}'}}\n"
                           "  b: {{type: http, url: '{0}'}}\n",
                           server_.url("/sub")));
  providers::ProviderFailureReport failures;
  providers::ProxyProviderStart start{
      &*config.proxy_providers, dir.path(), false, false, std::nullopt, nullptr, nullptr, &failures};
  auto created = drive(proxy_provider::create_all(start));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->at("a")->proxies()->size(), 2u);
  EXPECT_EQ(created->at("b")->proxies()->size(), 2u);
}

// A provider that may start local programs says so once, when it is built.
TEST_F(ProviderLoad, ExternalPluginsAreAnnounced) {
  for (const bool allowed : {true, false}) {
    Capture capture;
    auto p = provider(
        fmt::format("{{type: http, url: '{}', allow-external-plugin: {}}}", server_.url("/sub"), allowed),
        std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(capture.count(Level::Warn, "payload may start local programs"), allowed ? 1u : 0u);
  }
}

TEST(SubscriptionInfo, Grammar) {
  struct Case {
    const char* text;
    std::optional<SubscriptionInfo> figures;
  };
  const Case cases[] = {
      {"upload=1; download=2; total=3; expire=4", SubscriptionInfo{1, 2, 3, 4}},
      {"UPLOAD = 10 ;foo=3; total=1e3", SubscriptionInfo{10, 0, 1000, 0}},
      {"download=2.9", SubscriptionInfo{0, 2, 0, 0}},
      {"total=99999999999999999999", SubscriptionInfo{0, 0, 18446744073709551615ULL, 0}},
      {"upload=1;upload=5", SubscriptionInfo{5, 0, 0, 0}},
      {"expire=; expire=-5; expire=inf; expire=+; expire", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_provider::parse_subscription_info(c.text), c.figures) << c.text;
  }
}

}  // namespace
}  // namespace koru_config
