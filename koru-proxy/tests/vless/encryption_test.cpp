// VLESS encryption: the option record and its checks, the AEAD counter and
// mask stream, BLAKE3 derivation against an independent implementation, and
// the client handshake and record layer against the test server in
// support/vless_encryption_server. That server is this tree's own reading of
// the wire format: the round trips prove self-consistency, not interop with
// another server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <openssl/aead.h>

#include <koru_common/log.hpp>
#include <koru_proxy/outbound_builders.hpp>

#include "support/peers.hpp"
#include "support/vless_encryption_server.hpp"
#include "vless/encryption/client.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
using proxy_test::Bytes;
using proxy_test::EncKey;
using proxy_test::EncPeer;
using proxy_test::EncServer;
using proxy_test::EncServerOptions;
using proxy_test::run_bounded;
namespace vlenc = koru_proxy::vless::encryption;
using Level = koru_common::log::Level;

// Repeatable test bytes: the standard fixes the output of mt19937, so a seed gives the same bytes
// on every platform. With the same seed a shorter pattern is a prefix of a longer one.
Bytes pattern(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Makes a client configuration that matches the test server's keys. A refusal is recorded as a
// test failure and gives null. The default padding has one item with equal bounds, so the first
// padding length is 35 every time. The cipher choice is changed after make, which has to happen
// before the first handshake uses the configuration.
std::shared_ptr<const vlenc::ClientConfig> config_for(const EncServer& server, vlenc::Mode mode, bool zero_rtt,
                                                      std::vector<std::string> padding = {"100-35-35"}) {
  auto c = vlenc::ClientConfig::make(server.public_keys(), mode, zero_rtt, padding);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  if (!c) return nullptr;
  // The test server's cipher (ChaCha20-Poly1305 unless a case asks otherwise).
  std::const_pointer_cast<vlenc::ClientConfig>(*c)->prefer_aes = false;
  return *c;
}

// ---- building blocks ----------------------------------------------------

TEST(VlessEncryptionAead, CounterSealAndOpen) {
  // The counter steps before it is used: a fresh one is at zero, and the first seal runs under
  // nonce 1. nonce() therefore names the one last used, and the opening side must step in the same
  // way to stay level.
  auto aead = vlenc::CountedAead::derive(proxy_test::bytes("ctx"), pattern(96), false);
  // Sealing nothing still yields the 16-byte authentication tag.
  const Bytes sealed = aead.seal({});
  ASSERT_EQ(sealed.size(), 16u);
  vlenc::Nonce one{};
  one[11] = 1;
  EXPECT_EQ(aead.nonce(), one);
  auto opened = aead.open_at(one, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // An input shorter than the 16-byte tag must be refused before the tag is split off.
  EXPECT_FALSE(aead.open_at(one, Bytes(15, 0)));
  vlenc::Nonce two{};
  two[11] = 2;
  EXPECT_FALSE(aead.open_at(two, sealed));

  struct Case {
    vlenc::Nonce from, to;
  };
  vlenc::Nonce ff{}, carried{}, max{}, zero{};
  ff[11] = 0xFF;
  carried[10] = 1;
  max.fill(0xFF);
  // The nonce counts as one big-endian number. 0xFF in the last byte carries into byte 10 and
  // leaves byte 11 at zero, and twelve 0xFF bytes wrap to all zeros. at_max is true only for the
  // second start, which is the point where a new key is due.
  for (const auto& c : {Case{ff, carried}, Case{max, zero}}) {
    aead.set_nonce(c.from);
    EXPECT_EQ(aead.at_max(), c.from == max);
    aead.advance_nonce();
    EXPECT_EQ(aead.nonce(), c.to);
  }
  // The two algorithms give different keys' worth of output.
  auto aes = vlenc::CountedAead::derive(proxy_test::bytes("ctx"), pattern(96), true);
  EXPECT_NE(aes.seal(pattern(10)), vlenc::CountedAead::derive(proxy_test::bytes("ctx"), pattern(96), false).seal(pattern(10)));
}

TEST(VlessEncryptionAead, MaskStreamIsOneKeystream) {
  const Bytes material = pattern(64);
  std::array<std::uint8_t, 16> counter{};
  counter.fill(0xFF);
  // Masking zero bytes leaves the keystream itself, so the buffers can be compared directly.
  Bytes whole(48, 0), parts(48, 0);
  vlenc::MaskStream(material, counter).apply(whole);
  vlenc::MaskStream chunked(material, counter);
  // The cuts fall at 5, inside the first 16-byte block, and at 32, on a block boundary. A stream
  // that dropped the unused 11 bytes of the first block would differ from offset 5 on.
  chunked.apply(std::span<std::uint8_t>(parts).first(5));
  chunked.apply(std::span<std::uint8_t>(parts).subspan(5, 27));
  chunked.apply(std::span<std::uint8_t>(parts).subspan(32));
  EXPECT_EQ(whole, parts);
  // After the all-ones block the counter wraps to zero.
  Bytes second(16, 0);
  vlenc::MaskStream(material, std::array<std::uint8_t, 16>{}).apply(second);
  // The second block of a stream started at all ones equals the first block of one started at
  // zero.
  EXPECT_EQ(Bytes(whole.begin() + 16, whole.begin() + 32), second);
  EXPECT_NE(Bytes(whole.begin(), whole.begin() + 16), second);
}

// blake3_derive against the Go BLAKE3 package (Debian's
// golang-lukechampine-blake3-dev), compiled here when the toolchain exists.
TEST(VlessEncryptionAead, Blake3DeriveMatchesTheGoPackage) {
  auto go = proxy_test::find_program("go");
  KORU_REQUIRE_PEER(go && std::filesystem::exists("/usr/share/gocode/src/lukechampine.com/blake3"),
                    "go or golang-lukechampine-blake3-dev not installed (scripts/setup installs them)");
  proxy_test::TempDir dir;
  {
    // The inner scope closes the file, and so flushes it, before the compiler reads it.
    std::ofstream src(dir.path() / "main.go");
    // Takes context and material as pairs of hex arguments and prints one line per pair. The
    // context is passed as raw bytes in a Go string, so it need not be text.
    src << "package main\n"
           "import (\"encoding/hex\"; \"fmt\"; \"os\"; \"lukechampine.com/blake3\")\n"
           "func main() {\n"
           "  for i := 1; i+1 < len(os.Args); i += 2 {\n"
           "    ctx, _ := hex.DecodeString(os.Args[i]); mat, _ := hex.DecodeString(os.Args[i+1])\n"
           "    out := make([]byte, 32); blake3.DeriveKey(out, string(ctx), mat)\n"
           "    fmt.Println(hex.EncodeToString(out))\n"
           "  }\n"
           "}\n";
  }
  const std::string d = dir.path().string();
  // HOME and the build cache point into the temporary directory, so nothing is left in the user's
  // own. With modules off, the import is looked up under GOPATH, where the package is installed.
  const std::string build = fmt::format(
      "cd {0} && HOME={0} GOCACHE={0}/cache GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= {1} build -o {0}/b3 "
      "main.go >{0}/build.log 2>&1",
      d, *go);
  ASSERT_EQ(std::system(build.c_str()), 0) << "go build failed, see " << d << "/build.log";
  // The handshake's contexts: the text, the client random, both public
  // blocks (two chunks, one parent), the sealed ticket, a whole record.
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {Bytes{'V', 'L', 'E', 'S', 'S'}, pattern(96, 1)}, {pattern(16, 2), pattern(32, 3)},
      {pattern(1216, 4), pattern(96, 5)},              {pattern(1120, 6), pattern(96, 7)},
      {pattern(32, 8), pattern(96, 9)},                {pattern(8213, 10), pattern(96, 11)},
      {Bytes{}, Bytes{}},
  };
  std::string args;
  for (const auto& [ctx, mat] : cases) args += fmt::format(" '{:02x}' '{:02x}'", fmt::join(ctx, ""), fmt::join(mat, ""));
  // Empty hex arguments are kept as ''.
  const std::string run = fmt::format("{0}/b3{1} >{0}/out.txt", d, args);
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::ifstream out(dir.path() / "out.txt");
  // The helper prints its lines in argument order, so the results are matched by position.
  for (const auto& [ctx, mat] : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(vlenc::blake3_derive(ctx, mat), "")), line) << "context " << ctx.size();
  }
}

