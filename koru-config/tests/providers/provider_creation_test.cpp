// Proxy providers of one validation pass: the entry checks and build failures
// (strict and not), carrying a previous provider over, the refusal of a new
// provider that needs the provider runtime, the dialer-proxy names of
// provider nodes and the confinement of provider files to the data folder.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <koru_common/log.hpp>
#include "document/raw_config.hpp"
#include "providers/provider_creation.hpp"
#include "graph/proxy_group_parser.hpp"
#include "load/validation.hpp"
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxies/proxy_test_util.hpp"
#include "support/fake_groups.hpp"
#include "support/fake_providers.hpp"
#include "koru_test/peer_process.hpp"

namespace {

namespace fs = std::filesystem;
using koru_common::log::Capture;
using koru_common::log::Level;
using namespace koru_config;
using provider_creation::FailureList;

RawConfig read(const std::string& yaml) {
  auto r = yaml_tree::read_document(yaml);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(*r) : RawConfig{};
}

// The provider a previous configuration built for the entry, with a provider
// folder of its own (the root folder, which holds every path).
ProxyProviderPtr provider_for(const RawConfig& config, const std::string& name) {
  ProviderEnvironment env{config.strict.value_or(false),
                          config.ipv6.value_or(false),
                          config.global_client_fingerprint,
                          nullptr,
                          nullptr,
                          fs::path("/")};
  auto built = ProxyProvider::create(name, config.proxy_providers->at(name), env);
  EXPECT_TRUE(built) << built.error();
  return built ? *built : nullptr;
}

// A unique directory removed at the end of the test.
using koru_test::TempDir;

TEST(ProviderCreation, EntriesAndBuildFailures) {
  TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    const char* name;
    const char* yaml;
    std::string error;                  // "" when the pass goes on
    std::vector<std::string> failures;  // "name: error"
    std::string warning;                // "" for none
    std::size_t built = 0;              // providers in the result
    bool folder = true;                 // whether the pass has a provider folder
  };
  const Case cases[] = {
      {"no section", "mode: rule\n", "", {}, ""},
      {"empty section", "proxy-providers: {}\n", "", {}, ""},
      {"http without url",
       "proxy-providers: {p: {type: http, path: p.yaml}}\n",
       "",
       {"p: http proxy-provider requires 'url'"},
       "failed to create proxy-provider 'p': http proxy-provider requires 'url'"},
      {"http with a blank url: not checked outside strict mode",
       "proxy-providers: {p: {type: http, url: '  '}}\n",
       "",
       {},
       "",
       1},
      {"file without path",
       "proxy-providers: {p: {type: file}}\n",
       "",
       {"p: file proxy-provider requires 'path'"},
       "failed to create proxy-provider 'p': file proxy-provider requires 'path'",
       0,
       false},
      {"file without a provider folder",
       "proxy-providers: {p: {type: file, path: p.yaml}}\n",
       "",
       {"p: proxy-provider 'p': 'path' cannot be used without a provider cache directory"},
       "failed to create proxy-provider 'p': proxy-provider 'p': 'path' cannot be used without a provider "
       "cache "
       "directory",
       0,
       false},
      // A proxy provider has no inline form, payload or not.
      {"inline, with its payload",
       "proxy-providers: {p: {type: inline, payload: [{name: a, type: socks5, server: h, port: 1}]}}\n",
       "",
       {"p: unknown proxy-provider type 'inline'"},
       "failed to create proxy-provider 'p': unknown proxy-provider type 'inline'"},
      {"unknown type, as written",
       "proxy-providers: {p: {type: HTTP, url: u}}\n",
       "",
       {"p: unknown proxy-provider type 'HTTP'"},
       "failed to create proxy-provider 'p': unknown proxy-provider type 'HTTP'"},
      {"strict http without url",
       "strict: true\nproxy-providers: {p: {type: http}}\n",
       "proxy-provider 'p' failed to load (strict mode): http proxy-provider requires 'url'",
       {},
       ""},
      {"strict unknown type",
       "strict: true\nproxy-providers: {p: {type: ftp}}\n",
       "proxy-provider 'p' failed to load (strict mode): unknown proxy-provider type 'ftp'",
       {},
       ""},
      // A file provider loads at once: a missing file starts it empty with a
      // warning, and fails the load in strict mode.
      {"valid file provider",
       "proxy-providers: {p: {type: file, path: p.yaml}}\n",
       "",
       {},
       fmt::format(
           "proxy-provider 'p': initial provider load failed: failed to read {}/p.yaml: No such file or "
           "directory (os error 2); starting empty until a refresh succeeds",
           base),
       1},
      {"strict file provider without its file",
       "strict: true\nproxy-providers: {p: {type: file, path: p.yaml}}\n",
       fmt::format("proxy-provider 'p': failed to read {}/p.yaml: No such file or directory (os error 2)",
                   base),
       {},
       ""},
      // A provider with a download address starts empty and fetches later.
      {"valid http provider",
       "proxy-providers: {p: {type: http, url: 'https://sub.example/p'}}\n",
       "",
       {},
       "",
       1},
      // Names are taken in byte order; one failure does not stop the others.
      {"failures beside a loaded provider",
       "proxy-providers:\n  b: {type: file, path: b.yaml}\n  a: {type: file}\n  c: {type: http}\n",
       "",
       {"a: file proxy-provider requires 'path'", "c: http proxy-provider requires 'url'"},
       "failed to create proxy-provider 'a': file proxy-provider requires 'path'",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawConfig config = read(c.yaml);
    const ProxyProviderMap previous;
    FailureList failures;
    Capture capture;
    std::optional<fs::path> folder;
    if (c.folder) folder = dir.path();
    auto result = provider_creation::create_providers({config, folder, previous, nullptr, nullptr}, failures);
    EXPECT_EQ(result ? std::string() : result.error().message, c.error);
    if (result) {
      EXPECT_EQ(result->size(), c.built);
    }
    std::vector<std::string> got;
    for (const auto& [name, error] : failures) got.push_back(name + ": " + error);
    EXPECT_EQ(got, c.failures);
    if (!c.warning.empty()) {
      EXPECT_EQ(capture.count(Level::Warn, c.warning), 1u);
    } else {
      EXPECT_EQ(capture.count(Level::Warn, "proxy-provider"), 0u);
    }
  }
}

TEST(ProviderCreation, ABadFilterIsABuildFailure) {
  const RawConfig config = read("proxy-providers: {p: {type: http, url: u, filter: 'a(?=b)'}}\n");
  const ProxyProviderMap previous;
  FailureList failures;
  auto result =
      provider_creation::create_providers({config, std::nullopt, previous, nullptr, nullptr}, failures);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, "p");
  EXPECT_TRUE(failures[0].second.starts_with("filter regex error: ")) << failures[0].second;
  EXPECT_TRUE(failures[0].second.ends_with(
      "; look-around assertions are not supported \u2014 split the pattern into `filter` + `exclude-filter` "
      "instead"))
      << failures[0].second;
}

