// The TLS 1.3 client core of the disguises: the key schedule against the
// example handshake of RFC 8448, the ServerHello parser's refusals, the
// plaintext ServerHello reader's reassembly and ChangeCipherSpec bound,
// record protection at its size limits and key shares.

#include <gtest/gtest.h>

#include <random>

#include "tls13/tls13.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::tls13;
using koru_transport::testing::ScriptedStream;

Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8448 section 3 (simple 1-RTT handshake), SHA-256.
TEST(Tls13KeySchedule, MatchesTheRfc8448Trace) {
  const EVP_MD* md = EVP_sha256();
  const Bytes zeros(32, 0);
  const Bytes early = hkdf_extract(md, zeros, zeros);
  EXPECT_EQ(early, unhex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
  const Bytes derived = derive_secret(md, early, "derived", transcript_hash(md, {}));
  EXPECT_EQ(derived, unhex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
  const Bytes shared = unhex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  const Bytes hs = hkdf_extract(md, derived, shared);
  EXPECT_EQ(hs, unhex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));
  const Bytes th = unhex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
  const Bytes c_hs = derive_secret(md, hs, "c hs traffic", th);
  const Bytes s_hs = derive_secret(md, hs, "s hs traffic", th);
  EXPECT_EQ(c_hs, unhex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
  EXPECT_EQ(s_hs, unhex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));
  const Bytes derived2 = derive_secret(md, hs, "derived", transcript_hash(md, {}));
  EXPECT_EQ(hkdf_extract(md, derived2, zeros),
            unhex("18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"));
  const RecordLayer server = derive_traffic_keys(CipherSuite::Aes128GcmSha256, s_hs);
  EXPECT_EQ(server.key(), unhex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(Bytes(server.iv().begin(), server.iv().end()), unhex("5d313eb2671276ee13000b30"));
  const RecordLayer client = derive_traffic_keys(CipherSuite::Aes128GcmSha256, c_hs);
  EXPECT_EQ(client.key(), unhex("dbfaa693d1762c5b666af5d950258d01"));
  EXPECT_EQ(Bytes(client.iv().begin(), client.iv().end()), unhex("5bd3c71b836e0b76bb73265f"));
}

// The whole step agrees with the pieces above for any transcript, and the
// sizes follow the suite.
TEST(Tls13KeySchedule, HandshakeSecretsFollowTheSuite) {
  const Bytes shared(32, 7);
  const Bytes transcript = {1, 2, 3};
  struct Case {
    CipherSuite suite;
    std::size_t secret, key;
  } cases[] = {{CipherSuite::Aes128GcmSha256, 32, 16},
               {CipherSuite::Aes256GcmSha384, 48, 32},
               {CipherSuite::ChaCha20Poly1305Sha256, 32, 32}};
  for (const Case& c : cases) {
    const HandshakeSecrets s = handshake_key_schedule(c.suite, shared, transcript);
    EXPECT_EQ(s.client_secret.size(), c.secret);
    EXPECT_EQ(s.master_secret.size(), c.secret);
    EXPECT_EQ(s.server.key().size(), c.key);
    EXPECT_NE(s.client_secret, s.server_secret);
    const EVP_MD* md = suite_hash(c.suite);
    const Bytes zeros(c.secret, 0);
    const Bytes hs = hkdf_extract(
        md, derive_secret(md, hkdf_extract(md, zeros, zeros), "derived", transcript_hash(md, {})), shared);
    EXPECT_EQ(s.server_secret, derive_secret(md, hs, "s hs traffic", transcript_hash(md, transcript)));
  }
}

Bytes server_hello(std::function<void(Bytes& exts)> extensions, std::uint16_t version = 0x0303,
                   const Bytes& random = Bytes(32, 0x11), std::uint8_t compression = 0) {
  Bytes body;
  put_u16(body, version);
  body.insert(body.end(), random.begin(), random.end());
  put_u8(body, 32);
  body.insert(body.end(), 32, 0x22);
  put_u16(body, 0x1301);
  put_u8(body, compression);
  Bytes exts;
  extensions(exts);
  put_u16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  Bytes m = {2};
  put_u24(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void tls13_and_share(Bytes& e) {
  const std::uint8_t v[] = {3, 4};
  push_extension(e, 43, v);
  Bytes ks;
  put_u16(ks, 29);
  put_u16(ks, 32);
  ks.insert(ks.end(), 32, 9);
  push_extension(e, 51, ks);
}

TEST(Tls13ServerHello, RefusalsCarryTheirTexts) {
  const Bytes hrr = unhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
  Bytes good = server_hello(tls13_and_share);
  Bytes truncated = good;
  truncated.pop_back();
  Bytes short_sid = good;
  short_sid[38] = 200;
  struct Case {
    const char* name;
    Bytes message;
    const char* text;
  };
  std::vector<Case> cases = {
      {"tiny", Bytes(41, 2), "tls handshake: tls13: invalid ServerHello"},
      {"wrong type",
       [&] {
         Bytes m = good;
         m[0] = 1;
         return m;
       }(),
       "tls handshake: tls13: invalid ServerHello"},
      {"length", truncated, "tls handshake: tls13: truncated ServerHello"},
      {"legacy version", server_hello(tls13_and_share, 0x0301),
       "tls handshake: tls13: non-TLS1.3 legacy version"},
      {"hrr", server_hello(tls13_and_share, 0x0303, hrr),
       "tls handshake: tls13: HelloRetryRequest is not supported"},
      {"session id", short_sid, "tls handshake: tls13: truncated input"},
      {"compression", server_hello(tls13_and_share, 0x0303, Bytes(32, 1), 1),
       "tls handshake: tls13: SH compression != 0"},
      {"tls12", server_hello([](Bytes& e) {
         const std::uint8_t v[] = {3, 3};
         push_extension(e, 43, v);
       }),
       "tls handshake: tls13: server did not negotiate TLS 1.3"},
      {"later version wins", server_hello([](Bytes& e) {
         tls13_and_share(e);
         const std::uint8_t v[] = {3, 3};
         push_extension(e, 43, v);
       }),
       "tls handshake: tls13: server did not negotiate TLS 1.3"},
      {"no share", server_hello([](Bytes& e) {
         const std::uint8_t v[] = {3, 4};
         push_extension(e, 43, v);
       }),
       "tls handshake: tls13: missing ServerHello key_share"},
      {"overrun", server_hello([](Bytes& e) {
         e = {0, 43, 0, 9, 3};
       }),
       "tls handshake: tls13: truncated input"},
  };
  for (std::uint16_t forbidden : {5, 16, 18, 23, 35, 65281})
    cases.push_back({"forbidden", server_hello([&](Bytes& e) {
                       tls13_and_share(e);
                       push_extension(e, forbidden, {});
                     }),
                     nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_server_hello(c.message);
    ASSERT_FALSE(r);
    if (c.text) {
      EXPECT_EQ(r.error().message(), c.text);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("tls handshake: tls13: forbidden ServerHello extension "));
    }
  }
  auto ok = parse_server_hello(good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->group, 29);
  EXPECT_EQ(ok->key, Bytes(32, 9));
  EXPECT_EQ(ok->session_id, Bytes(32, 0x22));
}

// Random truncations and byte flips of a good ServerHello end in a value.
TEST(Tls13ServerHello, MutationsNeverCrash) {
  const Bytes good = server_hello(tls13_and_share);
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    Bytes m = good;
    if (i % 2) m.resize(rng() % m.size());
    for (int k = 0; k < 3; ++k)
      if (!m.empty()) m[rng() % m.size()] ^= static_cast<std::uint8_t>(rng());
    (void)parse_server_hello(m);
  }
}

Bytes record(std::uint8_t type, const Bytes& payload) {
  Bytes r = {type, 3, 3};
  put_u16(r, payload.size());
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

std::string read_hello(ScriptedStream& s, std::uint32_t& ccs, Bytes* out = nullptr) {
  std::string text = "ok";
  koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await read_plaintext_handshake(s, ccs, 2);
    if (!r) {
      text = r.error().message();
    } else if (out) {
      *out = *r;
    }
  });
  return text;
}

TEST(Tls13PlaintextHandshake, ReassemblesAndBoundsTheServerHello) {
  const Bytes sh = server_hello(tls13_and_share);
  {
    ScriptedStream s;
    s.reads.push_back(record(20, {1}));
    s.reads.push_back(record(22, Bytes(sh.begin(), sh.begin() + 3)));
    s.reads.push_back(record(22, Bytes(sh.begin() + 3, sh.end())));
    s.max_read = 2;
    std::uint32_t ccs = 0;
    Bytes got;
    EXPECT_EQ(read_hello(s, ccs, &got), "ok");
    EXPECT_EQ(got, sh);
    EXPECT_EQ(ccs, 1u);
  }
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    const char* text;
  };
  Bytes sh_and_more = sh;
  sh_and_more.push_back(8);
  std::vector<Bytes> ccs32(32, record(20, {1}));
  std::vector<Bytes> ccs33(33, record(20, {1}));
  ccs32.push_back(record(22, sh));
  const std::vector<Case> cases = {
      {"32 ccs", ccs32, "ok"},
      {"33 ccs", ccs33, "tls handshake: restls: too many CCS records in server flight"},
      {"more than one message",
       {record(22, sh_and_more)},
       "tls handshake: tls13: unexpected plaintext handshake"},
      {"other type",
       {record(22, Bytes{11, 0, 0, 0})},
       "tls handshake: tls13: unexpected plaintext handshake"},
      {"alert", {record(21, {2, 40})}, "tls handshake: tls13: expected handshake record, got 21"},
      {"eof", {}, "tls handshake: tls13: EOF reading ServerHello"},
      {"partial header", {Bytes{22, 3}}, "tls handshake: tls13: EOF reading ServerHello"},
      {"eof in payload", {Bytes{22, 3, 3, 0, 9, 2}}, "io: early eof"},
      {"too large", {Bytes{22, 3, 3, 0x48, 0x01}}, "tls handshake: tls13: record too large 18433"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    for (const auto& r : c.records) s.reads.push_back(r);
    std::uint32_t ccs = 0;
    EXPECT_EQ(read_hello(s, ccs), c.text);
  }
}

TEST(Tls13Records, SealAndOpenAtTheirLimits) {
  RecordLayer w(CipherSuite::ChaCha20Poly1305Sha256, Bytes(32, 1));
  RecordLayer r(CipherSuite::ChaCha20Poly1305Sha256, Bytes(32, 1));
  auto big = w.seal(23, Bytes(65518, 0xAB));
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[3] << 8 | (*big)[4], 65535);
  auto too_big = w.seal(23, Bytes(65519, 0));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "tls handshake: tls13: record too large");
  auto opened = r.open(std::span(*big).first<5>(), std::span(*big).subspan(5));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, 23);
  EXPECT_EQ(opened->second.size(), 65518u);

  // A record that fails to open leaves the sequence number where it was.
  auto next = w.seal(23, Bytes{1, 2, 3});
  Bytes tampered = *next;
  tampered.back() ^= 1;
  const auto seq = r.sequence();
  auto bad = r.open(std::span(tampered).first<5>(), std::span(tampered).subspan(5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tls handshake: tls13: open: aead error");
  EXPECT_EQ(r.sequence(), seq);
  EXPECT_TRUE(r.open_record(*next));

  // Inner plaintext of zeros only has no content type.
  auto zeros = w.seal(0, Bytes(4, 0));
  auto z = r.open(std::span(*zeros).first<5>(), std::span(*zeros).subspan(5));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "tls handshake: tls13: missing inner type");
  auto short_ct = r.open(std::span(*zeros).first<5>(), std::span(*zeros).subspan(5, 15));
  EXPECT_EQ(short_ct.error().message(), "tls handshake: tls13: short ciphertext");

  const Bytes two = w.seal_application_data(Bytes(16385, 5));
  ASSERT_EQ(two.size(), 2 * 5 + 16384 + 1 + 2 * 17);
  EXPECT_EQ(two[3] << 8 | two[4], 16384 + 17);
  EXPECT_TRUE(w.seal_application_data({}).empty());
}