// ---- the option record ----------------------------------------------------

TEST(VlessEncryptionConfig, KeysPaddingAndTexts) {
  const Bytes x(32, 9);
  const Bytes ek = proxy_test::make_enc_key(true).public_key;
  Bytes bad_ek = ek;
  bad_ek[0] = 0xFF;  // the first 12-bit coefficient becomes at least 3329
  // The first coefficient is byte 0 plus the low four bits of byte 1 shifted up by eight, so it
  // becomes 0xFFF, or 4095. The high bits of byte 1 belong to the next coefficient and stay as
  // they were.
  bad_ek[1] |= 0x0F;
  struct Case {
    const char* what;
    std::vector<Bytes> keys;
    std::vector<std::string> padding;
    std::string error;       // empty: accepted
    std::size_t public_len;  // when accepted
  };
  // Padding items alternate: a length, a gap, a length, and so on, each written as p-from-to. The
  // limits add up the upper bounds even when p is below 100: 35 + 65519 is 65554, one over the
  // length limit. Both overflow rows add 1 to the largest signed 64-bit value, which must be
  // caught in the sum itself. For an ML-KEM key the public length is the 1088-byte ciphertext that
  // is sent, not the size of the key.
  const Case cases[] = {
      {"one X25519 key", {x}, {}, "", 32},
      {"one ML-KEM key", {ek}, {}, "", 1088},
      {"ML-KEM then X25519", {ek, x}, {}, "", 1152},
      {"no key", {}, {}, "empty server public keys", 0},
      {"coefficient above the modulus", {bad_ek}, {}, "invalid ML-KEM-768 encapsulation key", 0},
      {"other length", {Bytes(33, 1)}, {}, "invalid ML-KEM-768 encapsulation key", 0},
      {"smallest first item", {x}, {"100-35-35"}, "", 32},
      {"fourth part ignored", {x}, {"100-35-35-7"}, "", 32},
      {"plus signs", {x}, {"+100-+35-35", "+5-0-10"}, "", 32},
      {"first p below 100", {x}, {"99-35-35"}, "first padding length must not be smaller than 35", 0},
      {"first a below 35", {x}, {"100-34-40"}, "first padding length must not be smaller than 35", 0},
      {"gap total", {x}, {"100-35-35", "50-0-60001"}, "total padding gap must not be larger than 60000 ms", 0},
      {"length total", {x}, {"100-35-35", "0-0-0", "100-35-65519"}, "total padding length must not be larger than 65553", 0},
      {"length checked before gap", {x}, {"100-35-65554", "1-0-60001"}, "total padding length must not be larger than 65553", 0},
      {"length overflow", {x}, {"100-35-9223372036854775807", "0-0-0", "1-1-1"}, "total padding length overflow", 0},
      {"gap overflow", {x}, {"100-35-35", "0-0-9223372036854775807", "100-35-35", "1-1-1"}, "total padding gap overflow", 0},
      {"two parts", {x}, {"100-35"}, "invalid padding length/gap parameter: 100-35", 0},
      {"empty item", {x}, {""}, "invalid padding length/gap parameter: ", 0},
      {"empty part", {x}, {"100--35"}, "invalid padding length/gap parameter: 100--35", 0},
      {"not a number", {x}, {"100-3x-35"}, "invalid padding number: 3x", 0},
      {"number overflows", {x}, {"100-35-99999999999999999999"}, "invalid padding number: 99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto r = vlenc::ClientConfig::make(c.keys, vlenc::Mode::Native, false, c.padding);
    // An empty error text marks a row that must be accepted; only then does public_len mean
    // anything.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ((*r)->public_len, c.public_len) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // Items 0 and 2 are lengths and item 1 is the gap between them, so three items give two lengths
  // and one gap, and the p of 10 lands in the gap list.
  auto kept = vlenc::ClientConfig::make({x}, vlenc::Mode::Random, true, {"100-35-35", "10-0-5", "20-1-2"});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->padding_lengths.size(), 2u);
  EXPECT_EQ((*kept)->padding_gaps.size(), 1u);
  EXPECT_EQ((*kept)->padding_gaps[0].p, 10);
  EXPECT_EQ((*kept)->key_hashes.size(), 1u);
}

TEST(VlessEncryptionConfig, BuilderPrefixesTheMessage) {
  auto& registry = koru_proxy::OutboundBuilderRegistry::global();
  koru_proxy::OutboundBuildContext ctx{"n", nullptr};
  koru_proxy::VlessOptions vl;
  vl.server = "127.0.0.1";
  vl.port = 1;
  // The options hold this object through a shared pointer, so the key pushed further down also
  // reaches `vl`. The second build then differs from the refused one by that key alone.
  auto enc = std::make_shared<koru_proxy::VlessEncryption>();
  enc->mode = "native";
  vl.encryption = enc;
  auto refused = registry.find(koru_common::AdapterType::Vless)(koru_proxy::OutboundSpec(vl), ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "vless: failed to use encryption: empty server public keys");
  enc->keys.push_back(Bytes(32, 9));
  EXPECT_TRUE(registry.find(koru_common::AdapterType::Vless)(koru_proxy::OutboundSpec(vl), ctx));
}

TEST(VlessEncryptionConfig, PaddingPlanDraws) {
  // An empty padding list selects built-in defaults, which are two lengths with one gap between
  // them.
  auto c = vlenc::ClientConfig::make({Bytes(32, 9)}, vlenc::Mode::Native, false, {});
  ASSERT_TRUE(c);
  bool second_seen = false, gap_seen = false;
  // The upper bounds are exclusive. A single draw may leave out the second segment or the gap, in
  // which case it is 0, so the loop checks the ranges on each draw and asks only that both are
  // above zero at least once.
  for (int i = 0; i < 400; ++i) {
    const auto plan = (*c)->sample_padding();
    ASSERT_EQ(plan.segment_lengths.size(), 2u);
    ASSERT_EQ(plan.gaps.size(), 1u);
    EXPECT_GE(plan.segment_lengths[0], 111);
    EXPECT_LT(plan.segment_lengths[0], 1111);
    EXPECT_LT(plan.segment_lengths[1], 3333);
    EXPECT_LT(plan.gaps[0].count(), 111);
    // The total must equal the sum of the segments drawn, not of their possible maximums.
    EXPECT_EQ(plan.total, plan.segment_lengths[0] + plan.segment_lengths[1]);
    second_seen |= plan.segment_lengths[1] > 0;
    gap_seen |= plan.gaps[0].count() > 0;
  }
  EXPECT_TRUE(second_seen);
  EXPECT_TRUE(gap_seen);
  // p = 100 always applies; p = 0 still applies when the draw is 0 (p >= r,
  // one case in 100), so the second segment is 0 or its fixed 3.
  auto fixed =
      vlenc::ClientConfig::make({Bytes(32, 9)}, vlenc::Mode::Native, false, {"100-40-40", "0-5-9", "0-3-3"});
  ASSERT_TRUE(fixed);
  const auto plan = (*fixed)->sample_padding();
  ASSERT_EQ(plan.segment_lengths.size(), 2u);
  EXPECT_EQ(plan.segment_lengths[0], 40);
  EXPECT_TRUE(plan.segment_lengths[1] == 0 || plan.segment_lengths[1] == 3)
      << plan.segment_lengths[1];
  EXPECT_EQ(plan.total, 40 + plan.segment_lengths[1]);
}

// ---- handshake and records against the test server ------------------------

struct ServerRun {
  // Set only when the accept succeeded; otherwise it stays null and `error` holds the reason.
  std::unique_ptr<EncPeer> peer;
  std::string error;
  // Set last and on both outcomes, so whoever sees it true also finds the peer or the error in
  // place.
  bool done = false;
};

// Runs detached, so it shares ownership of the result record with the test, while the server is
// held by reference and must outlive the coroutine.
asio::awaitable<void> serve_one(EncServer& server, ProxyStreamPtr raw, std::shared_ptr<ServerRun> out) {
  auto r = co_await server.accept(std::move(raw));
  if (r) {
    out->peer = std::move(*r);
  } else {
    out->error = r.error();
  }
  out->done = true;
}

// Echoes records until the client ends its side.
asio::awaitable<void> echo_records(EncPeer& peer) {
  for (;;) {
    auto rec = co_await peer.read_record();
    // A failed read is how the end of the client's side shows up here. The shutdown after the loop
    // then lets the client's own read finish.
    if (!rec) break;
    if (!co_await peer.write_record(*rec)) break;
  }
  (void)co_await peer.raw().shutdown();
}

// The client is null exactly when the handshake failed, and `error` is then its message. The
// server's record is filled in independently and may still be unfinished when this is returned.
struct Connected {
  ProxyStreamPtr client;
  std::shared_ptr<ServerRun> server;
  std::string error;
};

asio::awaitable<Connected> connect(EncServer& server, std::shared_ptr<const vlenc::ClientConfig> config) {
  auto [c, s] = co_await proxy_test::tcp_pair();
  auto run = std::make_shared<ServerRun>();
  // The accept must already be under way when the handshake starts, because a full handshake waits
  // for the server's reply and would otherwise never get one.
  asio::co_spawn(co_await asio::this_coro::executor, serve_one(server, std::move(s), run), asio::detached);
  auto hs = co_await vlenc::handshake(std::move(config), std::move(c));
  Connected out;
  out.server = run;
  if (hs) {
    out.client = std::move(*hs);
  } else {
    out.error = hs.error().message();
  }
  co_return out;
}

// Polls every millisecond and has no limit of its own; it relies on the enclosing run_bounded.
// `done` is a plain bool, so this coroutine and serve_one must run on the same thread.
asio::awaitable<void> wait_server(std::shared_ptr<ServerRun> run) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!run->done) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Writes `data` in random chunks while reading the echo in random chunks.
asio::awaitable<Bytes> chunked_round(ProxyStream& s, const Bytes& data, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::size_t sent = 0;
  Bytes back;
  Bytes buf(20000);
  while (back.size() < data.size()) {
    if (sent < data.size()) {
      const std::size_t n = std::min<std::size_t>(data.size() - sent, 1 + rng() % 12000);
      // A piece can reach 12000 bytes, more than the 8192 a record carries, so some writes have to
      // be split by the stream.
      if (!co_await koru_common::write_all(s, std::span<const std::uint8_t>(data).subspan(sent, n))) break;
      sent += n;
    }
    // Each pass writes before it may read, so at least one byte is still owed whenever a read
    // starts, and it cannot wait for an echo that will never come. Once all is sent, each pass
    // reads.
    if (sent == data.size() || rng() % 2) {
      auto r = co_await s.read(std::span<std::uint8_t>(buf).first(1 + rng() % buf.size()));
      // An early end returns the bytes so far, and the caller's comparison with the full data then
      // fails.
      if (!r || *r == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  }
  co_return back;
}

// The accept may still be running when this starts, so it waits first. After a refused accept
// there is no peer and nothing to echo. Holding the shared record keeps the peer alive while the
// loop uses it.
asio::awaitable<void> echo_in_background(std::shared_ptr<ServerRun> run) {
  co_await wait_server(run);
  if (run->peer) co_await echo_records(*run->peer);
}

TEST(VlessEncryptionHandshake, RoundTripsAcrossKeysModesAndCiphers) {
  struct Case {
    const char* what;
    std::vector<bool> mlkem;
    vlenc::Mode mode;
    bool aes;
    std::uint16_t server_padding;
  };
  // Between them the rows cover each mode, both ciphers, either key type alone, chains of two and
  // three keys, and server padding from none to 300 bytes.
  const Case cases[] = {
      {"X25519 native chacha", {false}, vlenc::Mode::Native, false, 0},
      {"ML-KEM xorpub aes", {true}, vlenc::Mode::Xorpub, true, 100},
      {"ML-KEM then X25519 random", {true, false}, vlenc::Mode::Random, false, 16},
      {"X25519 then ML-KEM then X25519 random aes", {false, true, false}, vlenc::Mode::Random, true, 300},
  };
  for (const auto& c : cases) {
    std::vector<EncKey> keys;
    // The order of this list is the order in which the client must work through the keys, since it
    // is given server.public_keys() from the same server.
    for (bool m : c.mlkem) keys.push_back(proxy_test::make_enc_key(m));
    EncServerOptions opts;
    opts.mode = c.mode;
    opts.prefer_aes = c.aes;
    opts.server_padding = c.server_padding;
    EncServer server(keys, opts);
    auto cfg = vlenc::ClientConfig::make(server.public_keys(), c.mode, false, {"100-35-200", "0-0-1", "60-0-500"});
    ASSERT_TRUE(cfg);
    auto mutable_cfg = std::const_pointer_cast<vlenc::ClientConfig>(*cfg);
    // The server was given the same choice in its options. The two ends must agree, or records
    // sealed by one could not be opened by the other.
    mutable_cfg->prefer_aes = c.aes;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto conn = co_await connect(server, *cfg);
      EXPECT_EQ(conn.error, "") << c.what;
      if (!conn.client) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, echo_in_background(conn.server), asio::detached);
      // At 8192 bytes a record, 100000 bytes take at least 13 records in each direction.
      const Bytes data = pattern(100000, 3);
      EXPECT_EQ(co_await chunked_round(*conn.client, data, 11), data) << c.what;
      (void)co_await conn.client->shutdown();
    })) << c.what;
  }
}

