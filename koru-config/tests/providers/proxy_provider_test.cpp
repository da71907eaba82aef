// Provider proxies: the dialer-proxy a payload entry is built with (provider
// override, provider setting, entry key), the leaf kinds that ignore it, the
// relay-based fallback, the reload test of a running provider, and whole
// payload texts with filters, broken entries, placeholders, strict mode and
// the ECH pass.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>
#include "proxies/dial_options_adapter.hpp"
#include <koru_proxy/dialer_proxy.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include "providers/proxy_provider.hpp"
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

#include "proxies/proxy_test_util.hpp"

namespace koru_config {
namespace {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::log::Capture;
using koru_common::log::Level;
using koru_proxy::OutboundBuildContext;
using koru_proxy::OutboundBuilderRegistry;
using koru_proxy::OutboundBuildError;
using koru_proxy::OutboundSpec;
using nlohmann::json;

using proxy_test::FakeOutbound;

// The test builders of the kinds used here, installed for one test.
class Builders {
 public:
  // Each installed builder returns a FakeOutbound that keeps the entry's name, its kind and the
  // dialer found in the build context. That stored dialer is what lets a test see which
  // dialer-proxy was chosen. The registry is global to the process, so this object has to stay
  // alive while entries are being built.
  Builders() {
    for (AdapterType kind : kKinds) {
      OutboundBuilderRegistry::global().set(kind,
                                            [kind](const OutboundSpec&, const OutboundBuildContext& ctx) {
                                              return koru_common::Result<AdapterPtr, OutboundBuildError>(
                                                  std::make_shared<FakeOutbound>(ctx.name, kind, ctx.dialer));
                                            });
    }
  }
  // Walks the same kKinds list as the constructor, so whatever was installed is taken out again
  // when the test's scope ends, also when an ASSERT returns early.
  ~Builders() {
    for (AdapterType kind : kKinds) OutboundBuilderRegistry::global().remove(kind);
  }