// Opening in place gives what the copying open gives, for every suite, and
// each failure is named and leaves the sequence number where it was.
TEST(Tls13Records, InPlaceOpenAgreesWithTheCopyingOpen) {
  using Failure = RecordLayer::OpenFailure;
  for (CipherSuite suite :
       {CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384, CipherSuite::ChaCha20Poly1305Sha256}) {
    SCOPED_TRACE(static_cast<int>(suite));
    const Bytes secret(EVP_MD_size(suite_hash(suite)), 7);
    RecordLayer w(suite, secret), copying(suite, secret), in_place(suite, secret);
    Bytes records;
    ASSERT_TRUE(w.seal_into(records, 23, Bytes{'a', 'b', 'c'}));
    ASSERT_TRUE(w.seal_into(records, 22, Bytes(16384, 9)));
    ASSERT_EQ(records.size(), 2 * 5 + 3 + 16384 + 2 * 17);
    for (std::size_t at = 0; at < records.size();) {
      const std::size_t len = static_cast<std::size_t>(records[at + 3]) << 8 | records[at + 4];
      const auto header = std::span<const std::uint8_t, 5>(records.data() + at, 5);
      auto want = copying.open(header, std::span(records).subspan(at + 5, len));
      ASSERT_TRUE(want);
      Bytes body(records.begin() + static_cast<std::ptrdiff_t>(at + 5),
                 records.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
      auto got = in_place.open_in_place(header, body);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, want->first);
      EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(got->second)), want->second);
      at += 5 + len;
    }
    EXPECT_EQ(in_place.sequence(), 2u);

    struct Case {
      const char* what;
      std::function<Bytes()> record;
      Failure failure;
    };
    const std::vector<Case> cases = {
        {"short", [&] { return Bytes{23, 3, 3, 0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; },
         Failure::ShortCiphertext},
        {"tampered",
         [&] {
           RecordLayer other(suite, secret);
           auto r = other.seal(23, Bytes{1});
           r->back() ^= 1;
           return *r;
         },
         Failure::Aead},
        {"only zeros",
         [&] {
           RecordLayer other(suite, secret);
           for (int i = 0; i < 2; ++i) (void)other.seal(23, Bytes{});
           return *other.seal(0, Bytes(4, 0));
         },
         Failure::MissingType},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Bytes record = c.record();
      const auto header = std::span<const std::uint8_t, 5>(record.data(), 5);
      Bytes body(record.begin() + 5, record.end());
      const std::uint64_t seq = in_place.sequence();
      auto r = in_place.open_in_place(header, body);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().failure, c.failure);
      EXPECT_EQ(r.error().detail.empty(), c.failure != Failure::Aead);
      if (c.failure != Failure::MissingType) {
        EXPECT_EQ(in_place.sequence(), seq);
      }
    }
  }
}

