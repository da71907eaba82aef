// ECH lookups against a loopback UDP responder that answers HTTPS queries
// with records the test chooses, and over DNS over HTTPS against unbound with
// a test CA.

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_config/load_config.hpp>
#include "dns/ech_dns.hpp"
#include "providers/proxy_provider.hpp"
#include "support/peer_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/tls_peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_config::ech_dns;
using koru_common::log::Capture;
using koru_common::log::Level;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// One HTTPS answer: service parameters (key, value) in order.
using Record = std::vector<std::pair<std::uint16_t, Bytes>>;

// Answers each query with the given HTTPS records (name compressed to the
// question), or stays silent. Counts queries; stops with the object.
class Responder {
 public:
  explicit Responder(std::vector<Record> records, bool silent = false)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        records_(std::move(records)),
        silent_(silent) {
    socket_.non_blocking(false);
    thread_ = std::thread([this] { serve(); });
  }
  // A failure to stop the server thread ends the test program, as it should.
  ~Responder() {  // NOLINT(bugprone-exception-escape)
    stop_ = true;
    asio::error_code ec;
    asio::ip::udp::socket poke(io_, asio::ip::udp::v4());
    poke.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  int queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      Bytes buf(1500);
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || stop_ || n < 12) continue;
      ++queries_;
      if (silent_) continue;
      buf.resize(n);
      Bytes out(buf.begin(), buf.end());
      out[2] = 0x81;
      out[3] = 0x80;
      out[6] = 0;
      out[7] = static_cast<std::uint8_t>(records_.size());
      for (const Record& rec : records_) {
        Bytes rdata{0, 1, 0};  // priority 1, target "."
        for (const auto& [key, value] : rec) {
          rdata.insert(rdata.end(), {static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key),
                                     static_cast<std::uint8_t>(value.size() >> 8),
                                     static_cast<std::uint8_t>(value.size())});
          rdata.insert(rdata.end(), value.begin(), value.end());
        }
        out.insert(out.end(),
                   {0xC0, 12, 0, 65, 0, 1, 0, 0, 0, 60, static_cast<std::uint8_t>(rdata.size() >> 8),
                    static_cast<std::uint8_t>(rdata.size())});
        out.insert(out.end(), rdata.begin(), rdata.end());
      }
      socket_.send_to(asio::buffer(out), from, 0, ec);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::vector<Record> records_;
  bool silent_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

EchSettings loopback(std::vector<std::uint16_t> ports,
                     std::chrono::milliseconds query = std::chrono::milliseconds(500),
                     std::chrono::milliseconds overall = std::chrono::milliseconds(3000)) {
  EchSettings s;
  for (auto p : ports)
    s.nameservers.push_back({EchNameserver::Udp, asio::ip::make_address("127.0.0.1"), p, {}, {}});
  s.query_timeout = query;
  s.overall_deadline = overall;
  return s;
}

koru_common::Result<void, koru_config::ConfigError> fill(std::vector<json>& entries, bool strict,
                                                         EchSettings s) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, fill_ech_configs(entries, strict, std::move(s)), asio::use_future);
  ctx.run();
  return fut.get();
}

json entry(const char* text) { return json::parse(text); }

TEST(EchDns, LookupStatusOfEntries) {
  struct Case {
    const char* entry;
    EchLookupStatus status;
  } const cases[] = {
      {R"({})", EchLookupStatus::NotWanted},
      {R"({"server":"a.example","ech-opts":{"enable":true,"config":""}})", EchLookupStatus::NotWanted},
      {R"({"server":"a.example","ech-opts":{"enable":"true"}})", EchLookupStatus::NotWanted},
      {R"({"server":"a.example","ech-opts":{"enable":true,"config":null}})", EchLookupStatus::Ready},
      {R"({"server":"a.example","reality-opts":{},"ech-opts":{"enable":true}})", EchLookupStatus::NotWanted},
      {R"({"type":"dns","server":"a.example","ech-opts":{"enable":true}})", EchLookupStatus::NotWanted},
      {R"({"server":"a.example","ech-opts":{}})", EchLookupStatus::NotWanted},
      {R"({"server":"a.example","ech-opts":{"enable":true,"query-server-name":7}})", EchLookupStatus::Ready},
      {R"({"server":1,"ech-opts":{"enable":true,"query-server-name":7}})", EchLookupStatus::NoQueryName},
      {R"({"ech-opts":{"enable":true,"query-server-name":"q.example"}})", EchLookupStatus::Ready},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_status(json::parse(c.entry)), c.status) << c.entry;
}

