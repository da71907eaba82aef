// Provider and geodata downloads whose download proxy is a real server on
// loopback: tinyproxy (HTTP CONNECT) and dante (SOCKS5) in front of the
// scripted server. The bytes must arrive whole and the proxy's own log must
// show the tunnel it opened to the server; once the proxy is stopped the
// provider falls back to its cache. Skipped only where a program is not
// installed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_proxy/http/adapter.hpp>
#include <koru_proxy/socks5/adapter.hpp>
#include "document/raw_config.hpp"
#include "document/yaml_tree.hpp"
#include "geodata/geodata_download.hpp"
#include "graph/adapter_registry.hpp"
#include "internal_http/internal_http.hpp"
#include "providers/proxy_provider_load.hpp"
#include "proxies/proxy_test_util.hpp"
#include "support/drive.hpp"
#include "support/dns_test_util.hpp"
#include "support/mmdb_writer.hpp"
#include "support/peer_process.hpp"
#include "support/scripted_http_server.hpp"
#include "koru_test/require_peer.hpp"

namespace koru_config {
namespace {

namespace fs = std::filesystem;
using koru_common::log::Capture;
using koru_test::accepting;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether `log` comes to hold `text` past its first `from` bytes within two
// seconds: the proxy writes its lines from its own process.
bool logged(const fs::path& log, const std::string& text, std::size_t from = 0) {
  for (int i = 0; i < 40; ++i) {
    if (read_file(log).find(text, from) != std::string::npos) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

using testing::drive;

asio::awaitable<bool> update_geodata(providers::GeodataUpdate update) {
  co_await geodata_download::auto_update_task(update);
  co_return true;
}

constexpr std::string_view kPayload =
    "proxies:\n  - {name: c1, type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: c2, type: socks5, server: 127.0.0.1, port: 2}\n";

class DownloadProxyPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "served");
    std::ofstream(dir_.path() / "served" / "sub.yaml", std::ios::binary) << kPayload;
    ::test_support::write_db(dir_.path() / "served" / "Country.mmdb", 6,
                           {"1.0.0.0/24 country CN", "2001:db8::/32 country JP"});
    server_.emplace((dir_.path() / "served").string());
    ASSERT_NE(server_->port(), 0) << "the scripted server did not start";
    internal_http::Limits limits;
    limits.dial_timeout = std::chrono::milliseconds(10000);
    limits.response_timeout = std::chrono::milliseconds(10000);
    proxy_provider::set_download_limits(limits);
  }
  void TearDown() override { proxy_provider::set_download_limits({}); }

  // tinyproxy on a fresh port, logging each request to its log.
  koru_common::AdapterPtr start_tinyproxy(const std::string& program) {
    const std::uint16_t port = dns_test::free_port();
    const auto conf = dir_.write("tinyproxy.conf",
                                 fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\n"
                                             "Timeout 60\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Info\n",
                                             port));
    peers_.push_back(dns_test::Peer::start({program, "-d", "-c", conf.string()}, log_of("tinyproxy")));
    if (!peers_.back() || !accepting(port)) return nullptr;
    return std::make_shared<koru_proxy::HttpAdapter>("dl", "127.0.0.1", port, std::nullopt, false, false,
                                                     koru_proxy::HttpAdapter::Headers{},
                                                     koru_common::make_plain_tcp_dialer());
  }

  // dante on a fresh port, logging each connect it passes.
  koru_common::AdapterPtr start_dante(const std::string& program) {
    const std::uint16_t port = dns_test::free_port();
    peers_.push_back(koru_test::start_dante(program, dir_, port));
    if (!peers_.back() || !accepting(port)) return nullptr;
    return std::make_shared<koru_proxy::Socks5Adapter>("dl", "127.0.0.1", port, std::nullopt, false, false,
                                                       koru_common::make_plain_tcp_dialer());
  }

  fs::path log_of(const std::string& program) const { return dir_.path() / (program + ".log"); }

  dns_test::TempDir dir_;
  std::optional<::test_support::ScriptedServer> server_;
  std::vector<std::unique_ptr<dns_test::Peer>> peers_;
  proxy_test::FakeBuilders builders_;
};

