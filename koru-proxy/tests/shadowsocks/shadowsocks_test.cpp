// Shadowsocks: key derivation and chunk sealing against values computed with
// python3-cryptography, the client stream against a server made of the same
// primitives (random write sizes and chunkings, a table of bad server bytes),
// the header timing of SsClientStream on a tap, the adapter's refusals, and
// ss-server (shadowsocks-libev) on loopback for every AEAD method, TCP and UDP.

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include <koru_common/time/clock.hpp>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/aes.h>

#include <koru_common/base64.hpp>
#include <koru_common/crypto/blake3.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/stream_readiness.hpp>
#include <koru_common/task_local.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include "shadowsocks/protocol.hpp"
#include "shadowsocks/adapter.hpp"

#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

namespace ss = koru_proxy::shadowsocks;
using koru_common::Metadata;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;
using koru_proxy::socks_addr::Target;
using proxy_test::run_bounded;
using Bytes = std::vector<std::uint8_t>;

// Loopback address that most sockets, servers and targets in these tests use, so traffic stays on
// the host.
const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");

using proxy_test::hex;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

using proxy_test::to;

// Pins the key chain in order: password to master key, master key plus salt to session subkey,
// subkey to sealed bytes. A fault in an early step changes the later values too, so the first
// failing expectation is the one to look at.
TEST(ShadowsocksKeys, PasswordKeySubkeyAndCounterNonceMatchReferenceValues) {
  EXPECT_EQ(hex(ss::password_key("foobar", 32)), "385eca68fa78fde5e2e1d66573bf6a2f416a0e04282af97fcf3383169a880649");
  // The 16-byte key equals the first half of the 32-byte key above. A derivation that mixed the
  // wanted length into its output would give unrelated bytes here and fail.
  EXPECT_EQ(hex(ss::password_key("foobar", 16)), "384b0bd16b867fa3ba51696d735b80b8");
  Bytes salt(32);
  // Salt bytes 0, 1, 2 up to 31: they are all different, so a salt that was truncated, reordered
  // or repeated would give another subkey.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  const auto subkey = ss::session_subkey(ss::password_key("foobar", 32), salt);
  EXPECT_EQ(hex(subkey), "c4f0e9818348b2f30188d82b37a4cddc9f5ea531070ec67225160209faff573c");
  // A length and a payload: nonce 0, then nonce 1 (little-endian counter).
  const struct {
    ss::Method method;
    std::string sealed;
  } cases[] = {
      {ss::Method::Aes256Gcm, "26f9be83b7ef304a4e248038bf9e2e6680cd4f761ca4420d8bd4ed80f25bb19a832d5bcd4ab426"},
      {ss::Method::Chacha20IetfPoly1305,
       "5d928c1cfb3122f507f35f22a7e52bf8f7bfc7e7dd301fb288ad174e3e1e3ac4c53ea7748f656e"},
  };
  // Sealing appends to `out`, so one buffer collects both records: 2 + 16 bytes for the length and
  // 5 + 16 for "hello", 39 bytes or 78 hex digits. Both go through the same cipher object because
  // it carries the counter; a fresh object for the payload would start at nonce 0 again and miss
  // the reference value.
  for (const auto& c : cases) {
    ss::AeadCipher cipher(c.method, subkey);
    Bytes out;
    cipher.seal(Bytes{0x00, 0x05}, out);
    cipher.seal(text("hello"), out);
    EXPECT_EQ(hex(out), c.sealed) << ss::method_name(c.method);
  }
}

// Checks that parsing a name and printing the method are inverses, so a name can go from
// configuration to method and back without changing. The refused list shows that matching is case
// sensitive ("AES-256-GCM" fails) and that an empty name is an error, not a default.
TEST(ShadowsocksKeys, CipherNames) {
  for (std::string_view name : {"none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                "2022-blake3-chacha20-poly1305"}) {
    auto m = ss::parse_method(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(ss::method_name(*m), name);
  }
  for (std::string_view name : {"rc4-md5", "aes-256-cfb", "AES-256-GCM", ""}) {
    auto m = ss::parse_method(name);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error(), fmt::format("ss: cipher '{}' is not supported", name));
  }
}

// The server side of one TCP connection, from the same primitives: it reads
// the client's salt and chunks and seals its own.
struct TestServer {
  // The salt of a connection is as long as the method's key, so `key.size()` doubles as the salt
  // length in the methods below. `reader` and `writer` stay null until decode() and start() create
  // them, and each holds the counter of its own direction.
  ss::Method method;
  Bytes key;
  std::unique_ptr<ss::AeadCipher> reader;
  std::unique_ptr<ss::AeadCipher> writer;
  Bytes salt;

  // Stretches the password to the key size of the method, as the client's configuration does, so
  // two sides given the same method and password agree without sharing an object.
  TestServer(ss::Method m, std::string_view password) : method(m), key(ss::password_key(password, ss::key_size(m))) {}

  // Decodes everything the client sent.
  Bytes decode(std::span<const std::uint8_t> wire) {
    // Takes a whole connection from its first byte: the salt comes first, then pairs of sealed
    // length and sealed payload. `wire` must hold at least the salt, which is why callers skip
    // decoding when nothing was sent. The reader is made anew on each call, so a stream cannot be
    // decoded in two halves.
    std::size_t pos = key.size();
    reader = std::make_unique<ss::AeadCipher>(method, ss::session_subkey(key, wire.first(key.size())));
    Bytes plain;
    while (pos < wire.size()) {
      std::array<std::uint8_t, 2> len{};
      // A sealed length is 18 bytes: 2 of length and a 16-byte tag. The payload after it takes n +
      // 16. Length and payload use up one counter value each, so opening must follow the wire
      // order exactly.
      EXPECT_TRUE(reader->open(wire.subspan(pos, 18), len.data()));
      pos += 18;
      // The length is big-endian: bytes 0x20 0x00 give 8192. The bound checked next is 16383, the
      // largest chunk the protocol allows, so a client that packs too much into one chunk fails
      // here even though its seal is good.
      const std::size_t n = (len[0] << 8) | len[1];
      EXPECT_LE(n, ss::kMaxChunk);
      Bytes piece(n);
      EXPECT_TRUE(reader->open(wire.subspan(pos, n + 16), piece.data()));
      pos += n + 16;
      plain.insert(plain.end(), piece.begin(), piece.end());
    }
    return plain;
  }

  Bytes start() {
    // A fixed salt keeps the reply bytes the same on each run, so test cases can edit them at
    // known offsets. It must be called before chunk(), which uses the writer made here, and the
    // returned salt has to open the reply or the client would derive another subkey.
    salt.assign(key.size(), 0x5A);
    writer = std::make_unique<ss::AeadCipher>(method, ss::session_subkey(key, salt));
    return salt;
  }
  // `claimed` goes into the sealed length independently of the real size of `piece`, so a case can
  // announce a length it does not honour. With claimed = 0x4000 the two bytes are 0x40 0x00,
  // correctly sealed, and the client must reject the value itself. Each call advances the writer's
  // counter by two.
  void chunk(Bytes& out, std::span<const std::uint8_t> piece, std::size_t claimed) {
    writer->seal(Bytes{static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)}, out);
    writer->seal(piece, out);
  }
};

// Everything `client` wrote into a pipe, and what it read back of `reply`.
struct PipeRun {
  Bytes wire;
  std::string read;  // the bytes read, then "|" and the error text if any
};

TEST(ShadowsocksStream, RoundTripsUnderRandomWriteSizesAndChunkings) {
  // A fixed seed makes the sizes and contents repeat from run to run, so a failure can be
  // reproduced. All draws come from this one generator, so adding a draw anywhere shifts the ones
  // after it.
  std::mt19937 rng(7);
  for (ss::Method method : {ss::Method::Aes128Gcm, ss::Method::Aes256Gcm, ss::Method::Chacha20IetfPoly1305,
                            ss::Method::XChacha20IetfPoly1305}) {
    for (int round = 0; round < 4; ++round) {
      Bytes upload(std::uniform_int_distribution<std::size_t>(1, 70000)(rng));
      for (auto& b : upload) b = static_cast<std::uint8_t>(rng());
      // The download may be empty while the upload has at least one byte. An empty download leaves
      // a reply that is just the salt, which the client must read as a normal end.
      Bytes download(std::uniform_int_distribution<std::size_t>(0, 70000)(rng));
      for (auto& b : download) b = static_cast<std::uint8_t>(rng());
      TestServer server(method, "pw");
      Bytes reply = server.start();
      for (std::size_t pos = 0; pos < download.size();) {
        // The draw starts at 0, so some chunks carry no payload. The client has to pass over them
        // within a read: if it returned 0 for one, the read loop below would take that for the end
        // and `got` would come out short.
        const std::size_t n = std::min(download.size() - pos, std::uniform_int_distribution<std::size_t>(0, ss::kMaxChunk)(rng));
        server.chunk(reply, std::span(download).subspan(pos, n), n);
        pos += n;
      }
      Bytes wire;
      Bytes got;
      ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // One coroutine plays both ends in turn, so the whole upload has to fit in the pipe before
        // anything reads it. A size of 1 << 22 is 4194304 against at most 70000 bytes plus salt,
        // header and tags; with a small pipe the writes would block forever.
        auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 22);
        auto config = ss::ServerConfig::create(ss::method_name(method), "pw");
        ss::ClientStream client(std::move(ours), *config, Target::domain("example.com", 443));
        for (std::size_t pos = 0; pos < upload.size();) {
          const std::size_t n = std::min(upload.size() - pos, std::uniform_int_distribution<std::size_t>(1, 40000)(rng));
          // A write may accept less than it was offered, so the position moves by the count
          // returned and the rest is offered again. A success with a count of 0 would loop without
          // progress, which is why it is treated as a failure.
          auto w = co_await client.write(std::span(upload).subspan(pos, n));
          EXPECT_TRUE(w && *w > 0);
          if (!w || *w == 0) co_return;
          pos += *w;
        }
        // Ending the client's direction first lets the drain loop below stop at the end of the
        // stream. The reply is sent after that, so the client is also shown to keep reading once
        // its own sending side is closed.
        co_await client.shutdown();
        wire = Bytes();
        std::array<std::uint8_t, 65536> b{};
        for (;;) {
          auto n = co_await theirs->read(b);
          if (!n || *n == 0) break;
          wire.insert(wire.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        (void)co_await koru_common::write_all(*theirs, reply);
        co_await theirs->shutdown();
        for (;;) {
          std::array<std::uint8_t, 777> small{};
          // Reads of 1 to 777 bytes are mostly far smaller than a chunk, so the client has to keep
          // the opened remainder between calls and hand it out in order.
          auto n = co_await client.read(std::span(small).first(std::uniform_int_distribution<std::size_t>(1, 777)(rng)));
          EXPECT_TRUE(n);
          if (!n || *n == 0) break;
          got.insert(got.end(), small.begin(), small.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }));
      // The first plaintext is the target address: type 0x03 for a domain, length 11 for
      // "example.com", the name, then the port in network order, 0x01BB = 443. The upload must
      // follow without a gap, wherever the chunk borders fell.
      Bytes expected{0x03, 11};
      const std::string host = "example.com";
      expected.insert(expected.end(), host.begin(), host.end());
      expected.insert(expected.end(), {0x01, 0xBB});
      expected.insert(expected.end(), upload.begin(), upload.end());
      EXPECT_EQ(server.decode(wire), expected) << ss::method_name(method);
      EXPECT_EQ(got, download) << ss::method_name(method);
    }
  }
}

// Feeds one prepared server reply to a fresh client and returns what it read, followed by "|" and
// the error text when reading failed. "hung" stays in place if the bounded run stops before the
// coroutine finishes, so a stuck read shows up as a wrong string.
std::string read_reply(const Bytes& reply) {
  std::string out = "hung";
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
    auto config = ss::ServerConfig::create("aes-256-gcm", "pw");
    ss::ClientStream client(std::move(ours), *config, Target::domain("h", 1));
    (void)co_await koru_common::write_all(*theirs, reply);
    // The end of the stream is what tells a cut reply from one still on its way. Without this
    // shutdown the truncated cases would wait for more bytes instead of reporting where the stream
    // ended.
    co_await theirs->shutdown();
    out = co_await proxy_test::read_to_end_or_error(client);
  });
  return out;
}