// Records as a client asks to read them: the engine's texts by default, or
// the client's size text and an end inside a record read as the end; read
// whole or a byte at a time, and never past the record's end.
TEST(Tls13Records, ReadingFollowsTheClientsPolicy) {
  static constexpr auto too_large = +[](std::size_t n) { return "too large: " + std::to_string(n); };
  struct Case {
    const char* what;
    Bytes bytes;
    RecordReading reading;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"whole, a byte behind it", {23, 3, 3, 0, 2, 7, 8, 99}, {}, "record 23 of 2, 1 left"},
      {"empty", {22, 3, 1, 0, 0}, {}, "record 22 of 0, 0 left"},
      {"largest", [] {
         Bytes b = {23, 3, 3, 0x48, 0x00};
         b.resize(5 + 18432, 1);
         return b;
       }(), {}, "record 23 of 18432, 0 left"},
      {"oversized", {23, 3, 3, 0x48, 0x01}, {}, "tls handshake: tls13: record too large 18433"},
      {"oversized, client text", {23, 3, 3, 0x48, 0x01}, {too_large, false}, "tls handshake: too large: 18433"},
      {"end inside", {23, 3, 3, 0, 4, 1}, {}, "io: early eof"},
      {"end inside, read as end", {23, 3, 3, 0, 4, 1}, {nullptr, true}, "end"},
      {"end inside the header", {23, 3}, {}, "end"},
      {"nothing", {}, {}, "end"},
  };
  for (const Case& c : cases) {
    for (std::size_t max_read : {std::numeric_limits<std::size_t>::max(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + (max_read == 1 ? ", a byte at a time" : ""));
      ScriptedStream stream;
      stream.max_read = max_read;
      if (!c.bytes.empty()) stream.reads.push_back(c.bytes);
      std::string outcome;
      koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
        auto r = co_await read_record(stream, c.reading);
        if (!r) {
          outcome = r.error().message();
        } else if (!*r) {
          outcome = "end";
        } else {
          std::size_t left = 0;
          for (const auto& piece : stream.reads) left += piece.size();
          outcome = "record " + std::to_string((*r)->type) + " of " + std::to_string((*r)->payload.size()) +
                    ", " + std::to_string(left) + " left";
          EXPECT_EQ(Bytes((*r)->header.begin(), (*r)->header.end()), Bytes(c.bytes.begin(), c.bytes.begin() + 5));
          EXPECT_EQ((*r)->payload, Bytes(c.bytes.begin() + 5, c.bytes.begin() + 5 + (*r)->payload.size()));
        }
      });
      EXPECT_EQ(outcome, c.outcome);
    }
  }
}