TEST(VlessEncryptionHandshake, TicketsResumeAndARefusalClearsThem) {
  EncServerOptions opts;
  opts.ticket_lifetime = 600;
  opts.mode = vlenc::Mode::Random;
  EncServer server({proxy_test::make_enc_key(true)}, opts);
  // Passing true turns on 0-RTT, so a ticket from the first connection may be used by the next.
  // The one configuration object is shared by all the rounds because it holds the ticket cache.
  auto cfg = config_for(server, vlenc::Mode::Random, true);
  ASSERT_TRUE(cfg);
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  // The clock is replaced before the first connection so that the ticket's expiry is set and later
  // tested on the same clock.
  std::const_pointer_cast<vlenc::ClientConfig>(cfg)->time = clock;
  koru_common::log::Capture logs;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    // One full connection whose label is also the payload. The lambda captures by reference and is
    // itself a coroutine, so it must outlive each call, which holds as each one is awaited here.
    auto round = [&](const char* what) -> asio::awaitable<void> {
      auto conn = co_await connect(server, cfg);
      EXPECT_EQ(conn.error, "") << what;
      if (!conn.client) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, echo_in_background(conn.server), asio::detached);
      EXPECT_EQ(co_await proxy_test::echo_round(*conn.client, what), what);
    };
    co_await round("first, 1-RTT");
    EXPECT_EQ(server.one_rtt_accepted, 1);
    // A value in expires_at means that a ticket is stored; the next round uses it, and only the
    // 0-RTT count moves.
    EXPECT_TRUE(cfg->ticket_cache->expires_at);
    co_await round("second, 0-RTT");
    EXPECT_EQ(server.zero_rtt_accepted, 1);
    EXPECT_EQ(server.one_rtt_accepted, 1);
    // The ticket's lifetime passes on the driven clock: 1-RTT again.
    clock->advance(std::chrono::seconds(601));
    co_await round("third, after expiry");
    EXPECT_EQ(server.one_rtt_accepted, 2);
    // A refused ticket: the first record fails and the cache is cleared.
    server.forget_tickets = true;
    auto conn = co_await connect(server, cfg);
    // A 0-RTT handshake returns a stream without waiting for the server's consent, so there is no
    // error yet although the server refuses the ticket. The refusal shows up at the first read, as
    // an end of stream with no data.
    EXPECT_EQ(conn.error, "");
    if (conn.client) {
      (void)co_await koru_common::write_all(*conn.client, proxy_test::bytes("hello"));
      EXPECT_EQ(co_await proxy_test::read_to_end(*conn.client), "");
      // The client is dropped before the wait so that the server's accept cannot be held up by a
      // peer that stays connected.
      conn.client.reset();
      co_await wait_server(conn.server);
      EXPECT_EQ(conn.server->error, "ticket refused");
    }
    // With the cache empty the next connection makes a full handshake, the third after the first
    // round and the one that followed the expiry.
    EXPECT_FALSE(cfg->ticket_cache->expires_at);
    server.forget_tickets = false;
    co_await round("after the refusal, 1-RTT");
    EXPECT_EQ(server.one_rtt_accepted, 3);
  }));
  // In "random" mode the junk record's header unmasks to garbage.
  EXPECT_TRUE(logs.contains(Level::Debug, "(0-rtt ticket rejected?)"));
}

