// The restls TLS 1.2 cover handshake over scripted server flights: every
// misordered, truncated or refused flight ends with its text; the ClientHello
// proof; the record layer's nonces and bounds; the parsers never crash on
// mutated input.

#include <random>

#include <gtest/gtest.h>

#include "restls/handshake.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace koru_transport;
using koru_transport::testing::ScriptedStream;
using tls13::Bytes;

Bytes msg(std::uint8_t type, const Bytes& body) {
  Bytes m = {type};
  tls13::put_u24(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes rec(std::uint8_t type, const Bytes& payload) {
  Bytes r = {type, 3, 3};
  tls13::put_u16(r, payload.size());
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

Bytes server_hello(std::uint16_t version = 0x0303, std::uint16_t suite = 0xc02b, bool ems = true) {
  Bytes b;
  tls13::put_u16(b, version);
  b.insert(b.end(), 32, 0x10);
  b.push_back(0);
  tls13::put_u16(b, suite);
  b.push_back(0);
  if (ems) b.insert(b.end(), {0, 4, 0, 23, 0, 0});
  return msg(2, b);
}

Bytes certificate(const Bytes& der) {
  Bytes list;
  tls13::put_u24(list, der.size());
  list.insert(list.end(), der.begin(), der.end());
  Bytes b;
  tls13::put_u24(b, list.size());
  b.insert(b.end(), list.begin(), list.end());
  return msg(11, b);
}

Bytes ske(std::uint16_t scheme = 0x0403, std::uint8_t kind = 3) {
  Bytes b = {kind, 0, 29, 32};
  b.insert(b.end(), 32, 9);
  tls13::put_u16(b, scheme);
  tls13::put_u16(b, 2);
  b.insert(b.end(), {1, 2});
  return msg(12, b);
}

const Bytes kDone = msg(14, {});

std::string handshake(std::vector<Bytes> records, bool skip = true) {
  auto s = std::make_unique<ScriptedStream>();
  for (auto& r : records) s->reads.push_back(std::move(r));
  tls13::CertificateCheck check;
  check.server_name = "cover.example";
  check.skip = skip;
  std::string out = "ok";
  koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await restls::tls12_handshake(std::move(s), check, restls::Key{});
    if (!r) out = r.error().message();
  });
  return out;
}

TEST(RestlsTls12, BadServerFlightsFailWithTheirTexts) {
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  const Bytes leaf = pki.der("leaf.pem");
  const Bytes cert = certificate(leaf);
  const Bytes status = msg(22, {1, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    const char* text;
  };
  auto flight = [](std::initializer_list<Bytes> msgs) {
    Bytes p;
    for (const auto& m : msgs) p.insert(p.end(), m.begin(), m.end());
    return rec(22, p);
  };
  const std::vector<Case> cases = {
      {"eof", {}, "tls handshake: restls12: EOF in server flight"},
      {"old version", {flight({server_hello(0x0301)})}, "tls handshake: restls12: not a TLS 1.2 server"},
      {"early ccs", {flight({server_hello()}), rec(20, {1})}, "tls handshake: restls12: early CCS"},
      {"alert", {rec(21, {2, 40})}, "tls handshake: restls12: unexpected record type 21"},
      {"duplicate hello",
       {flight({server_hello(), server_hello()})},
       "tls handshake: restls12: duplicate ServerHello"},
      {"ske first",
       {flight({server_hello(), ske()})},
       "tls handshake: restls12: unexpected ServerKeyExchange"},
      {"status late",
       {flight({server_hello(), cert, ske(), status})},
       "tls handshake: restls12: unexpected CertificateStatus"},
      {"early done",
       {flight({server_hello(), cert, kDone})},
       "tls handshake: restls12: early ServerHelloDone"},
      {"ticket early",
       {flight({server_hello(), msg(4, {})})},
       "tls handshake: restls12: NST before ServerHelloDone"},
      {"unknown message", {flight({msg(99, {})})}, "tls handshake: restls12: unexpected message 99"},
      {"empty certificates",
       {flight({server_hello(), msg(11, {0, 0, 0})})},
       "tls handshake: restls12: empty certificate list"},
      {"non-ecdhe",
       {flight({server_hello(), cert, ske(0x0403, 1)})},
       "tls handshake: restls12: non-ECDHE key exchange"},
      {"truncated ske",
       {flight({server_hello(), cert, msg(12, {3, 0})})},
       "tls handshake: restls12: truncated"},
      {"compression",
       {flight({[] {
         Bytes m = server_hello(0x0303, 0xc02b, false);
         m.back() = 1;
         return m;
       }()})},
       "tls handshake: restls12: compression negotiated"},
      {"unsupported cipher",
       {flight({server_hello(0x0303, 0x009c), cert, ske(), kDone})},
       "tls handshake: restls12: unsupported cipher 0x009c"},
      {"unoffered scheme",
       {flight({server_hello(), cert, ske(0x0201), kDone})},
       "tls handshake: restls12: unoffered SKE scheme 0x0201"},
      {"bad signature",
       {flight({server_hello(), cert, ske(), kDone})},
       "tls handshake: tls13: CertificateVerify mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handshake(c.records), c.text);
  }
  // A flight split over many small records is reassembled before it fails.
  Bytes whole;
  for (const auto& m : {server_hello(0x0303, 0x009c), cert, ske(), kDone})
    whole.insert(whole.end(), m.begin(), m.end());
  std::vector<Bytes> pieces;
  for (std::size_t at = 0; at < whole.size(); at += 7)
    pieces.push_back(
        rec(22, Bytes(whole.begin() + static_cast<std::ptrdiff_t>(at),
                      whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), at + 7)))));
  EXPECT_EQ(handshake(pieces), "tls handshake: restls12: unsupported cipher 0x009c");
}