TEST(ShadowsocksStream, BadServerBytesGiveTheirErrors) {
  // Builds the valid base reply the cases damage. With aes-256-gcm it is 68 bytes: a 32-byte salt,
  // an 18-byte sealed length and 2 + 16 bytes of payload. The offsets used below rest on this
  // layout.
  auto good = [] {
    TestServer s(ss::Method::Aes256Gcm, "pw");
    Bytes out = s.start();
    s.chunk(out, text("ok"), 2);
    return out;
  };
  struct Case {
    std::string name;
    Bytes reply;
    std::string want;
  };
  std::vector<Case> cases;
  // A server that closes without sending a byte is a plain end, with no error. Only once part of
  // the salt has arrived does the end count as a truncation, as the next case but one shows with
  // 10 of 32 bytes.
  cases.push_back({"empty", {}, ""});
  cases.push_back({"good", good(), "ok"});
  {
    Bytes b = good();
    b.resize(10);
    cases.push_back({"cut salt", b, "|ss: stream ended inside the server's salt"});
  }
  {
    Bytes b = good();
    // Leaves the whole salt and 10 of the 18 bytes of the sealed length, so the cut falls inside a
    // chunk and not on a border, where it would be a normal end.
    b.resize(32 + 10);
    cases.push_back({"cut length", b, "|ss: stream ended inside a chunk"});
  }
  {
    Bytes b = good();
    // One byte short of the final tag. The length has already opened correctly, so the client
    // knows how much is due and must report the missing byte without handing out "ok".
    b.pop_back();
    cases.push_back({"cut payload", b, "|ss: stream ended inside a chunk"});
  }
  {
    Bytes b = good();
    // Byte 32 is the first one after the salt, the high byte of the encrypted length. Flipping a
    // bit there must fail on the tag before the length is used for anything.
    b[32] ^= 1;
    cases.push_back({"forged length", b, "|ss: chunk length does not authenticate"});
  }
  {
    Bytes b = good();
    // The last byte belongs to the payload's tag, so the length still opens and the error must
    // name the payload. Together with the case above this tells the two checks apart.
    b.back() ^= 1;
    cases.push_back({"forged payload", b, "|ss: chunk payload does not authenticate"});
  }
  {
    TestServer s(ss::Method::Aes256Gcm, "pw");
    Bytes b = s.start();
    // 0x4000 is 16384, one more than the limit. The seal on the length is valid, so the refusal
    // comes from the range check and not from authentication, and it comes before the client waits
    // for a payload of that size.
    s.chunk(b, text("x"), 0x4000);
    cases.push_back({"oversized", b, "|ss: chunk length 16384 exceeds 16383"});
  }
  {
    // Same salt and method but another password, so the subkeys differ. The mismatch surfaces at
    // the first sealed record, the length, with the same error as a forged one.
    TestServer s(ss::Method::Aes256Gcm, "other");
    Bytes b = s.start();
    s.chunk(b, text("x"), 1);
    cases.push_back({"wrong key", b, "|ss: chunk length does not authenticate"});
  }
  {
    // Whole chunks behind the first one are opened within the same read,
    // one larger than the reader's 64 bytes through the chunk buffer.
    TestServer s(ss::Method::Aes256Gcm, "pw");
    Bytes b = s.start();
    s.chunk(b, text("ok"), 2);
    s.chunk(b, text("go"), 2);
    const std::string big(100, 'z');
    s.chunk(b, text(big), big.size());
    s.chunk(b, text("!"), 1);
    cases.push_back({"several chunks", b, "okgo" + big + "!"});
  }
  {
    TestServer s(ss::Method::Aes256Gcm, "pw");
    Bytes b = s.start();
    s.chunk(b, text("ok"), 2);
    s.chunk(b, text("go"), 2);
    // The flip must happen before "on" is appended, while the last byte of the buffer is still in
    // the tag of "go". The expected text shows that "ok" is delivered first, that the error comes
    // on a later read, and that nothing behind the bad chunk is handed out.
    b.back() ^= 1;
    s.chunk(b, text("on"), 2);
    cases.push_back({"forged payload behind a good chunk", b, "ok|ss: chunk payload does not authenticate"});
  }
  for (const auto& c : cases) EXPECT_EQ(read_reply(c.reply), c.want) << c.name;
}

// Covers the datagram form, where a packet stands alone with its own salt and a single seal over
// address and payload. The last part uses method "none" to reach the address parser directly,
// without having to seal broken headers.
TEST(ShadowsocksPacket, SealsAndOpensAndRefusesForgeries) {
  auto config = ss::ServerConfig::create("chacha20-ietf-poly1305", "pw");
  const Target target = Target::socket(SocketAddr{kV4, 53});
  Bytes packet = ss::seal_packet(*config, target, text("query"));
  // 32 bytes of salt, 7 of address (type, four IPv4 bytes, two port bytes), 5 of "query" and a
  // 16-byte tag: 60 in all.
  ASSERT_EQ(packet.size(), 32 + 7 + 5 + 16);
  // Opening works in place: the result gives an offset and size into the buffer passed in, which
  // then holds the plaintext. The test therefore opens a copy and keeps `packet` sealed for the
  // damaged variants below.
  Bytes copy = packet;
  auto opened = ss::open_packet(*config, copy);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->source, target);
  EXPECT_EQ(Bytes(copy.begin() + static_cast<std::ptrdiff_t>(opened->offset),
                  copy.begin() + static_cast<std::ptrdiff_t>(opened->offset + opened->size)),
            text("query"));
  Bytes forged = packet;
  // Byte 40 lies behind the 32-byte salt and the 7-byte address, in the encrypted payload. One
  // changed bit makes the whole packet fail, so no part of it may be used, its address included.
  forged[40] ^= 0x80;
  EXPECT_EQ(ss::open_packet(*config, forged).error(), "packet does not authenticate");
  // 40 bytes cannot hold the 32-byte salt and a 16-byte tag, 48 together, so the size check
  // refuses the packet before any decryption.
  Bytes short_packet(packet.begin(), packet.begin() + 40);
  EXPECT_EQ(ss::open_packet(*config, short_packet).error(), "packet of 40B is too short");
  auto none = ss::ServerConfig::create("none", "");
  // With "none" there is no salt and no tag, so the buffer starts with the address header. 0x07 is
  // no known address type; the next case has the IPv4 type 0x01 but two bytes after it where six
  // are needed.
  Bytes bad{0x07, 1, 2};
  EXPECT_EQ(ss::open_packet(*none, bad).error(), "unknown address type");
  Bytes cut{0x01, 1, 2};
  EXPECT_EQ(ss::open_packet(*none, cut).error(), "truncated address header");
}

// What a tap in front of the server saw of SsClientStream: the chunks it
// decoded, in the order of the inner writes.
struct Tap {
  std::vector<std::size_t> writes;  // bytes per inner write
  Bytes plain;                      // everything decoded
};

// A stream that records the sizes of the writes reaching it.
class RecordingStream final : public koru_common::ProxyStream {
 public:
  // `writes` is borrowed, not owned: the vector must outlive the stream. The wrapper sits between
  // the Shadowsocks stream and the transport, so it sees sealed bytes and shows how the client
  // groups them into writes.
  RecordingStream(ProxyStreamPtr inner, std::vector<std::size_t>* writes) : inner_(std::move(inner)), writes_(writes) {}
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // Reads, flushes and shutdowns pass straight through, so the recorder changes neither timing
    // nor data in the other direction.
    return inner_->read(buf);
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    // The size is noted before the inner write runs, so an entry records a write that was asked
    // for, even if the inner stream takes less or fails.
    writes_->push_back(data.size());
    return inner_->write(data);
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  ProxyStreamPtr inner_;
  std::vector<std::size_t>* writes_;
};

using Step = std::function<asio::awaitable<std::string>(koru_proxy::SsClientStream&)>;

// Runs `steps` on an SsClientStream over a tap; returns the steps' notes and
// what the tap saw. Once `reply_after` bytes have arrived the server answers
// with one chunk "hi".
std::pair<std::string, Tap> tapped(std::string_view cipher, std::vector<Step> steps, std::size_t reply_after = 0) {
  using namespace asio::experimental::awaitable_operators;
  Tap tap;
  // Replaced only after the steps and the shutdown have finished. If the run is cut off by its
  // time limit, the caller compares against "hung" and fails with a readable value.
  std::string notes = "hung";
  Bytes wire;
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
    auto config = ss::ServerConfig::create(cipher, "pw");
    // The recorder goes under the library's stream, so the sizes include salt, lengths and tags.
    // `config` lives in the coroutine, next to the stream built from it.
    auto library = std::make_unique<ss::ClientStream>(std::make_unique<RecordingStream>(std::move(ours), &tap.writes),
                                                      *config, Target::domain("h", 80));
    // The flag lets the stream hold its header back for a first payload, and it is off for "none".
    // The silence of 0 ms means that a client that reads first sends the header without a
    // noticeable delay, so the tests need no real waiting.
    koru_proxy::SsClientStream stream(std::move(library), config->method != ss::Method::None, ex,
                                      std::chrono::milliseconds(0));
    auto client = [&]() -> asio::awaitable<void> {
      std::string n;
      for (auto& step : steps) n += co_await step(stream) + ";";
      // Shutting down ends the server's read loop. The joint wait at the end needs both sides to
      // return, so without it a run with correct steps would still hang.
      co_await stream.shutdown();
      notes = n;
    };
    auto server = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 65536> b{};
      bool replied = false;
      for (;;) {
        auto n = co_await theirs->read(b);
        if (!n || *n == 0) break;
        wire.insert(wire.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
        // The answer goes out once, as soon as the collected bytes reach the threshold. A
        // threshold of 0 means no answer at all, which suits steps that only write.
        if (reply_after > 0 && !replied && wire.size() >= reply_after) {
          replied = true;
          TestServer reply(*ss::parse_method(cipher), "pw");
          Bytes out = reply.start();
          reply.chunk(out, text("hi"), 2);
          (void)co_await koru_common::write_all(*theirs, out);
        }
      }
    };
    // Both sides run at the same time. A step that waits for an answer can finish only while the
    // server side is reading, so running them one after the other would deadlock.
    co_await (client() && server());
  });
  // Decoding needs a salt at the front, so a run that sent nothing leaves `plain` empty. Method
  // "none" has neither salt nor seals: the raw bytes are already the plaintext.
  if (!wire.empty()) {
    if (cipher == "none") {
      tap.plain = wire;
    } else {
      TestServer server(*ss::parse_method(cipher), "pw");
      tap.plain = server.decode(wire);
    }
  }
  return {notes, tap};
}

// The note reports how many bytes the stream accepted, not how many were offered: write_of(20000)
// gives "w8192" when the first write is cut. The buffer lives in the coroutine, so it stays valid
// while the write is suspended.
Step write_of(std::size_t n) {
  return [n](koru_proxy::SsClientStream& s) -> asio::awaitable<std::string> {
    Bytes data(n, 'a');
    auto w = co_await s.write(data);
    co_return w ? fmt::format("w{}", *w) : w.error().message();
  };
}

// A read before any write: it returns once the server answers.
Step first_read() {
  return [](koru_proxy::SsClientStream& s) -> asio::awaitable<std::string> {
    std::array<std::uint8_t, 16> b{};
    auto n = co_await s.read(b);
    co_return n ? std::string(reinterpret_cast<const char*>(b.data()), *n) : n.error().message();
  };
}