TEST(VlessEncryptionHandshake, LifetimeZeroStoresNothing) {
  // Default options give tickets a lifetime of zero. The client has 0-RTT turned on, but with
  // nothing to store both connections must be full handshakes.
  EncServer server({proxy_test::make_enc_key(false)}, {});
  auto cfg = config_for(server, vlenc::Mode::Native, true);
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await connect(server, cfg);
      EXPECT_EQ(conn.error, "");
    }
  }));
  EXPECT_EQ(server.one_rtt_accepted, 2);
  EXPECT_FALSE(cfg->ticket_cache->expires_at);
}

// Bad reply bytes give the reasons' texts.
TEST(VlessEncryptionHandshake, BadRepliesFail) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    std::string error;
  };
  // The offsets follow the reply's layout. The sealed key share takes 1088 + 32 + 16 = 1136 bytes,
  // so 1000 bytes end inside it. The sealed ticket fills the next 32, and the sealed padding
  // length comes after that, with 1136 + 32 + 17 = 1185 as its last byte. Each change must be
  // reported by the step that opens the damaged block.
  const Case cases[] = {
      {"key share byte", [](Bytes& b) { b[5] ^= 1; }, "vless-encryption: server PFS key AEAD open failed"},
      {"closed after 1000 bytes", [](Bytes& b) { b.resize(1000); }, "early eof"},
      {"ticket byte", [](Bytes& b) { b[1136 + 3] ^= 1; }, "vless-encryption: ticket AEAD open failed"},
      {"padding length byte", [](Bytes& b) { b[1136 + 32 + 17] ^= 1; },
       "vless-encryption: padding length AEAD open failed"},
  };
  for (const auto& c : cases) {
    EncServerOptions opts;
    opts.mutate_reply = c.mutate;
    EncServer server({proxy_test::make_enc_key(false)}, opts);
    auto cfg = config_for(server, vlenc::Mode::Native, false);
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto conn = co_await connect(server, cfg);
      // Searching within the message leaves room for text that is put around the reason on its way
      // up.
      EXPECT_NE(conn.error.find(c.error), std::string::npos) << c.what << ": " << conn.error;
      EXPECT_FALSE(conn.client);
    })) << c.what;
  }
}

