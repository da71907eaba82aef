// Subscription bodies: which reader a text goes to, the one Base64 unwrap,
// and the issues of what the readers refused.

#include <gtest/gtest.h>

#include <koru_common/base64.hpp>

#include "tarvo_subscription/content.hpp"

namespace {

using tarvo_subscription::ContentFormat;
using tarvo_subscription::detect_content_format;
using tarvo_subscription::parse_subscription_content;
using tarvo_subscription::ParseIssue;

std::string b64(std::string_view text) {
  return koru_common::base64::encode_standard(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

const std::string kTrojan = "trojan://pw@t.example:443#T";
const std::string kYaml = "proxies:\n  - {name: y, type: trojan, server: y.example, port: 1, password: p}\n";
const std::string kJson = R"({"outbounds":[{"type":"trojan","tag":"j","server":"j.example","password":"p"}]})";

TEST(ContentFormat, Detection) {
  const struct {
    std::string text;
    ContentFormat format;
  } rows[] = {
      {"", ContentFormat::Unrecognised},
      {" \r\n\t", ContentFormat::Unrecognised},
      {kJson, ContentFormat::JsonOutbounds},
      {R"({"proxies":[],"outbounds":[]})", ContentFormat::JsonOutbounds},
      {R"({"proxies":[]})", ContentFormat::YamlProxies},
      {R"({"rules":[]})", ContentFormat::Unrecognised},
      {"{}", ContentFormat::Unrecognised},
      {"{proxies: []}", ContentFormat::Unrecognised},  // "{" is JSON or nothing
      {R"([{"outbounds":[]}])", ContentFormat::Unrecognised},
      {kYaml, ContentFormat::YamlProxies},
      {"\xEF\xBB\xBF\xEF\xBB\xBF  " + kYaml, ContentFormat::YamlProxies},
      {"mixed-port: 7890\nproxies:\n", ContentFormat::YamlProxies},
      {"mixed-port: 7890\n  proxies:\n", ContentFormat::Unrecognised},
      {"mixed-port: 7890 proxies:\n", ContentFormat::Unrecognised},
      {"# comment\n\n  " + kTrojan, ContentFormat::ShareLinks},
      {"anytls://pw@a.example:443#A", ContentFormat::ShareLinks},
      {"#vless://x\nsocks5://h:1", ContentFormat::Unrecognised},
      {"VLESS://id@h:1", ContentFormat::Unrecognised},
      {b64(kTrojan), ContentFormat::Base64},
      {"QUJDREVGR0hJSktMTU5PUFFS", ContentFormat::Base64},  // 24 letters
      {"QUJDREVGR0hJSktMTU5PUF", ContentFormat::Base64},    // 22: still Base64-shaped
      {"QUJDREVGR0hJSktMTU5", ContentFormat::Unrecognised},  // 19 bytes
      {"QUJDREVGR0hJSktMTU5PUFFS-_", ContentFormat::Unrecognised},
      {"QUJDREVGR0hJ SktMTU5PUFFS", ContentFormat::Unrecognised},
  };
  for (const auto& row : rows) EXPECT_EQ(detect_content_format(row.text), row.format) << row.text;
}

TEST(SubscriptionContent, BodiesOfEveryKind) {
  const struct {
    std::string body;
    std::vector<std::string> names;
    std::vector<ParseIssue> issues;
  } rows[] = {
      {"", {}, {}},
      {"  \n\t ", {}, {}},
      {kTrojan + "\r\n" + kTrojan, {"T", "T"}, {}},  // nothing de-duplicated here
      {b64("# list\r\n" + kTrojan + "\r\n\r\nss://nope#bad%20one\nvless://@h:1\n"),
       {"T"},
       {{"bad one", "invalid URL: missing @", 6}, {"node", "missing required field: uuid", 7}}},
      {b64(kYaml), {"y"}, {}},
      {"\xEF\xBB\xBF" + b64(kJson), {"j"}, {}},
      {"QUJDREVGR0hJSktMTU5PUF", {}, {{"subscription", "invalid base64 payload", 0}}},  // does not decode
      {b64("\xff\xfe not utf-8 at all"), {}, {{"subscription", "invalid base64 payload", 0}}},
      {b64(b64(kTrojan)), {}, {{"subscription", "invalid base64 payload", 0}}},  // unwrapped once only
      {"QUJDREVGR0hJSktMTU5", {}, {{"node", "unsupported format: unsupported scheme in URI", 0}}},
      {"socks5://h.example:1080#a\nhttp://h.example#b", {"a", "b"}, {}},
      {"# only\n   # comments\n\n", {}, {}},
      {"trojan://pw@t.example:443#A\xE2\x80\x8Btrojan://pw@t.example:444#B\xEF\xBB\xBFtrojan://pw@t.example:445#C",
       {"A", "B", "C"}, {}},
      {"proxies:\n  - {type: ss, port: 99999}\n", {}, {{std::string(tarvo_subscription::kYamlSource),
                                                         "parse error: port out of range: 99999", 0}}},
      // What a document reader left out is an issue too, named by its entry.
      {"proxies:\n  - {name: g, type: trojan, server: h.example, port: 1, password: p}\n"
       "  - {name: t, type: tuic, server: h.example, port: 1}\n",
       {"g"}, {{"t", "proxy type 'tuic' is not supported", 0}}},
      {R"({"outbounds":[{"type":"tuic","tag":"t"},{"type":"trojan","tag":"j","server":"h.example","password":"p"}]})",
       {"j"}, {{"t", "proxy type 'tuic' is not supported", 0}}},
      {"anytls://pw@a.example:443#A\ntuic://x@h.example:1#T", {"A"}, {{"T", "unsupported format: unsupported scheme in URI", 1}}},
      {R"({"outbounds":"none"})", {}, {{std::string(tarvo_subscription::kJsonSource),
                                        "missing required field: outbounds", 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto out = parse_subscription_content(row.body);
    std::vector<std::string> names;
    for (const auto& node : out.nodes) names.push_back(node.name);
    EXPECT_EQ(names, row.names);
    EXPECT_EQ(out.issues, row.issues);
  }
}

}  // namespace