 private:
  // TrustTunnel is left out on purpose for the payload tests: BrokenEntriesOutsideStrictMode
  // expects that type to be reported as not compiled into the build. Adding it here would break
  // that test.
  static constexpr AdapterType kKinds[] = {AdapterType::Socks5, AdapterType::Http, AdapterType::Direct,
                                           AdapterType::Rematch, AdapterType::Dns};
};

// The outbound a provider proxy wraps (through MemberHandle and the
// dial-options wrapper).
const FakeOutbound* built_outbound(const AdapterPtr& adapter) {
  // Peels the layers from the outside in and gives null as soon as one is not of the expected
  // class. A RelayWrapper or a placeholder therefore yields null instead of a wrong cast. The
  // returned pointer is borrowed and lives as long as the adapter.
  const auto* member = dynamic_cast<const MemberHandle*>(adapter.get());
  if (!member) return nullptr;
  const auto* dial = dynamic_cast<const DialOptionsAdapter*>(member->inner().get());
  if (!dial) return nullptr;
  return dynamic_cast<const FakeOutbound*>(dial->inner().get());
}

// A provider entry written as a YAML flow mapping.
RawProxyProvider provider_entry(std::string_view flow) {
  // The flow mapping becomes the value of a single key "p", because the deserializer is reached by
  // stepping through a map. "{type: file}" turns into the document "p: {type: file}".
  const std::string text = "p: " + std::string(flow) + "\n";
  auto doc = yaml_tree::parse_tree(text);
  EXPECT_TRUE(doc.has_value()) << flow;
  yaml_tree::YamlMapAccess top(doc->root, doc->source);
  // The key has to be consumed before next_value_with can hand over its value, so this call is a
  // needed step and not only a check.
  EXPECT_TRUE(top.next_key_string().has_value());
  RawProxyProvider out;
  auto read = top.next_value_with(
      [&](const yaml_tree::YamlNode& node,
          const yaml_tree::SourceMap& source) -> koru_common::Result<int, yaml_tree::TreeError> {
        // The value node is opened as a map of its own; RawProxyProvider reads its keys from here,
        // not from the outer "p" document.
        yaml_tree::YamlMapAccess map(node, source);
        auto r = RawProxyProvider::deserialize(map);
        if (!r) return koru_common::fail(std::move(r.error()));
        // The entry leaves the callback through this captured variable, while the returned 0
        // merely marks success. If reading fails, out keeps its default state and the expectation
        // after the call reports the offending text.
        out = std::move(*r);
        return 0;
      });
  EXPECT_TRUE(read.has_value()) << flow;
  return out;
}

// Builds a provider named "prov" with a registry of its own, so no names leak between cases. No
// provider folder is set, which is why the file entries passed in carry no `path`: such an entry
// would be refused. A failed creation records a test failure and returns null.
ProxyProviderPtr make_provider(std::string_view flow, bool strict = false,
                               std::optional<std::string> fingerprint = std::nullopt) {
  ProviderEnvironment env;
  env.strict = strict;
  env.global_client_fingerprint = std::move(fingerprint);
  env.registry = std::make_shared<ProxyRegistry>();
  auto p = ProxyProvider::create("prov", provider_entry(flow), std::move(env));
  EXPECT_TRUE(p.has_value()) << (p ? std::string() : p.error().message);
  return p ? *p : nullptr;
}

// Flattens the captured provider warnings into one string that a case can compare exactly. Records
// are joined by newlines, and each field follows its message as " key=value", for example "...
// provider=prov proxy=R". No warnings give an empty string.
std::string provider_warnings(const Capture& capture) {
  std::string out;
  for (const auto& r : capture.records()) {
    // Other levels and other log targets are skipped, so messages from elsewhere in the build do
    // not disturb the exact comparison.
    if (r.level != Level::Warn || r.target != proxy_provider::kTarget) continue;
    if (!out.empty()) out += "\n";
    out += r.message;
    // Fields are added in the order the record holds them, which makes that order part of every
    // expected text.
    for (const auto& [k, v] : r.fields) out += " " + k + "=" + v;
  }
  return out;
}

// ---------------------------------------------------------------------------
// One entry under a provider's dialer-proxy settings.

struct BuildCase {
  const char* name;
  const char* provider;  // provider entry (flow mapping)
  const char* entry;     // payload entry (JSON)
  // "chained <name>", "plain", "relay <name>" or the error text.
  const char* want;
  // Exact output of provider_warnings for this case; "" demands that nothing was warned.
  const char* warnings;
  // Names that build_provider_proxy must have added to the caller's list. It is empty for refused
  // entries, for plain ones and for leaves that ignore the setting.
  std::vector<std::string> referenced;
};

// Each row creates a provider, builds one entry and reduces the outcome to a short string. Besides
// the chosen hop, the row fixes the warnings and the recorded references, so a change that picks
// the right dialer but records the wrong name still fails.
TEST(ProviderProxy, DialerProxyChoice) {
  Builders builders;
  // The JSON object is left open here. The lambda below adds the extra members and the closing
  // brace, so a non-empty extra has to begin with a comma.
  const char* kSocks = R"({"name":"A","type":"socks5","server":"198.51.100.1","port":1080)";
  auto socks = [&](std::string more) { return std::string(kSocks) + more + "}"; };
  // These strings are named locals because the cases keep bare pointers from c_str(). They must
  // outlive the loop over the table; a temporary in a row would leave its pointer dangling.
  const std::string own = socks(R"(,"dialer-proxy":" hop ")");
  const std::string other = socks(R"(,"dialer-proxy":"x")");
  // Blank and empty differ: "   " is a malformed name and refuses the entry, while "" and null
  // behave as if the key were not there.
  const std::string blank = socks(R"(,"dialer-proxy":"   ")");
  const std::string empty = socks(R"(,"dialer-proxy":"")");
  const std::string null_value = socks(R"(,"dialer-proxy":null)");
  const std::string number = socks(R"(,"dialer-proxy":5)");
  // The self check compares with the entry's own name "A" exactly. "A" is refused, whereas "a" is
  // taken for another proxy and gives "chained a".
  const std::string self = socks(R"(,"dialer-proxy":"A")");
  const std::string self_lower = socks(R"(,"dialer-proxy":"a")");
  const std::string plain = socks("");
  // The provider's values are trimmed like the entry's: ' pd ' over an entry with "x" gives
  // "chained pd" and records just pd. Rematch and dns leaves warn about a provider value and
  // record nothing, and a blank value on the rematch entry itself is not even an error. For
  // `direct` the build with a dialer fails and the one without succeeds, so the result is a relay
  // wrapper plus a warning. If both fail, the plain build's error is returned, with no warning and
  // no reference.
  const BuildCase cases[] = {
      {"no dialer-proxy anywhere", "{type: file}", plain.c_str(), "plain", "", {}},
      {"entry's own, trimmed", "{type: file}", own.c_str(), "chained hop", "", {"hop"}},
      {"provider setting wins over the entry",
       "{type: file, dialer-proxy: ' pd '}",
       other.c_str(),
       "chained pd",
       "",
       {"pd"}},
      {"override wins over everything",
       "{type: file, dialer-proxy: pd, override: {dialer-proxy: ov}}",
       other.c_str(),
       "chained ov",
       "",
       {"ov"}},
      {"override applies to entries without one",
       "{type: file, override: {dialer-proxy: ov}}",
       plain.c_str(),
       "chained ov",
       "",
       {"ov"}},
      {"empty and null count as absent", "{type: file}", empty.c_str(), "plain", "", {}},
      {"null", "{type: file}", null_value.c_str(), "plain", "", {}},
      {"blank text",
       "{type: file}",
       blank.c_str(),
       "malformed `dialer-proxy` value — expected a proxy/group name",
       "",
       {}},
      {"not a text",
       "{type: file}",
       number.c_str(),
       "malformed `dialer-proxy` value — expected a proxy/group name",
       "",
       {}},
      {"points to itself",
       "{type: file}",
       self.c_str(),
       "`dialer-proxy` points to the node itself",
       "",
       {}},
      {"self test is exact", "{type: file}", self_lower.c_str(), "chained a", "", {"a"}},
      {"rematch leaf",
       "{type: file, dialer-proxy: pd}",
       R"({"name":"R","type":"rematch","target-sub-rule":"s"})",
       "plain",
       "rematch node ignores `dialer-proxy` 'pd' — the leaf owns no transport to chain provider=prov proxy=R",
       {}},
      {"rematch with a blank own value",
       "{type: file}",
       R"({"name":"R","type":"rematch","target-sub-rule":"s","dialer-proxy":"  "})",
       "plain",
       "",
       {}},
      {"dns leaf",
       "{type: file, override: {dialer-proxy: ov}}",
       R"({"name":"D","type":"dns"})",
       "plain",
       "dns node ignores `dialer-proxy` 'ov' — the leaf owns no transport to chain provider=prov proxy=D",
       {}},
      {"direct refuses the chain: relay wrapper",
       "{type: file, dialer-proxy: pd}",
       R"({"name":"dir","type":"direct"})",
       "relay pd",
       "cannot inject dialer-proxy 'pd'; falling back to the relay-based wrapper provider=prov proxy=dir "
       "error=direct[dir]: `dialer-proxy` is not supported for this proxy type (its underlying connection is "
       "not "
       "established through the pluggable TCP dialer)",
       {"pd"}},
      {"both parses fail: the plain error",
       "{type: file, dialer-proxy: pd}",
       R"({"name":"s","type":"socks5"})",
       "socks5: missing server",
       "",
       {}},
  };
  for (const auto& c : cases) {
    auto provider = make_provider(c.provider);
    ASSERT_TRUE(provider) << c.name;
    std::vector<std::string> referenced;
    // Starts after the provider exists, so the comparison covers warnings from building the entry
    // and not those from creating the provider.
    Capture capture;
    const json entry = json::parse(c.entry);
    // The entry's name is passed separately from its JSON, and referenced is an in-out list to
    // which the call adds.
    auto built =
        proxy_provider::build_provider_proxy(*provider, entry, entry["name"].get<std::string>(), referenced);
    // The result is translated into the vocabulary of `want`. The relay wrapper is tested for
    // first because built_outbound does not see through it.
    std::string got;
    if (!built) {
      got = built.error();
    } else if (const auto* relay = dynamic_cast<const RelayWrapper*>(built->get())) {
      got = "relay " + relay->proxy_name();
      // The one relay row uses a `direct` entry, so the wrapper must know that it has no server of
      // its own to reach.
      EXPECT_TRUE(relay->direct()) << c.name;
    } else if (const auto* out = built_outbound(*built)) {
      // A dialer that is absent or of another class makes this cast null, and the case then reads
      // as "plain".
      const auto* chained = dynamic_cast<const ChainedDialer*>(out->dialer().get());
      got = chained ? "chained " + chained->proxy_name() : "plain";
      if (chained) {
        // The chained dialer carries two names: proxy_name is the hop to look up, node_name is the
        // entry that dials through it. This check catches the two being swapped.
        EXPECT_EQ(chained->node_name(), entry["name"].get<std::string>()) << c.name;
      }
    } else {
      // Matches no expected text, so an adapter of an unforeseen class fails the case.
      got = "unexpected adapter";
    }
    EXPECT_EQ(std::string(c.want), got) << c.name;
    EXPECT_EQ(std::string(c.warnings), provider_warnings(capture)) << c.name;
    EXPECT_EQ(c.referenced, referenced) << c.name;
  }
}

// One list is passed through four builds. "hop" is used twice but recorded once, the order is that
// of first use, and an entry that does not build adds nothing.
TEST(ProviderProxy, ReferencedNamesOnce) {
  Builders builders;
  auto provider = make_provider("{type: file}");
  std::vector<std::string> referenced;
  // The fourth entry has no port, so its dialer-proxy "never" must not show up in the list
  // although the key itself is well formed.
  for (const char* e : {R"({"name":"a","type":"socks5","server":"h","port":1,"dialer-proxy":"hop"})",
                        R"({"name":"b","type":"socks5","server":"h","port":2,"dialer-proxy":"hop"})",
                        R"({"name":"c","type":"socks5","server":"h","port":3,"dialer-proxy":"other"})",
                        R"({"name":"d","type":"socks5","server":"h","dialer-proxy":"never"})"}) {
    const json entry = json::parse(e);
    (void)proxy_provider::build_provider_proxy(*provider, entry, entry["name"].get<std::string>(),
                                               referenced);
  }
  // Compared as a vector, so both the order and the absence of repeats are checked.
  EXPECT_EQ(referenced, (std::vector<std::string>{"hop", "other"}));
}

// An unknown key does not refuse the entry. The warning has to name both the proxy and the
// provider, because the same proxy name can occur in several providers.
TEST(ProviderProxy, UnknownKeysNameTheProvider) {
  Builders builders;
  auto provider = make_provider("{type: file}");
  std::vector<std::string> referenced;
  Capture capture;
  const json entry = json::parse(R"({"name":"A","type":"socks5","server":"h","port":1,"colour":"red"})");
  ASSERT_TRUE(proxy_provider::build_provider_proxy(*provider, entry, "A", referenced).has_value());
  // Searches all captured warnings for a part of the text and is not tied to one log target,
  // unlike provider_warnings.
  EXPECT_TRUE(capture.contains(Level::Warn, "proxy 'A' (from provider 'prov')")) << capture.records().size();
  EXPECT_TRUE(capture.contains(Level::Warn, "colour"));
}

// The dialer stores a name, not an adapter. It can therefore be built before its hop exists, and
// every resolve() looks at the registry's state at that moment.
TEST(ProviderProxy, ChainedDialerLooksUpAtDialTime) {
  auto registry = std::make_shared<ProxyRegistry>();
  ChainedDialer dialer("hop", registry, "node");
  EXPECT_TRUE(dialer.is_chained());
  auto missing = dialer.resolve();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "dialer-proxy 'hop' is not in the proxy registry");
  // Nothing is told to the dialer about this insertion; the next resolve() finds the new member by
  // itself.
  registry->insert("hop", std::make_shared<FakeOutbound>("hop", AdapterType::Socks5, nullptr));
  auto found = dialer.resolve();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->name(), "hop");
  // Drops the test's reference, and the registry goes away with it. So the dialer must not keep
  // the registry alive; resolve() has to notice that it is gone and give a different text than for
  // an unknown name.
  registry.reset();
  auto dropped = dialer.resolve();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "dialer-proxy 'hop': registry generation dropped (config reloaded mid-dial)");
}

