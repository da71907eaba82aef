// Written records against golden files, and random configurations through a
// write and a read on both roads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include <tarvo_profile/config.hpp>

namespace tarvo_profile {
namespace {

namespace jr = json_record;
using tarvo_node::CredentialKind;
using tarvo_node::ProxyCredentials;

// Binary mode keeps the bytes as stored. A file that can't be opened yields an empty string, so a
// golden file that is absent shows up as a mismatch in expect_golden and not as an error here.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with tests/golden/<name>; TARVO_GOLDEN_UPDATE=1 rewrites the file.
void expect_golden(const std::string& name, const std::string& written) {
  // The path is relative, so the test has to run from the directory that holds golden/.
  const std::string path = "golden/" + name;
  // The temporary stream closes at the end of this statement, which flushes the text before
  // file_text reads the same path below. Only the presence of the variable counts, not its value.
  if (std::getenv("TARVO_GOLDEN_UPDATE")) std::ofstream(path, std::ios::binary) << written;
  EXPECT_EQ(written, file_text(path)) << path;
}

// Everything but the kind keeps its default, and the caller then sets the fields it wants in the
// record.
ProxyCredentials creds(CredentialKind kind) {
  ProxyCredentials c;
  c.kind = kind;
  return c;
}

// The values and their order are fixed by golden/config_rich.json. A change to either needs that
// file rewritten, and a new field is best given both a set and an unset example here.
TarvoConfig rich_config() {
  TarvoConfig c;
  c.general = {true, false, "tarvo0"};
  c.dns = {false, {}, std::nullopt};
  c.tun.mtu = 1500;

  Proxy minimal;
  minimal.id = "p1";
  minimal.name = "only the required";
  minimal.proxy_type = ProxyType::Vless;
  minimal.server = "a.example";
  // Zero here and 65535 in the second entry are the two ends of the 16-bit port range.
  minimal.port = 0;
  minimal.enabled = true;
  c.proxies.push_back(minimal);

  // Starts as a copy, so what isn't assigned below, such as the server, is the same as in the
  // first entry.
  Proxy full = minimal;
  full.id = "p2";
  // Quotes and a tab need escaping in JSON, while the slash and the wide characters check that the
  // writer's choice for them stays as it is in the golden file.
  full.name = "香港 \"01\"\t/ é";
  full.proxy_type = ProxyType::Trojan;
  full.port = 65535;
  full.enabled = false;
  full.credentials = {std::nullopt, "pw"};
  full.tls = true;
  full.sni = "sni.example";
  full.transport = "grpc";
  full.ws_path = "/svc";
  full.ws_host = "h.example";
  // A present false must stay distinct from an absent value, which the record holds as null.
  full.skip_cert_verify = false;
  full.node_credentials = creds(CredentialKind::Trojan);
  full.node_credentials->password = "pw";
  // The values go by member order: reality, ALPN list, fingerprint, gRPC service name, tags, and a
  // last one left absent. Reordering the members would move them silently where the types agree.
  full.node_options = ProxyNodeOptions{tarvo_node::NodeReality{"key", "ab", true}, {"h2"}, "chrome", "svc", {"hk"}, std::nullopt};
  c.proxies.push_back(full);

  // Together with the Trojan credentials above, this list holds an example of each kind that
  // Random::credentials can name.
  const std::vector<ProxyCredentials> kinds = [] {
    std::vector<ProxyCredentials> out;
    ProxyCredentials v = creds(CredentialKind::Vless);
    v.uuid = "u";
    out.push_back(v);
    ProxyCredentials vm = creds(CredentialKind::Vmess);
    vm.uuid = "u";
    // Zero is set explicitly, so it has to come back as zero and not as an absent value.
    vm.alter_id = 0;
    out.push_back(vm);
    ProxyCredentials ss = creds(CredentialKind::Shadowsocks);
    ss.method = "aes-256-gcm";
    ss.password = "p";
    out.push_back(ss);
    ProxyCredentials hy = creds(CredentialKind::Hysteria2);
    hy.password = "p";
    hy.up_mbps = 10;
    hy.hop_ports = "20000-30000";
    out.push_back(hy);
    ProxyCredentials so = creds(CredentialKind::Socks5);
    // No password at all; the Http entry below has an empty one instead. The two must not merge
    // when read back.
    so.password_absent = true;
    out.push_back(so);
    ProxyCredentials ht = creds(CredentialKind::Http);
    ht.username = "u";
    ht.password = "";
    out.push_back(ht);
    ProxyCredentials at = creds(CredentialKind::Anytls);
    at.password = "p";
    out.push_back(at);
    ProxyCredentials sn = creds(CredentialKind::Snell);
    sn.psk = "k";
    sn.version = 4;
    sn.obfs_mode = "tls";
    out.push_back(sn);
    out.push_back(creds(CredentialKind::None));
    return out;
  }();
  for (const ProxyCredentials& k : kinds) {
    Proxy p = minimal;
    // The size is taken before the push, so the ids run from "k2" for Vless to "k10" for None and
    // stay unique.
    p.id = "k" + std::to_string(c.proxies.size());
    // The type stays Direct whatever the credentials are, so a reader that insisted on a matching
    // pair would fail this test.
    p.proxy_type = ProxyType::Direct;
    p.node_credentials = k;
    c.proxies.push_back(p);
  }

  c.proxy_groups.push_back({"g1", "Auto", "url-test", {"p1", "p2"}, "https://t.example/204", 300, "p2"});
  // An empty type, an empty member list and three absent values each need their own written form
  // to survive the round trip.
  c.proxy_groups.push_back({"g2", "Empty", "", {}, std::nullopt, std::nullopt, std::nullopt});
  c.rules.push_back({RuleKind::DomainSuffix, "example.com", "g1"});
  c.rules.push_back({RuleKind::Unknown, "", "DIRECT"});
  return c;
}

TEST(ProfileRecords, WrittenFormsMatchTheirGoldenFiles) {
  const struct {
    const char* name;
    TarvoConfig value;
  } cases[] = {{"config_default.json", TarvoConfig{}}, {"config_rich.json", rich_config()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = jr::write(c.value);
    // A failed ASSERT leaves the whole test, so a failure in the first case also skips the second.
    // It has to come before the dereferences below.
    ASSERT_TRUE(written);
    expect_golden(c.name, *written);
    // The golden files must end without a newline too, since the comparison is byte for byte. An
    // editor that adds one on saving breaks the test.
    EXPECT_NE(written->back(), '\n');
    auto text = jr::read_text<TarvoConfig>(*written);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.value);
    auto parsed = jr::read_json<TarvoConfig>(nlohmann::json::parse(*written));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.value);
  }
  // Files from before "node_options" read as entries without it.
  auto old = jr::read_text<Proxy>(R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":1,"enabled":true,
      "credentials":{"username":null,"password":null},"uuid":"u","tls":null,"sni":null,"transport":null,
      "ws_path":null,"ws_host":null,"skip_cert_verify":null,"node_credentials":null})");
  // The text above has a null for its other optional keys but no "node_options" key at all, so a
  // missing key must be accepted as well as a null.
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_FALSE(old->node_options);
}