TEST(EchDns, MissingQueryNameWarnsOrFailsBeforeAnyLookup) {
  Responder dns({{{5, {1, 2, 3}}}});
  std::vector<json> entries{entry(R"({"name":"n1","server":"a.example","ech-opts":{"enable":true}})"),
                            entry(R"({"ech-opts":{"enable":true}})")};
  auto strict = fill(entries, true, loopback({dns.port()}));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message,
            "proxy '<unnamed>': ech-opts.enable=true with no `config:`, no `query-server-name:`, and no "
            "`server:` to "
            "fall back on");
  EXPECT_EQ(strict.error().kind, koru_config::ConfigErrorKind::StrictRefusal);
  EXPECT_EQ(dns.queries(), 0);
  EXPECT_FALSE(entries[0]["ech-opts"].contains("config"));

  Capture cap;
  ASSERT_TRUE(fill(entries, false, loopback({dns.port()})));
  EXPECT_EQ(entries[0]["ech-opts"]["config"], "AQID");
  EXPECT_TRUE(cap.contains(Level::Warn,
                           "proxy '<unnamed>': ech-opts.enable=true with no `config:`, no "
                           "`query-server-name:`, and no `server:` to fall back on; skipping ECH"));
}

TEST(EchDns, FirstNonEmptyEchParameterWinsAndIsWrittenAsBase64) {
  Responder dns({{{1, {'h', '2'}}, {5, {}}}, {{5, {0xFE, 0x0D, 0x00, 0x01, 0x02}}}, {{5, {9}}}});
  std::vector<json> entries{
      entry(
          R"({"name":"n","server":"a.example","ech-opts":{"enable":true,"config":null,"query-server-name":"q.example"}})"),
      entry(R"({"name":"m","server":"a.example","ech-opts":{"enable":true}})")};
  Capture cap;
  ASSERT_TRUE(fill(entries, false, loopback({dns.port()})));
  EXPECT_EQ(entries[0]["ech-opts"]["config"], "/g0AAQI=");
  EXPECT_EQ(entries[1]["ech-opts"]["config"], "/g0AAQI=");
  EXPECT_EQ(dns.queries(), 2);  // the same answer looked up once per entry
  const auto records = cap.records();
  const auto fetched = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "ech-opts: fetched ECH config from DNS HTTPS record" && *r.field("proxy") == "n";
  });
  ASSERT_NE(fetched, records.end());
  EXPECT_EQ(fetched->target, "koru_config::ech_dns");
  EXPECT_EQ(*fetched->field("query"), "q.example");
  EXPECT_EQ(*fetched->field("len"), "5");
}

TEST(EchDns, FailuresAreWarningsAndLeaveTheEntry) {
  Responder empty({{{1, {'h', '2'}}}});
  Responder silent({}, true);
  struct Case {
    std::vector<std::uint16_t> ports;
    const char* server;
    const char* error;
  } const cases[] = {
      {{empty.port()}, "a.example", "ech-dns: no ECH config (SvcParam key 5) in HTTPS record for a.example"},
      {{silent.port()},
       "a.example",
       "ech-dns: HTTPS lookup for a.example failed via all nameservers (system + DoH cloudflare-dns.com): "
       "request "
       "timed out"},
      {{silent.port(), empty.port()},
       "b.example",
       "ech-dns: no ECH config (SvcParam key 5) in HTTPS record for b.example"},
      {{empty.port()},
       "bad name.example",
       "ech-dns: HTTPS lookup for bad name.example failed via all nameservers (system + DoH "
       "cloudflare-dns.com): "
       "invalid query name"},
  };
  for (const auto& c : cases) {
    std::vector<json> entries{json{{"name", "n"}, {"server", c.server}, {"ech-opts", {{"enable", true}}}}};
    const json before = entries[0];
    Capture cap;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(fill(entries, true, loopback(c.ports, std::chrono::milliseconds(200))));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << c.error;
    EXPECT_EQ(entries[0], before);
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u) << c.error;
    EXPECT_EQ(records[0].message, "ech-opts: DNS lookup failed; continuing without ECH");
    EXPECT_EQ(*records[0].field("error"), c.error);
    EXPECT_EQ(*records[0].field("proxy"), "n");
  }
}