TEST(RestlsTls12, TheSessionIdProvesTheKeyPerShare) {
  std::vector<tls13::KeyShare> shares;
  for (std::uint16_t g : {29, 23, 24}) shares.push_back(*tls13::KeyShare::generate(g));
  restls::Key key{};
  key[0] = 1;
  const std::array<std::uint8_t, 32> random{};
  const Bytes sni = *tls13::server_name_extension("a"), alpn = *tls13::alpn_extension({"h2"});
  const Bytes a = restls::tls12_client_hello("a", random, shares, key, sni, alpn);
  const Bytes b = restls::tls12_client_hello("a", random, shares, key, sni, alpn);
  EXPECT_EQ(a, b);
  shares[1] = *tls13::KeyShare::generate(23);
  const Bytes c = restls::tls12_client_hello("a", random, shares, key, sni, alpn);
  const auto sid = [](const Bytes& m) { return Bytes(m.begin() + 39, m.begin() + 71); };
  const auto part = [](const Bytes& s, std::size_t from, std::size_t to) {
    return Bytes(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to));
  };
  EXPECT_EQ(part(sid(a), 0, 11), part(sid(c), 0, 11));
  EXPECT_NE(part(sid(a), 11, 22), part(sid(c), 11, 22));
  EXPECT_EQ(part(sid(a), 22, 32), part(sid(c), 22, 32));
}

TEST(RestlsTls12, RecordLayerNoncesAndBounds) {
  const std::array<std::uint8_t, 4> iv = {1, 2, 3, 4};
  tls12::RecordLayer w(2, Bytes(32, 7), iv), r(2, Bytes(32, 7), iv);
  auto first = w.seal(22, Bytes{20, 0, 0, 12});
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(first->begin() + 5, first->begin() + 13), Bytes(8, 0));
  EXPECT_EQ(w.sequence(), 1u);
  EXPECT_EQ(w.explicit_counter(), 1u);
  auto opened = r.open(*first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (Bytes{20, 0, 0, 12}));
  const Bytes three = w.seal_application_data(Bytes(40000, 1));
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < three.size();) {
    const std::size_t len = static_cast<std::size_t>(three[at + 3]) << 8 | three[at + 4];
    sizes.push_back(len - 24);
    at += 5 + len;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  const Bytes close = w.close_notify();
  EXPECT_EQ(close.size(), 31u);
  EXPECT_EQ(close[0], 21);
  EXPECT_EQ(close[4], 26);
  EXPECT_EQ(r.open(Bytes(28, 0)).error().message(), "tls handshake: restls12: short record");
  Bytes mismatch = close;
  mismatch[4] = 27;
  EXPECT_EQ(r.open(mismatch).error().message(), "tls handshake: restls12: record length mismatch");
  EXPECT_FALSE(r.open_record({}));
  EXPECT_FALSE(r.open_record(mismatch));
}

TEST(RestlsTls12, ParsersNeverCrashOnMutatedInput) {
  std::mt19937 rng(3);
  const Bytes sh = server_hello();
  const Bytes k = ske();
  const std::array<std::uint8_t, 32> cr{}, sr{};
  for (int i = 0; i < 3000; ++i) {
    Bytes a = sh, b(k.begin() + 4, k.end()), c = certificate(Bytes(40, 1));
    for (Bytes* m : {&a, &b, &c}) {
      if (i % 2 && !m->empty()) m->resize(rng() % m->size());
      for (int n = 0; n < 3; ++n)
        if (!m->empty()) (*m)[rng() % m->size()] ^= static_cast<std::uint8_t>(rng());
    }
    (void)tls12::parse_server_hello(a);
    (void)tls12::parse_server_key_exchange(b, cr, sr);
    (void)tls12::parse_certificate_list(std::span(c).subspan(std::min<std::size_t>(4, c.size())));
  }
}

}  // namespace
