/*
 * Pins the nameserver parser's behaviour through tables of entry texts. outcome folds a parse into
 * one line, so accepted and refused entries are compared the same way, as whole strings. Further
 * checks cover what that line does not show: the error kind, the parsed fields, the round trip
 * through the text form and the helper that recognises parameter keys.
 */
#include <gtest/gtest.h>

#include "koru_dns/upstream.hpp"

namespace {

using koru_dns::upstream::parse_nameserver;

// A parse outcome as one line: the text form and proxy, or the error text.
std::string outcome(std::string_view entry) {
  auto parsed = parse_nameserver(entry);
  if (!parsed) return "error: " + parsed.error().message();
  std::string out = parsed->to_string();
  // Added only when a proxy was parsed, so a row without " proxy=" also asserts that there is
  // none.
  if (parsed->proxy) out += " proxy=" + *parsed->proxy;
  return out;
}

// `expected` is the whole line from outcome. Refusals start with "error: ", so an entry that
// parses by mistake cannot match such a row.
struct Case {
  const char* entry;
  const char* expected;
};

TEST(NameserverSpec, TextsParseIntoKindsPortsAndProxies) {
  // The rows fix the defaults: port 53 for udp and tcp, 853 for tls, 443 and /dns-query for https.
  // After '#' a udp entry names its proxy, while tls and https entries name the server, which
  // otherwise is the host. A last '?' section counts as parameters only with an h3 or proxy key:
  // "/q?x=1" stays a path, and "/q?x=1?proxy=A" splits into that path and proxy A.
  const Case cases[] = {
      {"192.0.2.1", "udp://192.0.2.1:53"},
      {" 192.0.2.1:5353 ", "udp://192.0.2.1:5353"},
      {"tcp://192.0.2.1", "tcp://192.0.2.1:53"},
      {"tls://192.0.2.1", "tls://192.0.2.1:853#192.0.2.1"},
      {"https://192.0.2.1", "https://192.0.2.1:443/dns-query#192.0.2.1"},
      {"2001:db8::1", "udp://[2001:db8::1]:53"},
      {"[2001:db8::1]:5353", "udp://[2001:db8::1]:5353"},
      {"tls://[2001:db8::1]", "tls://[2001:db8::1]:853#2001:db8::1"},
      {"192.0.2.1:+53", "udp://192.0.2.1:53"},
      {"udp://192.0.2.1#Proxy A", "udp://192.0.2.1:53 proxy=Proxy A"},
      {"tls://192.0.2.1?proxy=My%20Node", "tls://192.0.2.1:853#192.0.2.1 proxy=My Node"},
      {"https://ns.example/dns-query?h3=prefer", "https://ns.example:443/dns-query?h3=prefer#ns.example"},
      {"https://ns.example/q?x=1", "https://ns.example:443/q?x=1#ns.example"},
      {"https://ns.example/q?x=1?proxy=A", "https://ns.example:443/q?x=1#ns.example proxy=A"},
      {"https://ns.example/q?x=1?h3=true", "https://ns.example:443/q?x=1?h3=true#ns.example"},
      {"tls://192.0.2.1#ns.example?proxy=A", "tls://192.0.2.1:853#ns.example proxy=A"},
      {"tls://192.0.2.1?proxy=A#ns.example", "tls://192.0.2.1:853#ns.example proxy=A"},
      {"rcode://refused", "rcode://refused"},
      {"Dns.Example.", "udp://Dns.Example.:53"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.entry), c.expected) << c.entry;
}

TEST(NameserverSpec, BadTextsNameTheOffendingPart) {
  // Messages are compared in full, so a change of wording in the parser has to be repeated here.
  // Several rows sit next to an accepted form: port 70000 is above 65535, %4 lacks its second
  // digit, and %0A is valid hex but decodes to a line break. Keys, values and schemes are
  // case-sensitive, as the H3, TRUE and UDP rows show.
  const Case cases[] = {
      {"", "error: nameserver string is empty"},
      {"[ns.example]:53", "error: invalid host in nameserver: '[ns.example]:53'"},
      {"192.0.2.1:0", "error: invalid port in nameserver: '0'"},
      {"192.0.2.1:70000", "error: invalid port in nameserver: '70000'"},
      {"192.0.2.1:", "error: invalid port in nameserver: ''"},
      {"udp://192.0.2.1#  ", "error: invalid host in nameserver: 'udp://192.0.2.1#'"},
      {"udp://192.0.2.1?proxy=A",
       "error: invalid nameserver parameters: '?' parameters are only valid on tls:// / https:// / quic:// "
       "nameserver entries, got 'udp://192.0.2.1?proxy=A'"},
      {"tls://192.0.2.1?proxy=%zz",
       "error: invalid nameserver parameters: invalid percent-encoded proxy name"},
      {"tls://192.0.2.1?proxy=%4",
       "error: invalid nameserver parameters: invalid percent-encoded proxy name"},
      {"tls://192.0.2.1?proxy=%0A",
       "error: invalid nameserver parameters: invalid percent-encoded proxy name"},
      {"tls://192.0.2.1?proxy=",
       "error: invalid nameserver parameters: invalid proxy name '' in 'tls://192.0.2.1?proxy='"},
      {"https://ns.example?h3=TRUE",
       "error: invalid nameserver parameters: invalid 'h3' value 'TRUE' in 'https://ns.example?h3=TRUE' "
       "(expected "
       "'true', 'false' or 'prefer')"},
      {"https://ns.example?H3=true",
       "error: invalid nameserver parameters: nameserver parameter 'H3' must be spelled lowercase 'h3' in "
       "'https://ns.example?H3=true'"},
      {"tls://ns.example?h3=true",
       "error: invalid nameserver parameters: 'h3' is only valid on https:// nameserver entries (it selects "
       "HTTP/3 "
       "for DoH), got 'tls://ns.example?h3=true'"},
      {"https://ns.example?h3=false&h3=true",
       "error: invalid nameserver parameters: duplicate 'h3' parameter in "
       "'https://ns.example?h3=false&h3=true'"},
      {"https://ns.example/q?proxy=A?x=1",
       "error: invalid nameserver parameters: the parameter section must be the last '?' section in "
       "'https://ns.example/q?proxy=A?x=1'"},
      {"tls://192.0.2.1?proxy=A&h3x=1",
       "error: invalid nameserver parameters: unknown nameserver parameter 'h3x' in "
       "'tls://192.0.2.1?proxy=A&h3x=1' "
       "(only 'proxy' and 'h3' are supported)"},
      {"tls://192.0.2.1?proxy=A& h3=true",
       "error: invalid nameserver parameters: whitespace is not allowed in the ' h3' parameter name in "
       "'tls://192.0.2.1?proxy=A& h3=true' — spell it exactly 'h3'"},
      {"tls://192.0.2.1?proxy=A&",
       "error: invalid nameserver parameters: unknown nameserver parameter '' in 'tls://192.0.2.1?proxy=A&' "
       "(only "
       "'proxy' and 'h3' are supported)"},
      {"tls://192.0.2.1#ns?proxy=A",
       "error: invalid nameserver parameters: '#ns' next to '?proxy=' is ambiguous — '#' on a "
       "tls:///https:// entry "
       "is SNI in koru, so a bare fragment reads as a second proxy tag (a config bug). Use a dotted SNI, "
       "e.g. "
       "'#dns.example.com?proxy=NAME'"},
      {"https://ns.example#sni&x",
       "error: invalid nameserver parameters: invalid SNI fragment '#sni&x' in 'https://ns.example#sni&x'"},
      {"tls://192.0.2.1#h3=true",
       "error: invalid nameserver parameters: invalid SNI fragment '#h3=true' in 'tls://192.0.2.1#h3=true' — "
       "'#' is "
       "SNI on tls://, https:// and quic:// entries; parameters go in the '?' section (e.g. '?h3=true')"},
      {"UDP://192.0.2.1", "error: nameserver uses unsupported scheme 'UDP'"},
      {"://192.0.2.1", "error: nameserver uses unsupported scheme ''"},
      {"rcode://Refused", "error: unsupported rcode nameserver type 'Refused'"},
      {"udp://ns example", "error: invalid host in nameserver: 'ns example'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.entry), c.expected) << c.entry;
  // Kept out of the table because the error kind is checked too, which outcome drops. The
  // expectation holds for a build without DNS over QUIC.
  auto quic = parse_nameserver("quic://192.0.2.1");
  ASSERT_FALSE(quic.has_value());
  EXPECT_EQ(quic.error().kind, koru_dns::upstream::NameserverParseErrorKind::QuicNotBuilt);
  EXPECT_EQ(
      quic.error().message(),
      "nameserver scheme 'quic' needs DNS over QUIC, which this build does not include; use 'tls://' or "
      "'https://' instead");
}

// Every parsed address's text form parses back to the same address (the
// proxy is not part of the text form).
TEST(NameserverSpec, TextFormParsesBackToTheSameSpec) {
  const char* entries[] = {
      "192.0.2.1",
      "192.0.2.1:5353",
      "tcp://[2001:db8::1]:5353",
      "tls://192.0.2.1",
      "tls://ns.example#sni.example?proxy=A",
      "https://[2001:db8::1]/q?x=1?h3=prefer#sni.example",
      "https://ns.example/dns-query?h3=true",
      "https://ns.example/q?x=1&y=2",
      "https://ns.example:8443/q?x=1?h3=true",
      "rcode://name_error",
      "Dns.Example.:53#Proxy B",
  };
  for (const char* entry : entries) {
    auto first = parse_nameserver(entry);
    // ASSERT rather than EXPECT, because the lines below dereference the result; a failure ends
    // the test at this entry.
    ASSERT_TRUE(first) << entry << ": " << first.error().message();
    const std::string text = first->spec.to_string();
    auto again = parse_nameserver(text);
    ASSERT_TRUE(again) << text << ": " << again.error().message();
    EXPECT_EQ(again->spec, first->spec) << entry << " -> " << text;
    EXPECT_EQ(again->spec.to_string(), text);
  }
}

TEST(NameserverSpec, RecordsFieldsOfEachKind) {
  // The address stays the host to connect to, while the part after '#' goes to server_name alone.
  auto https = parse_nameserver("https://1.1.1.1/q#cloud.example");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->spec.kind, koru_dns::upstream::UpstreamKind::Https);
  EXPECT_TRUE(https->spec.host.is_ip());
  EXPECT_EQ(https->spec.path, "/q");
  EXPECT_EQ(https->spec.server_name, "cloud.example");
  auto rcode = parse_nameserver("rcode://name_error");
  ASSERT_TRUE(rcode);
  EXPECT_TRUE(rcode->spec.is_static());
  // 3 is the DNS response code NXDOMAIN.
  EXPECT_EQ(rcode->spec.rcode, 3);
}

TEST(NameserverSpec, ParameterPiecesAreH3OrProxyKeys) {
  struct ParamCase {
    std::string_view text;
    bool want;
  };
  // The key is the text before the first '=', compared without regard to case or surrounding
  // blanks; its value may be empty or hold another '='. Without a '=' there is no key, so "h3"
  // alone is false. This is looser than the parser, which refuses "H3=true" with a spelling error.
  const ParamCase cases[] = {
      {"PROXY=a", true}, {"h3=true", true},   {"h3 =true", true}, {" Proxy\t=x", true},
      {"h3", false},     {"h33=1", false},    {"=h3", false},     {"ecs=1.1.1.1/24", false},
      {"h3=", true},     {"proxy=a=b", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(koru_dns::upstream::is_h3_or_proxy_param(c.text), c.want) << c.text;
}

}  // namespace