TEST(EchDns, LookupsShareOneDeadline) {
  Responder silent({}, true);
  std::vector<json> entries;
  for (int i = 0; i < 6; ++i)
    entries.push_back(
        json{{"name", "n" + std::to_string(i)}, {"server", "a.example"}, {"ech-opts", {{"enable", true}}}});
  Capture cap;
  // The deadline runs on the test's clock; the queries' own limit is far
  // away, so only the one deadline ends the six lookups, when the clock has
  // passed it and not before.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  EchSettings settings =
      loopback({silent.port(), silent.port()}, std::chrono::hours(1), std::chrono::milliseconds(300));
  settings.time = clock;
  asio::io_context ctx;
  auto filled = asio::co_spawn(ctx, fill_ech_configs(entries, false, settings), asio::use_future);
  const auto drive_until = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) ctx.run_one_for(std::chrono::milliseconds(10));
    return done();
  };
  const auto ended = [&] { return filled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // On the clock: the one deadline and each lookup's own query limit.
  ASSERT_TRUE(drive_until([&] { return silent.queries() == 6 && clock->waiting() == 7; }));
  clock->advance(std::chrono::milliseconds(299));
  ctx.poll();
  EXPECT_FALSE(ended());
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(drive_until(ended));
  ASSERT_TRUE(filled.get());
  EXPECT_EQ(cap.count(Level::Warn, "ech-opts: DNS lookup failed; continuing without ECH"), 6u);
  EXPECT_EQ(*cap.records()[0].field("error"),
            "ech-dns: HTTPS lookup for a.example did not finish within the 300 ms lookup deadline");
}

TEST(EchDns, ProviderPassUsesTheLookups) {
  Responder dns({{{5, {7, 7}}}});
  auto pass = make_ech_pass(loopback({dns.port()}));
  std::vector<json> entries{json{{"name", "p"}, {"server", "a.example"}, {"ech-opts", {{"enable", true}}}}};
  EXPECT_TRUE(pass->lookup_ready(entries[0]));
  EXPECT_FALSE(pass->check_query_names(std::vector<json>{json{{"ech-opts", {{"enable", true}}}}}, true));
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, pass->fill_ech_configs(entries, false), asio::use_future);
  ctx.run();
  ASSERT_TRUE(fut.get());
  EXPECT_EQ(entries[0]["ech-opts"]["config"], "Bwc=");
}

// A load installs the DNS pass for the provider loader; with its lookups
// pointed at the loopback responder, a file provider's member that enables
// ECH without a config is built with the fetched one.
TEST(EchDns, ProviderMembersOfALoadGetTheirConfigFromDns) {
  koru_config::proxy_provider::set_ech_pass(nullptr);
  ASSERT_TRUE(koru_config::load_config("mode: rule\n", std::nullopt));
  EXPECT_NE(koru_config::proxy_provider::ech_pass(), nullptr);

  Responder dns({{{5, {0xFE, 0x0D, 0x00, 0x01, 0x02}}}});
  install_ech_pass(loopback({dns.port()}));
  dns_test::TempDir dir;
  dir.write("p.yaml",
            "proxies:\n"
            "  - {name: m, type: vless, server: 127.0.0.1, port: 1,\n"
            "     uuid: b831381d-6324-4d53-ad4f-8cda48b30811, tls: true, servername: hidden.test,\n"
            "     ech-opts: {enable: true, query-server-name: ech.test}}\n");
  Capture cap;
  auto loaded = koru_config::load_config("proxy-providers:\n  p: {type: file, path: p.yaml}\n", dir.path());
  const auto installed = koru_config::proxy_provider::ech_pass();
  koru_config::proxy_provider::set_ech_pass(nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The load kept the pass it found.
  EXPECT_NE(installed, nullptr);
  EXPECT_EQ(dns.queries(), 1);
  ASSERT_EQ(loaded->proxy_providers.at("p")->proxies()->size(), 1u);

  const auto records = cap.records();
  const auto fetched = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "ech-opts: fetched ECH config from DNS HTTPS record";
  });
  ASSERT_NE(fetched, records.end());
  EXPECT_EQ(*fetched->field("proxy"), "m");
  EXPECT_EQ(*fetched->field("query"), "ech.test");
  EXPECT_EQ(*fetched->field("len"), "5");
  // The member's TLS layer carries the configuration.
  std::size_t layers = 0;
  for (const auto& r : records) {
    if (r.message != "TLS: BoringSSL backend (lazy init)" || *r.field("sni") != "hidden.test") continue;
    ++layers;
    EXPECT_EQ(*r.field("ech"), "true");
  }
  EXPECT_GT(layers, 0u);
  EXPECT_EQ(cap.count(Level::Warn, "ECH"), 0u);
}

