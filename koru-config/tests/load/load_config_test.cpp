// The configuration load end to end: parse, the checks before the assembly,
// the process-wide user agent, the runtime settings and the built sections.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <koru_common/log.hpp>
#include <koru_common/user_agent.hpp>
#include <koru_config/load_config.hpp>
#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/server.hpp>
#include "load/build_runtime.hpp"
#include "document/blocks/ntp_block.hpp"
#include "graph/proxy_group_parser.hpp"
#include <koru_rules/rule_set.hpp>

#include "proxies/proxy_test_util.hpp"
#include "support/fake_dns.hpp"
#include "support/fake_groups.hpp"
#include "support/fake_providers.hpp"
#include "load/runtime_settings.hpp"
#include "load/validated_sections.hpp"

namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using namespace koru_config;

std::string data_path(std::string_view name) {
  return (std::filesystem::path("data") / name).string();  // tests run from tests/
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Load : ::testing::Test {
  proxy_test::FakeBuilders outbounds;
  test_support::FakeGroups groups;
  test_support::ScopedDnsFactory dns;
  void SetUp() override { koru_common::user_agent::set_user_agent_override(std::nullopt); }
  void TearDown() override { koru_common::user_agent::set_user_agent_override(std::nullopt); }

  std::string outcome(std::string_view yaml) {
    auto loaded = load_config(yaml, std::nullopt);
    return loaded ? "ok" : loaded.error().message;
  }
};

std::string user_agent() { return *koru_common::user_agent::default_user_agent(); }

TEST_F(Load, Errors) {
  struct Case {
    std::string_view yaml;
    std::string expected;
  };
  const Case cases[] = {
      {"mode: rule\n", "ok"},
      {"{mode: [\n", "ok-not"},
      {"tcp-idle-timeout: 315360000\n", "ok"},
      {"tcp-idle-timeout: 315360001\n", "tcp-idle-timeout: 315360001s exceeds the 315360000s ceiling"},
      {"mode: fast\nstrict: true\n", "mode: unknown tunnel mode: fast (strict mode)"},
      {"external-controller: localhost:9090\n",
       "invalid external-controller socket address 'localhost:9090': invalid socket address syntax"},
      {"subscriptions: [{name: s, url: 'http://127.0.0.1/a'}, {name: s, url: 'http://127.0.0.1/b'}]\n",
       "subscription 's': the duplicate name \u2014 declared more than once"},
      {"ntp: {enable: true, dialer-proxy: REJECT}\n",
       "ntp.dialer-proxy 'REJECT': non-transport built-ins cannot carry the exchange \u2014 name a built "
       "proxy/group, "
       "DIRECT, COMPATIBLE, or GLOBAL"},
      {"ntp: {enable: true, dialer-proxy: GLOBAL}\n", "ok"},
      {"ntp: {enable: true, dialer-proxy: elsewhere}\n",
       "ntp.dialer-proxy 'elsewhere': no such top-level proxy or group \u2014 name a built proxy/group or "
       "DIRECT "
       "(provider-member and built-in non-dialer names are not valid targets)"},
      {"ntp: {enable: false, dialer-proxy: REJECT}\n", "ok"},
      {"listeners: [{name: h, type: http, port: 0, proxy: nowhere}]\n",
       "listeners[h].proxy: 'nowhere' does not name a built proxy or proxy group"},
      {"listeners: [{name: h, type: http, port: 0, proxy: ''}]\n", "ok"},
      {"rules: ['SUB-RULE,(NETWORK,tcp),missing']\n",
       "rules: SUB-RULE,missing references undefined sub-rule block"},
      {"geodata: {asn-path: data/geodata/absent.mmdb}\ngeox-url: {asn: 'http://127.0.0.1:1/a', geosite: "
       "'http://127.0.0.1:1/g'}\nrules: ['GEOSITE,cn,DIRECT', ' IP-ASN,1,DIRECT']\n",
       "Failed to load GeoLite2-ASN database at data/geodata/absent.mmdb\n  required by rule: "
       "IP-ASN,1,DIRECT\n"
       "  underlying error: Error opening the specified MaxMind DB file: No such file or directory"},
      // Refused before any lookup is made.
      {"strict: true\nproxies: [{name: e, type: trojan, ech-opts: {enable: true}}]\n",
       "proxy 'e': ech-opts.enable=true with no `config:`, no `query-server-name:`, and no `server:` to fall "
       "back on "
       "(strict mode)"},
      {"proxy-providers: {p: {type: file, path: p.yaml}}\n", "ok"},
      // Without a data folder a provider file has nowhere to be.
      {"strict: true\nproxy-providers: {p: {type: file, path: p.yaml}}\n",
       "proxy-provider 'p' failed to load (strict mode): proxy-provider 'p': 'path' cannot be used without a "
       "provider cache directory"},
      {"rule-providers: {z: {type: inline, behavior: domain, payload: [a.com]}, a: {type: inline, behavior: "
       "domain, "
       "payload: [b.com]}}\n",
       "ok"},
      {"strict: true\nrule-providers: {a: {type: inline, behavior: domain, interval: 60, payload: "
       "[b.com]}}\n",
       "rule-provider 'a' failed to load (strict mode): rule-provider 'a': inline providers cannot refresh; "
       "remove the `interval:` field"},
  };
  for (const auto& c : cases) {
    auto got = outcome(c.yaml);
    if (c.expected == "ok-not") {
      EXPECT_NE(got, "ok") << c.yaml;
    } else {
      EXPECT_EQ(got, c.expected) << c.yaml;
    }
  }
}

TEST_F(Load, ModeFallsBackOutsideStrictMode) {
  Capture capture;
  auto loaded = load_config("mode: fast\n", std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->general.mode, koru_common::TunnelMode::Rule);
  EXPECT_TRUE(capture.contains(Level::Warn, "mode: unknown tunnel mode: fast; defaulting to 'rule'"));
  auto global = load_config("mode: Global\n", std::nullopt);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->general.mode, koru_common::TunnelMode::Global);
}