TEST(Tls13Records, KeyUpdateMovesBothSidesToTheNextSecret) {
  RecordLayer w(CipherSuite::Aes256GcmSha384, Bytes(48, 3));
  RecordLayer r(CipherSuite::Aes256GcmSha384, Bytes(48, 3));
  auto ku = w.key_update_record();
  ASSERT_TRUE(ku);
  auto opened = r.open_record(*ku);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, 22);
  EXPECT_EQ(opened->second, (Bytes{0x18, 0, 0, 1, 0}));
  r.update_keys();
  EXPECT_EQ(w.sequence(), 0u);
  const Bytes data = w.seal_application_data(Bytes{'x'});
  auto after = r.open_record(data);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->second, Bytes{'x'});
}

TEST(Tls13KeyShares, AgreeAndRefuseBadServerShares) {
  for (std::uint16_t g : {29, 23, 24}) {
    auto a = KeyShare::generate(g);
    auto b = KeyShare::generate(g);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->public_key().size(), g == 29 ? 32u : g == 23 ? 65u : 97u);
    auto s1 = a->agree(b->public_key());
    auto s2 = b->agree(a->public_key());
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(*s1, *s2);
  }
  auto x = KeyShare::generate(29);
  EXPECT_EQ(x->agree(Bytes(31, 1)).error().message(), "tls handshake: tls13: bad X25519 share");
  EXPECT_EQ(x->agree(Bytes(32, 0)).error().message(), "tls handshake: tls13: X25519 low-order");
  auto p = KeyShare::generate(23);
  EXPECT_TRUE(p->agree(Bytes(65, 4)).error().message().starts_with("tls handshake: tls13: bad EC share: "));
}

