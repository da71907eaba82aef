/*
 * Checks node validation and the display names. Each validation case starts from the same valid
 * node, changes just what it is about, and compares the exact error message, so both the rule and
 * its wording are pinned. Several cases sit right at a limit to show on which side it falls.
 */
#include "tarvo_node/node.hpp"

#include <gtest/gtest.h>

namespace tarvo_node {
namespace {

// Must pass `validate` unchanged, or every case built on it would report the wrong rule. It leaves
// the credential kind at None, which is accepted for any protocol. The blank inside the name is
// allowed, while one inside the host is not.
Node good(ProtocolKind protocol = ProtocolKind::Http) {
  Node n;
  n.id = "n1";
  n.name = "node one";
  n.server = "proxy.example";
  n.port = 8080;
  n.protocol = protocol;
  return n;
}

TEST(NodeValidate, FirstBrokenRuleIsReported) {
  struct Case {
    const char* what;
    std::function<void(Node&)> change;
    std::string expected;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Node&) {}, ""},
      {"blank id", [](Node& n) { n.id = "  "; }, "node id is empty"},
      {"blank name", [](Node& n) { n.name = "\t"; }, "node name is empty"},
      {"129 chars", [](Node& n) { n.name = std::string(129, 'x'); }, "node name is too long (max 128 chars)"},
      {"128 CJK chars are 128",
       [](Node& n) {
         // "节" takes three bytes, so the name is 384 bytes long but 128 characters, and it passes
         // only because characters are counted.
         n.name.clear();
         for (int i = 0; i < 128; ++i) n.name += "节";
       },
       ""},
      {"empty host", [](Node& n) { n.server = " "; }, "invalid host: empty host"},
      {"256-byte host", [](Node& n) { n.server = std::string(256, 'a'); }, "invalid host: too long"},
      {"slash in host", [](Node& n) { n.server = "a/b"; }, "invalid host: contains illegal character: `a/b`"},
      {"blank in host", [](Node& n) { n.server = "a b"; }, "invalid host: contains illegal character: `a b`"},
      {"port 0", [](Node& n) { n.port = 0; }, "invalid port: 0 (expected 1 to 65535)"},
      {"unknown protocol", [](Node& n) { n.protocol = ProtocolKind::Unknown; },
       "unsupported protocol: Unknown"},
      {"vless without uuid",
       [](Node& n) {
         n.protocol = ProtocolKind::Vless;
         n.credentials.kind = CredentialKind::Vless;
         // A single blank shows that the uuid is trimmed before the test for emptiness.
         n.credentials.uuid = " ";
       },
       "missing required credential field `uuid` for VLESS"},
      {"shadowsocks without method",
       [](Node& n) {
         n.protocol = ProtocolKind::Shadowsocks;
         n.credentials.kind = CredentialKind::Shadowsocks;
         // The password is filled in so that the method is the only field missing.
         n.credentials.password = "p";
       },
       "missing required credential field `method` for Shadowsocks"},
      {"trojan with a blank password is kept",
       [](Node& n) {
         n.protocol = ProtocolKind::Trojan;
         n.credentials.kind = CredentialKind::Trojan;
         // Passes because passwords are compared untrimmed; trimming them would turn this into a
         // missing field.
         n.credentials.password = " ";
       },
       ""},
      {"snell version 2",
       [](Node& n) {
         n.protocol = ProtocolKind::Snell;
         n.credentials.kind = CredentialKind::Snell;
         // The key is checked before the version, so without it the case would report a missing
         // `psk`.
         n.credentials.psk = "k";
         n.credentials.version = 2;
       },
       "unsupported protocol: snell version 2 不受支持（仅 3/4/5 wire）"},
      {"snell obfs",
       [](Node& n) {
         n.protocol = ProtocolKind::Snell;
         n.credentials.kind = CredentialKind::Snell;
         // With the key set and no version given, the obfs mode is the first rule left to break.
         n.credentials.psk = "k";
         n.credentials.obfs_mode = "quic";
       },
       "unsupported protocol: snell obfs mode quic 不受支持（off/http/tls）"},
      {"anytls without password",
       [](Node& n) {
         n.protocol = ProtocolKind::AnyTls;
         n.credentials.kind = CredentialKind::Anytls;
       },
       "missing required credential field `password` for AnyTLS"},
      {"anytls with a password",
       [](Node& n) {
         n.protocol = ProtocolKind::AnyTls;
         n.credentials.kind = CredentialKind::Anytls;
         n.credentials.password = "p";
       },
       ""},
      {"anytls credentials on a trojan node",
       [](Node& n) {
         // The password is present, so the error can come only from the protocol and the
         // credential kind not matching.
         n.protocol = ProtocolKind::Trojan;
         n.credentials.kind = CredentialKind::Anytls;
         n.credentials.password = "p";
       },
       "unsupported protocol: `Trojan` with mismatched credentials"},
      {"direct with no credentials", [](Node& n) { n.protocol = ProtocolKind::Direct; }, ""},
      {"long tag", [](Node& n) { n.tags = {" " + std::string(65, 'A') + " "}; },
       "invalid tag: `" + std::string(65, 'a') + "` exceeds 64 chars"},
      {"33 tags",
       [](Node& n) {
         // Gives t0 to t32, all distinct, which is one more than the 32 allowed.
         for (int i = 0; i < 33; ++i) n.tags.push_back("t" + std::to_string(i));
       },
       "too many tags (max 32)"},
      {"repeats count once",
       [](Node& n) {
         // Forty entries alternate between two spellings that both become "same", and the empty
         // tag is skipped, so just one tag is counted.
         for (int i = 0; i < 40; ++i) n.tags.push_back(i % 2 ? "Same" : " same ");
         n.tags.push_back("");
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh node for each case keeps one change from leaking into the next.
    Node n = good();
    c.change(n);
    const auto r = n.validate();
    // A valid result is turned into an empty string, so one comparison covers both outcomes, and
    // `what` names the case that failed.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected) << c.what;
  }
}

TEST(NodeNames, DisplayTexts) {
  EXPECT_EQ(display_name(ProtocolKind::Vmess), "VMess");
  EXPECT_EQ(display_name(ProtocolKind::Socks5), "SOCKS5");
  EXPECT_EQ(display_name(ProtocolKind::AnyTls), "AnyTLS");
  EXPECT_EQ(display_name(TransportKind::HttpUpgrade), "HttpUpgrade");
  EXPECT_EQ(display_name(TransportKind::Unknown), "Unknown");
}

}  // namespace
}  // namespace tarvo_node
