// The REALITY client's ServerHello parser: a table of malformed messages
// with their texts, and random mutations and truncations of a valid one,
// which must always end in a value (a ServerHello or one of the parser's
// errors), never a crash.

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "reality_tls.hpp"

namespace {

using namespace koru_transport;

void u16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

struct Hello {
  std::uint16_t legacy = 0x0303;
  std::uint8_t compression = 0;
  std::optional<std::uint16_t> version = 0x0304;
  std::uint16_t group = 0x001D;
  std::size_t key_len = 32;
  std::size_t key_share_trailing = 0;
  bool key_share = true;
  bool hrr = false;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> exts;
    if (version) {
      u16(exts, 43);
      u16(exts, 2);
      u16(exts, *version);
    }
    if (key_share) {
      u16(exts, 51);
      u16(exts, 4 + key_len + key_share_trailing);
      u16(exts, group);
      u16(exts, key_len);
      exts.resize(exts.size() + key_len + key_share_trailing, 0x42);
    }
    std::vector<std::uint8_t> body;
    u16(body, legacy);
    if (hrr) {
      for (std::uint8_t b :
           {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
            0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C})
        body.push_back(b);
    } else {
      body.resize(body.size() + 32, 0x11);
    }
    body.push_back(32);
    body.resize(body.size() + 32, 0x22);
    u16(body, 0x1301);
    body.push_back(compression);
    u16(body, exts.size());
    body.insert(body.end(), exts.begin(), exts.end());
    std::vector<std::uint8_t> m = {0x02, 0, static_cast<std::uint8_t>(body.size() >> 8),
                                   static_cast<std::uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  }
};

std::string parse_text(const std::vector<std::uint8_t>& m) {
  auto r = reality_tls::parse_server_hello(m);
  return r ? "ok" : r.error().message();
}

TEST(RealityServerHello, MalformedMessagesAndTheirTexts) {
  const std::string p = "tls handshake: ";
  struct Case {
    const char* name;
    std::function<void(Hello&)> edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"valid", [](Hello&) {}, "ok"},
      {"legacy version", [](Hello& h) { h.legacy = 0x0302; },
       p + "Reality TLS: server selected a non-TLS1.3 legacy version"},
      {"hello retry", [](Hello& h) { h.hrr = true; }, p + "Reality TLS: HelloRetryRequest is not supported"},
      {"compression", [](Hello& h) { h.compression = 1; },
       p + "Reality TLS: invalid ServerHello compression"},
      {"no versions", [](Hello& h) { h.version.reset(); },
       p + "Reality TLS: server did not negotiate TLS 1.3"},
      {"TLS 1.2", [](Hello& h) { h.version = 0x0303; }, p + "Reality TLS: server did not negotiate TLS 1.3"},
      {"no key share", [](Hello& h) { h.key_share = false; }, p + "Reality TLS: missing key share"},
      {"no extensions",
       [](Hello& h) {
         h.key_share = false;
         h.version.reset();
       },
       p + "Reality TLS: server did not negotiate TLS 1.3"},
      {"trailing share bytes", [](Hello& h) { h.key_share_trailing = 2; },
       p + "Reality TLS: trailing bytes in server key_share"},
      {"short X25519 key", [](Hello& h) { h.key_len = 31; },
       p + "Reality TLS: server key-share group 0x001d carried 31 bytes, expected 32"},
      {"hybrid length",
       [](Hello& h) {
         h.group = 0x11EC;
         h.key_len = 1184;
       },
       p + "Reality TLS: server key-share group 0x11ec carried 1184 bytes, expected 1120"},
      {"P-384", [](Hello& h) { h.group = 0x0018; },
       p + "Reality TLS: server selected key-share group 0x0018; only X25519 and X25519MLKEM768 are "
           "supported"},
  };
  for (const Case& c : cases) {
    Hello h;
    c.edit(h);
    EXPECT_EQ(parse_text(h.bytes()), c.text) << c.name;
  }
  auto valid = Hello{}.bytes();
  EXPECT_EQ(parse_text(std::vector<std::uint8_t>(valid.begin(), valid.begin() + 41)),
            p + "invalid ServerHello");
  auto wrong_type = valid;
  wrong_type[0] = 0x01;
  EXPECT_EQ(parse_text(wrong_type), p + "invalid ServerHello");
  auto cut = valid;
  cut.pop_back();
  EXPECT_EQ(parse_text(cut), p + "truncated ServerHello");
  auto long_ext = valid;
  long_ext[4 + 2 + 32 + 1 + 32 + 2 + 1 + 1] += 1;  // the extension block claims a byte more
  EXPECT_EQ(parse_text(long_ext), p + "TLS parser truncated input");
}

TEST(RealityServerHello, RandomMutationsEndInValues) {
  const auto valid = Hello{}.bytes();
  std::mt19937 rng(11);
  std::set<std::string> texts;
  for (int round = 0; round < 20000; ++round) {
    auto m = valid;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
    if (rng() % 3 == 0) m.resize(rng() % m.size());
    texts.insert(parse_text(m));
  }
  for (const std::string& t : texts)
    EXPECT_TRUE(t == "ok" || t.starts_with("tls handshake: Reality TLS: ") ||
                t == "tls handshake: invalid ServerHello" || t == "tls handshake: truncated ServerHello" ||
                t == "tls handshake: TLS parser truncated input")
        << t;
}

}  // namespace