// Stand-in for a fuzz target: every sampled byte of the reply flipped, and
// the reply cut at sampled lengths, ends in one of the known failures (or a
// stream that ends) and never in a crash or a hang.
TEST(VlessEncryptionHandshake, MutatedRepliesNeverCrash) {
  std::vector<std::function<void(Bytes&)>> mutations;
  // The positions sit on both sides of the reply's block boundaries, such as 1135 and 1136, with a
  // few in between. Each gives one flipped bit and one cut, so 16 positions make 32 runs; the cut
  // at 0 is an empty reply.
  for (std::size_t at : {0, 1, 500, 1087, 1088, 1119, 1120, 1135, 1136, 1150, 1167, 1168, 1185, 1186, 1200, 1285}) {
    // The position is captured by value because the loop variable is gone when the server calls
    // this.
    mutations.push_back([at](Bytes& b) {
      if (at < b.size()) b[at] ^= 0x80;
    });
    mutations.push_back([at](Bytes& b) { b.resize(std::min(b.size(), at)); });
  }
  koru_common::log::Capture logs;
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    EncServerOptions opts;
    // With padding after byte 1186, the last positions damage bytes that are checked only after
    // the handshake has returned a stream.
    opts.server_padding = 100;
    opts.mutate_reply = mutations[i];
    EncServer server({proxy_test::make_enc_key(false)}, opts);
    auto cfg = config_for(server, vlenc::Mode::Native, false);
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto conn = co_await connect(server, cfg);
      if (!conn.client) {
        const bool known = conn.error.find("vless-encryption: ") != std::string::npos ||
                           conn.error.find("early eof") != std::string::npos;
        EXPECT_TRUE(known) << "mutation " << i << ": " << conn.error;
        co_return;
      }
      // The damage is in the server padding: the stream ends.
      EXPECT_EQ(co_await proxy_test::read_to_end(*conn.client), "") << "mutation " << i;
      conn.client.reset();
      co_await wait_server(conn.server);
    })) << "mutation " << i;
  }
}