TEST(SsClientStream, HeaderTiming) {
  // The plaintext header for "h" and port 80: domain type 3, length 1, the name, then 0x00 0x50.
  // It is 5 bytes, the constant 5 in the expected sizes below.
  const Bytes header{0x03, 1, 'h', 0x00, 0x50};
  struct Case {
    std::string name;
    std::string cipher;
    std::vector<Step> steps;
    std::string notes;
    std::size_t plain;  // bytes the server decodes (header included)
    std::size_t writes;
  };
  // Each case fixes three things: what the steps reported, how many plain bytes arrived and how
  // many writes carried them. Offering 20000 bytes first takes 8192, so the second step writes the
  // remaining 11808. In the xchacha20 case four steps give three writes, because a second empty
  // write after the header has nothing left to send.
  const std::vector<Case> cases = {
      {"header rides with the first payload", "aes-128-gcm", {write_of(100)}, "w100;", 5 + 100, 1},
      {"first write cut to 8192", "aes-128-gcm", {write_of(20000), write_of(11808)}, "w8192;w11808;",
       5 + 8192 + 11808, 2},
      {"empty first write sends the header alone", "aes-128-gcm", {write_of(0), write_of(10)}, "w0;w10;", 5 + 10, 2},
      // The writer rests after the header alone; its counter goes on at the next writes.
      {"header alone, then two writes (aes-256-gcm)", "aes-256-gcm", {write_of(0), write_of(10), write_of(3)},
       "w0;w10;w3;", 5 + 10 + 3, 3},
      {"header alone, then two writes (chacha20)", "chacha20-ietf-poly1305", {write_of(0), write_of(10), write_of(3)},
       "w0;w10;w3;", 5 + 10 + 3, 3},
      {"header alone, then two writes (xchacha20)", "xchacha20-ietf-poly1305",
       {write_of(0), write_of(0), write_of(10), write_of(3)}, "w0;w0;w10;w3;", 5 + 10 + 3, 3},
      {"shutdown before any write sends nothing", "aes-128-gcm", {}, "", 0, 0},
      {"method none: header alone, then the data", "none", {write_of(10)}, "w10;", 5 + 10, 2},
  };
  for (const auto& c : cases) {
    auto [notes, tap] = tapped(c.cipher, c.steps);
    EXPECT_EQ(notes, c.notes) << c.name;
    EXPECT_EQ(tap.plain.size(), c.plain) << c.name;
    EXPECT_EQ(tap.writes.size(), c.writes) << c.name;
    // The shutdown case decodes to nothing, and comparing its first five bytes would read past the
    // end of an empty vector.
    if (c.plain > 0) {
      EXPECT_EQ(Bytes(tap.plain.begin(), tap.plain.begin() + 5), header) << c.name;
    }
  }
}

TEST(SsClientStream, SilentClientSendsTheHeaderAlone) {
  // The silence is set to zero here: the header leaves alone as soon as the
  // client reads first, before it has written.
  // The server answers only once the header has arrived.
  auto [notes, tap] = tapped("aes-128-gcm", {first_read(), write_of(7)}, 16 + 18 + 5 + 16);
  // "hi" can come back only if the header left during the read: the server waits for 16 + 18 + 5 +
  // 16 = 55 bytes, and the client writes its 7 bytes only after the read has returned. A header
  // held for the first payload would leave both sides waiting and give "hung".
  EXPECT_EQ(notes, "hi;w7;");
  ASSERT_EQ(tap.writes.size(), 2u);
  EXPECT_EQ(tap.writes[0], 16u + 18 + 5 + 16);  // salt, then the header's chunk alone
  EXPECT_EQ(tap.plain.size(), 5u + 7);
}

// Two separate subjects: which destinations can be put into a Shadowsocks address, and what an
// adapter refuses without touching the network.
TEST(ShadowsocksAdapter, TargetsAndRefusals) {
  const std::string host255(255, 'a');
  const std::string host256(256, 'a');
  // The name's length travels in one byte, so 255 is the longest that fits. At 256 the byte would
  // wrap to 0 and the server would read a different address, hence an error and no truncation.
  EXPECT_EQ(koru_proxy::ShadowsocksAdapter::target_address(to(host255, std::nullopt, 1))->to_string(),
            host255 + ":1");
  EXPECT_EQ(koru_proxy::ShadowsocksAdapter::target_address(to(host256, std::nullopt, 1)).error().message(),
            "Not supported: ss: domain target exceeds 255 bytes (256B)");
  // With no host name the target falls back to the IP address. With neither, there is nothing to
  // send the server, and the call must fail instead of making up an address.
  EXPECT_EQ(koru_proxy::ShadowsocksAdapter::target_address(to("", kV4, 9))->to_string(), "127.0.0.1:9");
  EXPECT_EQ(koru_proxy::ShadowsocksAdapter::target_address(to("", std::nullopt, 9)).error().message(),
            "Not supported: ss: connection has no destination");

  auto config = ss::ServerConfig::create("aes-128-gcm", "pw");
  auto adapter = std::make_shared<koru_proxy::ShadowsocksAdapter>("n", "127.0.0.1", 1, *config,
                                                                  koru_proxy::ShadowsocksPlugin{}, false, nullptr);
  EXPECT_FALSE(adapter->support_udp());
  std::string udp;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    // The adapter was built with UDP off. The dial must say so itself, with the option to set, and
    // not rely on the caller having asked support_udp() first.
    auto r = co_await adapter->dial_udp(to("", kV4, 53, koru_common::NetworkType::Udp));
    udp = r ? "ok" : r.error().message();
  }));
  EXPECT_EQ(udp, "Not supported: Shadowsocks UDP is disabled for this proxy (set `udp: true`)");

  EXPECT_TRUE(koru_proxy::ShadowsocksPlugin::from_name("simple-obfs"));
  EXPECT_TRUE(koru_proxy::ShadowsocksPlugin::from_name("obfs"));
  // Plugin names match exactly, capitals included. "obfs-local" is not one of the built-in names
  // here; parse(), used further down, turns it into an external program instead.
  for (std::string_view name : {"Obfs", "obfs-local", "v2ray"}) EXPECT_FALSE(koru_proxy::ShadowsocksPlugin::from_name(name));
}

// A task-local value of the dial's scope that the test can watch.
struct DialMark {};
const koru_common::TaskLocal<std::shared_ptr<DialMark>> kDialMark;

TEST(ShadowsocksAdapter, AStreamKeepsNoneOfTheDialsTaskLocalValues) {
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The listener is never accepted from. The connect completes from its backlog, so the dial
    // succeeds and leaves an idle stream with no peer activity that could wake or end it.
    asio::ip::tcp::acceptor silent(ex, {kV4, 0});  // the kernel completes the connect; nothing answers
    auto config = ss::ServerConfig::create("aes-128-gcm", "pw");
    const std::uint16_t port = silent.local_endpoint().port();
    auto adapter = std::make_shared<koru_proxy::ShadowsocksAdapter>(
        "n", "127.0.0.1", port, *config, koru_proxy::ShadowsocksPlugin{}, false, nullptr);
    auto mark = std::make_shared<DialMark>();
    const std::weak_ptr<DialMark> watched = mark;
    // The only strong reference is moved into the scope, so from here on `watched` shows whether
    // something else still holds the value. A background task started by the dial that inherited
    // the scope's values would keep it alive as long as the stream.
    auto stream = co_await kDialMark.scope(std::move(mark), adapter->dial_tcp(to("", kV4, 80)));
    if (!stream) {
      ADD_FAILURE() << stream.error().message();
      co_return;
    }
    // The scope is over (and the tasks that ran it, a few turns later); an
    // idle stream must not keep what it carried alive.
    for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(watched.expired());
  }));
}

TEST(ShadowsocksAdapter, BuilderRefusesWhatThisBuildCannotRun) {
  // The builder comes from the global registry, as in real configuration loading. The assertion
  // matters because an adapter type that was not registered gives an empty function, and calling
  // that would throw.
  const auto builder = koru_proxy::OutboundBuilderRegistry::global().find(koru_common::AdapterType::Shadowsocks);
  ASSERT_TRUE(builder);
  // Gives a complete, valid node, so each case changes one thing and its outcome can be traced to
  // that change.
  auto entry = [](std::string cipher) {
    koru_proxy::ShadowsocksOptions o;
    o.server = "127.0.0.1";
    o.port = 1;
    o.password = "pw";
    o.cipher = std::move(cipher);
    return o;
  };
  struct Case {
    koru_proxy::ShadowsocksOptions options;
    std::string want;
  };
  // The cases separate what is refused while building from what is left to the first dial. A bad
  // cipher or a known plugin with an unsupported mode fails now; an unknown plugin name is
  // accepted, because it is taken for an external program.
  std::vector<Case> cases;
  cases.push_back({entry("aes-256-gcm"), "ok"});
  // The configuration reader puts "ss: " in front of these texts.
  cases.push_back({entry("rc4-md5"), "cipher 'rc4-md5' is not supported"});
  {
    auto o = entry("aes-256-gcm");
    o.mux = koru_proxy::MuxOptions{};
    o.mux->protocol = koru_proxy::MuxProtocol::Smux;
    cases.push_back({o, "ok"});  // its dials go to the multiplexer
  }
  {
    auto o = entry("aes-256-gcm");
    o.plugin = "v2ray-plugin";
    o.plugin_opts = "mode=quic";
    cases.push_back({o, "v2ray-plugin: unsupported mode 'quic' (only 'websocket' is supported)"});
  }
  {
    auto o = entry("aes-256-gcm");
    o.plugin = "kcptun";
    o.plugin_opts = "key=k;crypt=aes";
    cases.push_back({o, "ok"});
  }
  {
    auto o = entry("aes-256-gcm");
    o.plugin = "my-plugin";
    cases.push_back({o, "ok"});  // started on the first dial
  }
  for (const auto& c : cases) {
    auto built = builder(koru_proxy::OutboundSpec(c.options), koru_proxy::OutboundBuildContext{"n", nullptr});
    EXPECT_EQ(built ? std::string("ok") : built.error().text, c.want);
  }
}

// What came back through an adapter from the local echoes.
struct Echoes {
  std::string tcp, big, udp;
};

// "ping" through the adapter's UDP to the echo on `port`: what came back, or
// the error.
asio::awaitable<std::string> udp_round(koru_common::OutboundAdapter& adapter, std::uint16_t port) {
  // Errors are returned as text, so a caller can compare one string for success and failure alike.
  // The connection lives for the one exchange and is closed when the coroutine ends.
  auto conn = co_await adapter.dial_udp(to("", kV4, port, koru_common::NetworkType::Udp));
  if (!conn) co_return conn.error().message();
  auto sent = co_await (*conn)->send_to(proxy_test::bytes("ping"), SocketAddr{kV4, port});
  if (!sent) co_return sent.error().message();
  std::array<std::uint8_t, 2048> buf{};
  auto got = co_await (*conn)->recv_from(buf);
  if (!got) co_return got.error().message();
  // The sender must be the echo's address, taken from inside the Shadowsocks packet, and not the
  // address of the proxy server that delivered the datagram.
  EXPECT_EQ(got->from, (SocketAddr{kV4, port}));
  co_return std::string(reinterpret_cast<const char*>(buf.data()), got->size);
}

Echoes through(koru_common::OutboundAdapter& adapter, bool udp) {
  // "hung" stands in the TCP field, which the coroutine sets first. After a failed dial it holds
  // the error text and `big` stays empty, so one comparison tells a refused dial from a stalled
  // one.
  Echoes out{"hung", "", ""};
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    // The echo servers run on the same io_context as the client, so no thread or lock is involved.
    // They are locals of the coroutine and stop when it ends, which is why all traffic has to
    // finish inside it.
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    proxy_test::TcpEcho echo(io, kV4);
    proxy_test::UdpEcho uecho(io, kV4, "echo:");
    auto stream = co_await adapter.dial_tcp(to("", kV4, echo.port()));
    if (!stream) {
      out.tcp = stream.error().message();
    } else {
      out.tcp = co_await proxy_test::echo_round(**stream, "hello through ss");
      // 200000 bytes need at least 13 chunks of up to 16383 in each direction, on a stream that
      // has already carried a small exchange. That tests the counters and partial writes over a
      // real socket.
      out.big = co_await proxy_test::echo_round(**stream, std::string(200000, 'z'));
    }
    if (udp) out.udp = co_await udp_round(adapter, uecho.port());
  }));
  return out;
}