// Random values of every field, texts with escapes and wide characters.
class Random {
 public:
  // All values come from this one generator, so the seed in the trace is enough to repeat a
  // failing case. Adding or moving a draw changes everything drawn after it.
  explicit Random(std::uint32_t seed) : rng_(seed) {}
  bool coin() { return rng_() % 2 == 0; }
  // n must not be zero, as it is the divisor.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                                    "é", "香港", "🚀", "\u2028", "{", "]", ":", ","};
    std::string out;
    // Joins zero to five whole pieces. Since no piece is ever cut, the result stays valid UTF-8,
    // which nlohmann's dump requires.
    for (std::uint64_t n = below(6); n > 0; --n) out += pieces[below(pieces.size())];
    return out;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  template <class T>
  std::optional<T> maybe(T value) {
    // The argument is drawn before this coin, so it uses up random numbers even when the result is
    // absent, unlike maybe_text.
    return coin() ? std::optional(value) : std::nullopt;
  }
  std::uint64_t u64() {
    // Half of the draws are limits. They stay limits when callers narrow them: 4294967295 becomes
    // 65535 as 16 bits and 255 as 8 bits.
    const std::uint64_t edges[] = {0, 1, 65535, 4294967295u, 18446744073709551615u};
    // The cast must come before the shift, because a 32-bit value can't be shifted by 32.
    return coin() ? edges[below(5)] : (static_cast<std::uint64_t>(rng_()) << 32 | rng_());
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(below(3));
    for (auto& t : out) t = text();
    return out;
  }