// Records on the wire and bad records from the server.
asio::awaitable<std::pair<std::array<std::uint8_t, 5>, Bytes>> raw_record(EncPeer& peer) {
  // Reads one record as it is on the wire, without opening it. If the header cannot be read, the
  // body stays empty, and callers use that to stop.
  std::array<std::uint8_t, 5> h{};
  Bytes body;
  if (!co_await koru_common::read_exact(peer.raw(), h)) co_return std::make_pair(h, body);
  // The header's last two bytes give the body length, high byte first, and that length includes
  // the 16-byte tag.
  body.resize(std::size_t(h[3]) << 8 | h[4]);
  (void)co_await koru_common::read_exact(peer.raw(), body);
  co_return std::make_pair(h, body);
}

TEST(VlessEncryptionRecords, WireShapes) {
  for (auto mode : {vlenc::Mode::Native, vlenc::Mode::Random}) {
    EncServerOptions opts;
    opts.mode = mode;
    EncServer server({proxy_test::make_enc_key(false)}, opts);
    auto cfg = config_for(server, mode, false);
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto conn = co_await connect(server, cfg);
      if (!conn.client) co_return;
      // connect returns when the client is ready, which can be before the server's accept is done;
      // until then there is no peer to use.
      co_await wait_server(conn.server);
      auto& peer = *conn.server->peer;
      const Bytes one(1, 0x42);
      (void)co_await koru_common::write_all(*conn.client, one);
      // One byte of data plus the 16-byte tag gives a length of 17.
      const std::array<std::uint8_t, 5> plain_header = {0x17, 3, 3, 0, 17};
      if (mode == vlenc::Mode::Random) {
        // Masked: the header on the wire is not the plain one (the record
        // itself is read back by the echo tests).
        std::array<std::uint8_t, 5> h{};
        (void)co_await koru_common::read_exact(peer.raw(), h);
        EXPECT_NE(h, plain_header);
        co_return;
      }
      auto first = co_await raw_record(peer);
      EXPECT_EQ(first.first, plain_header);
      EXPECT_EQ(first.second.size(), 17u);
      // 10000 bytes: no record carries more than 8192.
      if (mode == vlenc::Mode::Native) {
        (void)co_await koru_common::write_all(*conn.client, pattern(10000));
        std::size_t got = 0;
        int records = 0;
        // 8208 is 8192 bytes of data plus the tag, so 10000 bytes need two records or more.
        while (got < 10000) {
          auto next = co_await raw_record(peer);
          const auto& b2 = next.second;
          // A body without data, or an empty one after a failed read, ends the loop; going on
          // would wrap the unsigned subtraction below or repeat without progress.
          if (b2.size() < 17) break;
          EXPECT_LE(b2.size(), 8208u);
          got += b2.size() - 16;
          ++records;
        }
        EXPECT_GE(records, 2);
      }
    }));
  }
}