TEST_F(Load, UserAgentFollowsTheLastGoodLoad) {
  ASSERT_EQ(outcome("global-ua: '  pendra/1.0\t'\n"), "ok");
  EXPECT_EQ(user_agent(), "pendra/1.0");
  // Refused before anything is touched.
  EXPECT_EQ(outcome("global-ua: \"a\\nb\"\n"),
            "global-ua contains bytes that are not legal in an HTTP header value (newline/NUL/control "
            "characters are "
            "rejected)");
  EXPECT_EQ(user_agent(), "pendra/1.0");
  // Not valid YAML: unchanged.
  EXPECT_NE(outcome("global-ua: other\n{[\n"), "ok");
  EXPECT_EQ(user_agent(), "pendra/1.0");
  // Set, then the assembly fails: back to the value before the call.
  EXPECT_EQ(outcome("global-ua: other/2\ntcp-idle-timeout: 315360001\n"),
            "tcp-idle-timeout: 315360001s exceeds the 315360000s ceiling");
  EXPECT_EQ(user_agent(), "pendra/1.0");
  // A good load without the key clears it; blanks count as absent.
  ASSERT_EQ(outcome("mode: rule\n"), "ok");
  EXPECT_EQ(user_agent(), koru_common::user_agent::kBuiltinUserAgent);
  ASSERT_EQ(outcome("global-ua: x/1\n"), "ok");
  ASSERT_EQ(outcome("global-ua: '   '\n"), "ok");
  EXPECT_EQ(user_agent(), koru_common::user_agent::kBuiltinUserAgent);
}