TEST(ProviderCreation, AnUnchangedProviderIsCarriedOver) {
  const std::string entry =
      "proxy-providers:\n  p: {type: http, url: 'https://sub.example/p', interval: 3600}\n";
  const RawConfig before = read("ipv6: true\nglobal-client-fingerprint: chrome\n" + entry);
  const ProxyProviderMap previous{{"p", provider_for(before, "p")}};

  struct Case {
    const char* name;
    std::string yaml;
    bool reused;
  };
  const Case cases[] = {
      {"unchanged", "ipv6: true\nglobal-client-fingerprint: chrome\n" + entry, true},
      {"fingerprint in another case", "ipv6: true\nglobal-client-fingerprint: Chrome\n" + entry, true},
      {"ipv6 changed", "ipv6: false\nglobal-client-fingerprint: chrome\n" + entry, false},
      {"fingerprint changed", "ipv6: true\nglobal-client-fingerprint: firefox\n" + entry, false},
      {"fingerprint dropped", "ipv6: true\n" + entry, false},
      {"interval changed",
       "ipv6: true\nglobal-client-fingerprint: chrome\n"
       "proxy-providers:\n  p: {type: http, url: 'https://sub.example/p', interval: 60}\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawConfig config = read(c.yaml);
    FailureList failures;
    auto result =
        provider_creation::create_providers({config, std::nullopt, previous, nullptr, nullptr}, failures);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->at("p").get() == previous.at("p").get(), c.reused);
    EXPECT_TRUE(failures.empty());
  }
}

