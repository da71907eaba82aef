// The kind of a failed load: documents known to fail in each way, and the
// kind and text their load ends with. The kind is made where the failure is
// first known and survives the wording its callers add.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/user_agent.hpp>
#include <koru_config/load_config.hpp>

#include "proxies/proxy_test_util.hpp"
#include "support/fake_dns.hpp"
#include "support/fake_groups.hpp"
#include "support/fake_providers.hpp"

namespace {

using namespace koru_config;
namespace fs = std::filesystem;

// Each test gets a new fixture object, so the fakes below are built before SetUp runs and
// destroyed after TearDown, in reverse order of declaration.
struct LoadErrorKinds : ::testing::Test {
  proxy_test::FakeBuilders outbounds;
  test_support::FakeGroups groups;
  test_support::ScopedDnsFactory dns;
  // The user agent override is not held by the fixture and would outlast a test. Clearing it here
  // shields the test from a value set earlier, and clearing it again in TearDown shields whatever
  // runs next.
  void SetUp() override { koru_common::user_agent::set_user_agent_override(std::nullopt); }
  void TearDown() override { koru_common::user_agent::set_user_agent_override(std::nullopt); }
};

// The text members are views and own nothing. Literals are fine, but a message built at run time
// needs a named string that outlives the call to expect_failure.
struct Case {
  std::string_view name;
  std::string_view yaml;
  ConfigErrorKind kind;
  std::string_view message;
};

// The message is compared whole, so any change in wording, prefix or line breaks fails the case.
// Without a second argument the document is loaded with no data folder.
void expect_failure(const Case& c, std::optional<fs::path> data_folder = std::nullopt) {
  SCOPED_TRACE(c.name);
  auto loaded = load_config(c.yaml, std::move(data_folder));
  // A fatal assertion returns from this helper only. It guards the error() calls below, which need
  // a failed load, while a caller's loop still goes on to its next case.
  ASSERT_FALSE(loaded);
  // Kinds are compared through their display texts so that a mismatch prints words. This tells
  // kinds apart only while the texts differ, which DisplayTexts pins down.
  EXPECT_EQ(to_string(loaded.error().kind), to_string(c.kind));
  EXPECT_EQ(loaded.error().message, c.message);
}

TEST_F(LoadErrorKinds, EachKindFromTheStepThatMakesIt) {
  // Each document should have one defect that stops the load, as only one error comes back. For
  // example, 'DOMAIN,a.example' splits into two parts where a rule needs three, and strict mode
  // turns that into a StrictRefusal. The rule-provider row relies on the missing data folder: its
  // 'path' is refused for want of a cache directory before any file matters.
  const Case cases[] = {
      {"not YAML", "{mode: [\n", ConfigErrorKind::InvalidDocument,
       "line 2 column 1: did not find expected node content (while parsing a flow node at line 2 column 1)"},
      {"value out of range", "tcp-idle-timeout: 315360001\n", ConfigErrorKind::InvalidDocument,
       "tcp-idle-timeout: 315360001s exceeds the 315360000s ceiling"},
      {"reference worded by its caller", "listeners: [{name: h, type: http, port: 0, proxy: nowhere}]\n",
       ConfigErrorKind::InvalidDocument,
       "listeners[h].proxy: 'nowhere' does not name a built proxy or proxy group"},
      {"duplicate subscription",
       "subscriptions: [{name: s, url: 'http://127.0.0.1/a'}, {name: s, url: 'http://127.0.0.1/b'}]\n",
       ConfigErrorKind::InvalidDocument,
       "subscription 's': the duplicate name \u2014 declared more than once"},
      {"unknown mode in strict mode", "mode: fast\nstrict: true\n", ConfigErrorKind::StrictRefusal,
       "mode: unknown tunnel mode: fast (strict mode)"},
      {"ECH with nothing to look up",
       "strict: true\nproxies: [{name: e, type: trojan, ech-opts: {enable: true}}]\n",
       ConfigErrorKind::StrictRefusal,
       "proxy 'e': ech-opts.enable=true with no `config:`, no `query-server-name:`, and no `server:` to fall "
       "back "
       "on (strict mode)"},
      {"proxy shadowing a built-in",
       "strict: true\nproxies: [{name: DIRECT, type: socks5, server: 127.0.0.1, port: 1}]\n",
       ConfigErrorKind::StrictRefusal, "proxies: 'DIRECT' shadows a built-in adapter (strict mode)"},
      {"rule line in strict mode", "strict: true\nrules: ['DOMAIN,a.example']\n",
       ConfigErrorKind::StrictRefusal,
       "rules: failed to parse 'DOMAIN,a.example' (strict mode): rule needs at least 3 parts: "
       "DOMAIN,a.example"},
      {"unknown enhanced mode",
       "strict: true\ndns: {enable: true, enhanced-mode: weird, nameserver: [1.1.1.1]}\n",
       ConfigErrorKind::StrictRefusal, "dns.enhanced-mode: unknown value 'weird' (strict mode)"},
      {"hosts entry without values", "strict: true\nhosts: {a.example: []}\n", ConfigErrorKind::StrictRefusal,
       "hosts: entry 'a.example' has no values (strict mode)"},
      {"sniffer protocol", "strict: true\nsniffer: {enable: true, sniff: {FOO: {ports: [1]}}}\n",
       ConfigErrorKind::StrictRefusal,
       "sniffer.sniff.FOO: unknown protocol (strict mode); supported: TLS, HTTP, QUIC"},
      {"dns over http/3", "dns: {enable: true, prefer-h3: true, nameserver: ['https://1.1.1.1/dns-query']}\n",
       ConfigErrorKind::NotInThisBuild,
       "dns.prefer-h3 / '?h3=' asks for DNS over HTTP/3, which this build does not support"},
      {"listener kind this build does not serve",
       "listeners: [{name: ss-in, type: shadowsocks, port: 0, cipher: aes-128-gcm, password: pw}]\n",
       ConfigErrorKind::NotInThisBuild,
       "listener 'ss-in': type 'shadowsocks' is not compiled into this build"},
      {"unknown proxy type in strict mode",
       "strict: true\nproxies: [{name: a, type: nosuch, server: 127.0.0.1, port: 1}]\n",
       ConfigErrorKind::StrictRefusal,
       "proxies: failed to parse 'a' (strict mode): unsupported proxy type: nosuch"},
      // Without strict mode the entry is skipped with a warning: the refusal
      // is strict mode's, whatever the entry lacks.
      {"type without a builder in strict mode",
       "strict: true\nproxies: [{name: w, type: wireguard, server: 127.0.0.1, port: 1}]\n",
       ConfigErrorKind::StrictRefusal,
       "proxies: failed to parse 'w' (strict mode): proxy type 'wireguard' is not compiled into this build"},
      {"group in strict mode", "strict: true\nproxy-groups: [{name: g, type: select, proxies: [nowhere]}]\n",
       ConfigErrorKind::StrictRefusal,
       "proxy-groups: strict mode rejected 1 group(s): 'g': group 'g' references unknown proxy 'nowhere'"},
      {"geodata",
       "geodata: {asn-path: data/geodata/absent.mmdb}\ngeox-url: {asn: 'http://127.0.0.1:1/a', geosite: "
       "'http://127.0.0.1:1/g'}\nrules: ['GEOSITE,cn,DIRECT', 'IP-ASN,1,DIRECT']\n",
       ConfigErrorKind::Io,
       "Failed to load GeoLite2-ASN database at data/geodata/absent.mmdb\n  required by rule: "
       "IP-ASN,1,DIRECT\n"
       "  underlying error: Error opening the specified MaxMind DB file: No such file or directory"},
      {"rule providers", "rule-providers: {a: {type: file, behavior: domain, path: a.yaml}}\n",
       ConfigErrorKind::InvalidDocument,
       "rule-provider 'a': 'path' cannot be used without a provider cache directory"},
  };
  for (const Case& c : cases) expect_failure(c);

  // A provider file that is not there, inside the data folder where provider
  // files live.
  const fs::path folder = fs::absolute("data");  // the tests run from tests/
  // The expected text holds an absolute path that depends on where the tests run, so it is put
  // together here and not in the table. The string is named because Case keeps only a view of it.
  const std::string missing =
      fmt::format("proxy-provider 'p': failed to read {}: No such file or directory (os error 2)",
                  (folder / "absent-provider.yaml").string());
  // The document is strict, yet the kind stays Io: a provider file that cannot be read is not
  // turned into a strict refusal.
  expect_failure(
      {"proxy providers", "strict: true\nproxy-providers: {p: {type: file, path: absent-provider.yaml}}\n",
       ConfigErrorKind::Io, missing},
      folder);
}

// The providers layer reports files and downloads that fail as I/O errors;
// the load passes them on as they are, from its own steps and from the
// blocking pool alike.
TEST_F(LoadErrorKinds, IoErrorsOfTheProvidersLayer) {
  const std::string_view rules_doc =
      "rule-providers: {r: {type: http, behavior: domain, url: 'http://127.0.0.1/r'}}\nrules: "
      "['RULE-SET,r,DIRECT']\n";
  // The operation serves three times: as the key under which the failure is planted, as the start
  // of the error text and as the trace name. A misspelt key would plant a failure that no step
  // picks up.
  struct IoCase {
    std::string_view operation;
    std::string_view yaml;
  };
  const IoCase cases[] = {
      {"resolve_settings", "mode: rule\n"},
      {"create_all", "proxy-providers: {p: {type: http, url: 'http://127.0.0.1/p'}}\n"},
      {"load_matchers", "mode: rule\n"},
      {"fetch_all", rules_doc},
  };
  for (const IoCase& c : cases) {
    // Declared inside the loop so that each round has its own services and ends them before the
    // next. A failure planted for one operation then cannot stop the load in a later row.
    test_support::ScopedProviderServices services;
    // For the first row this gives "resolve_settings: read cache.yaml: Permission denied". The
    // same string is planted and expected, so a load that added context of its own would fail the
    // test.
    const std::string text = std::string(c.operation) + ": read cache.yaml: Permission denied";
    services->failures.emplace(std::string(c.operation), ConfigError::io(text));
    expect_failure({c.operation, c.yaml, ConfigErrorKind::Io, text});
  }
}

// A provider path checked against a relative data folder while the current
// directory cannot be read: the check's own I/O error, worded for the
// provider.
TEST_F(LoadErrorKinds, UnreadableCurrentDirectoryIsAnIoError) {
  test_support::ScopedProviderServices services;
  // Must be read before the directory is removed, since the current path can no longer be resolved
  // after that. The process id in the next name keeps test processes running at once out of each
  // other's directory.
  const fs::path saved = fs::current_path();
  const fs::path gone = fs::temp_directory_path() / ("koru-load-error-kinds-" + std::to_string(::getpid()));
  fs::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // The process still stands in this directory when it is removed. From here on, asking for the
  // current directory fails with "No such file or directory", the ending of the message expected
  // below.
  fs::remove(gone);
  // The relative data folder is essential: it has to be resolved against the current directory,
  // which an absolute one would not need.
  auto loaded = load_config("proxy-providers: {p: {type: file, path: p.yaml}}\n", fs::path("data"));
  // Go back before checking the result. A fatal assertion returns at once, and would otherwise
  // leave later tests in a directory that no longer exists.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(to_string(loaded.error().kind), to_string(ConfigErrorKind::Io));
  EXPECT_EQ(loaded.error().message,
            "proxy-provider 'p': cannot resolve current directory: No such file or directory");
}

TEST(ConfigErrorKind, DisplayTexts) {
  EXPECT_EQ(to_string(ConfigErrorKind::InvalidDocument), "invalid document");
  EXPECT_EQ(to_string(ConfigErrorKind::StrictRefusal), "strict refusal");
  EXPECT_EQ(to_string(ConfigErrorKind::NotInThisBuild), "not in this build");
  EXPECT_EQ(to_string(ConfigErrorKind::Io), "I/O");
}

// with_context puts its argument in front unchanged, so the caller supplies the colon and space.
// Both calls work on a const error and return a new one, leaving inner as it was.
TEST(ConfigErrorKind, ContextKeepsTheKind) {
  const ConfigError inner = ConfigError::not_built("group type 'x' is not compiled into this build");
  const ConfigError outer = inner.with_context("group 'g': ");
  EXPECT_EQ(outer.kind, ConfigErrorKind::NotInThisBuild);
  EXPECT_EQ(outer.message, "group 'g': group type 'x' is not compiled into this build");
  EXPECT_EQ(inner.reworded("other").kind, ConfigErrorKind::NotInThisBuild);
}

}  // namespace