// The running provider is built from kEntry in each row, then asked whether it could serve a
// freshly read entry. True means that nothing relevant changed and the reload may keep it.
TEST(ProviderProxy, CanReuse) {
  const char* kEntry =
      "{type: http, url: 'https://x/s', interval: 3600, filter: HK, health-check: {enable: true}}";
  struct Case {
    const char* name;
    // Fingerprint the running provider was created with, against new_fp, the one the reload
    // brings.
    std::optional<std::string> running_fp;
    const char* entry;
    // The reload's ipv6 value. The running provider keeps the default of its environment, and the
    // rows show that false counts as unchanged.
    bool ipv6;
    std::optional<std::string> new_fp;
    bool want;
  };
  // Fingerprints are compared in a normal form: " Chrome " and "chrome" are equal, and "none", ""
  // and no value all mean none. For the entry itself a change in one key is enough, even a nested
  // one such as health-check.enable or an unknown one such as colour.
  const Case cases[] = {
      {"unchanged", std::nullopt, kEntry, false, std::nullopt, true},
      {"fingerprint changed", "Chrome", kEntry, false, "firefox", false},
      {"fingerprint case and blanks", " Chrome ", kEntry, false, "chrome", true},
      {"none and empty are both none", "none", kEntry, false, "", true},
      {"fingerprint appears", std::nullopt, kEntry, false, "chrome", false},
      {"ipv6 changed", std::nullopt, kEntry, true, std::nullopt, false},
      {"url changed", std::nullopt,
       "{type: http, url: 'https://x/t', interval: 3600, filter: HK, health-check: {enable: true}}", false,
       std::nullopt, false},
      {"health-check changed", std::nullopt,
       "{type: http, url: 'https://x/s', interval: 3600, filter: HK, health-check: {enable: false}}", false,
       std::nullopt, false},
      {"unknown keys take part by their values", std::nullopt,
       "{type: http, url: 'https://x/s', interval: 3600, filter: HK, health-check: {enable: true}, colour: "
       "red}",
       false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Created anew per row, because the running fingerprint is fixed when the provider is made.
    auto running = make_provider(kEntry, false, c.running_fp);
    EXPECT_EQ(running->can_reuse(provider_entry(c.entry), c.ipv6, c.new_fp), c.want) << c.name;
  }
  // A key the provider does not read takes part too: a new value is a new provider.
  auto running = make_provider("{type: file, payload: [{name: a}]}");
  // Both sides come from separate parses of the same text, so equality has to rest on the values
  // and not on shared nodes.
  EXPECT_TRUE(
      running->can_reuse(provider_entry("{type: file, payload: [{name: a}]}"), false, std::nullopt));
  EXPECT_FALSE(
      running->can_reuse(provider_entry("{type: file, payload: [{name: b}]}"), false, std::nullopt));
}

// Writes a resolved health check as one comparable line. "none" stands for no health check at all,
// and "-" for one without an expected status.
std::string dump(const std::optional<ProviderHealthCheck>& h) {
  if (!h) return "none";
  return fmt::format("url='{}' status={} interval={} timeout={} enable={} lazy={}", h->url,
                     h->expected_status.value_or("-"), h->interval, h->timeout_ms, h->enable, h->lazy);
}

// The build of one entry: what it refuses and with which text, what it only
// warns about, and the health check it resolves (defaults and cap).
TEST(ProviderProxy, EntryChecksWarningsAndTheResolvedHealthCheck) {
  // The expected messages quote this path, so they are formatted from it and hold on any machine.
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  struct Case {
    const char* name;
    const char* entry;
    std::string outcome;  // "ok" or the error
    // Every warning of the creation, in order. The default is an empty list, so a row that does
    // not mention warnings demands that there are none.
    std::vector<std::string> warnings = {};
    // Expected output of dump(); it is looked at when the creation succeeded, and refused rows
    // leave the default.
    std::string health = "none";
    bool strict = false;
    // False leaves provider_dir unset, which is how the rows without a provider folder are made.
    bool with_folder = true;
  };
  // A health check that is enabled but has no url is kept, with the defaults of 300 for the
  // interval and 5000 for the timeout. The row that uses it expects a warning, not a refusal.
  const std::string no_url_checked = "url='' status=- interval=300 timeout=5000 enable=true lazy=false";
  // Without a provider folder a file path is an error, but an http path is just ignored with a
  // warning, since the content can be fetched to memory. For proxy names, '' means absent and ' '
  // is malformed. In a health check, interval 0 becomes 300 and timeout 0 becomes 5000, 2500 is
  // kept, and 315360000001 is cut to 315360000000. The url is trimmed, and the status 204 written
  // as a number is kept as the text "204".
  const Case cases[] = {
      {"file path without a provider folder",
       "{type: file, path: p.yaml}",
       "proxy-provider 'p': 'path' cannot be used without a provider cache directory",
       {},
       "none",
       false,
       false},
      {"file path leaving the folder", "{type: file, path: ../p.yaml}",
       fmt::format("proxy-provider 'p': path '../p.yaml' escapes the provider directory '{}'",
                   folder.string())},
      {"http cache path leaving the folder", "{type: http, url: 'https://s.example/p', path: ../c.yaml}",
       fmt::format("proxy-provider 'p': path '../c.yaml' escapes the provider directory '{}'",
                   folder.string())},
      {"http url in strict mode, relative",
       "{type: http, url: 'sub/p'}",
       "proxy-provider 'p': invalid url 'sub/p' (strict mode)",
       {},
       "none",
       true},
      {"http url in strict mode, absolute",
       "{type: http, url: 'https://s.example/p'}",
       "ok",
       {},
       "none",
       true},
      {"http url outside strict mode is not checked", "{type: http, url: 'sub/p'}", "ok"},
      {"http path without a provider folder",
       "{type: http, url: 'https://s.example/p', path: c.yaml}",
       "ok",
       {"ignoring 'path' (no provider cache directory in this context); fetching to memory without an "
        "on-disk "
        "cache"},
       "none",
       false,
       false},
      {"blank download proxy", "{type: http, url: u, proxy: '  '}",
       "proxy-provider 'p': malformed proxy \u2014 expected a proxy/group name"},
      {"empty download proxy", "{type: http, url: u, proxy: ''}", "ok"},
      {"DIRECT download proxy, any case", "{type: file, path: p.yaml, proxy: Direct}", "ok"},
      {"download proxy on a file provider",
       "{type: file, path: p.yaml, proxy: ' grp '}",
       "ok",
       {"proxy-provider 'proxy' has no effect on a 'file' provider \u2014 there is no fetch to chain"}},
      {"blank dialer-proxy", "{type: http, url: u, dialer-proxy: ' '}",
       "proxy-provider 'p': malformed dialer-proxy \u2014 expected a proxy/group name"},
      {"blank override dialer-proxy", "{type: http, url: u, override: {dialer-proxy: '  '}}",
       "proxy-provider 'p': malformed override.dialer-proxy \u2014 expected a proxy/group name"},
      {"override dialer-proxy not a text", "{type: http, url: u, override: {dialer-proxy: 5}}",
       "proxy-provider 'p': malformed override.dialer-proxy \u2014 expected a proxy/group name"},
      {"empty and null override dialer-proxy", "{type: http, url: u, override: {dialer-proxy: ''}}", "ok"},
      {"null override dialer-proxy", "{type: http, url: u, override: {dialer-proxy: null}}", "ok"},
      {"other override keys warn",
       "{type: http, url: u, override: {udp: true}}",
       "ok",
       {"proxy-provider override key 'udp' is not supported"}},
      {"health-check with only a url",
       "{type: http, url: u, health-check: {url: ' http://t.example/gen '}}",
       "ok",
       {"proxy-provider health-check present but `enable` is not true; members will not be probed "
        "periodically"},
       "url='http://t.example/gen' status=- interval=300 timeout=5000 enable=false lazy=false"},
      {"health-check enabled without a url",
       "{type: http, url: u, health-check: {enable: true}}",
       "ok",
       {"proxy-provider health-check `enable` but no `url`; members will not be probed"},
       no_url_checked},
      {"health-check lazy, zero timeout",
       "{type: http, url: u, health-check: {enable: true, url: h, lazy: true, interval: 60, timeout: 0}}",
       "ok",
       {"proxy-provider health-check `lazy` is not honoured: members are probed every interval"},
       "url='h' status=- interval=60 timeout=5000 enable=true lazy=true"},
      {"health-check timeout capped",
       "{type: http, url: u, health-check: {enable: true, url: h, interval: 0, timeout: 315360000001}}",
       "ok",
       {},
       "url='h' status=- interval=300 timeout=315360000000 enable=true lazy=false"},
      {"health-check timeout kept, status as a number",
       "{type: http, url: u, health-check: {enable: true, url: h, timeout: 2500, expected-status: 204}}",
       "ok",
       {},
       "url='h' status=204 interval=300 timeout=2500 enable=true lazy=false"},
      {"health-check expected-status refused",
       "{type: http, url: u, health-check: {enable: true, url: h, expected-status: '300-200'}}",
       "proxy-provider 'p': health-check expected-status '300-200': range '300-200' ends below its start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment per row, so that strict mode or a folder from one row does not carry over
    // to the next.
    ProviderEnvironment env;
    env.strict = c.strict;
    if (c.with_folder) env.provider_dir = folder;
    // Has to exist before create runs, because the warnings under test are logged during creation.
    Capture capture;
    auto built = ProxyProvider::create("p", provider_entry(c.entry), env);
    // Success is written as "ok", so one comparison covers both the acceptance and the exact
    // refusal text.
    EXPECT_EQ(built ? std::string("ok") : built.error().message, c.outcome);
    std::vector<std::string> warned;
    for (const auto& r : capture.records()) {
      // Every warning is checked here whatever its target, so one logged under a foreign target
      // fails the row instead of being filtered out.
      if (r.level != Level::Warn) continue;
      EXPECT_EQ(r.target, proxy_provider::kTarget);
      // field() gives a pointer that is null when the record has no such field, hence the test
      // before it is dereferenced.
      const std::string* provider = r.field("provider");
      EXPECT_TRUE(provider && *provider == "p");
      // The text must also be present as a structured field, equal to the record's message, for
      // readers that look at the fields alone.
      const std::string* message = r.field("message");
      EXPECT_TRUE(message && *message == r.message);
      warned.push_back(r.message);
    }
    EXPECT_EQ(warned, c.warnings);
    if (built) {
      EXPECT_EQ(dump((*built)->health_check()), c.health);
      // Compares addresses: the free function must return the provider's own object and not a copy
      // of it.
      EXPECT_EQ(&provider_health_check(**built), &(*built)->health_check());
    }
  }
}

// Patterns are compiled when the provider is created, so a bad one stops it there and not at the
// first payload.
TEST(ProviderProxy, CreateRefusesBadFilters) {
  ProviderEnvironment env;
  // The lookbehind (?<=x) is not accepted by the pattern engine. The message must name the key at
  // fault and end with the advice to split the pattern.
  auto bad = ProxyProvider::create("p", provider_entry("{type: file, exclude-filter: '(?<=x)y'}"), env);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("exclude-filter regex error: ")) << bad.error();
  EXPECT_TRUE(bad.error().message.ends_with("split the pattern into `filter` + `exclude-filter` instead"))
      << bad.error();
  EXPECT_EQ(bad.error().kind, ConfigErrorKind::InvalidDocument);
  // An exclude-type item may hold several types: 'SS | Vmess' is split at the bar, trimmed and
  // lower-cased into ss and vmess, and the empty item disappears.
  auto good =
      ProxyProvider::create("p", provider_entry("{type: file, exclude-type: ['SS | Vmess', '']}"), env);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->exclude_types(), (std::vector<std::string>{"ss", "vmess"}));
}