TEST_F(Load, DerivedSettings) {
  struct Case {
    std::string_view yaml;
    std::string listen_host;
    std::string bind_address;
  };
  const Case cases[] = {
      {"allow-lan: true\n", "127.0.0.1", "127.0.0.1"},
      {"allow-lan: true\nbind-address: '*'\n", "0.0.0.0", "0.0.0.0"},
      {"allow-lan: true\nbind-address: ''\n", "0.0.0.0", "0.0.0.0"},
      {"allow-lan: false\nbind-address: 192.168.1.2\n", "127.0.0.1", "192.168.1.2"},
  };
  for (const auto& c : cases) {
    auto config = yaml_tree::read_document(c.yaml);
    ASSERT_TRUE(config);
    EXPECT_EQ(effective_bind_address(*config).first, c.listen_host) << c.yaml;
    EXPECT_EQ(bind_address_text(*config), c.bind_address) << c.yaml;
  }
  auto loaded = load_config(
      "external-controller: ':9090'\nexternal-ui: ui\nexternal-ui-name: x\nfind-process-mode: off\n",
      std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->controller.external_controller->to_string(), "0.0.0.0:9090");
  EXPECT_EQ(*loaded->controller.external_ui, std::filesystem::path("ui") / "x");
  EXPECT_EQ(loaded->general.log_level, "info");
  EXPECT_TRUE(loaded->general.tcp_concurrent);
  EXPECT_EQ(loaded->general.find_process_mode, koru_common::FindProcessMode::Off);
  struct Listen {
    std::string_view text;
    std::string want;  // the address, or "refused"
  };
  const Listen listens[] = {
      {"[::1]:9090", "[::1]:9090"}, {":9090", "0.0.0.0:9090"},    {"127.0.0.1:0", "127.0.0.1:0"},
      {"::1:9090", "refused"},      {"127.0.0.1:+90", "refused"}, {"127.0.0.1:", "refused"},
      {"localhost:90", "refused"},  {"127.0.0.1", "refused"},     {"[::1]", "refused"},
  };
  for (const auto& l : listens) {
    auto got = normalize_listen_addr("external-controller", std::string(l.text));
    if (l.want == "refused") {
      ASSERT_FALSE(got) << l.text;
      EXPECT_EQ(got.error().message,
                fmt::format("invalid external-controller socket address '{}': invalid socket "
                            "address syntax",
                            l.text));
    } else {
      ASSERT_TRUE(got && got->has_value()) << l.text;
      EXPECT_EQ((*got)->to_string(), l.want);
    }
  }
}

TEST_F(Load, SectionWarnings) {
  Capture capture;
  auto loaded = load_config(R"(
certificate: a
private-key: b
tunnels: []
tls: {ech-key: k, certificate: c}
external-controller-unix: ''
global-client-fingerprint: ' Chrome '
ntp: {write-to-system: true}
profile: {colour: 1}
)",
                            std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.level == Level::Warn) lines.push_back(r.message);
  }
  const std::vector<std::string> expected{
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message over two lines
      "misplaced key in top-level config: certificate (read nested as tls.certificate here; the top-level "
      "spelling is "
      "ignored)",
      "misplaced key in top-level config: private-key (read nested as tls.private-key here; the top-level "
      "spelling "
      "is ignored)",
      "unsupported key in top-level config: tunnels \u2014 inbound tunnels not implemented",
      "unsupported key in tls: ech-key \u2014 parsed but not implemented; ignored",
      "ntp.write-to-system: ignored \u2014 koru never writes the system clock; the offset adjusts "
      "VMess/REALITY protocol timestamps only",
      "unknown keys in profile: colour (not recognized; check spelling)",
      "tls.certificate/tls.private-key set without external-controller-tls; the keys only feed the HTTPS "
      "controller "
      "listener and are ignored",
  };
  EXPECT_EQ(lines, expected);

  // A null value still counts as written, for every unsupported tls key.
  Capture nulls;
  ASSERT_TRUE(
      load_config("tls: {client-auth-type: ~, client-auth-certificates: ~, ech-key: ~, "
                  "custom-certifactes: ~}\n",
                  std::nullopt));
  std::vector<std::string> tls_lines;
  for (const auto& r : nulls.records()) {
    if (r.level == Level::Warn && r.message.starts_with("unsupported key in tls"))
      tls_lines.push_back(r.message);
  }
  const std::vector<std::string> tls_expected{
      "unsupported key in tls: client-auth-type \u2014 parsed but not implemented; ignored",
      "unsupported key in tls: client-auth-certificates \u2014 parsed but not implemented; ignored",
      "unsupported key in tls: ech-key \u2014 parsed but not implemented; ignored",
      "unsupported key in tls: custom-certifactes \u2014 parsed but not implemented; ignored",
  };
  EXPECT_EQ(tls_lines, tls_expected);

  // Strict mode turns none of these into errors.
  Capture strict;
  ASSERT_TRUE(load_config("strict: true\ntunnels: []\ncolour: 1\n", std::nullopt));
  EXPECT_TRUE(strict.contains(Level::Warn,
                              "unknown keys in top-level config: colour (not recognized; check spelling)"));

  Capture fake_ip;
  ASSERT_TRUE(load_config("profile: {store-fake-ip: true}\ndns: {store-fake-ip: false}\n", std::nullopt));
  EXPECT_TRUE(
      fake_ip.contains(Level::Warn, "profile.store-fake-ip (true) and dns.store-fake-ip (false) disagree"));

  Capture fingerprint;
  ASSERT_TRUE(load_config("global-client-fingerprint: qwerty\n", std::nullopt));
  EXPECT_TRUE(fingerprint.contains(Level::Warn,
                                   "global-client-fingerprint=\"qwerty\" is not a supported ClientHello "
                                   "profile"));
}