// ss-server on loopback in front of local echoes.
class SsServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  // ss-server with the parameter's method on a free port, over TCP and UDP (-u).
  void SetUp() override {
    auto program = proxy_test::find_program("ss-server");
    KORU_REQUIRE_PEER(program, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
    // A port found free can be taken before the server binds it, so the start is wrapped in a
    // helper that is handed a port at a time. `port_` is set on each attempt and ends up as the
    // port of the peer that was kept.
    peer_ = proxy_test::start_on_free_port(proxy_test::PortUse::TcpAndUdp, [&](std::uint16_t p) {
      port_ = p;
      auto ss = proxy_test::Peer::start({*program, "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "test-pass",
                                         "-m", GetParam(), "-u"},
                                        dir_.path() / "ss.log");
      // A running process is not enough: it must accept TCP and this very process must hold the
      // UDP port. Otherwise the peer is dropped and an empty result marks the attempt as failed.
      if (ss && !(proxy_test::accepting(p) && proxy_test::holds_udp_port(ss->pid(), p))) ss.reset();
      return ss;
    });
    ASSERT_TRUE(peer_) << "ss-server did not serve its port";
  }

  // A node for the server, carrying UDP when `udp`.
  std::unique_ptr<koru_proxy::ShadowsocksAdapter> node(bool udp) const {
    // Uses the same method and password as the command line in SetUp(). The last argument, a
    // dialer in front, is null, so the adapter connects to the server directly.
    auto config = ss::ServerConfig::create(GetParam(), "test-pass");
    EXPECT_TRUE(config);
    return std::make_unique<koru_proxy::ShadowsocksAdapter>("ss", "127.0.0.1", port_, config.value(),
                                                            koru_proxy::ShadowsocksPlugin{}, udp, nullptr);
  }

 private:
  // Declared before `peer_` on purpose of order: members are destroyed in reverse, so the server
  // is stopped before the directory holding its log goes away.
  proxy_test::TempDir dir_;
  std::unique_ptr<proxy_test::Peer> peer_;
  std::uint16_t port_ = 0;
};

TEST_P(SsServerTest, TcpAndUdpThroughSsServer) {
  auto adapter = node(true);
  const Echoes got = through(*adapter, true);
  EXPECT_EQ(got.tcp, "hello through ss");
  EXPECT_EQ(got.big, std::string(200000, 'z'));
  // The UDP echo adds "echo:" in front. Its presence shows that the datagram reached the target
  // and was not simply returned by something on the way.
  EXPECT_EQ(got.udp, "echo:ping");
}

// A connection whose server speaks first, as a copy loop waits on it: the
// client stream can be waited on without a read (so without a buffer lent
// to it), the wait alone sends the request header after the silence, and it
// ends when the server's bytes arrive, not before. Bytes a short read left
// behind end the next wait at once and come out whole. The same holds of
// the wait with a handler, which the stream hands on to its socket (never
// running it from inside the call).
TEST_P(SsServerTest, AWaitForTheServersBytesNeedsNoRead) {
  auto adapter = node(false);
  // Both ways of waiting run against the same script, since they take different paths through the
  // stream but must give the same result.
  for (const bool by_handler : {false, true}) {
    SCOPED_TRACE(by_handler ? "handler wait" : "coroutine wait");
    std::string greeted, echoed;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto& io = static_cast<asio::io_context&>(ex.context());
      // The target speaks first, returns exactly three bytes, then reads until the end. That last
      // read keeps the connection open, so an end of stream cannot be mistaken for readiness
      // before the client shuts down.
      proxy_test::ScriptedServer target(io, [](ProxyStreamPtr s) -> asio::awaitable<void> {
        (void)co_await koru_common::write_all(*s, proxy_test::bytes("server first"));
        std::array<std::uint8_t, 3> back{};
        if (co_await koru_common::read_exact(*s, back)) (void)co_await koru_common::write_all(*s, back);
        (void)co_await proxy_test::read_to_end(*s);
      });
      auto stream = co_await adapter->dial_tcp(to("", kV4, target.port()));
      if (!stream) {
        ADD_FAILURE() << stream.error().message();
        co_return;
      }
      // Readiness is an optional interface, found by a cast. Even a stream that has it may decline
      // through waits_readable(), so both are checked before the pointer is used.
      auto* readiness = dynamic_cast<koru_common::StreamReadiness*>(stream->get());
      if (readiness == nullptr || !readiness->waits_readable()) {
        ADD_FAILURE() << "the client stream cannot be waited on";
        co_return;
      }
      EXPECT_FALSE(readiness->readable_now());  // nothing can come before the header has left
      const auto wait = [&]() -> asio::awaitable<void> {
        if (!by_handler) {
          co_await readiness->wait_readable();
          co_return;
        }
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
            [&](auto handler) {
              // The completion handler can only be moved, while the callback passed on has to be
              // copyable. Holding it in a shared pointer bridges the two.
              auto held = std::make_shared<decltype(handler)>(std::move(handler));
              // `ran` is shared because the callback may run after this initiating function has
              // returned. Reading it right after the call shows whether the callback ran inline,
              // which could resume the waiting coroutine before it was fully suspended.
              auto ran = std::make_shared<bool>(false);
              koru_common::async_wait_readable(**stream, ex, {}, [held, ran](const asio::error_code& ec) {
                *ran = true;
                (*held)(ec);
              });
              EXPECT_FALSE(*ran);
            },
            asio::use_awaitable);
      };
      // Each round waits first, then reads what is there without waiting, at
      // most `piece` bytes at a time.
      const auto take = [&](std::size_t want, std::size_t piece) -> asio::awaitable<std::string> {
        std::string got;
        std::array<std::uint8_t, 64> storage{};
        const std::span<std::uint8_t> buf = std::span(storage).first(piece);
        while (got.size() < want) {
          // The wait comes before the read in each round, including rounds where bytes are left
          // from the last one. If such a wait looked only at the socket, it would hang, because
          // the remaining plaintext is already inside the stream.
          co_await wait();
          EXPECT_TRUE(readiness->readable_now());
          auto n = co_await (*stream)->read(buf);
          if (!n || *n == 0) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return got;
      };
      // "server first" has 12 bytes. When it arrives whole, pieces of 5 take it as 5, 5 and 2, so
      // the second and third waits must end on leftover bytes alone.
      auto greeting = take(12, 5);
      greeted = co_await std::move(greeting);
      // With the greeting taken in full, the stream must stop reporting readable. A stale yes here
      // would make a copy loop spin.
      EXPECT_FALSE(readiness->readable_now());
      auto w = co_await (*stream)->write(proxy_test::bytes("bye"));
      EXPECT_TRUE(w && *w == 3);
      auto echo = take(3, 64);
      echoed = co_await std::move(echo);
      (void)co_await (*stream)->shutdown();
    }));
    EXPECT_EQ(greeted, "server first");
    EXPECT_EQ(echoed, "bye");
  }
}

// A dialer-proxy front whose UDP takes socket addresses only: a domain
// target is refused as unsupported, the addresses in `refusing` with
// `refusal`, and the others go out directly. It keeps each target asked for.
class AddressOnlyFront final : public koru_common::TcpDialer {
 public:
  // Marks this dialer as one that goes through another hop, and it also claims UDP support. The
  // adapter therefore tries it and learns about the missing domain support from the error.
  bool is_chained() const noexcept override { return true; }
  bool supports_udp() const override { return true; }
  asio::awaitable<koru_common::IoResult<koru_common::PacketConnPtr>> dial_packet(
      koru_common::DialTarget target, bool lookup_exempt) override {
    // Noted before any check, so refused targets are listed too. The tests rely on this to see the
    // order of the attempts as well as the successful one.
    asked.push_back(target.to_string());
    const auto* address = std::get_if<SocketAddr>(&target.value);
    if (address == nullptr) {
      // Unsupported is the kind that tells the adapter to resolve the name itself and come back
      // with addresses. Another kind would not express that the form of the target is the problem.
      co_return koru_common::fail(
          koru_common::IoError(koru_common::IoErrorKind::Unsupported, "domain targets are not supported"));
    }
    if (std::find(refusing.begin(), refusing.end(), address->ip) != refusing.end())
      co_return koru_common::fail(koru_common::IoError(refusal, "refused here"));
    const koru_common::TcpDialerPtr plain = koru_common::make_plain_tcp_dialer();
    // Addresses not on the list go out through an ordinary dialer, so a case that succeeds carries
    // real datagrams to ss-server.
    co_return co_await plain->dial_packet(std::move(target), lookup_exempt);
  }
  std::vector<asio::ip::address> refusing;
  koru_common::IoErrorKind refusal = koru_common::IoErrorKind::ConnectionRefused;
  std::vector<std::string> asked;
};

// Shadowsocks UDP through a front that refuses domain targets: the server's
// name is resolved here and each address tried in turn; a refusal other than
// "unsupported" moves on to the next address, an unsupported one ends the dial.
TEST(SsServerFront, UdpThroughAFrontThatRefusesDomainTargets) {
  auto program = proxy_test::find_program("ss-server");
  if (!program) {
    // A missing program skips the test on a developer's machine but fails it when CI is "true", so
    // the coverage cannot vanish there unnoticed.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "ss-server is not installed";
    GTEST_SKIP() << "ss-server is not installed (scripts/setup installs shadowsocks-libev)";
  }
  proxy_test::TempDir dir;
  const std::uint16_t port = proxy_test::free_port();
  auto peer = proxy_test::Peer::start(
      {*program, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "test-pass", "-m", "aes-128-gcm", "-u"},
      dir.path() / "ss.log");
  ASSERT_TRUE(proxy_test::accepting(port));
  auto config = ss::ServerConfig::create("aes-128-gcm", "test-pass");
  ASSERT_TRUE(config);
  // A second loopback address on which the peer does not listen, as ss-server is bound to
  // 127.0.0.1.
  const auto other = asio::ip::make_address("127.0.0.3");
  // The server's name gives two loopback addresses; only the second serves.
  auto previous = koru_common::socket_protect::set_platform_lookup(
      [other](const std::string& host, std::uint16_t p) -> koru_common::IoResult<std::vector<SocketAddr>> {
        if (host != "ss-front.test")
          return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::NotFound, host));
        return std::vector<SocketAddr>{{other, p}, {kV4, p}};
      });
  const std::string at = fmt::format(":{}", port);
  struct Case {
    const char* what;
    std::string server;
    std::vector<asio::ip::address> refusing;
    koru_common::IoErrorKind refusal;
    std::string got;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"the name is resolved, a refused address skipped",
       "ss-front.test",
       {other},
       koru_common::IoErrorKind::ConnectionRefused,
       "echo:ping",
       {"ss-front.test" + at, "127.0.0.3" + at, "127.0.0.1" + at}},
      {"every address refused: the last refusal",
       "ss-front.test",
       {other, kV4},
       koru_common::IoErrorKind::ConnectionRefused,
       "Proxy error: ss udp via dialer-proxy 127.0.0.1" + at + ": refused here",
       {"ss-front.test" + at, "127.0.0.3" + at, "127.0.0.1" + at}},
      {"an address refused as unsupported ends the dial",
       "ss-front.test",
       {other},
       koru_common::IoErrorKind::Unsupported,
       "Not supported: ss udp via dialer-proxy 127.0.0.3" + at + ": refused here",
       {"ss-front.test" + at, "127.0.0.3" + at}},
      {"a literal server refused as unsupported",
       "127.0.0.1",
       {kV4},
       koru_common::IoErrorKind::Unsupported,
       "Not supported: ss udp via dialer-proxy 127.0.0.1" + at + ": refused here",
       {"127.0.0.1" + at}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new front for each case keeps the record of asked targets from running over into the next
    // one. It is filled in before the adapter is built and kept by the test so that it can be
    // inspected afterwards.
    auto front = std::make_shared<AddressOnlyFront>();
    front->refusing = c.refusing;
    front->refusal = c.refusal;
    koru_proxy::ShadowsocksAdapter adapter("ss", c.server, port, *config, koru_proxy::ShadowsocksPlugin{},
                                           true, front);
    std::string got = "hung";
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
      proxy_test::UdpEcho uecho(io, kV4, "echo:");
      got = co_await udp_round(adapter, uecho.port());
    }));
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(front->asked, c.asked);
  }
  // The lookup hook is global to the process. Putting the previous one back keeps tests that run
  // later in the same binary from resolving through this one.
  koru_common::socket_protect::set_platform_lookup(std::move(previous));
}

// ss-server on 127.0.0.1:`port` with the test password and `method`, and
// obfs-server in `mode` on `port` in front of the ss-server on `ss_port`;
// their logs in `dir`.
std::unique_ptr<proxy_test::Peer> start_ss_server(const std::string& program, const proxy_test::TempDir& dir,
                                                  std::uint16_t port, const std::string& method) {
  return proxy_test::Peer::start(
      {program, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "test-pass", "-m", method},
      dir.path() / "ss.log");
}