// The dialer-proxy side of a relay wrapper: remembers where it was asked to
// connect and hands back an empty stream.
class RecordingHop final : public koru_common::OutboundAdapter {
 public:
  // Has the same name as the registry key used in the tests; the lookup itself goes by the key.
  std::string_view name() const noexcept override { return "hop"; }
  AdapterType adapter_type() const noexcept override { return AdapterType::Socks5; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& m) override {
    // Records the address from the metadata it is given, so a test can tell a dial to the node's
    // server from one to the final destination.
    dialed = fmt::format("{}:{}", m.host.view(), m.destination_port);
    // A null stream pointer inside a successful result: the connection counts as made, although
    // there is nothing to read or write.
    co_return koru_common::ProxyStreamPtr{};
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& m) override {
    // The "udp " prefix keeps this record apart from a TCP dial to the same address. It is written
    // before the failure is returned, so the attempt is visible all the same.
    dialed = fmt::format("udp {}:{}", m.host.view(), m.destination_port);
    co_return koru_common::fail(koru_common::ProxyError::other("no udp here"));
  }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  // Holds the last dial; each new one overwrites it.
  std::string dialed;

 private:
  // Created once per hop, so repeated calls of health_state() hand out the same object.
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// Declared ahead because run_op calls it, while its body stands with the payload helpers further
// down.
template <class T>
asio::awaitable<void> drive(asio::awaitable<T> op, std::optional<T>* out);

// Runs one coroutine to its end on a private io_context and returns its result, which lets a plain
// test call asynchronous dials. The optional is needed because a result has no value until the
// operation has finished.
template <class T>
T run_op(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  // drive receives a raw pointer to the local `out`. That works because io.run() below returns
  // after the coroutine is done, while this frame still exists.
  asio::co_spawn(io, drive(std::move(op), &out), asio::detached);
  io.run();
  return std::move(*out);
}

// Covers both shapes of the wrapper. A protocol node dials its own server through the hop and then
// shakes hands over that stream; a direct node passes the destination to the hop. The recorded
// address shows which path was taken.
TEST(ProviderProxy, RelayWrapperDialsThroughItsDialerProxy) {
  auto registry = std::make_shared<ProxyRegistry>();
  auto hop = std::make_shared<RecordingHop>();
  koru_common::Metadata target;
  target.host = "example.com";
  target.destination_port = 443;

  // A protocol node: its server is reached through the hop, then its own
  // handshake runs over that stream.
  RelayWrapper node("hop", registry, std::make_shared<FakeOutbound>("A", AdapterType::Socks5, nullptr),
                    "198.51.100.1", 1080);
  // The wrapper was built while the registry was empty, so an unknown hop shows up when dialing
  // and not on construction.
  auto missing = run_op(node.dial_tcp(target));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Proxy error: dialer-proxy 'hop' is not in the proxy registry");
  registry->insert("hop", hop);
  auto over = run_op(node.dial_tcp(target));
  // The hop was asked for the node's server and not for example.com:443; the destination belongs
  // to the node's own handshake.
  EXPECT_EQ(hop->dialed, "198.51.100.1:1080");
  ASSERT_FALSE(over.has_value());
  // A failure names its hop: the node's own handshake is hop 1 ...
  EXPECT_EQ(over.error().message(),
            "relay chain failed at hop 1: Not supported: A: connect_over not supported");
  // The outer error adds the hop number. innermost() reaches the cause below it, so its kind is
  // not lost by the wrapping.
  EXPECT_EQ(over.error().innermost().kind(), koru_common::ProxyErrorKind::NotSupported);
  // ... and the dialer-proxy's connection to the node's server hop 0.
  registry->insert("down", std::make_shared<FakeOutbound>("down", AdapterType::Socks5, nullptr));
  // This hop is found in the registry, but its TCP dial fails, so the chain breaks before the
  // node's handshake is tried.
  RelayWrapper unreachable("down", registry,
                           std::make_shared<FakeOutbound>("A", AdapterType::Socks5, nullptr), "198.51.100.1",
                           1080);
  auto refused = run_op(unreachable.dial_tcp(target));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "relay chain failed at hop 0: Proxy error: stub tcp down");
  // A protocol node over a relay offers no UDP. dial_udp has to fail with its own error kind, so
  // that a caller can tell this from a broken connection.
  EXPECT_FALSE(node.support_udp());
  auto udp = run_op(node.dial_udp(target));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().kind(), koru_common::ProxyErrorKind::UdpNotSupportedByRelay);
  // The wrapper reports its hop's name as the chain.
  EXPECT_EQ(node.dial_chain(), std::optional<std::string>("hop"));

  // A direct node is the hop's own connection to the destination.
  RelayWrapper direct("hop", registry, std::make_shared<FakeOutbound>("dir", AdapterType::Direct, nullptr),
                      "", 0);
  // The server "" and port 0 given above are fine for a direct node, as they are not dialed; the
  // test destination is used instead.
  EXPECT_TRUE(direct.direct());
  auto stream = run_op(direct.dial_tcp(target));
  // Success comes straight from the hop, with no handshake after it. The stream itself is the null
  // pointer that RecordingHop returns.
  EXPECT_TRUE(stream.has_value());
  EXPECT_EQ(hop->dialed, "example.com:443");
  (void)run_op(direct.dial_udp(target));
  // Unlike the protocol node, the direct one does pass UDP to the hop. The hop's refusal is
  // ignored above, since the recorded destination is the point here.
  EXPECT_EQ(hop->dialed, "udp example.com:443");
}