// The first content of a new provider: a file provider loads at once; an http provider whose previous self differed only in the client
// fingerprint re-parses the payload it last fetched.
TEST(ProviderCreation, FirstContentOfNewProviders) {
  TempDir dir;
  const std::string http =
      "proxy-providers:\n  p: {type: http, url: 'https://sub.example/p', interval: 3600}\n";
  const RawConfig before = read("global-client-fingerprint: chrome\n" + http);
  ProxyProviderPtr old = provider_for(before, "p");
  old->set_last_payload(std::string("proxies: []"));
  const ProxyProviderMap previous{{"p", old}};

  struct Case {
    const char* name;
    std::string yaml;
    std::string throws;   // the operation that throws, "" for none
    std::string outcome;  // "ok" or the error
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"fingerprint changed: payload re-parsed",
       "global-client-fingerprint: firefox\n" + http,
       "",
       "ok",
       {"reparse p (11 bytes)"}},
      {"ipv6 changed: nothing inherited",
       "ipv6: true\nglobal-client-fingerprint: firefox\n" + http,
       "",
       "ok",
       {}},
      {"settings changed: nothing inherited",
       "proxy-providers:\n  p: {type: http, url: 'https://sub.example/p', interval: 60}\n",
       "",
       "ok",
       {}},
      {"re-parse failure only warns",
       "global-client-fingerprint: firefox\n" + http,
       "reparse",
       "ok",
       {"reparse p (11 bytes)"}},
      {"file provider loads at once",
       "proxy-providers: {p: {type: file, path: p.yaml}}\n",
       "",
       "ok",
       {"initial_load p"}},
      {"load thread ends abnormally",
       "proxy-providers: {p: {type: file, path: p.yaml}}\n",
       "initial_load",
       "proxy-provider 'p' load thread failed unexpectedly: boom",
       {"initial_load p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedProviderServices services;
    services->hook = [&](const std::string& operation) {
      if (!c.throws.empty() && operation.starts_with(c.throws)) throw std::runtime_error("boom");
    };
    const RawConfig config = read(c.yaml);
    FailureList failures;
    Capture capture;
    auto result =
        provider_creation::create_providers({config, dir.path(), previous, nullptr, nullptr}, failures);
    EXPECT_EQ(result ? std::string("ok") : result.error().message, c.outcome);
    EXPECT_EQ(services->calls(), c.calls);
    if (c.throws == "reparse") {
      EXPECT_EQ(capture.count(Level::Warn,
                              "proxy-provider 'p': inherited payload failed to re-parse under the new "
                              "client fingerprint ("),
                1u);
      EXPECT_EQ(capture.count(Level::Warn, "); starting empty until a fetch succeeds"), 1u);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->size(), 1u);
    }
  }

  // With the built-in layer a file provider whose file is missing starts empty.
  const RawConfig file = read("proxy-providers: {p: {type: file, path: p.yaml}}\n");
  FailureList failures;
  auto loaded = provider_creation::create_providers({file, dir.path(), {}, nullptr, nullptr}, failures);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(loaded->at("p")->proxies()->empty());
}

TEST(ProviderCreation, ProviderFilesStayInTheDataFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "sub");
  fs::create_directory_symlink("/", dir.path() / "root-link");
  const std::string base = dir.path().string();
  struct Case {
    const char* name;
    const char* yaml;
    std::string refusal;  // "" when accepted
  };
  const Case cases[] = {
      {"file inside", "proxy-providers: {p: {type: file, path: ./sub/p.yaml}}\n", ""},
      {"file not yet written", "proxy-providers: {p: {type: file, path: new/p.yaml}}\n", ""},
      {"http without path", "proxy-providers: {p: {type: http, url: u}}\n", ""},
      {"dot dot inside", "proxy-providers: {p: {type: file, path: sub/../p.yaml}}\n", ""},
      {"dot dot escape", "proxy-providers: {p: {type: file, path: ../p.yaml}}\n",
       fmt::format("proxy-provider 'p': path '../p.yaml' escapes the provider directory '{}'", base)},
      {"http path escape", "proxy-providers: {p: {type: http, url: u, path: /etc/p.yaml}}\n",
       fmt::format("proxy-provider 'p': path '/etc/p.yaml' escapes the provider directory '{}'", base)},
      {"symlink escape", "proxy-providers: {p: {type: file, path: root-link/etc/p.yaml}}\n",
       fmt::format(
           "proxy-provider 'p': path 'root-link/etc/p.yaml' escapes the provider directory '{}' via a "
           "symlink",
           base)},
      {"inline is not checked", "proxy-providers: {p: {type: inline, payload: [], path: ../p.yaml}}\n", ""},
      {"first refused by name",
       "proxy-providers:\n  z: {type: file, path: ../z.yaml}\n  a: {type: file, path: ../../a.yaml}\n",
       fmt::format("proxy-provider 'a': path '../../a.yaml' escapes the provider directory '{}'", base)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawConfig config = read(c.yaml);
    auto refused = provider_creation::provider_cache_path(*config.proxy_providers, dir.path());
    EXPECT_EQ(refused ? refused->message : "", c.refusal);
    if (refused) {
      EXPECT_EQ(refused->kind, ConfigErrorKind::InvalidDocument);
    }
    // Without a data folder nothing is refused on path grounds.
    EXPECT_FALSE(provider_creation::provider_cache_path(*config.proxy_providers, std::nullopt));
  }
}