// Each proxy on both roads: a proxy provider naming it as its "proxy", and
// the geodata download sent through it by "geodata.proxy".
TEST_F(DownloadProxyPeers, ProviderAndGeodataDownloadsThroughTinyproxyAndDante) {
  struct Case {
    std::string program;
    std::string seen;  // how the proxy's log names the tunnel to the scripted server (dante: at a line's end)
  };
  const std::uint16_t port = static_cast<std::uint16_t>(server_->port());
  const Case cases[] = {
      {"tinyproxy", fmt::format("CONNECT 127.0.0.1:{}", port)},
      {"danted", fmt::format(" 127.0.0.1.{}\n", port)},
  };
  std::string missing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto program = dns_test::find_program(c.program);
    if (!program) {
      missing += " " + c.program;
      continue;
    }
    const auto proxy = c.program == "tinyproxy" ? start_tinyproxy(*program) : start_dante(*program);
    ASSERT_TRUE(proxy) << c.program << " did not start: " << read_file(log_of(c.program));

    // The provider road: "proxy: dl" resolves in the load's registry.
    auto registry = std::make_shared<ProxyRegistry>();
    registry->insert("dl", proxy);
    auto config = yaml_tree::read_document(
        fmt::format("proxy-providers:\n  p: {{type: http, url: '{}', proxy: dl}}\n",
                    server_->url("/static/sub.yaml")));
    ASSERT_TRUE(config) << config.error().to_string();
    const fs::path provider_dir = dir_.path() / (c.program + "-providers");
    ProviderEnvironment env{false, false, std::nullopt, registry, nullptr, provider_dir};
    auto provider = ProxyProvider::create("p", config->proxy_providers->at("p"), env);
    ASSERT_TRUE(provider) << provider.error().message;
    auto loaded = drive(proxy_provider::fetch_with_cache_fallback(*provider, true, false, false));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(*loaded);
    EXPECT_EQ((*provider)->last_payload(), std::string(kPayload));
    EXPECT_EQ((*provider)->proxies()->size(), 2u);
    EXPECT_TRUE(logged(log_of(c.program), c.seen)) << read_file(log_of(c.program));

    // The geodata road: a missing database fetched through "geodata.proxy".
    auto geo_config = yaml_tree::read_document("mode: rule\nrules: ['GEOIP,CN,DIRECT', 'MATCH,DIRECT']\n");
    ASSERT_TRUE(geo_config);
    providers::GeodataSettings settings;
    settings.geoip_url = server_->url("/static/Country.mmdb");
    settings.data_folder = dir_.path() / (c.program + "-data");
    settings.download_proxy = "dl";
    const AdapterRegistry adapters{{"dl", proxy}};
    providers::GeodataUpdate update;
    update.config = &*geo_config;
    update.settings = &settings;
    update.adapters = &adapters;
    update.rule_lines.assign(geo_config->rules->begin(), geo_config->rules->end());
    const std::size_t seen_before = read_file(log_of(c.program)).size();
    EXPECT_TRUE(drive(update_geodata(update)));
    const fs::path target = *settings.data_folder / "Country.mmdb";
    ASSERT_TRUE(fs::exists(target)) << "the database was not installed";
    EXPECT_EQ(read_file(target), read_file(dir_.path() / "served" / "Country.mmdb"));
    // A second tunnel, logged after the first one's lines.
    EXPECT_TRUE(logged(log_of(c.program), c.seen, seen_before)) << read_file(log_of(c.program));

    // With the proxy stopped the provider's download fails at the dial (no
    // direct retry on this road) and the cache the first load wrote applies.
    peers_.back()->stop();
    Capture capture;
    auto cached = drive(proxy_provider::fetch_with_cache_fallback(*provider, true, false, false));
    ASSERT_TRUE(cached) << cached.error().message;
    EXPECT_TRUE(*cached);
    EXPECT_EQ((*provider)->proxies()->size(), 2u);
    bool dial_failed = false;
    for (const auto& r : capture.records()) {
      const std::string* error = r.field("error");
      if (r.message.starts_with("proxy-provider 'p': HTTP provider fetch failed") && error != nullptr)
        dial_failed = error->starts_with("dial via proxy 'dl': ");
    }
    EXPECT_TRUE(dial_failed) << "no dial failure logged";
  }
  KORU_REQUIRE_PEER(missing.empty(), "not installed (scripts/setup installs them):" << missing);
}

}  // namespace
}  // namespace koru_config