std::vector<std::string> warnings_starting(const Capture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == Level::Warn && r.message.starts_with(prefix)) out.push_back(r.message);
  return out;
}

// The NTP block's one warning, once per load although both section passes
// make the check, single-spaced, with the text of the constant.
TEST_F(Load, NtpWriteToSystemWarnsWithItsText) {
  const std::string text =
      "ntp.write-to-system: ignored \u2014 koru never writes the system clock; the offset adjusts "
      "VMess/REALITY "
      "protocol timestamps only";
  EXPECT_EQ(kNtpWriteToSystemIgnored, text);
  struct Case {
    std::string_view yaml;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {"ntp: {write-to-system: true}\n", {text}},
      {"ntp: {enable: false, write-to-system: true}\n", {text}},
      {"ntp: {write-to-system: false}\n", {}},
      {"mode: rule\n", {}},
  };
  for (const auto& c : cases) {
    Capture capture;
    auto loaded = load_config(c.yaml, std::nullopt);
    ASSERT_TRUE(loaded) << c.yaml << loaded.error().message;
    EXPECT_EQ(warnings_starting(capture, "ntp"), c.warned) << c.yaml;
  }
}

// A rematch entry whose target-sub-rule names no sub-rules block warns; a
// declared block or an empty text does not.
TEST_F(Load, RematchTargetsOutsideTheSubRules) {
  const std::string r1_missing =
      "rematch 'r1': target-sub-rule 'missing' is not a declared sub-rules block \u2014 flows selecting it "
      "fall "
      "back to the main rules";
  struct Case {
    std::string yaml;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {"sub-rules: {declared: ['MATCH,DIRECT']}\n"
       "proxies:\n"
       "  - {name: r1, type: rematch, target-sub-rule: missing}\n"
       "  - {name: r3, type: rematch, target-sub-rule: declared}\n"
       "  - {name: r4, type: rematch, target-sub-rule: ''}\n",
       {r1_missing}},
      {"proxies: [{name: r1, type: rematch, target-sub-rule: missing}]\n", {r1_missing}},
  };
  for (const auto& c : cases) {
    Capture capture;
    auto loaded = load_config(c.yaml, std::nullopt);
    ASSERT_TRUE(loaded) << c.yaml << loaded.error().message;
    EXPECT_EQ(warnings_starting(capture, "rematch"), c.warned) << c.yaml;
  }
}

// A value that is not UTF-8 reaches a warning's text with replacement
// characters, and the load goes on.
TEST_F(Load, InvalidUtf8InAWarnedValue) {
  RawConfig config;
  config.tun.emplace();
  config.tun->stack = yaml_tree::Json(std::string("g\xff\xfe"));
  Capture capture;
  auto built = build_runtime_config(std::move(config), std::nullopt);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(warnings_starting(capture, "tun.stack"),
            std::vector<std::string>{
                "tun.stack: unknown value \"g\uFFFD\uFFFD\"; using the userspace (lwip) stack"});
}