TEST(ProviderProxy, RelayWrapperStopsAtTheHopLimit) {
  // An empty registry: the limit is checked before any lookup.
  auto registry = std::make_shared<ProxyRegistry>();
  RelayWrapper node("hop", registry, std::make_shared<FakeOutbound>("A", AdapterType::Socks5, nullptr),
                    "198.51.100.1", 1080);
  koru_common::Metadata target;
  target.host = "example.com";
  target.destination_port = 443;
  // scope() runs the dial with the hop counter preset, which imitates a dial that is already 16
  // hops deep without building such a chain. 16 is the first refused value.
  auto deep = run_op(koru_proxy::dialer_proxy::kDialHopCount.scope(16, node.dial_tcp(target)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(),
            "Proxy error: dialer-proxy 'hop': chain exceeds 16 hops; a provider member or group is routing the "
            "dial back into itself");
  // With 15 the limit still lets the dial through, so it gets as far as the registry and fails on
  // the unknown name. The two calls together pin the border between 15 and 16.
  auto shallow = run_op(koru_proxy::dialer_proxy::kDialHopCount.scope(15, node.dial_tcp(target)));
  ASSERT_FALSE(shallow.has_value());
  EXPECT_EQ(shallow.error().message(), "Proxy error: dialer-proxy 'hop' is not in the proxy registry");
}

// ---------------------------------------------------------------------------
// Whole payloads.

template <class T>
asio::awaitable<void> drive(asio::awaitable<T> op, std::optional<T>* out) {
  // An awaitable can be moved but not copied and is awaited once, so it is moved into the
  // co_await.
  auto r = co_await std::move(op);
  // Builds the result in place, so T needs no default constructor.
  out->emplace(std::move(r));
}

using PayloadResult = koru_common::Result<proxy_provider::ParsedPayload, ConfigError>;

// Synchronous front for parse_proxies. skip_ech asks it to leave the ECH lookups out and defaults
// to false here.
PayloadResult parse(const ProxyProviderPtr& provider, std::string text, bool skip_ech = false) {
  asio::io_context io;
  std::optional<PayloadResult> out;
  asio::co_spawn(io, drive(proxy_provider::parse_proxies(provider, std::move(text), skip_ech), &out),
                 asio::detached);
  io.run();
  // If the coroutine did not finish, this records a failure and the return below supplies an error
  // result, so a caller does not read an empty optional.
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : PayloadResult(koru_common::fail(ConfigError::invalid("not run")));
}

// Keeps payload order and repeats, so two members with the same name give "a,a". A placeholder
// appears under its own name as well.
std::string member_names(const proxy_provider::ParsedPayload& p) {
  std::string out;
  for (const auto& m : p.members) out += (out.empty() ? "" : ",") + std::string(m->name());
  return out;
}

// An empty `want` means success with no members, which is distinct from a failure, since failures
// are written with the "error: " prefix.
struct PayloadCase {
  const char* name;
  const char* provider;
  const char* payload;
  const char* want;  // member names, comma-separated, or "error: <text>"
};

TEST(ProviderPayload, Documents) {
  Builders builders;
  // Border values for the nesting check: 128 brackets may pass and 129 may not. The 128 case still
  // ends in an error, but a later one: the outer list holds a list where a map is expected. That
  // difference shows that the nesting check let it through.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string deep_bad = std::string(129, '[') + std::string(129, ']');
  // Leading blanks are limited too, at 256. This text parses normally and yields member a, while
  // one more space gives the same error as too many brackets.
  const std::string indent_ok =
      "proxies:\n" + std::string(256, ' ') + "- {name: a, type: socks5, server: h, port: 1}\n";
  const std::string indent_bad =
      "proxies:\n" + std::string(257, ' ') + "- {name: a, type: socks5, server: h, port: 1}\n";
  // Missing content counts as an empty list for an empty document, "proxies:" and "proxies: []",
  // but a mapping with other keys is an error. A list element that is no map, such as 7, refuses
  // the whole payload, good entries included. Text content is reported by type and length alone
  // ("abc" gives 3 bytes), which keeps it out of messages. The exclude-type row drops an entry
  // spelled SOCKS5, because its type is lower-cased before the comparison.
  const PayloadCase cases[] = {
      {"proxies list", "{type: file}",
       "proxies:\n  - {name: a, type: socks5, server: h, port: 1}\n  - {name: b, type: http, server: h, "
       "port: 2}\n",
       "a,b"},
      {"bare sequence", "{type: file}", "- {name: a, type: socks5, server: h, port: 1}\n", "a"},
      {"JSON", "{type: file}", R"({"proxies":[{"name":"j","type":"http","server":"h","port":8080}]})", "j"},
      {"same name twice", "{type: file}",
       "- {name: a, type: socks5, server: h, port: 1}\n- {name: a, type: socks5, server: h, port: 2}\n",
       "a,a"},
      {"proxies without a value", "{type: file}", "proxies:\n", ""},
      {"empty list", "{type: file}", "proxies: []\n", ""},
      {"empty document", "{type: file}", "", ""},
      {"mapping without proxies", "{type: file}", "other: 1\n",
       "error: provider content is not a proxy list: invalid type: map, expected a sequence"},
      {"proxies not a list", "{type: file}", "proxies: abc\n",
       "error: provider content is not a proxy list: invalid type: string (3 bytes), expected a sequence"},
      {"a blob is named by its length only", "{type: file}", "c3M6Ly9hZXMtMjU2LWdjbTpodW50ZXIy\n",
       "error: provider content is not a proxy list: invalid type: string (32 bytes), expected a sequence"},
      {"element not a map", "{type: file}", "proxies: [{name: a, type: socks5, server: h, port: 1}, 7]\n",
       "error: provider content is not a proxy list: invalid type: integer `7`, expected a map"},
      {"128 brackets pass the pre-check", "{type: file}", deep_ok.c_str(),
       "error: provider content is not a proxy list: invalid type: sequence, expected a map"},
      {"129 brackets fail it", "{type: file}", deep_bad.c_str(),
       "error: provider YAML exceeds the nesting-depth limit"},
      {"256 spaces pass", "{type: file}", indent_ok.c_str(), "a"},
      {"257 spaces fail", "{type: file}", indent_bad.c_str(),
       "error: provider YAML exceeds the nesting-depth limit"},
      {"filter keeps matches", "{type: file, filter: 'HK'}",
       "- {name: HK1, type: socks5, server: h, port: 1}\n- {name: US1, type: socks5, server: h, port: 1}\n",
       "HK1"},
      {"exclude-filter", "{type: file, exclude-filter: '^US'}",
       "- {name: HK1, type: socks5, server: h, port: 1}\n- {name: US1, type: socks5, server: h, port: 1}\n",
       "HK1"},
      {"exclude-type against the lower-cased type", "{type: file, exclude-type: [socks5]}",
       "- {name: a, type: SOCKS5, server: h, port: 1}\n- {name: b, type: http, server: h, port: 1}\n", "b"},
  };
  for (const auto& c : cases) {
    auto provider = make_provider(c.provider);
    auto r = parse(provider, c.payload);
    const std::string got = r ? member_names(*r) : "error: " + r.error().message;
    EXPECT_EQ(std::string(c.want), got) << c.name;
  }
  auto provider = make_provider("{type: file}");
  // The list is not closed, so the YAML reader itself fails, before any check of the content's
  // shape.
  auto broken = parse(provider, "proxies: [a, b\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("provider YAML is malformed: ")) << broken.error().message;
  // Demands some detail after the prefix without fixing its wording.
  EXPECT_GT(broken.error().message.size(), std::string_view("provider YAML is malformed: ").size());
  EXPECT_EQ(broken.error().kind, ConfigErrorKind::InvalidDocument);
}

TEST(ProviderPayload, BrokenEntriesOutsideStrictMode) {
  Builders builders;
  // '^$|ok' matches names that contain "ok" and also the empty name. That lets the two entries
  // without a name through the filter, so their handling can be seen, while "skipped" is dropped
  // silently.
  auto provider = make_provider("{type: file, filter: '^$|ok'}");
  Capture capture;
  auto r = parse(provider,
                 "- {name: ok1, type: socks5, server: h, port: 1}\n"
                 "- {name: ok-tt, type: trusttunnel, server: h, port: 443}\n"
                 "- {type: trusttunnel, server: h, port: 443}\n"
                 "- {name: ok-noserver, type: socks5, port: 1, password: hunter2-secret}\n"
                 "- {type: socks5, server: h, port: 1}\n"
                 "- {name: skipped, type: socks5, server: h, port: 1}\n"
                 "- {name: ok2, type: http, server: h, port: 2}\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Of seven entries four remain. The two trusttunnel ones stay as placeholders, the one without a
  // name as <unnamed>. The two broken socks5 entries are left out, and the filter removed one.
  EXPECT_EQ(member_names(*r), "ok1,ok-tt,<unnamed>,ok2");
  // No entry here enables ECH, so there was nothing to look up and the payload counts as done.
  EXPECT_TRUE(r->ech_lookups_done);
  // The exact texts in payload order. An entry kept as a placeholder and one that is dropped have
  // different messages, and a dropped entry without a name is logged with an empty `proxy=`.
  EXPECT_EQ(provider_warnings(capture),
            "keeping an unavailable node so nothing can dial past it provider=prov proxy=ok-tt "
            "error=proxy type 'trusttunnel' is not compiled into this build\n"
            "keeping an unavailable node so nothing can dial past it provider=prov proxy=<unnamed> "
            "error=missing proxy name\n"
            "failed to parse proxy provider=prov proxy=ok-noserver error=socks5: missing server\n"
            "failed to parse proxy provider=prov proxy= error=missing proxy name");
  // Goes over every captured record, of any level or target, with its fields: the password of the
  // entry that failed to parse must not reach the log.
  for (const auto& rec : capture.records()) {
    EXPECT_EQ(rec.line().find("hunter2-secret"), std::string::npos) << rec.line();
  }
  // The placeholder reports the type the entry asked for, so it looks like that node to the
  // outside while is_unavailable_proxy still recognises it.
  EXPECT_EQ(r->members[1]->adapter_type(), AdapterType::TrustTunnel);
  EXPECT_TRUE(is_unavailable_proxy(r->members[1]));

  // A placeholder refuses every dial with the build error.
  std::optional<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dialed;
  asio::io_context io;
  koru_common::Metadata metadata;
  // dial_tcp takes the metadata by reference, so that local has to live until io.run() has
  // returned.
  asio::co_spawn(io, drive(r->members[1]->dial_tcp(metadata), &dialed), asio::detached);
  io.run();
  // The outer optional tells whether the coroutine finished, the inner result whether the dial was
  // refused; both levels are checked before the error is read.
  ASSERT_TRUE(dialed.has_value());
  ASSERT_FALSE(dialed->has_value());
  EXPECT_EQ(
      dialed->error().message(),
      "Proxy error: proxy 'ok-tt' is unavailable in this build: proxy type 'trusttunnel' is not compiled into "
      "this build");
}

// A single broken entry refuses the whole payload, and a refused payload must leave the provider
// as it was.
TEST(ProviderPayload, StrictModeStopsAtTheFirstBrokenEntry) {
  Builders builders;
  auto provider = make_provider("{type: file}", true);
  // Stands for the names left by a previous load, so that the check after the failure has
  // something to compare with.
  provider->replace_referenced_names({"earlier"});
  auto r = parse(provider,
                 "- {name: a, type: socks5, server: h, port: 1, dialer-proxy: hop}\n"
                 "- {name: bad, type: socks5, port: 1}\n"
                 "- {name: c, type: socks5, server: h, port: 1}\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "node 'bad' failed to parse (strict mode): socks5: missing server");
  EXPECT_EQ(r.error().kind, ConfigErrorKind::StrictRefusal);
  // Entry a was built before the failure and refers to hop, yet the list still holds "earlier".
  // The names are gathered aside and handed to the provider after the whole payload has succeeded.
  EXPECT_EQ(provider->referenced_names(), (std::vector<std::string>{"earlier"}));

  auto good = parse(provider, "- {name: a, type: socks5, server: h, port: 1, dialer-proxy: hop}\n");
  ASSERT_TRUE(good.has_value()) << good.error();
  // Success replaces the list and does not extend it: "earlier" is gone.
  EXPECT_EQ(provider->referenced_names(), (std::vector<std::string>{"hop"}));
}

// An ECH pass that records what it was asked.
class RecordingEch final : public proxy_provider::EchPass {
 public:
  // Refuses when strict is on and an entry has ech-opts but no server. Its text "no name" differs
  // from the built-in one, so a test can tell which check answered.
  koru_common::Result<void, ConfigError> check_query_names(std::span<const json> entries,
                                                           bool strict) override {
    ++checks;
    for (const auto& e : entries) {
      if (strict && e.contains("ech-opts") && !e.contains("server"))
        return koru_common::fail(ConfigError::strict("no name"));
    }
    return {};
  }
  // An entry is ready for a lookup when it has both ech-opts and a server to ask about.
  bool lookup_ready(const json& entry) override {
    return entry.contains("ech-opts") && entry.contains("server");
  }
  // Checks the names first and returns that error before changing any entry. Then it writes a
  // config into each ready entry in place, which is how the answer reaches the caller's vector.
  asio::awaitable<koru_common::Result<void, ConfigError>> fill_ech_configs(std::vector<json>& entries,
                                                                           bool strict) override {
    ++fills;
    auto checked = check_query_names(entries, strict);
    if (!checked) co_return checked;
    for (auto& e : entries) {
      if (lookup_ready(e)) e["ech-opts"]["config"] = "AAAA";
    }
    co_return koru_common::Result<void, ConfigError>{};
  }
  // Also counts the check made inside fill_ech_configs; the test reads just `fills`.
  int checks = 0;
  int fills = 0;
};

// Goes through the parse without a pass first and with the recording one after that.
// ech_lookups_done tells whether an entry is still waiting for its config: false means that a
// later parse has to do the lookup.
TEST(ProviderPayload, EchPass) {
  Builders builders;
  proxy_provider::set_ech_pass(nullptr);  // a load earlier in this process installs the DNS one
  // Entry a enables ECH without a written config and so waits for a lookup; b has nothing to do
  // with ECH. Both must become members either way.
  const std::string payload =
      "- {name: a, type: socks5, server: h, port: 1, ech-opts: {enable: true}}\n"
      "- {name: b, type: socks5, server: h, port: 2}\n";

  // Without a pass no lookup can happen: an entry that enables ECH leaves the
  // lookups not done.
  auto provider = make_provider("{type: file}");
  auto none = parse(provider, payload, false);
  ASSERT_TRUE(none.has_value()) << none.error();
  // skip_ech was false, but with no pass installed the lookup could not take place, so the flag
  // must not claim that it did.
  EXPECT_FALSE(none->ech_lookups_done);
  auto plain = parse(provider, "- {name: b, type: socks5, server: h, port: 2}\n", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->ech_lookups_done);
  // Only an entry that waits for a lookup counts: a written config, REALITY
  // or a dns node does not.
  auto written =
      parse(provider,
            "- {name: c, type: socks5, server: h, port: 1, ech-opts: {enable: true, config: AAAA}}\n"
            "- {name: r, type: socks5, server: h, port: 1, reality-opts: {}, ech-opts: {enable: true}}\n",
            false);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(written->ech_lookups_done);
  // The name check holds without a pass: strict refuses an entry with nothing
  // to query, otherwise it is a warning.
  const std::string no_name_text =
      "proxy 'n': ech-opts.enable=true with no `config:`, no `query-server-name:`, and no `server:` to "
      "fall back on";
  // It does have a name, n. What it lacks is anything to query: no config, no query name and no
  // server.
  const char* nameless = "- {name: n, type: socks5, port: 1, ech-opts: {enable: true}}\n";
  auto strict_none = parse(make_provider("{type: file}", true), nameless, false);
  ASSERT_FALSE(strict_none.has_value());
  EXPECT_EQ(strict_none.error().message, no_name_text);
  EXPECT_EQ(strict_none.error().kind, ConfigErrorKind::StrictRefusal);
  {
    Capture capture;
    (void)parse(provider, nameless, true);
    // Outside strict mode the same text is a warning with a suffix. It is given although lookups
    // are skipped, so the check does not depend on skip_ech. The parse result is ignored, because
    // this entry also lacks its server.
    EXPECT_TRUE(capture.contains(Level::Warn, no_name_text + "; skipping ECH"));
  }

  auto ech = std::make_shared<RecordingEch>();
  proxy_provider::set_ech_pass(ech);
  // Same payload with and without skip_ech, against the same recording pass; a difference in the
  // flag or the fill count comes from that argument alone.
  auto skipped = parse(provider, payload, true);
  auto looked = parse(provider, payload, false);
  auto strict_provider = make_provider("{type: file}", true);
  // skip_ech is true, yet strict mode still asks the pass to check the names and must refuse the
  // entry.
  auto refused =
      parse(strict_provider, "- {name: a, type: socks5, port: 1, ech-opts: {enable: true}}\n", true);
  // The pass is held in a global, so it is removed before the assertions. An ASSERT that returns
  // early could otherwise leave it installed for the tests that follow.
  proxy_provider::set_ech_pass(nullptr);

  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_FALSE(skipped->ech_lookups_done);
  EXPECT_EQ(member_names(*skipped), "a,b");
  ASSERT_TRUE(looked.has_value()) << looked.error();
  EXPECT_TRUE(looked->ech_lookups_done);
  // One fill for three parses: `skipped` asked for none, and `refused` ended at the name check.
  EXPECT_EQ(ech->fills, 1);
  ASSERT_FALSE(refused.has_value());
  // The recording pass's own text, which shows that the installed pass was asked and not the
  // built-in check.
  EXPECT_EQ(refused.error().message, "no name");
}

}  // namespace
}  // namespace koru_config