namespace {

// A provider whose download proxy is a proxy of the same document cannot
// resolve it at its first load (the route registry is published later); it
// loads once more right after the publication, now through that proxy.
TEST_F(LoadErrorKinds, ProviderLoadsAgainOnceTheRouteRegistryIsPublished) {
  // Has to exist before the load starts, because the provider's failures are read from the log
  // records and not from the result.
  koru_common::log::Capture capture;
  auto loaded = load_config(
      "proxies: [{name: px, type: socks5, server: 127.0.0.1, port: 1}]\n"
      "proxy-providers: {p: {type: http, url: 'http://127.0.0.1:1/p', proxy: px}}\n",
      std::nullopt);
  // The load succeeds although the provider fails both times: without strict mode a failed initial
  // provider load is logged and the load carries on.
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::vector<std::string> errors;
  for (const auto& record : capture.records()) {
    if (!record.message.starts_with("proxy-provider 'p': initial provider load failed")) continue;
    const std::string* error = record.field("error");
    // A record without the field still adds an entry, so the count stays right and the text checks
    // below show the gap.
    errors.push_back(error ? *error : "");
  }
  // Fatal because the lines below index both entries. One entry would mean that the second load
  // did not happen or did not fail.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "proxy-provider 'p': download proxy 'px' is not a known proxy or group; no on-disk cache is "
            "configured");
  // Reaching the dial shows that px was resolved this time. Only the start is compared, leaving
  // the cause of the dial failure open.
  EXPECT_TRUE(errors[1].starts_with("dial via proxy 'px'")) << errors[1];
}

}  // namespace