std::unique_ptr<proxy_test::Peer> start_obfs_server(const std::string& program, const proxy_test::TempDir& dir,
                                                    std::uint16_t port, const std::string& mode,
                                                    std::uint16_t ss_port) {
  return proxy_test::Peer::start({program, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                                  "127.0.0.1:" + std::to_string(ss_port)},
                                 dir.path() / "obfs.log");
}

TEST(SsServerObfs, BothModesThroughObfsServer) {
  auto ss_server = proxy_test::find_program("ss-server");
  auto obfs_server = proxy_test::find_program("obfs-server");
  KORU_REQUIRE_PEER(ss_server && obfs_server, "ss-server and obfs-server are needed (scripts/setup)");
  // Each mode gets its own directory, ports and pair of processes, all released at the end of the
  // round, so the second mode starts without anything left from the first.
  for (const std::string mode : {"http", "tls"}) {
    proxy_test::TempDir dir;
    const std::uint16_t ss_port = proxy_test::free_port();
    auto ss_peer = start_ss_server(*ss_server, dir, ss_port, "aes-256-gcm");
    // The Shadowsocks server must be listening before obfs-server is put in front of it; otherwise
    // the first relayed connection could be refused behind a front that looks ready.
    ASSERT_TRUE(proxy_test::accepting(ss_port));
    const std::uint16_t port = proxy_test::free_port();
    auto obfs_peer = start_obfs_server(*obfs_server, dir, port, mode, ss_port);
    ASSERT_TRUE(proxy_test::accepting(port));
    auto plugin = koru_proxy::ShadowsocksPlugin::parse("obfs", "obfs=" + mode + ";obfs-host=www.example.com", "x", 1);
    ASSERT_TRUE(plugin);
    // The adapter dials the port of obfs-server, not that of ss-server, so traffic without the
    // right disguise would not get through. UDP is off, and ss-server is started here without -u.
    koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", port, *ss::ServerConfig::create("aes-256-gcm", "test-pass"),
                                           *plugin, false, nullptr);
    const Echoes got = through(adapter, false);
    EXPECT_EQ(got.tcp, "hello through ss") << mode;
    EXPECT_EQ(got.big, std::string(200000, 'z')) << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, SsServerTest,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "aes-128-gcm" becomes "aes_128_gcm". Distinct methods still give
                           // distinct names, which the framework requires.
                           std::string n = param_info.param;
                           for (auto& ch : n) if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace

namespace {

TEST(Shadowsocks2022, SubkeysMatchB3sumDeriveKey) {
  // b3sum --derive-key "shadowsocks 2022 session subkey" --length N over key || salt.
  Bytes key32(32), key16(16);
  for (std::size_t i = 0; i < 32; ++i) key32[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 16; ++i) key16[i] = static_cast<std::uint8_t>(i);
  // Both calls use a salt as long as the key and expect a subkey of that length too. The overload
  // takes the method because these methods derive their subkey differently from the older ones
  // checked above.
  EXPECT_EQ(hex(ss::session_subkey(ss::Method::Blake3Aes256Gcm, key32, Bytes(32, 0xAA))),
            "998819ee2a98ddfb4b506f1e7dd7b3c226982f191a9db5fdd5bccee92d0975aa");
  EXPECT_EQ(hex(ss::session_subkey(ss::Method::Blake3Aes128Gcm, key16, Bytes(16, 0xAA))),
            "fa63625e504e61ca786442c626df63e1");
  auto config = ss::ServerConfig::create("2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_TRUE(config);
  // The base64 password decodes to the bytes 0 to 31 and is the key itself. No password stretching
  // takes place, which is why the length has to match exactly.
  EXPECT_EQ(config->key, key32);
  // The refusals cover a key of the wrong size, a chain of keys for a method without identity
  // headers, and a chain whose first key has the wrong size although its last one is right. So the
  // size check applies to the identity keys as well as to the user's key.
  const struct {
    std::string cipher, password, want;
  } refused[] = {
      {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODw==",
       "ss: 2022-blake3-aes-256-gcm needs a 32-byte key, the password decodes to 16 bytes"},
      {"2022-blake3-chacha20-poly1305",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       "ss: 2022-blake3-chacha20-poly1305 has no identity headers (several PSKs need an AES 2022 method)"},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:AAECAwQFBgcICQoLDA0ODw==",
       "ss: 2022-blake3-aes-128-gcm needs a 16-byte key, the password decodes to 32 bytes"},
  };
  for (const auto& c : refused) EXPECT_EQ(ss::ServerConfig::create(c.cipher, c.password).error(), c.want);
  EXPECT_TRUE(ss::ServerConfig::create("2022-blake3-aes-128-gcm", "not base64!").error().starts_with(
      "ss: the 2022 key is not valid base64: "));
  // The colon separates keys, so a trailing one leaves an empty last part. It is refused for its
  // size and not dropped, which would have quietly turned the first key into the user's.
  EXPECT_TRUE(ss::ServerConfig::create("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==:").error().starts_with(
      "ss: 2022-blake3-aes-128-gcm needs a 16-byte key"));
  // Identity keys first hop first, the user's key last.
  auto multi = ss::ServerConfig::create("2022-blake3-aes-128-gcm",
                                        "AAAAAAAAAAAAAAAAAAAAAA==:AQEBAQEBAQEBAQEBAQEBAQ==:AgICAgICAgICAgICAgICAg==");
  ASSERT_TRUE(multi) << multi.error();
  // Three parts with colons between them: the first two become identity keys in the order written,
  // and the third is the user's key. The request builder depends on that order, since each header
  // names the key after it.
  EXPECT_EQ(multi->identity_keys, (std::vector<Bytes>{Bytes(16, 0), Bytes(16, 1)}));
  EXPECT_EQ(multi->key, Bytes(16, 2));
}

// One fixed moment in Unix seconds for both sides. With it the timestamp checks give the same
// result on any day and can be tested right at their limits.
constexpr std::int64_t kNow = 1'800'000'000;

// The server side of a 2022 connection from the primitives: it opens the
// request and builds the response header around `salt_echo` and `ts`.
struct Server2022 {
  ss::Method method;
  Bytes key;
  // Filled in by open_request(). The response has to repeat the client's salt, so a reply that
  // echoes it can be built only after the request has been opened.
  Bytes request_salt;

  // The variable header's address, padding and first payload; `rest`, when
  // given, receives the request's reader and the bytes after the request.
  std::string open_request(std::span<const std::uint8_t> wire, Bytes* payload,
                           std::pair<std::unique_ptr<ss::AeadCipher>, Bytes>* rest = nullptr) {
    // Request layout: n bytes of salt, 27 of fixed header (11 plus a tag), then the variable
    // header of `len` plus a tag. The fixed header holds a type byte, 8 bytes of time and 2 of
    // length, and `len` must be known before the second record can be opened.
    const std::size_t n = key.size();
    request_salt.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    auto opener = std::make_unique<ss::AeadCipher>(method, ss::session_subkey(method, key, request_salt));
    ss::AeadCipher& reader = *opener;
    std::array<std::uint8_t, 11> fixed{};
    if (!reader.open(wire.subspan(n, 27), fixed.data())) return "fixed header does not open";
    std::int64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = (ts << 8) | fixed[1 + i];
    // Type 0 marks a client request. The time must equal kNow exactly, because the client runs on
    // a manual clock set to that second.
    if (fixed[0] != 0 || ts != kNow) return "bad fixed header";
    const std::size_t len = (fixed[9] << 8) | fixed[10];
    Bytes variable(len);
    if (!reader.open(wire.subspan(n + 27, len + 16), variable.data())) return "variable header does not open";
    auto addr = koru_proxy::socks_addr::parse(variable);
    // Behind the address come two bytes of padding length, the padding, then the first payload.
    // For "example.com" the address takes 1 + 1 + 11 + 2 = 15 bytes, so the padding length sits at
    // offsets 15 and 16 and the payload starts at 17 plus the padding.
    const std::size_t at = addr->size;
    const std::size_t padding = (variable[at] << 8) | variable[at + 1];
    payload->assign(variable.begin() + static_cast<std::ptrdiff_t>(at + 2 + padding), variable.end());
    if (rest) {
      // Hands over the cipher itself and not just the key: it has opened two records, and the
      // chunks that follow go on from its counter. `reader` refers to the same object, which stays
      // alive in its new owner.
      rest->first = std::move(opener);
      rest->second.assign(wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), n + 27 + len + 16)),
                          wire.end());
    }
    // Tells whether there was padding but not how much, so the expected strings do not depend on
    // the length the client picked.
    return fmt::format("{} pad={}", addr->target.to_string(), padding > 0 ? "yes" : "no");
  }

  // The payloads of the chunks after the request, under the request's reader.
  static std::string open_chunks(ss::AeadCipher& reader_of_request, std::span<const std::uint8_t> wire) {
    // Sizes are checked before slicing, so a cut stream gives a note and not a read past the end.
    // Text opened before the failure is kept in front of the note, which shows how far the counter
    // stayed in step.
    std::string plain;
    for (std::size_t pos = 0; pos < wire.size();) {
      std::array<std::uint8_t, 2> len{};
      if (wire.size() - pos < 18 || !reader_of_request.open(wire.subspan(pos, 18), len.data())) {
        return plain + "|length does not open";
      }
      pos += 18;
      const std::size_t n = (len[0] << 8) | len[1];
      Bytes piece(n);
      if (wire.size() - pos < n + 16 || !reader_of_request.open(wire.subspan(pos, n + 16), piece.data())) {
        return plain + "|payload does not open";
      }
      pos += n + 16;
      plain.append(piece.begin(), piece.end());
    }
    return plain;
  }

  Bytes response(std::uint8_t type, std::int64_t ts, const Bytes& salt_echo, std::string_view payload) {
    // Response layout: a salt of the server's own, one sealed header and one sealed payload. The
    // header carries type, time, the echoed request salt and the payload's length, so the first
    // payload has no length record before it. With a 16-byte key the header is 1 + 8 + 16 + 2 = 27
    // bytes before its tag.
    Bytes salt(key.size(), 0x33);
    Bytes out = salt;
    ss::AeadCipher writer(method, ss::session_subkey(method, key, salt));
    Bytes fixed{type};
    // Writes the time as eight big-endian bytes, highest first. The cast to unsigned keeps the
    // shift well defined for the full range of values.
    for (int i = 7; i >= 0; --i) fixed.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(ts) >> (8 * i)));
    fixed.insert(fixed.end(), salt_echo.begin(), salt_echo.end());
    fixed.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    fixed.push_back(static_cast<std::uint8_t>(payload.size()));
    writer.seal(fixed, out);
    writer.seal(text(payload), out);
    return out;
  }
};