TEST(VlessEncryptionRecords, BadServerRecordsEndTheStream) {
  struct Case {
    const char* what;
    std::function<Bytes(EncPeer&)> after_good;  // raw bytes after one good record
    Level level;
    std::string log;
  };
  // A length of 16 leaves room for a tag but no data, and 0x4101 is 16641. The tampered byte,
  // index 7, is the third byte of the body. The cut body keeps 25 of the 50 + 16 bytes that its
  // header announces, so the header passes and the body does not.
  const Case cases[] = {
      {"length 16", [](EncPeer&) { return Bytes{0x17, 3, 3, 0, 16}; }, Level::Warn, "undecodable record header"},
      {"length 16641", [](EncPeer&) { return Bytes{0x17, 3, 3, 0x41, 0x01}; }, Level::Warn,
       "undecodable record header"},
      {"handshake type", [](EncPeer& p) { auto r = p.frame(pattern(5)); r[0] = 0x16; return r; }, Level::Warn,
       "undecodable record header"},
      {"tampered body", [](EncPeer& p) { auto r = p.frame(pattern(5)); r[7] ^= 1; return r; }, Level::Warn,
       "record authentication failed"},
      {"header cut at 3", [](EncPeer& p) { auto r = p.frame(pattern(5)); r.resize(3); return r; }, Level::Warn,
       "record header truncated by peer EOF (3/5 bytes)"},
      {"body cut", [](EncPeer& p) { auto r = p.frame(pattern(50)); r.resize(30); return r; }, Level::Warn,
       "record body truncated"},
  };
  for (const auto& c : cases) {
    EncServer server({proxy_test::make_enc_key(false)}, {});
    auto cfg = config_for(server, vlenc::Mode::Native, false);
    koru_common::log::Capture logs;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto conn = co_await connect(server, cfg);
      if (!conn.client) co_return;
      co_await wait_server(conn.server);
      auto& peer = *conn.server->peer;
      // The good record must be framed first, since framing takes the next counter value. The bad
      // one then carries the value the client expects, and is refused for its damage and not for
      // its place.
      Bytes out = peer.frame(proxy_test::bytes("good"));
      const Bytes bad = c.after_good(peer);
      out.insert(out.end(), bad.begin(), bad.end());
      (void)co_await koru_common::write_all(peer.raw(), out);
      (void)co_await peer.raw().shutdown();
      // Data that arrived before the bad record must still be delivered; only then does the stream
      // end.
      EXPECT_EQ(co_await proxy_test::read_to_end(*conn.client), "good") << c.what;
    })) << c.what;
    EXPECT_TRUE(logs.contains(c.level, c.log)) << c.what;
  }
  // A first record that is bad logs the first-record text.
  EncServer server({proxy_test::make_enc_key(false)}, {});
  auto cfg = config_for(server, vlenc::Mode::Native, false);
  koru_common::log::Capture logs;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server, cfg);
    if (!conn.client) co_return;
    co_await wait_server(conn.server);
    // The same header as in the first row, but with no good record before it. The server does not
    // close its side here, so the end seen by the client comes from its own refusal of the header.
    // The log level is lower because a refused ticket looks the same.
    const Bytes short_header = {0x17, 3, 3, 0, 16};
    (void)co_await koru_common::write_all(conn.server->peer->raw(), short_header);
    EXPECT_EQ(co_await proxy_test::read_to_end(*conn.client), "");
  }));
  EXPECT_TRUE(logs.contains(Level::Debug, "first record header undecodable (0-rtt ticket rejected?)"));
}

TEST(VlessEncryptionRecords, CleanCloseKeepsTheWriterAndBadPaddingEndsAtOnce) {
  EncServer server({proxy_test::make_enc_key(false)}, {});
  auto cfg = config_for(server, vlenc::Mode::Native, false);
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server, cfg);
    if (!conn.client) co_return;
    co_await wait_server(conn.server);
    auto& peer = *conn.server->peer;
    (void)co_await peer.write_record(proxy_test::bytes("bye"));
    (void)co_await peer.raw().shutdown();
    // The server's end of stream stops only the reading direction. The write that follows must
    // still be carried, as on a half-closed TCP connection.
    EXPECT_EQ(co_await proxy_test::read_to_end(*conn.client), "bye");
    // The server still receives what the client writes afterwards.
    (void)co_await koru_common::write_all(*conn.client, proxy_test::bytes("late"));
    auto rec = co_await peer.read_record();
    EXPECT_TRUE(rec && Bytes(rec->begin(), rec->end()) == Bytes({'l', 'a', 't', 'e'}));
  }));

  EncServerOptions opts;
  opts.server_padding = 40;
  // The last byte of the reply lies in the server padding. The handshake does not wait for that
  // check and succeeds, so the damage appears as a stream that ends without data.
  opts.mutate_reply = [](Bytes& b) { b.back() ^= 1; };
  EncServer padded({proxy_test::make_enc_key(false)}, opts);
  auto pcfg = config_for(padded, vlenc::Mode::Native, false);
  koru_common::log::Capture logs;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(padded, pcfg);
    EXPECT_EQ(conn.error, "");
    if (conn.client) {
      EXPECT_EQ(co_await proxy_test::read_to_end(*conn.client), "");
    }
  }));
  EXPECT_TRUE(logs.contains(Level::Warn, "server padding failed to authenticate"));
}