TEST(EchDns, DefaultNameserversAreThePublicList) {
  const EchSettings s = default_settings();
  ASSERT_EQ(s.nameservers.size(), 4u);
  EXPECT_EQ(s.nameservers[0].address.to_string(), "1.1.1.1");
  EXPECT_EQ(s.nameservers[1].address.to_string(), "8.8.8.8");
  EXPECT_EQ(s.nameservers[2].kind, EchNameserver::Doh);
  EXPECT_EQ(s.nameservers[3].address.to_string(), "1.0.0.1");
  EXPECT_EQ(s.nameservers[3].path, "/dns-query");
}

TEST(EchDns, DohNameserversAreAskedOverVerifiedHttps) {
  dns_test::TempDir dir;
  auto ca = dns_test::make_test_ca(dir.path());
  auto bin = dns_test::find_program("unbound");
  KORU_REQUIRE_PEER(ca && bin, "openssl or unbound is not available");
  const std::uint16_t plain = dns_test::free_port(), dot = dns_test::free_port(), doh = dns_test::free_port();
  std::string conf = dns_test::unbound_encrypted_conf(dir.path(), plain, dot, doh, *ca);
  const std::string zone = "  local-zone: \"test.\" static\n";
  conf.insert(conf.find(zone) + zone.size(), "  local-data: \"ech.test. 300 IN HTTPS 1 . alpn=h2 ech=/g0AAQI=\"\n");
  const auto conf_path = dir.write("unbound.conf", conf);
  auto peer = dns_test::Peer::start({*bin, "-d", "-c", conf_path.string()}, dir.path() / "unbound.log");
  ASSERT_TRUE(peer);

  const auto doh_at = [&](const char* host, bool trusted) {
    EchSettings s;
    s.nameservers.push_back(
        EchNameserver{EchNameserver::Doh, asio::ip::make_address("127.0.0.1"), doh, std::string(host), "/dns-query"});
    s.query_timeout = std::chrono::milliseconds(2000);
    s.doh_host = host;
    if (trusted) s.doh_roots = {ca->ca_der};
    return s;
  };
  // unbound starts listening a moment after it was started: bounded retries.
  std::vector<json> entries;
  for (int i = 0; i < 100; ++i) {
    entries = {json{{"name", "n"}, {"server", "ech.test"}, {"ech-opts", {{"enable", true}}}}};
    ASSERT_TRUE(fill(entries, true, doh_at("dns.test", true)));
    if (entries[0]["ech-opts"].contains("config")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(entries[0]["ech-opts"]["config"], "/g0AAQI=");

  // The name is verified: a DoH host the certificate does not name gives no
  // configuration, and the warning carries the TLS error.
  entries = {json{{"name", "n"}, {"server", "ech.test"}, {"ech-opts", {{"enable", true}}}}};
  Capture cap;
  ASSERT_TRUE(fill(entries, true, doh_at("other.test", true)));
  EXPECT_FALSE(entries[0]["ech-opts"].contains("config"));
  const auto records = cap.records();
  const auto warning = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "ech-opts: DNS lookup failed; continuing without ECH";
  });
  ASSERT_NE(warning, records.end());
  EXPECT_TRUE(warning->field("error")->starts_with(
      "ech-dns: HTTPS lookup for ech.test failed via all nameservers (system + DoH other.test): tls: "))
      << *warning->field("error");
}

}  // namespace