TEST(Shadowsocks2022, RequestAndResponseAgainstAServerFromThePrimitives) {
  struct Case {
    std::string name;
    std::string first_write;
    std::function<Bytes(Server2022&)> reply;
    std::string want_request;
    std::string want_read;
  };
  // A reply 5 s ahead passes, while 31 s behind falls just outside the 30 s window. The other
  // refusals each change one header field and keep the seal valid, so they test the check on that
  // field. The cut at 40 bytes lies inside the sealed header for both salt sizes, 16 and 32. An
  // empty first write must be padded, so that the header is not sent bare.
  const std::vector<Case> cases = {
      {"payload rides", "GET /", [](Server2022& s) { return s.response(1, kNow + 5, s.request_salt, "200 OK"); },
       "example.com:80 pad=no|GET /", "200 OK"},
      {"empty first write pads", "", [](Server2022& s) { return s.response(1, kNow, s.request_salt, "x"); },
       "example.com:80 pad=yes|", "x"},
      {"unmatched salt", "a", [](Server2022& s) { return s.response(1, kNow, Bytes(s.key.size(), 9), "x"); },
       "example.com:80 pad=no|a", "|received TCP response header with unmatched salt"},
      {"client type", "a", [](Server2022& s) { return s.response(0, kNow, s.request_salt, "x"); },
       "example.com:80 pad=no|a", "|ss: response header type 0 is not a server response"},
      {"stale timestamp", "a", [](Server2022& s) { return s.response(1, kNow - 31, s.request_salt, "x"); },
       "example.com:80 pad=no|a", "|ss: response timestamp is -31 s off (the window is 30 s)"},
      {"cut header", "a", [](Server2022& s) { auto r = s.response(1, kNow, s.request_salt, "x"); r.resize(40); return r; },
       "example.com:80 pad=no|a", "|ss: stream ended inside the response header"},
  };
  for (const std::string cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    const std::string password = cipher == "2022-blake3-aes-128-gcm" ? "AAECAwQFBgcICQoLDA0ODw=="
                                                                     : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    for (const auto& c : cases) {
      auto config = ss::ServerConfig::create(cipher, password);
      ASSERT_TRUE(config) << config.error();
      // Replaces the configuration's clock before the client is built. Both the time in the
      // request and the check of the response then use kNow.
      config->time = std::make_shared<koru_common::time::ManualTimeSource>(
        std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
      Server2022 server{config->method, config->key, {}};
      std::string request = "hung", read;
      ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
        ss::ClientStream client(std::move(ours), *config, Target::domain("example.com", 80));
        (void)co_await client.write(text(c.first_write));
        std::array<std::uint8_t, 4096> buf{};
        auto n = co_await theirs->read(buf);
        Bytes payload;
        // The request is opened before the reply is made, because the reply functions read the
        // salt stored here. In the opposite order the echoed salt would be empty and the good
        // cases would fail.
        request = server.open_request(std::span(buf).first(n ? *n : 0), &payload);
        request += "|" + std::string(payload.begin(), payload.end());
        (void)co_await koru_common::write_all(*theirs, c.reply(server));
        co_await theirs->shutdown();
        for (;;) {
          auto r = co_await client.read(buf);
          // Bytes read so far stay in `read` and the error goes behind a "|". The bad cases expect
          // nothing in front of it, which shows that no payload is released before the header has
          // passed its checks.
          if (!r) {
            read += "|" + r.error().message();
            break;
          }
          if (*r == 0) break;
          read.append(reinterpret_cast<const char*>(buf.data()), *r);
        }
      }));
      EXPECT_EQ(request, c.want_request) << cipher << " " << c.name;
      EXPECT_EQ(read, c.want_read) << cipher << " " << c.name;
    }
  }
}

// Two empty writes come first. The first sends the padded header; the second must send nothing, or
// a record would sit between the header and "later" and the chunks would not open as expected.
TEST(Shadowsocks2022, WritesAfterTheHeaderAloneOpenInOrder) {
  for (const std::string cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    const std::string password = cipher == "2022-blake3-aes-128-gcm" ? "AAECAwQFBgcICQoLDA0ODw=="
                                                                     : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    auto config = ss::ServerConfig::create(cipher, password);
    ASSERT_TRUE(config) << config.error();
    config->time = std::make_shared<koru_common::time::ManualTimeSource>(
        std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    Server2022 server{config->method, config->key, {}};
    std::string request = "hung", chunks;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
      ss::ClientStream client(std::move(ours), *config, Target::domain("example.com", 80));
      (void)co_await client.write({});
      (void)co_await client.write({});
      (void)co_await client.write(text("later"));
      (void)co_await client.write(text("more"));
      // Ends the stream so that the loop below can collect what was sent in one buffer. How the
      // writes were cut on the way then no longer matters.
      co_await client.shutdown();
      Bytes wire;
      std::array<std::uint8_t, 4096> buf{};
      for (;;) {
        auto n = co_await theirs->read(buf);
        if (!n || *n == 0) break;
        wire.insert(wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      Bytes payload;
      std::pair<std::unique_ptr<ss::AeadCipher>, Bytes> rest;
      // The request's reader and the bytes behind the request are passed on, so the chunks are
      // opened with the counter that the header left behind. "latermore" comes out only if the
      // client's counter stood at the same place after its pause.
      request = server.open_request(wire, &payload, &rest);
      request += "|" + std::string(payload.begin(), payload.end());
      chunks = rest.first ? Server2022::open_chunks(*rest.first, rest.second) : "no request";
    }));
    EXPECT_EQ(request, "example.com:80 pad=yes|") << cipher;
    EXPECT_EQ(chunks, "latermore") << cipher;
  }
}

// What a relay holding identity key `ipsk` finds in the identity header of
// a request: the BLAKE3 hash of the next key, under a subkey of the salt
// (TCP) or XORed with the separate header under the key itself (UDP).
std::array<std::uint8_t, 16> open_identity(std::span<const std::uint8_t> ipsk, std::span<const std::uint8_t> block,
                                           std::span<const std::uint8_t> salt, const std::uint8_t* separate) {
  // Works on a copy of the key, since the TCP branch overwrites it with the derived subkey of the
  // same length. A null `separate` selects that branch, which needs the salt; with `separate`
  // given, the salt is not read.
  Bytes key(ipsk.begin(), ipsk.end());
  if (!separate) {
    Bytes material = key;
    material.insert(material.end(), salt.begin(), salt.end());
    koru_common::crypto::blake3::derive_key("shadowsocks 2022 identity subkey", material, key);
  }
  AES_KEY aes;
  // The header is a single 16-byte AES block with no tag, so a wrong key still gives 16 bytes
  // without an error. The caller has to compare them with the expected hash to learn whether the
  // key was right.
  AES_set_decrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &aes);
  std::array<std::uint8_t, 16> out{};
  AES_decrypt(block.data(), out.data(), &aes);
  if (separate) {
    for (int i = 0; i < 16; ++i) out[i] ^= separate[i];
  }
  return out;
}

std::array<std::uint8_t, 16> hash16(std::span<const std::uint8_t> key) {
  // An identity header has room for 16 bytes, so the first 16 of the 32-byte hash stand for the
  // key.
  const auto d = koru_common::crypto::blake3::hash(key);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(d.begin(), 16, out.begin());
  return out;
}

// The keys of a chain: identity keys of `hops` relays, then the user's.
std::string chain_password(std::size_t key_bytes, std::size_t hops) {
  std::string out;
  // Runs to `hops` inclusive and gives one key more than there are relays. For hops = 1 the keys
  // are filled with 0x40 and 0x41: they differ at each position, so a header naming the wrong key
  // cannot match.
  for (std::size_t i = 0; i <= hops; ++i) {
    const Bytes key(key_bytes, static_cast<std::uint8_t>(0x40 + i));
    if (i) out += ":";
    out += koru_common::base64::encode_standard(key);
  }
  return out;
}

TEST(Shadowsocks2022, IdentityHeadersNameEachNextKeyOverTcp) {
  for (const std::string cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    const std::size_t size = cipher == "2022-blake3-aes-128-gcm" ? 16 : 32;
    for (std::size_t hops : {1u, 2u}) {
      auto config = ss::ServerConfig::create(cipher, chain_password(size, hops));
      ASSERT_TRUE(config) << config.error();
      config->time = std::make_shared<koru_common::time::ManualTimeSource>(
        std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
      // Lines the keys up in chain order with the user's key last, so header i is opened with
      // keys[i] and must name keys[i + 1]. The last header thereby names the user.
      std::vector<Bytes> keys = config->identity_keys;
      keys.push_back(config->key);
      std::string identities, request = "hung", read;
      ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
        ss::ClientStream client(std::move(ours), *config, Target::domain("example.com", 80));
        (void)co_await client.write(text("GET /"));
        std::array<std::uint8_t, 4096> buf{};
        auto n = co_await theirs->read(buf);
        const Bytes wire(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n ? *n : 0));
        const std::span salt(wire.data(), size);
        for (std::size_t i = 0; i < hops; ++i) {
          // The identity headers sit between the salt and the fixed header, 16 bytes each. With a
          // 16-byte salt and two hops they take offsets 16 to 31 and 32 to 47, and the sealed
          // request starts at 48.
          const auto got = open_identity(keys[i], std::span(wire).subspan(size + 16 * i, 16), salt, nullptr);
          identities += got == hash16(keys[i + 1]) ? "ok;" : "wrong;";
        }
        // The user's server sees the salt and the rest of the request.
        Bytes rest(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(size));
        // Cuts the identity headers out as the relays would, so the remaining bytes have the shape
        // of an ordinary request under the user's key. The salt stays the same, because the
        // session subkey is derived from it.
        rest.insert(rest.end(), wire.begin() + static_cast<std::ptrdiff_t>(size + 16 * hops), wire.end());
        Server2022 server{config->method, config->key, {}};
        Bytes payload;
        request = server.open_request(rest, &payload);
        request += "|" + std::string(payload.begin(), payload.end());
        (void)co_await koru_common::write_all(*theirs, server.response(1, kNow, server.request_salt, "200 OK"));
        co_await theirs->shutdown();
        auto r = co_await client.read(buf);
        read = r ? std::string(reinterpret_cast<const char*>(buf.data()), *r) : r.error().message();
      }));
      std::string want;
      for (std::size_t i = 0; i < hops; ++i) want += "ok;";
      EXPECT_EQ(identities, want) << cipher << " hops=" << hops;
      EXPECT_EQ(request, "example.com:80 pad=no|GET /") << cipher << " hops=" << hops;
      EXPECT_EQ(read, "200 OK") << cipher << " hops=" << hops;
    }
  }
}

}  // namespace

namespace {

TEST(SsServerSip003, ObfsLocalRunAsAnExternalPlugin) {
  // Three programs are needed: the two servers, and obfs-local as the client-side plugin that the
  // adapter starts itself. The path is adapter, obfs-local, obfs-server, ss-server, then the echo.
  auto ss_server = proxy_test::find_program("ss-server");
  auto obfs_server = proxy_test::find_program("obfs-server");
  auto obfs_local = proxy_test::find_program("obfs-local");
  KORU_REQUIRE_PEER(ss_server && obfs_server && obfs_local, "shadowsocks-libev and simple-obfs are needed");
  proxy_test::TempDir dir;
  const std::uint16_t ss_port = proxy_test::free_port();
  auto ss_peer = start_ss_server(*ss_server, dir, ss_port, "chacha20-ietf-poly1305");
  ASSERT_TRUE(proxy_test::accepting(ss_port));
  const std::uint16_t port = proxy_test::free_port();
  auto obfs_peer = start_obfs_server(*obfs_server, dir, port, "http", ss_port);
  ASSERT_TRUE(proxy_test::accepting(port));
  // The address and port are those of obfs-server. An external plugin has to be told where to
  // connect, while the adapter talks to the plugin.
  auto plugin = koru_proxy::ShadowsocksPlugin::parse("obfs-local", "obfs=http;obfs-host=www.example.com",
                                                     "127.0.0.1", port);
  ASSERT_TRUE(plugin);
  ASSERT_EQ(plugin->kind, koru_proxy::ShadowsocksPlugin::Kind::External);
  // Declared outside the block because it is checked after the adapter has gone. The adapter
  // shares the plugin's process, so it must be destroyed first for the reset below to let go of
  // the last reference.
  pid_t group = -1;
  {
    koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", port,
                                           *ss::ServerConfig::create("chacha20-ietf-poly1305", "test-pass"), *plugin,
                                           false, nullptr);
    const Echoes got = through(adapter, false);
    EXPECT_EQ(got.tcp, "hello through ss");
    EXPECT_EQ(got.big, std::string(200000, 'z'));
    // Read after the traffic, since the process is started by the first dial and there is no pid
    // to ask for before that.
    group = plugin->process->pid();
    ASSERT_GT(group, 0);
    EXPECT_EQ(::getpgid(group), group);  // the plugin leads a group of its own
  }
  plugin->process.reset();  // the last holder: the group is stopped and reaped
  // Signal 0 sends nothing and only asks whether the group exists; the negative number addresses
  // the whole group. A result of -1 shows that children the plugin may have started are gone as
  // well.
  EXPECT_EQ(::kill(-group, 0), -1);
}