// Re-keying: both counters start at their maximum, so the second record of
// each direction travels under a key derived from the first.
TEST(VlessEncryptionRecords, RekeyAtTheCounterMaximum) {
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto [c, s] = co_await proxy_test::tcp_pair();
    const Bytes material = pattern(96, 5);
    vlenc::Nonce max;
    max.fill(0xFF);
    // The context separates the directions: what the client writes under "up" the server reads
    // under "up", and "down" goes the other way. All four counters must start at the same value,
    // or the two ends would use different nonces.
    auto client_write = vlenc::CountedAead::derive(proxy_test::bytes("up"), material, false);
    auto client_read = vlenc::CountedAead::derive(proxy_test::bytes("down"), material, false);
    client_write.set_nonce(max);
    client_read.set_nonce(max);
    vlenc::EncryptedConnParams p(std::move(c), std::move(client_write));
    p.read_aead = std::move(client_read);
    // The key material is kept beside the ciphers because deriving the next key needs it again;
    // the server's peer is given the same bytes.
    p.material = material;
    auto stream = vlenc::spawn_encrypted_conn(co_await asio::this_coro::executor, std::move(p));
    auto server_read = vlenc::CountedAead::derive(proxy_test::bytes("up"), material, false);
    auto server_write = vlenc::CountedAead::derive(proxy_test::bytes("down"), material, false);
    server_read.set_nonce(max);
    server_write.set_nonce(max);
    EncPeer peer(std::move(s), std::move(server_read), std::move(server_write), std::nullopt, std::nullopt, material,
                 false);
    // The first round uses the starting keys and the second the derived ones. The third shows that
    // counting goes on normally under the new key and does not trigger another change that only
    // one side makes.
    for (const char* text : {"one", "two", "three"}) {
      (void)co_await koru_common::write_all(*stream, proxy_test::bytes(text));
      auto rec = co_await peer.read_record();
      EXPECT_TRUE(rec && std::string(rec->begin(), rec->end()) == text) << text;
      (void)co_await peer.write_record(proxy_test::bytes(text));
      std::array<std::uint8_t, 16> buf{};
      auto n = co_await stream->read(buf);
      EXPECT_TRUE(n && std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) == text) << text;
    }
  }));
}

// The outbound as a configuration builds it: VLESS over encryption. The test
// server checks the request header inside the first records, answers the
// response header and echoes.
asio::awaitable<void> serve_vless(EncServer& server, asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Bytes> header) {
  // The server and the acceptor are references into the test, which must keep both alive until the
  // exchange is over. The header is shared so that it can be checked after the run.
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto peer = co_await server.accept(std::make_unique<koru_common::TcpProxyStream>(std::move(socket)));
  if (!peer) co_return;
  Bytes got;
  // version, user id, addon length 0, command, port, IPv4 address
  const std::size_t head = 1 + 16 + 1 + 1 + 2 + 1 + 4;
  // Record boundaries say nothing about the VLESS header: it may be spread over several records or
  // share one with the first data, so bytes are gathered until all 26 are there.
  while (got.size() < head) {
    auto rec = co_await (*peer)->read_record();
    if (!rec) co_return;
    got.insert(got.end(), rec->begin(), rec->end());
  }
  header->assign(got.begin(), got.begin() + head);
  Bytes reply = {0, 0};
  // Data that came along with the request header is echoed behind the two-byte response header;
  // without this the client would wait for bytes that the server had already taken in.
  reply.insert(reply.end(), got.begin() + head, got.end());
  if (!co_await (*peer)->write_record(reply)) co_return;
  co_await echo_records(**peer);
}

TEST(VlessEncryptionAdapter, BuiltOutboundCarriesVlessInRecords) {
  // The built record picks its cipher from the processor; the server follows.
  EncServerOptions opts;
  opts.prefer_aes = EVP_has_aes_hardware() != 0;
  EncServer server({proxy_test::make_enc_key(true), proxy_test::make_enc_key(false)}, opts);
  koru_proxy::VlessOptions vl;
  vl.server = "127.0.0.1";
  vl.uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto enc = std::make_shared<koru_proxy::VlessEncryption>();
  enc->mode = "native";
  // The client gets both keys in the server's own order, so the built outbound also goes through a
  // chain of two.
  enc->keys = server.public_keys();
  enc->paddings = {"100-35-35"};
  vl.encryption = enc;
  auto header = std::make_shared<Bytes>();
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // The system picks the port, so it must be copied into the options before the spec is made
    // from them below.
    vl.port = acceptor.local_endpoint().port();
    koru_proxy::OutboundBuildContext ctx{"enc", nullptr};
    auto adapter = koru_proxy::OutboundBuilderRegistry::global().find(koru_common::AdapterType::Vless)(
        koru_proxy::OutboundSpec(vl), ctx);
    EXPECT_TRUE(adapter);
    if (!adapter) co_return;
    // The acceptor has been listening since it was constructed, so a dial that comes before this
    // coroutine accepts is queued and not refused.
    asio::co_spawn(ex, serve_vless(server, acceptor, header), asio::detached);
    koru_common::Metadata m;
    m.destination_ip = asio::ip::make_address("10.1.2.3");
    m.destination_port = 8080;
    auto stream = co_await (*adapter)->dial_tcp(m);
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
    if (!stream) co_return;
    EXPECT_EQ(co_await proxy_test::echo_round(**stream, "through the records"), "through the records");
  }));
  // A size of 26 shows that the server received the whole request header; the indexed checks below
  // depend on it.
  ASSERT_EQ(header->size(), 26u);
  EXPECT_EQ((*header)[0], 0);
  EXPECT_EQ(Bytes(header->begin() + 1, header->begin() + 17), Bytes(vl.uuid.begin(), vl.uuid.end()));
  // After the version and the user id come an empty addon block, command 1 for TCP, port 8080 as
  // 0x1f 0x90, address type 1 for IPv4 and the four bytes of 10.1.2.3.
  EXPECT_EQ(Bytes(header->begin() + 17, header->end()), (Bytes{0, 1, 0x1f, 0x90, 1, 10, 1, 2, 3}));
}

}  // namespace