  ProxyCredentials credentials() {
    ProxyCredentials c;
    // Draws 0 to 9, so a kind numbered 10 or higher would go untested until the bound is raised.
    c.kind = static_cast<CredentialKind>(below(10));
    switch (c.kind) {
      case CredentialKind::Vless:
        c.uuid = text();
        c.flow = maybe_text();
        break;
      case CredentialKind::Vmess:
        c.uuid = text();
        c.alter_id = maybe(static_cast<std::uint16_t>(u64()));
        break;
      case CredentialKind::Trojan:
      case CredentialKind::Anytls: c.password = text(); break;
      case CredentialKind::Shadowsocks:
        c.method = text();
        c.password = text();
        break;
      case CredentialKind::Hysteria2:
        c.password = text();
        c.up_mbps = maybe(static_cast<std::uint32_t>(u64()));
        c.down_mbps = maybe(static_cast<std::uint32_t>(u64()));
        c.fingerprint = maybe_text();
        c.hop_ports = maybe_text();
        break;
      case CredentialKind::Socks5:
      case CredentialKind::Http:
        c.username = maybe_text();
        c.password_absent = coin();
        // The password keeps its default when marked absent, so no value claims both states at
        // once.
        if (!c.password_absent) c.password = text();
        break;
      case CredentialKind::Snell:
        c.psk = text();
        c.version = maybe(static_cast<std::uint8_t>(u64()));
        c.obfs_mode = maybe_text();
        c.obfs_host = maybe_text();
        break;
      case CredentialKind::None: break;
    }
    return c;
  }

  Proxy proxy() {
    Proxy p;
    p.id = text();
    p.name = text();
    p.proxy_type = static_cast<ProxyType>(below(8));
    p.server = text();
    p.port = static_cast<std::uint16_t>(u64());
    p.enabled = coin();
    p.credentials = {maybe_text(), maybe_text()};
    p.uuid = maybe_text();
    // Two coins give all three states: absent half of the time, true and false a quarter each.
    p.tls = maybe(coin());
    p.sni = maybe_text();
    p.transport = maybe_text();
    p.ws_path = maybe_text();
    p.ws_host = maybe_text();
    p.skip_cert_verify = maybe(coin());
    if (coin()) p.node_credentials = credentials();
    // The options may be present with each field empty, which must not read back as no options.
    if (coin()) {
      ProxyNodeOptions o;
      if (coin()) o.reality = tarvo_node::NodeReality{maybe_text(), maybe_text(), coin()};
      o.alpn = texts();
      o.fingerprint = maybe_text();
      o.grpc_service_name = maybe_text();
      o.tags = texts();
      p.node_options = o;
    }
    return p;
  }

  // Ids may be empty or repeated and groups may name unknown members, so both roads must carry
  // such references without checking them.
  TarvoConfig config() {
    TarvoConfig c;
    c.general = {coin(), coin(), maybe_text()};
    c.dns = {coin(), texts(), maybe_text()};
    c.tun = {coin(), text(), text(), static_cast<std::uint32_t>(u64())};
    for (std::uint64_t n = below(4); n > 0; --n) c.proxies.push_back(proxy());
    for (std::uint64_t n = below(3); n > 0; --n)
      c.proxy_groups.push_back({text(), text(), text(), texts(), maybe_text(), maybe(u64()), maybe_text()});
    for (std::uint64_t n = below(3); n > 0; --n)
      c.rules.push_back({static_cast<RuleKind>(below(8)), text(), text()});
    return c;
  }

 private:
  std::mt19937 rng_;
};

TEST(ProfileRecords, RandomConfigurationsRoundTripOnBothRoads) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Random random(seed);
    const TarvoConfig value = random.config();
    auto written = jr::write(value);
    ASSERT_TRUE(written) << written.error().message;
    auto text = jr::read_text<TarvoConfig>(*written);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, value);
    auto parsed = jr::read_json<TarvoConfig>(nlohmann::json::parse(*written));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, value);
    // Equal values alone would not show a writer whose output varies, so this compares the bytes
    // of a second write.
    EXPECT_EQ(*jr::write(*text), *written);
    // the layout is the one nlohmann writes with an indent of two, keys in our order
    EXPECT_EQ(nlohmann::ordered_json::parse(*written).dump(2), *written);
  }
}

}  // namespace
}  // namespace tarvo_profile