TEST(SsServerSip003, AMissingPluginProgramFailsTheDial) {
  // Parsing accepts the unknown name, since it cannot tell whether such a program exists. The
  // failure shows up in the dial, with the system's reason in the text.
  auto plugin = koru_proxy::ShadowsocksPlugin::parse("koru-no-such-plugin", std::nullopt, "127.0.0.1", 1);
  ASSERT_TRUE(plugin);
  koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", 1, *ss::ServerConfig::create("aes-128-gcm", "pw"),
                                         *plugin, false, nullptr);
  std::string got;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await adapter.dial_tcp(to("", kV4, 80));
    got = r ? "ok" : r.error().message();
  }));
  EXPECT_EQ(got, "Proxy error: ss plugin tcp connect: ss plugin 'koru-no-such-plugin' could not be started: No such "
                 "file or directory");
}

}  // namespace

namespace {

// A 2022 UDP server on loopback from the primitives: it answers each
// datagram with `answers` (each a function of the client's control fields),
// then the echo of the payload under a fresh server session.
TEST(Shadowsocks2022, UdpAssociationAgainstAServerFromThePrimitives) {
  for (const std::string cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    const std::string password = cipher == "2022-blake3-aes-128-gcm" ? "AAECAwQFBgcICQoLDA0ODw=="
                                                                     : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    auto config = ss::ServerConfig::create(cipher, password);
    ASSERT_TRUE(config);
    config->time = std::make_shared<koru_common::time::ManualTimeSource>(
        std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    std::string got = "hung";
    std::vector<std::uint64_t> packet_ids;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
      asio::ip::udp::socket server(io, {kV4, 0});
      const std::uint16_t port = server.local_endpoint().port();
      koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", port, *config, koru_proxy::ShadowsocksPlugin{}, true,
                                             nullptr);
      auto serve = [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf{};
        // One round for each word the client sends. The server is spawned detached, and the loop
        // bound lets it end by itself once both exchanges are served.
        for (int i = 0; i < 2; ++i) {
          asio::ip::udp::endpoint from;
          auto [ec, n] = co_await server.async_receive_from(asio::buffer(buf), from,
                                                            asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // Opens the datagram in place, so the payload is copied out of `buf` by the offsets
          // returned. The client's session id and packet id come with it; the replies need the
          // first and the test checks the second.
          auto opened = ss::open_client_packet_2022(*config, std::span(buf).first(n));
          if (!opened) co_return;
          packet_ids.push_back(opened->server.packet_id);
          const Bytes payload(buf.begin() + static_cast<std::ptrdiff_t>(opened->packet.offset),
                              buf.begin() + static_cast<std::ptrdiff_t>(opened->packet.offset + opened->packet.size));
          const Target source = opened->packet.source;
          const std::uint64_t client = opened->server.session_id;
          // Dropped by the client: a stale timestamp, another client's
          // session, a replay of packet 1; then the good one, then its replay.
          std::vector<Bytes> answers = {
              ss::seal_server_packet_2022(*config, {77, 1}, client, kNow - 60, source, text("stale")),
              ss::seal_server_packet_2022(*config, {77, 1}, client + 1, kNow, source, text("foreign")),
              ss::seal_server_packet_2022(*config, {77, i + 1u}, client, kNow, source, payload),
              ss::seal_server_packet_2022(*config, {77, i + 1u}, client, kNow, source, text("replayed")),
          };
          // The client's receive returns the first datagram it accepts. For "one" that must be the
          // third answer. Before "two" can arrive, the leftover "replayed" and two more bad
          // answers have to be passed over, so a single missed check changes the final string.
          for (const auto& a : answers) {
            co_await server.async_send_to(asio::buffer(a), from, asio::experimental::as_tuple(asio::use_awaitable));
          }
        }
      };
      asio::co_spawn(io, serve(), asio::detached);
      auto conn = co_await adapter.dial_udp(to("", kV4, 5353, koru_common::NetworkType::Udp));
      if (!conn) {
        got = conn.error().message();
        co_return;
      }
      got.clear();
      for (std::string_view word : {"one", "two"}) {
        (void)co_await (*conn)->send_to(proxy_test::bytes(word), SocketAddr{kV4, 5353});
        std::array<std::uint8_t, 2048> buf{};
        auto r = co_await (*conn)->recv_from(buf);
        if (!r) {
          got += r.error().message();
          co_return;
        }
        got += std::string(reinterpret_cast<const char*>(buf.data()), r->size) + "@" + r->from.to_string() + ";";
      }
    }));
    EXPECT_EQ(got, "one@127.0.0.1:5353;two@127.0.0.1:5353;") << cipher;
    // Packet ids start at 1 and go up by one within a session. A repeated id would be dropped as a
    // replay by the receiver, so the counter must belong to the connection and not to a single
    // send.
    EXPECT_EQ(packet_ids, (std::vector<std::uint64_t>{1, 2})) << cipher;
  }
}

}  // namespace

namespace {

TEST(ShadowsocksDisguises, OptionChecksRunBeforeAnyDialAndUdpIsRefused) {
  struct Case {
    std::string plugin, opts, tcp, udp;
  };
  // The checks run in the order server name, username, password, and the first missing one is
  // named: with just a password given, the text is still about the server name.
  const std::vector<Case> cases = {
      {"jls", "username=u;password=p", "Proxy error: invalid config: jls: server name is required",
       "Not supported: jls does not support UDP relay"},
      {"jls", "password=p", "Proxy error: invalid config: jls: server name is required",
       "Not supported: jls does not support UDP relay"},
      {"jls", "host=cover.test;password=p", "Proxy error: invalid config: jls: username is required",
       "Not supported: jls does not support UDP relay"},
      {"jls", "host=cover.test;username=u", "Proxy error: invalid config: jls: password is required",
       "Not supported: jls does not support UDP relay"},
  };
  for (const auto& c : cases) {
    std::string tcp = "hung", udp, over;
    // Counts connections to the address the adapter was given. It must stay 0, as invalid options
    // have to be found before anything is sent to the server.
    int accepted = 0;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
      asio::ip::tcp::acceptor acceptor(io, {kV4, 0});
      auto plugin = koru_proxy::ShadowsocksPlugin::parse(c.plugin, c.opts, "127.0.0.1", acceptor.local_endpoint().port());
      if (!plugin) {
        tcp = plugin.error();
        co_return;
      }
      koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", acceptor.local_endpoint().port(),
                                             *ss::ServerConfig::create("aes-128-gcm", "pw"), *plugin, true, nullptr);
      // Accepts in the background and counts only a real connection. Closing the acceptor below
      // completes the handler with an error, which is not counted.
      acceptor.async_accept([&](asio::error_code ec, asio::ip::tcp::socket) {
        if (!ec) ++accepted;
      });
      auto r = co_await adapter.dial_tcp(to("example.com", std::nullopt, 443));
      tcp = r ? "ok" : r.error().message();
      auto u = co_await adapter.dial_udp(to("", kV4, 53, koru_common::NetworkType::Udp));
      udp = u ? "ok" : u.error().message();
      // The adapter was built with UDP on, yet it has to answer no because of its plugin. A caller
      // choosing a node for UDP relies on this answer.
      EXPECT_FALSE(adapter.support_udp());
      // connect_over() is given a ready-made stream instead of dialing. This plugin cannot run on
      // one, and the call must report that, not fall back to a connection without the disguise.
      auto [a, b] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
      auto o = co_await adapter.connect_over(std::move(a), to("example.com", std::nullopt, 443));
      over = o ? "ok" : o.error().message();
      // Gives a connection that had been started the chance to be accepted and counted before the
      // listener closes. Without the pause a stray dial might go unnoticed.
      asio::steady_timer settle(io, std::chrono::milliseconds(1));
      co_await settle.async_wait(asio::use_awaitable);
      acceptor.close();
    }));
    EXPECT_EQ(tcp, c.tcp) << c.opts;
    EXPECT_EQ(udp, c.udp) << c.opts;
    EXPECT_EQ(over, "Not supported: ss: " + c.plugin +
                        " transport does not yet support terminating on a relay-supplied stream")
        << c.opts;
    EXPECT_EQ(accepted, 0) << c.opts;
  }
  // Option texts the plugins refuse when the node is built.
  EXPECT_EQ(koru_proxy::ShadowsocksPlugin::parse("shadow-tls", "password=p;version=3", "s", 1).error(),
            "invalid config: shadow-tls: missing required 'host' opt (cover server name)");
  EXPECT_EQ(koru_proxy::ShadowsocksPlugin::parse("restls", "password=p;version-hint=tls13", "s", 1).error(),
            "invalid config: restls: missing required 'host' opt");
}

}  // namespace

namespace {

// A relay chain's view of client datagrams: the separate header under the
// first identity key, one identity header per hop, the body and the reply
// under the user's key.
TEST(Shadowsocks2022, IdentityHeadersNameEachNextKeyOverUdp) {
  for (const std::string cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    const std::size_t size = cipher == "2022-blake3-aes-128-gcm" ? 16 : 32;
    for (std::size_t hops : {1u, 2u}) {
      auto config = ss::ServerConfig::create(cipher, chain_password(size, hops));
      ASSERT_TRUE(config);
      config->time = std::make_shared<koru_common::time::ManualTimeSource>(
        std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
      std::vector<Bytes> keys = config->identity_keys;
      keys.push_back(config->key);
      // The last server in the chain knows just the user's key. The copy without identity keys
      // makes the packet functions treat its datagrams as direct ones.
      ss::ServerConfig user = *config;
      user.identity_keys.clear();
      std::string got = "hung", identities;
      ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
        auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
        asio::ip::udp::socket server(io, {kV4, 0});
        koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", server.local_endpoint().port(), *config,
                                               koru_proxy::ShadowsocksPlugin{}, true, nullptr);
        auto serve = [&]() -> asio::awaitable<void> {
          std::array<std::uint8_t, 2048> buf{};
          asio::ip::udp::endpoint from;
          auto [ec, n] = co_await server.async_receive_from(asio::buffer(buf), from,
                                                            asio::experimental::as_tuple(asio::use_awaitable));
          // The datagram starts with a 16-byte separate header and one 16-byte identity header per
          // hop. Anything shorter would make the slices below run past the received bytes.
          if (ec || n < 16 * (hops + 1)) co_return;
          std::array<std::uint8_t, 16> header{};
          AES_KEY aes;
          // The first relay opens the separate header with its own key. The clear header is needed
          // twice: to undo the XOR in the identity headers, and to be encrypted again for the
          // user's server.
          AES_set_decrypt_key(keys[0].data(), static_cast<unsigned>(size * 8), &aes);
          AES_decrypt(buf.data(), header.data(), &aes);
          for (std::size_t i = 0; i < hops; ++i) {
            const auto id = open_identity(keys[i], std::span(buf).subspan(16 + 16 * i, 16), {}, header.data());
            identities += id == hash16(keys[i + 1]) ? "ok;" : "wrong;";
          }
          Bytes packet(16);
          // Rebuilds the datagram that the user's server would receive: the separate header under
          // the user's key, then the body, with the identity headers left out. For two hops the
          // body starts at offset 48. The body is copied unchanged, since it was sealed for the
          // user from the start.
          AES_set_encrypt_key(config->key.data(), static_cast<unsigned>(size * 8), &aes);
          AES_encrypt(header.data(), packet.data(), &aes);
          packet.insert(packet.end(), buf.begin() + static_cast<std::ptrdiff_t>(16 * (hops + 1)),
                        buf.begin() + static_cast<std::ptrdiff_t>(n));
          auto opened = ss::open_client_packet_2022(user, packet);
          if (!opened) {
            identities += opened.error();
            co_return;
          }
          const Bytes payload(packet.begin() + static_cast<std::ptrdiff_t>(opened->packet.offset),
                              packet.begin() + static_cast<std::ptrdiff_t>(opened->packet.offset + opened->packet.size));
          // The reply goes straight back under the user's key, without identity headers, and names
          // the client's session. The adapter, configured with the full chain, must still open it.
          const auto reply = ss::seal_server_packet_2022(user, {9, 1}, opened->server.session_id, kNow,
                                                         opened->packet.source, payload);
          co_await server.async_send_to(asio::buffer(reply), from, asio::experimental::as_tuple(asio::use_awaitable));
        };
        asio::co_spawn(io, serve(), asio::detached);
        auto conn = co_await adapter.dial_udp(to("", kV4, 5353, koru_common::NetworkType::Udp));
        if (!conn) {
          got = conn.error().message();
          co_return;
        }
        (void)co_await (*conn)->send_to(proxy_test::bytes("ping"), SocketAddr{kV4, 5353});
        std::array<std::uint8_t, 2048> buf{};
        auto r = co_await (*conn)->recv_from(buf);
        got = r ? std::string(reinterpret_cast<const char*>(buf.data()), r->size) + "@" + r->from.to_string()
                : r.error().message();
      }));
      // One "ok;" for each hop. A datagram the server could not open adds its error text to the
      // same string, so the comparison shows that too.
      std::string want;
      for (std::size_t i = 0; i < hops; ++i) want += "ok;";
      EXPECT_EQ(identities, want) << cipher << " hops=" << hops;
      EXPECT_EQ(got, "ping@127.0.0.1:5353") << cipher << " hops=" << hops;
    }
  }
}

}  // namespace