TEST(Tls13Extensions, NameAndAlpnBounds) {
  EXPECT_EQ(server_name_extension(std::string(65536, 'a')).error().message(),
            "invalid config: tls13: SNI too long");
  EXPECT_TRUE(server_name_extension(std::string(65000, 'a')));
  EXPECT_EQ(alpn_extension({std::string(256, 'h')}).error().message(),
            "invalid config: tls13: ALPN id too long");
  EXPECT_EQ(*alpn_extension({"h2", "http/1.1"}),
            (Bytes{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
}

// The certificate check of the cover handshakes: pins on the leaf and on the
// intermediate (which then becomes the only root), the skip flag, the trust
// store with an added root, and names.
TEST(Tls13Certificates, PinsSkipAndTrustStore) {
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  const std::vector<Bytes> chain = {pki.der("leaf.pem"), pki.der("inter.pem")};
  const std::string name = koru_transport::testing::kServerName;
  struct Case {
    const char* what;
    std::optional<std::string> pin_of;
    bool skip;
    bool add_root;
    std::string name;
    const char* text;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"leaf pin", "leaf.pem", false, false, "any.example", nullptr},
      {"intermediate pin", "inter.pem", false, false, name, nullptr},
      {"intermediate pin, other name", "inter.pem", false, false, "other.example",
       "tls handshake: tls13: pinned CA did not verify the chain: Hostname mismatch"},
      {"pin of no certificate", "root.pem", false, true, name,
       "tls handshake: tls13: certificate fingerprint mismatch"},
      {"skip", std::nullopt, true, false, "other.example", nullptr},
      {"added root", std::nullopt, false, true, name, nullptr},
      {"added root, IP name", std::nullopt, false, true, "127.0.0.1", nullptr},
      {"added root, other name", std::nullopt, false, true, "other.example",
       "tls handshake: tls13: certificate verification failed: Hostname mismatch"},
      {"unknown root", std::nullopt, false, false, name,
       "tls handshake: tls13: certificate verification failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CertificateCheck check;
    check.server_name = c.name;
    check.skip = c.skip;
    if (c.pin_of) check.pin = pki.der_sha256(*c.pin_of);
    if (c.add_root) check.additional_roots.push_back(pki.der("root.pem"));
    auto r = verify_server_certificates(check, check.verification_name(), chain);
    if (c.text) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  CertificateCheck check;
  check.skip = true;
  EXPECT_TRUE(verify_server_certificates(check, "", {Bytes{1, 2, 3}})
                  .error()
                  .message()
                  .starts_with("tls handshake: tls13: leaf DER: "));
}

}  // namespace