struct Validation : ::testing::Test {
  proxy_test::FakeBuilders outbounds;
  test_support::FakeGroups groups;  // plain selectors, so the whole pass can run

  koru_common::Result<ValidatedSections, ConfigError> validate(const RawConfig& config,
                                                               std::optional<fs::path> dir,
                                                               const ProxyProviderMap& previous) {
    validation::ValidationInputs inputs{.config = config,
                                        .provider_dir = std::move(dir),
                                        .resolver = nullptr,
                                        .previous_providers = previous,
                                        .group_context = std::nullopt,
                                        .geodata = {},
                                        .adapter_registry = nullptr,
                                        .dns_slot = nullptr,
                                        .payloads = nullptr,
                                        .prefetched_rule_providers = std::nullopt};
    return validation::validate_sections(inputs);
  }
};

TEST_F(Validation, CarriedOverProvidersAreCheckedAfterTheGraph) {
  TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    const char* name;
    const char* provider;  // the "p" entry
    const char* proxies;   // "proxies" section, or ""
    const char* dialer;    // a dialer-proxy name the provider's nodes declare, or ""
    std::string error;     // "" for success
    const char* warning;   // "" for none
  };
  const Case cases[] = {
      {"inside the folder", "{type: file, path: p.yaml}", "", "", "", ""},
      {"escaping the folder", "{type: file, path: ../p.yaml}", "", "",
       fmt::format("proxy-provider 'p': path '../p.yaml' escapes the provider directory '{}'", base), ""},
      {"dialer is a proxy", "{type: file, path: p.yaml}",
       "proxies: [{name: hop, type: socks5, server: 127.0.0.1, port: 1080}]\n", "hop", "", ""},
      {"dialer is missing", "{type: file, path: p.yaml}", "", "nowhere", "",
       "proxy-provider 'p': a node declares dialer-proxy 'nowhere', which is not a built proxy or group "
       "\u2014 chained dials will fail"},
      {"dialer is a DNS leaf", "{type: file, path: p.yaml}", "proxies: [{name: dns-out, type: dns}]\n",
       "dns-out",
       "proxy-provider 'p': dialer-proxy 'dns-out' is a control/resolver leaf \u2014 it cannot carry a "
       "dialer "
       "front",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawConfig config = read(fmt::format("{}proxy-providers:\n  p: {}\n", c.proxies, c.provider));
    ProxyProviderMap previous{{"p", provider_for(config, "p")}};
    if (*c.dialer) previous.at("p")->replace_referenced_names({c.dialer});
    Capture capture;
    auto result = validate(config, dir.path(), previous);
    EXPECT_EQ(result ? std::string() : result.error().message, c.error);
    if (result) {
      ASSERT_EQ(result->proxy_providers.size(), 1u);
      EXPECT_EQ(result->proxy_providers.at("p").get(), previous.at("p").get());
    }
    if (*c.warning) {
      EXPECT_EQ(capture.count(Level::Warn, c.warning), 1u);
    }
  }
}

TEST_F(Validation, FailedProvidersGoToTheReport) {
  const RawConfig config = read("proxy-providers: {broken: {type: http}}\n");
  auto result = validate(config, std::nullopt, {});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->proxy_providers.empty());
  ASSERT_EQ(result->provider_failures.proxy_providers.size(), 1u);
  EXPECT_EQ(result->provider_failures.proxy_providers[0],
            (std::pair<std::string, std::string>{"broken", "http proxy-provider requires 'url'"}));
}

}  // namespace