namespace {

// Builds a minimal TLS ClientHello from the inside out, because each outer length counts what is
// inside. The body is 2 + 32 + 1 + 8 = 43 bytes, the handshake message 4 + 43 = 47 and the record
// 5 + 47 = 52. It serves as a first payload the echo can send back unchanged.
Bytes tls_client_hello() {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xAB);
  body.push_back(0);
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00, 0x00, 0x00});
  Bytes hs = {0x01, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {22, 3, 1, static_cast<std::uint8_t>(hs.size() >> 8), static_cast<std::uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Relays one direction until the source ends or either side fails. Then it closes just the sending
// half of `to`, so the peer sees the end while the opposite direction can go on. The error of that
// call is dropped, because the socket may already be gone.
asio::awaitable<void> pipe_bytes(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  asio::error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// In front of obfs-server: the first connection is reset once the client
// has written its first flight, before any answer; later ones are relayed.
asio::awaitable<void> resetting_front(asio::ip::tcp::acceptor& acceptor, std::uint16_t obfs_port, const bool& wrote,
                                      int& accepted) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The counter is shared with the test and tells the first connection from the later ones. It
    // is raised before anything can fail, so it gives the number of connections accepted, relayed
    // or not.
    if (++accepted == 1) {
      std::array<std::uint8_t, 4096> buf{};
      (void)co_await socket.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      while (!wrote) co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
      // With linger on and a time of 0, closing drops the connection with a reset and not an
      // orderly end. An orderly end would be a different event for the client from the one this
      // test is about.
      socket.set_option(asio::socket_base::linger(true, 0));
      socket.close();  // unread bytes and linger 0: a reset
      continue;
    }
    asio::ip::tcp::socket up(acceptor.get_executor());
    auto [cec] = co_await up.async_connect({kV4, obfs_port}, asio::experimental::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    // Both directions run together and the loop waits for both to finish before it accepts again.
    // The sockets are locals of this round and have to outlive the two copies that refer to them.
    co_await (pipe_bytes(socket, up) && pipe_bytes(up, socket));
  }
}

TEST(SsServerObfs, HttpModeRedialsOnceWhenTheServerResetsBeforeAnswering) {
  auto ss_server = proxy_test::find_program("ss-server");
  auto obfs_server = proxy_test::find_program("obfs-server");
  KORU_REQUIRE_PEER(ss_server && obfs_server, "ss-server and obfs-server are needed (scripts/setup)");
  proxy_test::TempDir dir;
  const std::uint16_t ss_port = proxy_test::free_port();
  auto ss_peer = start_ss_server(*ss_server, dir, ss_port, "aes-256-gcm");
  ASSERT_TRUE(proxy_test::accepting(ss_port));
  const std::uint16_t obfs_port = proxy_test::free_port();
  auto obfs_peer = start_obfs_server(*obfs_server, dir, obfs_port, "http", ss_port);
  ASSERT_TRUE(proxy_test::accepting(obfs_port));
  const Bytes hello = tls_client_hello();
  std::string got = "hung";
  int accepted = 0;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    proxy_test::TcpEcho echo(io, kV4);
    asio::ip::tcp::acceptor front(io, {kV4, 0});
    bool wrote = false;
    // The front runs detached and refers to `front`, `wrote` and `accepted`, so these must outlive
    // it. The first two are locals of this coroutine, hence the acceptor is closed before a
    // successful run ends.
    asio::co_spawn(io, resetting_front(front, obfs_port, wrote, accepted), asio::detached);
    auto plugin = koru_proxy::ShadowsocksPlugin::parse("obfs", "obfs=http;obfs-host=www.example.com", "x", 1);
    koru_proxy::ShadowsocksAdapter adapter("ss", "127.0.0.1", front.local_endpoint().port(),
                                           *ss::ServerConfig::create("aes-256-gcm", "test-pass"), *plugin, false,
                                           nullptr);
    auto stream = co_await adapter.dial_tcp(to("", kV4, echo.port()));
    if (!stream) {
      got = stream.error().message();
      co_return;
    }
    auto w = co_await koru_common::write_all(**stream, hello);
    // Set even when the write failed, before the error is looked at. The front yields in a loop
    // until it sees this flag, so returning first would leave it turning.
    wrote = true;
    if (!w) {
      got = w.error().message();
      co_return;
    }
    Bytes back(hello.size());
    // The first connection has been reset by now, so this read can succeed only if the adapter's
    // stream dialed again and sent the hello a second time without the caller's help.
    auto r = co_await koru_common::read_exact(**stream, back);
    got = r ? (back == hello ? "echoed" : "garbled") : r.error().message();
    front.close();
  }));
  EXPECT_EQ(got, "echoed");
  // One connection that was reset and one that was relayed. A third would mean that the stream
  // redials more than once.
  EXPECT_EQ(accepted, 2);
}

}  // namespace

namespace {

// A silence the test ends: it notes the wait asked for and returns once
// `*over` is set.
asio::awaitable<void> yield_a_while() {
  // Gives other work on the executor 50 turns to run without waiting for real time. The silence
  // itself runs on a manual clock, so these turns let timers and coroutines react after the clock
  // has moved.
  for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// On a loopback TCP connection: a client that reads first sends its header
// alone once 200 ms of silence are over on the stream's clock (and not a
// tick before); one that shuts down before its first write never sends it.
// A client stream that keeps its header for the silence, over a loopback
// TCP pair, its writes recorded; the server's end beside it. None when the
// pair cannot be made.
struct SilentOverTcp {
  std::unique_ptr<koru_proxy::SsClientStream> stream;
  // The raw socket of the server's end, so the test reads sealed bytes just as they arrived and
  // sees how the connection ended.
  asio::ip::tcp::socket server;
};

asio::awaitable<std::optional<SilentOverTcp>> silent_over_tcp(
    std::shared_ptr<koru_common::time::ManualTimeSource> clock, std::vector<std::size_t>* writes) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {kV4, 0});
  asio::ip::tcp::socket client_socket(ex);
  // Connecting before accepting works in one coroutine, because the system completes the handshake
  // from the listener's backlog. The acceptor is needed for this single pair and closes when the
  // function returns.
  auto [cec] = co_await client_socket.async_connect(acceptor.local_endpoint(),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
  if (cec) co_return std::nullopt;
  auto [aec, server] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  if (aec) co_return std::nullopt;
  auto config = ss::ServerConfig::create("aes-128-gcm", "pw");
  auto library = std::make_unique<ss::ClientStream>(
      std::make_unique<RecordingStream>(std::make_unique<koru_common::TcpProxyStream>(std::move(client_socket)),
                                        writes),
      *config, Target::domain("h", 80));
  // Uses the real silence length with the test's clock, so the production value is tested without
  // waiting for it. `writes` is borrowed by the recorder inside and must outlive the stream.
  co_return SilentOverTcp{std::make_unique<koru_proxy::SsClientStream>(std::move(library), true, ex,
                                                                        koru_proxy::SsClientStream::kSilence,
                                                                        std::move(clock)),
                          std::move(server)};
}

TEST(SsClientStream, HeaderAloneAfterTheSilenceOnATcpTap) {
  struct Case {
    std::string name;
    bool shutdown_first;
    std::vector<std::size_t> want_writes;
    std::size_t want_plain;
  };
  // The expected write is 16 bytes of salt, 18 of sealed length, 5 of header and a 16-byte tag, 55
  // together. In the other case the clock moves just as far, so the difference comes from the
  // shutdown alone.
  const std::vector<Case> cases = {
      {"silence ends: the header leaves alone", false, {16 + 18 + 5 + 16}, 5},
      {"shutdown before the first write", true, {}, 0},
  };
  for (const auto& c : cases) {
    // The silence runs on the test's clock.
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    std::size_t silences = 0;
    std::vector<std::size_t> writes, writes_before;
    Bytes wire;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<SilentOverTcp> pair = co_await silent_over_tcp(clock, &writes);
      if (!pair) co_return;
      asio::ip::tcp::socket& server = pair->server;
      // Shared, because the reading coroutine and the test both use the stream. The reader holds
      // its own reference, so the stream lives until that read has returned.
      std::shared_ptr<koru_proxy::SsClientStream> stream = std::move(pair->stream);
      auto reader = [](std::shared_ptr<koru_proxy::SsClientStream> s) -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> b{};
        (void)co_await s->read(b);
      };
      asio::co_spawn(ex, reader(stream), asio::detached);
      co_await yield_a_while();
      // Taken before the shutdown in both cases: the read must have started exactly one silence on
      // the clock. A count of 0 would mean the header was not being held at all.
      silences = clock->waiting();
      if (c.shutdown_first) (void)co_await stream->shutdown();
      // Stops one millisecond short of the end and takes a snapshot of the writes, which must be
      // empty. The next advance completes the 200 ms, so the pair of steps pins the moment
      // exactly.
      clock->advance(koru_proxy::SsClientStream::kSilence - std::chrono::milliseconds(1));
      co_await yield_a_while();
      writes_before = writes;
      clock->advance(std::chrono::milliseconds(1));
      co_await yield_a_while();
      // Both cases end with the client's direction closed, early or here, so that the server's
      // read loop below comes to an end.
      if (!c.shutdown_first) (void)co_await stream->shutdown();
      std::array<std::uint8_t, 4096> buf{};
      for (;;) {
        auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
        wire.insert(wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      // Closing the server's end finishes the client's pending read. The turns after it let the
      // reader complete and release the stream before the io_context stops.
      server.close();
      co_await yield_a_while();
    }));
    EXPECT_EQ(koru_proxy::SsClientStream::kSilence, std::chrono::milliseconds(200));
    EXPECT_EQ(silences, 1u) << c.name;
    EXPECT_TRUE(writes_before.empty()) << c.name;
    EXPECT_EQ(writes, c.want_writes) << c.name;
    Bytes plain;
    // A connection that carried nothing has no salt to decode, so `plain` stays empty and matches
    // the expected 0.
    if (!wire.empty()) plain = TestServer(ss::Method::Aes128Gcm, "pw").decode(wire);
    EXPECT_EQ(plain.size(), c.want_plain) << c.name;
  }
}

// A stream that goes while its silence runs: its wait ends at once, without
// the clock moving, and nothing leaves; the connection closes then rather
// than when the silence would have been over.
TEST(SsClientStream, AStreamThatGoesDuringItsSilenceSendsNothingAndLetsGo) {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  std::size_t during = 0, after = 0;
  std::vector<std::size_t> writes;
  Bytes wire;
  bool closed = false;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    std::optional<SilentOverTcp> pair = co_await silent_over_tcp(clock, &writes);
    if (!pair) co_return;
    asio::ip::tcp::socket& server = pair->server;
    std::unique_ptr<koru_proxy::SsClientStream> stream = std::move(pair->stream);
    // Asking for the wait starts the silence; the wait itself is never run.
    { asio::awaitable<void> unstarted = stream->wait_readable(); }
    // The wait was created and dropped without being awaited, so the count of 1 taken next shows
    // that the call itself starts the silence.
    co_await yield_a_while();
    during = clock->waiting();
    // Destroys the stream while its timer is still pending. The clock is not moved after this, so
    // a count of 0 can only come from the stream cancelling its own wait.
    stream.reset();
    co_await yield_a_while();
    after = clock->waiting();
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        // Distinguishes an orderly close from a reset or another failure. If a background task
        // still held the socket, no end would arrive and the bounded run would fail.
        closed = ec == asio::error::eof;
        break;
      }
      wire.insert(wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }));
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(after, 0u);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(wire.empty());
}

}  // namespace