// The realistic document with every section the build runs: a dump of the
// listeners, the adapters (with the automatic GLOBAL), the rules and the DNS
// settings matches the golden file.
// `document` is the text the runtime configuration was loaded from; its
// "dns" block is dumped as written.
std::string dump(const RuntimeConfig& runtime, const test_support::FakeGroups& groups,
                 std::string_view document) {
  std::string out;
  out += fmt::format("mode={} log-level={} bind={} ipv6={} allow-lan={}\n",
                     koru_common::to_string(runtime.general.mode), runtime.general.log_level,
                     runtime.general.bind_address, runtime.general.ipv6, runtime.general.allow_lan);
  for (const auto& listener : runtime.listeners) {
    out +=
        fmt::format("listener {} {}:{} kind={} route={}\n", listener.name, listener.listen, listener.port,
                    listener.kind.index(),
                    listener.special_route && listener.special_route->proxy ? *listener.special_route->proxy
                                                                            : std::string("-"));
  }
  for (const auto& name : sorted_names(runtime.sections->adapters)) {
    const auto& adapter = runtime.sections->adapters.at(name);
    out += fmt::format("adapter {} {}", name, koru_common::to_string(adapter->adapter_type()));
    if (auto it = groups.members.find(name); it != groups.members.end()) {
      out += fmt::format(" {} [{}]", groups.kinds.at(name), fmt::join(it->second, ", "));
    }
    out += "\n";
  }
  for (const auto& rule : runtime.sections->rules) {
    out += fmt::format("rule {} {} -> {}\n", koru_common::to_string(rule->rule_type()), rule->payload(),
                       rule->adapter());
  }
  auto parsed = yaml_tree::read_document(document);
  if (!parsed || !parsed->dns) return out + "dns block missing\n";
  const auto& dns = *parsed->dns;
  out +=
      fmt::format("dns enable={} listen={} mode={} fake-ip-range={}\n", dns.enable.value_or(false),
                  dns.listen.value_or("-"), dns.enhanced_mode.value_or("-"), dns.fake_ip_range.value_or("-"));
  out += fmt::format("dns nameserver [{}]\n",
                     fmt::join(dns.nameserver.value_or(std::vector<std::string>{}), ", "));
  out +=
      fmt::format("dns fallback [{}]\n", fmt::join(dns.fallback.value_or(std::vector<std::string>{}), ", "));
  out += fmt::format("tun enable={} stack={} mtu={}\n", runtime.tun.enable, to_string(runtime.tun.stack),
                     runtime.tun.mtu);
  out += fmt::format("sniffer enable={}\n", runtime.sniffer.enable);
  return out;
}

TEST_F(Load, RealisticDocumentMatchesTheGoldenDump) {
  const std::string document = read_file(data_path("load_config.yaml"));
  auto loaded = load_config(document, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto text = dump(*loaded, groups, document);
  auto golden_path = data_path("load_config.golden");
  if (std::getenv("KORU_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(golden_path));
}

// The shadowsocks inbound of the shared sample document, which this build
// does not serve.
constexpr std::string_view kSampleShadowsocksListener =
    "  - name: ss-in\n    type: shadowsocks\n    port: 8390\n    listen: 127.0.0.1\n    cipher: aes-128-gcm\n"
    "    password: \"in-password\"\n";

std::string without_shadowsocks_listener(std::string text) {
  const auto at = text.find(kSampleShadowsocksListener);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.erase(at, kSampleShadowsocksListener.size());
  return text;
}

// The shared sample document passes every check up to what this build or
// its data folder lacks: its shadowsocks inbound first, then (without it)
// its GeoIP database, then (with its geodata references taken out) its rule
// providers, after the graph of its proxies and groups has been built.
TEST_F(Load, FullDocumentStopsOnlyAtTheMissingLayers) {
  auto as_written = load_config(read_file(data_path("full.yaml")), std::nullopt);
  ASSERT_FALSE(as_written);
  EXPECT_EQ(as_written.error().kind, ConfigErrorKind::NotInThisBuild);
  EXPECT_EQ(as_written.error().message, "listener 'ss-in': type 'shadowsocks' is not compiled into this build");

  // Its missing geodata is fetched from a loopback port nobody listens on.
  const std::string text = "geox-url: {mmdb: 'http://127.0.0.1:1/c', asn: 'http://127.0.0.1:1/a', geosite: "
                           "'http://127.0.0.1:1/g'}\n" +
                           without_shadowsocks_listener(read_file(data_path("full.yaml")));
  std::string pattern = (std::filesystem::temp_directory_path() / "koru-load-XXXXXX").string();
  const std::filesystem::path empty_folder = ::mkdtemp(pattern.data());
  auto without_geodata = load_config(text, empty_folder);
  std::error_code ec;
  std::filesystem::remove_all(empty_folder, ec);
  ASSERT_FALSE(without_geodata);
  EXPECT_EQ(without_geodata.error().message,
            fmt::format("Failed to load GeoIP database at {}\n  required by rule: GEOIP,CN,DIRECT\n"
                        "  underlying error: Error opening the specified MaxMind DB file: No such file or directory",
                        (empty_folder / "Country.mmdb").string()));

  auto parsed = yaml_tree::read_document(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  RawConfig config = std::move(*parsed);
  std::erase_if(*config.rules, [](const std::string& line) { return line.starts_with("GEO"); });
  config.dns->nameserver_policy.reset();
  config.dns->fallback_filter->geoip = false;
  auto built = build_runtime_config(std::move(config), std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message,
            "rule-provider 'cncidr': 'path' cannot be used without a provider cache directory");
}

// The same document with every layer it needs standing in (and without the
// inbound this build does not serve): the whole pipeline runs, both
// validation passes included, and the DNS section is built with its
// resolvers.
TEST_F(Load, FullDocumentLoadsEndToEnd) {
  test_support::ScopedProviderServices services;
  services->payload_bytes["reject"] = "+.ads.example.net\nbad.example.org\n";
  services->payload_bytes["direct"] = "+.direct.example\n";
  const std::string document = without_shadowsocks_listener(read_file(data_path("full.yaml")));
  auto loaded = load_config(document, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message;

  std::string text = dump(*loaded, groups, document);
  text += fmt::format("geodata needs geoip={} asn={} geosite={}\n", loaded->geodata_needs.geoip,
                      loaded->geodata_needs.asn, loaded->geodata_needs.geosite);
  for (const auto& [name, provider] : loaded->rule_providers) {
    text += fmt::format("rule-provider {} {} size={}\n", name,
                        koru_rules::behavior_text(provider->behavior()), provider->matcher()->size());
  }
  text += fmt::format("dns section enabled={} listen={} proxy-server-resolver={}\n", loaded->dns.enabled,
                      loaded->dns.listen ? loaded->dns.listen->to_string() : "-",
                      loaded->dns.proxy_server_resolver != nullptr);
  for (const auto& made : dns->resolvers) {
    text += fmt::format("dns resolver {} [{}] pools={} response-rules={}\n", made->kind,
                        fmt::join(made->nameservers, ", "), made->pools, made->response_rules);
  }
  text += fmt::format("calls [{}]\n", fmt::join(services->calls(), ", "));
  auto golden_path = data_path("full_load.golden");
  if (std::getenv("KORU_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(golden_path));

  // The resolver the DNS section built is what "dns" outbounds reach.
  EXPECT_EQ(loaded->dns_slot->get(), loaded->dns.resolver);
}

// Which layer operations a load calls, in order, by what the document holds.
TEST_F(Load, PipelineCallsTheLayersItNeeds) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::vector<std::string> calls;
  };
  const std::string proxy = "proxies: [{name: p1, type: socks5, server: 127.0.0.1, port: 1080}]\n";
  const std::string http_provider =
      "rule-providers: {r: {type: http, behavior: domain, url: 'http://127.0.0.1/r.txt'}}\n";
  const std::string inline_provider =
      "rule-providers: {r: {type: inline, behavior: domain, payload: [a.com]}}\n";
  const Case cases[] = {
      {"nothing to fetch",
       "mode: rule\n",
       {"resolve_settings", "auto_update_task lines=0 early=false", "load_matchers", "parse_modes",
        "parse_modes"}},
      {"proxies, no rule providers: geodata asked whether files are missing",
       proxy,
       {"resolve_settings", "default_files", "auto_update_task lines=0 early=false", "load_matchers",
        "parse_modes", "parse_modes"}},
      {"http rule provider and a proxy: early layer, then the prefetch through it",
       proxy + http_provider + "rules: ['RULE-SET,r,DIRECT']\n",
       {"resolve_settings", "load_all", "auto_update_task lines=1 early=true", "load_matchers", "parse_modes",
        "find_entry", "fetch_all", "fetch_all", "parse_modes", "find_entry"}},
      {"inline rule providers only: no early layer",
       proxy + inline_provider,
       {"resolve_settings", "default_files", "load_all", "auto_update_task lines=1 early=false",
        "load_matchers", "parse_modes", "find_entry", "fetch_all", "fetch_all", "parse_modes", "find_entry"}},
      {"proxy providers are created first",
       "proxy-providers: {pp: {type: http, url: 'http://127.0.0.1:1/pp'}}\ngeodata: {}\n",
       {"resolve_settings", "create_all 1", "auto_update_task lines=0 early=false", "load_matchers",
        "parse_modes block", "parse_modes block"}},
  };
  for (const auto& c : cases) {
    test_support::ScopedProviderServices services;
    auto loaded = load_config(c.yaml, std::nullopt);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
    EXPECT_EQ(services->calls(), c.calls) << c.name;
  }

  // The prefetch goes out through the first proxy with the document's user agent.
  test_support::ScopedProviderServices services;
  ASSERT_TRUE(load_config(proxy + http_provider + "global-ua: ' ua/1 '\n", std::nullopt));
  EXPECT_EQ(services->last_user_agent, "ua/1");
  EXPECT_EQ(services->last_egress, "p1");
  ASSERT_TRUE(load_config(inline_provider, std::nullopt));
  EXPECT_EQ(services->last_user_agent, koru_common::user_agent::kBuiltinUserAgent);
  EXPECT_EQ(services->last_egress, "-");
}

// A step that ends abnormally: the payload prefetch only warns, the others
// end the load with their own text.
TEST_F(Load, AbnormalEndsOfBlockingSteps) {
  const std::string doc =
      "rule-providers: {r: {type: inline, behavior: domain, payload: [a.com]}}\nrules: "
      "['RULE-SET,r,DIRECT']\n";
  struct Case {
    std::string operation;
    int call;  // which call of the operation throws, from 1
    std::string expected;
  };
  const Case cases[] = {
      {"load_all", 1, "ok"},
      {"load_matchers", 1, "parser context build task failed: boom"},
      {"find_entry", 1, "config rebuild task failed: boom"},  // inside the first validation pass
      {"fetch_all", 2, "rule-provider load task failed: boom"},
      // Outside the blocking steps: still the load's error, never an escape.
      {"resolve_settings", 1, "configuration load failed: boom"},
  };
  for (const auto& c : cases) {
    test_support::ScopedProviderServices services;
    int seen = 0;
    services->hook = [&](const std::string& operation) {
      if (operation == c.operation && ++seen == c.call) throw std::runtime_error("boom");
    };
    Capture capture;
    EXPECT_EQ(outcome(doc), c.expected) << c.operation;
    if (c.operation == "load_all") {
      EXPECT_TRUE(capture.contains(Level::Warn, "rule-provider payload prefetch task failed: boom"));
    }
  }
}

// Checks that run in both passes report what they find once per load.
TEST_F(Load, EachFindingIsReportedOnce) {
  Capture capture;
  ASSERT_TRUE(load_config("proxies: [{name: p1, type: socks5, server: 127.0.0.1, port: 1080, colour: 1}]\n",
                          std::nullopt));
  EXPECT_EQ(capture.count(Level::Warn, "unknown keys in proxy 'p1': colour"), 1u);
  EXPECT_EQ(capture.count(Level::Info, "Auto-created GLOBAL selector"), 1u);
}

}  // namespace

// A reload given the running resolver keeps its fake-IP pool where the range
// is the same, with the resolver subsystem's own factory.
TEST(LoadReload, TheFakeIpPoolOfTheSameRangeIsKept) {
  namespace message = koru_dns::message;
  const auto doc = [](const char* range) {
    return fmt::format(R"(dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range: {}
  nameserver:
    - 127.0.0.1:53
)",
                       range);
  };
  const auto server_resolver = [](const RuntimeConfig& c) {
    auto r = koru_dns::server::server_resolver(c.dns.resolver);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  };
  auto first = load_config(doc("198.18.0.1/16"), std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  auto running = server_resolver(*first);
  ASSERT_TRUE(running && running->has_fake_ip_pool());
  // A fake-IP answer for a name, as the DNS server gives it.
  auto query = message::encode(message::make_query(
      1, message::Question{*message::Name::from_ascii("kept.test"), message::type::A, message::kClassIn}));
  ASSERT_TRUE(query);
  auto outcome = koru_dns::server::handle_query(*query, *running);
  ASSERT_TRUE(std::holds_alternative<koru_dns::server::Reply>(outcome));
  auto reply = message::decode(std::get<koru_dns::server::Reply>(outcome).bytes);
  ASSERT_TRUE(reply && reply->answers.size() == 1);
  const auto mapped = *reply->answers[0].address();

  auto same = load_config(doc("198.18.0.1/16"), std::nullopt, first->dns.resolver);
  ASSERT_TRUE(same) << same.error().message;
  auto reloaded = server_resolver(*same);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->host_for_address(mapped), std::optional<std::string>("kept.test"));

  auto moved = load_config(doc("198.20.0.1/16"), std::nullopt, first->dns.resolver);
  ASSERT_TRUE(moved) << moved.error().message;
  auto fresh = server_resolver(*moved);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->host_for_address(mapped));
}
