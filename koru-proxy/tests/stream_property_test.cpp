// Properties of the Shadowsocks (AEAD and 2022, alone and under the
// adapter's SsClientStream) and Snell streams, seeded: they round-trip under
// random write sizes and read sizes over a transport
// that takes and hands over bytes in random pieces; mutated server bytes
// (flipped, cut, inserted, repeated) yield a prefix of what the server sent
// and then one of the streams' failure texts, never a crash or a hang; and
// mutated datagrams and UDP frames open to the original or fail with a
// text. The mutation rounds stand in for fuzz targets (run under the
// sanitizers of the debug build).

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include <koru_common/time/clock.hpp>

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include "shadowsocks/protocol.hpp"
#include "shadowsocks/adapter.hpp"
#include "snell/adapter.hpp"
#include <koru_proxy/snell/stream.hpp>
#include "trojan/adapter.hpp"

#include "support/peers.hpp"

namespace {

namespace ss = koru_proxy::shadowsocks;
namespace snell = koru_proxy::snell;
using koru_common::IoResult;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;
using koru_proxy::socks_addr::Target;
using proxy_test::run_bounded;
using Bytes = std::vector<std::uint8_t>;
using Rng = std::mt19937;
using namespace std::chrono_literals;

// Goes into the manual clock in config_of and into the timestamps the tests seal. The two have to
// agree, because a 2022 receiver compares a timestamp with its own clock.
constexpr std::int64_t kNow = 1'800'000'000;

// Both bounds are included and lo must not exceed hi, so pick(rng, 1, n) needs n to be at least 1.
std::size_t pick(Rng& rng, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

Bytes random_bytes(Rng& rng, std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// A transport that takes at most a random part of each write and hands over
// at most a random part of what a read asks for.
class ChoppyStream final : public koru_common::ProxyStream {
 public:
  // The generator is held by reference and shared with the test, so it must outlive the stream.
  // Each read and write draws from it, which makes the cuts depend on the seed and on the order of
  // calls.
  ChoppyStream(ProxyStreamPtr inner, Rng& rng, std::size_t most) : inner_(std::move(inner)), rng_(rng), most_(most) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // The lower bound of 1 keeps a non-empty request from shrinking to nothing, which would come
    // back as 0 bytes and be taken for the end of the stream.
    return inner_->read(buf.first(std::min(buf.size(), pick(rng_, 1, most_))));
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data.first(std::min(data.size(), pick(rng_, 1, most_))));
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  ProxyStreamPtr inner_;
  Rng& rng_;
  std::size_t most_;
};

// What a read loop got: the bytes, then how it ended ("" for a clean end,
// else the error text).
struct Drained {
  Bytes bytes;
  // Keeps its value when a round gives up before its read loop has finished, so an abandoned round
  // cannot pass for a clean end, which is the empty string.
  std::string end = "hung";
};

asio::awaitable<Drained> drain(koru_common::ProxyStream& s, Rng& rng) {
  Drained out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    // Asks for at least one byte, so a result of 0 can only mean the end.
    auto n = co_await s.read(std::span(buf).first(pick(rng, 1, buf.size())));
    if (!n) {
      // The bytes gathered before the error are returned with it; the mutation tests check them as
      // a prefix of the data sent.
      out.end = n.error().message();
      co_return out;
    }
    if (*n == 0) {
      out.end.clear();
      co_return out;
    }
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// An error ends the loop just as a clean end does, and the caller gets what arrived up to then.
// The other side must be shut down first or this waits for more.
asio::awaitable<Bytes> read_everything(koru_common::ProxyStream& s) {
  Bytes out;
  std::array<std::uint8_t, 65536> b{};
  for (;;) {
    auto n = co_await s.read(b);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Writes `data` in random pieces (each write may take less than offered).
asio::awaitable<bool> write_in_pieces(koru_common::ProxyStream& s, const Bytes& data, Rng& rng, std::size_t most) {
  for (std::size_t pos = 0; pos < data.size();) {
    auto w = co_await s.write(std::span(data).subspan(pos, std::min(data.size() - pos, pick(rng, 1, most))));
    // A write that takes nothing counts as a failure, since the position would not move and the
    // loop would go on forever.
    if (!w || *w == 0) co_return false;
    // Advances by what was taken, not by what was offered, so the untaken rest is offered again in
    // the next piece.
    pos += *w;
  }
  co_return true;
}

// One edit of a mutation round: a flipped byte, a cut, an inserted byte, or
// a repeated range.
void mutate(Bytes& b, Rng& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  // A cut can leave the buffer empty, and the edits stop there because every case computes a
  // remainder by b.size().
  for (int e = 0; e < edits && !b.empty(); ++e) {
    switch (rng() % 4) {
      case 0:
        // Flips exactly one bit, so this edit by itself changes the byte.
        b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        // The new size is below the old one and may be 0, so at least one byte goes.
        b.resize(rng() % b.size());
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng()));
        break;
      default: {
        const std::size_t at = rng() % b.size();
        // Repeats 1 to 40 bytes, clipped at the end of the buffer: with 10 bytes, at = 8 and a
        // drawn length of 5, n is 2.
        const std::size_t n = std::min<std::size_t>(b.size() - at, 1 + rng() % 40);
        // The range is copied out first, because a vector must not be given iterators into itself
        // as the source of an insert.
        const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), piece.begin(), piece.end());
      }
    }
  }
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
  // The size test has to come first: this form of std::equal would otherwise read past the end of
  // the shorter whole.
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// ---- Shadowsocks: a server side from the primitives ----

struct Method {
  std::string cipher;
  std::string password;
};

// Other tests pick entries by index: 4 to 6 must stay the 2022 ciphers and 2 must stay one of the
// older AEAD ciphers.
const std::vector<Method> kMethods = {
    {"aes-128-gcm", "pw"},
    {"aes-256-gcm", "pw"},
    {"chacha20-ietf-poly1305", "pw"},
    {"xchacha20-ietf-poly1305", "pw"},
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
};

ss::ServerConfig config_of(const Method& m) {
  auto config = ss::ServerConfig::create(m.cipher, m.password);
  EXPECT_TRUE(config) << m.cipher;
  // A clock that stands still at kNow keeps the timestamp check independent of the machine's time
  // and of how long a test runs.
  config->time = std::make_shared<koru_common::time::ManualTimeSource>(
        std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  return *config;
}

struct SsServer {
  ss::ServerConfig config;
  Bytes request_salt;

  // For the methods used with this struct the salt is as long as the key, so no separate size is
  // kept.
  std::size_t salt_size() const { return config.key.size(); }
  bool is_2022() const { return ss::is_2022(config.method); }

  // The target and the payload of a client's request bytes, or a note of
  // what did not decode.
  std::string open_request(const Bytes& wire, Bytes& payload) {
    const std::size_t n = salt_size();
    if (wire.size() < n) return "short";
    // Kept beyond this call because a 2022 reply has to echo it, so open_request must run before
    // reply on the same server.
    request_salt.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    // One cipher opens the whole request. Its nonce moves on with each piece, so pieces must be
    // opened in wire order with none skipped or repeated.
    ss::AeadCipher reader(config.method, ss::session_subkey(config.method, config.key, request_salt));
    std::size_t pos = n;
    auto open = [&](std::size_t len, Bytes& into) {
      // The subtraction cannot wrap: pos starts within the wire and moves only after this test has
      // passed.
      if (wire.size() - pos < len + ss::kTagSize) return false;
      into.resize(len);
      const bool ok = reader.open(std::span(wire).subspan(pos, len + ss::kTagSize), into.data());
      pos += len + ss::kTagSize;
      return ok;
    };
    std::string target;
    bool first = true;
    if (is_2022()) {
      Bytes fixed, variable;
      // The 11 bytes are a type (0 from a client), an 8-byte timestamp and the length of the
      // variable header in bytes 9 and 10, high byte first. The timestamp is passed over here.
      if (!open(11, fixed) || fixed[0] != 0) return "fixed header";
      if (!open(std::size_t{fixed[9]} << 8 | fixed[10], variable)) return "variable header";
      auto addr = koru_proxy::socks_addr::parse(variable);
      if (!addr) return "address";
      // The padding length sits right after the address. For example.com the address takes 1 + 1 +
      // 11 + 2 = 15 bytes, so the length is read from bytes 15 and 16, and the payload starts at
      // 17 plus the padding.
      const std::size_t padding = std::size_t{variable[addr->size]} << 8 | variable[addr->size + 1];
      target = addr->target.to_string();
      payload.assign(variable.begin() + static_cast<std::ptrdiff_t>(addr->size + 2 + padding), variable.end());
      // A 2022 request has already named its target in the header, so the chunks that follow are
      // payload from their first byte.
      first = false;
    }
    const std::size_t most = is_2022() ? 0xFFFF : ss::kMaxChunk;
    while (pos < wire.size()) {
      Bytes len, piece;
      if (!open(2, len)) return "length";
      const std::size_t n_piece = std::size_t{len[0]} << 8 | len[1];
      if (n_piece > most) return "oversized chunk";
      if (!open(n_piece, piece)) return "payload";
      // The older ciphers have no header: the target address opens the first chunk and is cut off
      // before the rest counts as payload. It has to lie in that chunk whole, or the result is
      // "address".
      if (first) {
        auto addr = koru_proxy::socks_addr::parse(piece);
        if (!addr) return "address";
        target = addr->target.to_string();
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(addr->size));
        first = false;
      }
      payload.insert(payload.end(), piece.begin(), piece.end());
    }
    return target;
  }

  // The server's bytes carrying `data` in chunks of the given sizes (2022:
  // the response header announces the first).
  Bytes reply(const Bytes& data, const std::vector<std::size_t>& sizes) const {
    // A fixed salt makes the reply depend only on the key, the data, the sizes and, for 2022, the
    // request's salt.
    Bytes salt(salt_size(), 0x5C);
    Bytes out = salt;
    ss::AeadCipher writer(config.method, ss::session_subkey(config.method, config.key, salt));
    std::size_t pos = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::size_t n = sizes[i];
      // High byte first: a chunk of 700 bytes is announced as 2, 188.
      const Bytes len{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      if (i == 0 && is_2022()) {
        // Type 1 marks a server, then come the timestamp in 8 bytes, high byte first, the
        // request's salt and the first length. With a 16-byte salt that makes 1 + 8 + 16 + 2 = 27
        // bytes before the tag. The echoed salt ties the reply to its request.
        Bytes fixed{1};
        for (int b = 7; b >= 0; --b) fixed.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(kNow) >> (8 * b)));
        fixed.insert(fixed.end(), request_salt.begin(), request_salt.end());
        fixed.insert(fixed.end(), len.begin(), len.end());
        writer.seal(fixed, out);
      } else {
        writer.seal(len, out);
      }
      // A size of 0 still seals a piece, made of the tag alone, and so uses up a nonce as the
      // client expects.
      writer.seal(std::span(data).subspan(pos, n), out);
      pos += n;
    }
    return out;
  }
};

// Random chunk sizes covering `total` (at most `most` each; zero-length
// chunks allowed between others).
std::vector<std::size_t> chunk_sizes(Rng& rng, std::size_t total, std::size_t most) {
  std::vector<std::size_t> sizes;
  // The second condition gives an empty download one chunk of size 0, so that a 2022 reply still
  // carries its header. A drawn 0 leaves pos where it was, so most must be at least 1 for the loop
  // to end. With a total of 1000 and draws of 700, 0 and 600 the sizes are 700, 0 and 300.
  for (std::size_t pos = 0; pos < total || sizes.empty();) {
    const std::size_t n = std::min(total - pos, pick(rng, 0, most));
    sizes.push_back(n);
    pos += n;
  }
  return sizes;
}

// The test fills in upload and download; ss_round writes the rest, and the test compares the two
// halves.
struct SsRun {
  std::string target;
  Bytes upload, got_upload, download;
  Drained read;
};

// One connection; with `adapter_stream` the library stream sits under the
// adapter's SsClientStream (the first write cut to 8192 bytes).
asio::awaitable<void> ss_round(const Method& method, Rng& rng, SsRun& run, bool adapter_stream) {
  auto ex = co_await asio::this_coro::executor;
  // The whole upload is written before the other end is read, so the pipe has to hold up to 200000
  // bytes and their framing at once.
  auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 22);
  SsServer server{config_of(method), {}};
  auto library = std::make_unique<ss::ClientStream>(std::make_unique<ChoppyStream>(std::move(ours), rng, 3000),
                                                    server.config, Target::domain("example.com", 443));
  std::unique_ptr<koru_common::ProxyStream> stream;
  if (adapter_stream) {
    stream = std::make_unique<koru_proxy::SsClientStream>(std::move(library), true, ex);
  } else {
    stream = std::move(library);
  }
  koru_common::ProxyStream& client = *stream;
  // Returning here leaves run.read.end at "hung", so the test fails on it.
  if (!co_await write_in_pieces(client, run.upload, rng, 90000)) co_return;
  // Ends the request direction only: read_everything can then finish, while the client still reads
  // the reply below.
  co_await client.shutdown();
  const Bytes wire = co_await read_everything(*theirs);
  run.target = server.open_request(wire, run.got_upload);
  // The 2022 ciphers allow a chunk to fill its whole 16-bit length, while the older ones stop at
  // kMaxChunk.
  const std::size_t most = server.is_2022() ? 0xFFFF : ss::kMaxChunk;
  const Bytes reply = server.reply(run.download, chunk_sizes(rng, run.download.size(), most));
  (void)co_await koru_common::write_all(*theirs, reply);
  co_await theirs->shutdown();
  run.read = co_await drain(client, rng);
}

TEST(ShadowsocksStreamProperty, RoundTripsOverAChoppyTransport) {
  // One generator with a fixed seed serves all methods and rounds, so a failure repeats from run
  // to run, but adding or reordering a method changes the random choices of those after it.
  Rng rng(2022);
  for (const auto& method : kMethods) {
    for (int round = 0; round < 3; ++round) {
      SsRun run;
      run.upload = random_bytes(rng, pick(rng, 1, 200000));
      // May be 0, which covers a reply with no data; the upload starts at 1 byte.
      run.download = random_bytes(rng, pick(rng, 0, 200000));
      // Round 1 of each method goes through the adapter's stream and rounds 0 and 2 use the
      // library stream alone. The time limit turns a hang into a failure.
      ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await ss_round(method, rng, run, round == 1); }, 60s))
          << method.cipher;
      EXPECT_EQ(run.target, "example.com:443") << method.cipher;
      EXPECT_TRUE(run.got_upload == run.upload) << method.cipher << " round " << round;
      EXPECT_EQ(run.read.end, "") << method.cipher;
      EXPECT_TRUE(run.read.bytes == run.download) << method.cipher << " round " << round;
    }
  }
}

// The texts a client stream may end with on bad server bytes.
bool known_ss_failure(const std::string& text) {
  for (std::string_view known :
       {"ss: stream ended inside the server's salt", "ss: stream ended inside a chunk",
        "ss: chunk length does not authenticate", "ss: chunk payload does not authenticate",
        "ss: stream ended inside the response header", "ss: response header does not authenticate"}) {
    if (text == known) return true;
  }
  return false;
}

asio::awaitable<void> ss_mutations(const Method& method, Rng& rng, int rounds, int& failures) {
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < rounds; ++round) {
    auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
    SsServer server{config_of(method), {}};
    // At most 64 bytes per transfer, so chunks and larger headers reach the client in several
    // pieces and the edits meet its partial-read paths.
    ss::ClientStream client(std::make_unique<ChoppyStream>(std::move(ours), rng, 64), server.config,
                            Target::domain("h", 80));
    // A request has to go out first, because the reply depends on its salt for the 2022 ciphers.
    const Bytes hello{'h', 'i'};
    (void)co_await client.write(hello);
    co_await client.shutdown();
    const Bytes request = co_await read_everything(*theirs);
    Bytes ignored;
    // Called for the salt it stores; the decoded target and payload are not needed.
    server.open_request(request, ignored);
    const Bytes data = random_bytes(rng, pick(rng, 1, 3000));
    Bytes wire = server.reply(data, chunk_sizes(rng, data.size(), 700));
    mutate(wire, rng);
    (void)co_await koru_common::write_all(*theirs, wire);
    co_await theirs->shutdown();
    const Drained got = co_await drain(client, rng);
    // Holds however the read ended: bytes changed, moved or repeated on the wire must not reach
    // the caller as data.
    EXPECT_TRUE(is_prefix(got.bytes, data)) << method.cipher << " round " << round;
    // A clean end is allowed and not counted, since a cut that falls exactly between two chunks
    // looks like a normal close.
    if (!got.end.empty()) {
      ++failures;
      EXPECT_TRUE(known_ss_failure(got.end)) << method.cipher << ": " << got.end;
    }
  }
}

TEST(ShadowsocksStreamProperty, MutatedServerBytesYieldAPrefixThenAFailureText) {
  Rng rng(99);
  for (const auto& method : kMethods) {
    int failures = 0;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await ss_mutations(method, rng, 400, failures); }, 60s))
        << method.cipher;
    // Without a lower bound, a client that ended cleanly on every damaged stream would pass the
    // checks in ss_mutations. More than half of the 400 rounds have to fail.
    EXPECT_GT(failures, 200) << method.cipher;  // most mutations are caught
  }
}

// Bad chunks after a good 2022 response header: what the client reads, then
// "|" and the failure text.
asio::awaitable<void> ss2022_read(const Method& method, const std::function<void(Bytes&, std::size_t)>& spoil,
                                  std::string& out) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
  SsServer server{config_of(method), {}};
  ss::ClientStream client(std::move(ours), server.config, Target::domain("h", 80));
  const Bytes hello{'h', 'i'};
  (void)co_await client.write(hello);
  co_await client.shutdown();
  Bytes ignored;
  server.open_request(co_await read_everything(*theirs), ignored);
  const Bytes data{'o', 'n', 'e', 't', 'w', 'o'};
  Bytes wire = server.reply(data, {3, 3});
  // Where the pieces start: salt, header, first payload, second length.
  const std::size_t header = server.salt_size();
  // The first sealed payload follows the salt and the sealed header. With a 16-byte salt and a
  // 16-byte tag that is 16 + 27 + 16 = 59, and the second chunk starts at 59 + 3 + 16 = 78.
  const std::size_t first = header + 1 + 8 + server.salt_size() + 2 + ss::kTagSize;
  spoil(wire, first + 3 + ss::kTagSize);
  (void)co_await koru_common::write_all(*theirs, wire);
  co_await theirs->shutdown();
  Rng rng(1);
  const Drained got = co_await drain(client, rng);
  // Data and failure share one string, so a case such as "one|ss: ..." also checks that the first
  // chunk was delivered before the second one failed.
  out = std::string(got.bytes.begin(), got.bytes.end()) + (got.end.empty() ? "" : "|" + got.end);
}

TEST(ShadowsocksStreamProperty, Bad2022ChunksAfterTheResponseHeader) {
  struct Case {
    std::string name;
    std::function<void(Bytes&, std::size_t)> spoil;  // given where the second chunk starts
    std::string want;
  };
  // second - 1 is the last tag byte of the first payload, so forging it delivers nothing. Cutting
  // at second + 5 leaves 5 bytes of a sealed length that takes 2 + 16. A stray byte after the last
  // chunk reads as the start of another length, so the end then falls inside a chunk.
  const std::vector<Case> cases = {
      {"good", [](Bytes&, std::size_t) {}, "onetwo"},
      {"forged first payload", [](Bytes& b, std::size_t second) { b[second - 1] ^= 1; },
       "|ss: chunk payload does not authenticate"},
      {"forged second length", [](Bytes& b, std::size_t second) { b[second] ^= 1; },
       "one|ss: chunk length does not authenticate"},
      {"cut inside the second length", [](Bytes& b, std::size_t second) { b.resize(second + 5); },
       "one|ss: stream ended inside a chunk"},
      {"cut inside the second payload", [](Bytes& b, std::size_t second) { b.resize(b.size() - 1); },
       "one|ss: stream ended inside a chunk"},
      {"cut inside the first payload", [](Bytes& b, std::size_t second) { b.resize(second - 2); },
       "|ss: stream ended inside a chunk"},
      {"stray bytes after the last chunk", [](Bytes& b, std::size_t) { b.push_back(0); },
       "onetwo|ss: stream ended inside a chunk"},
  };
  // Only the 2022 ciphers fit, because ss2022_read computes its offsets with the response header
  // included.
  for (const Method& method : {kMethods[4], kMethods[5], kMethods[6]}) {
    for (const auto& c : cases) {
      // ss2022_read assigns its result as its last step, so this value remains if it never gets
      // there.
      std::string got = "hung";
      ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await ss2022_read(method, c.spoil, got); }));
      EXPECT_EQ(got, c.want) << method.cipher << ": " << c.name;
    }
  }
}

// ---- Snell ----

asio::awaitable<void> snell_send(snell::SnellStream& s, const Bytes& data, Rng& rng) {
  const bool written = co_await write_in_pieces(s, data, rng, 30000);
  if (written) {
    // An empty write sends the zero chunk, which ends this request while the connection stays open
    // for the next one.
    auto end = co_await s.write({});
    EXPECT_TRUE(end);
  }
  auto flushed = co_await s.flush();
  EXPECT_TRUE(flushed);
}

// Reads until the other side's zero chunk: the bytes and how it ended.
asio::awaitable<Drained> snell_receive(snell::SnellStream& s, Rng& rng) {
  Drained out;
  std::vector<std::uint8_t> buf(5000);
  for (;;) {
    auto n = co_await s.read(std::span(buf).first(pick(rng, 1, buf.size())));
    if (!n) {
      // The zero chunk arrives as an error value although it is the normal end of a request. It
      // gets a text of its own here, so that the tests can tell it from a failure and from the
      // transport closing, which leaves the end empty.
      out.end = snell::is_zero_chunk(n.error()) ? "zero chunk" : n.error().message();
      co_return out;
    }
    if (*n == 0) {
      out.end.clear();
      co_return out;
    }
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Hands the result out by reference so that the awaitable is void and combines with the senders
// under && without a tuple of results.
asio::awaitable<void> snell_receive_into(snell::SnellStream& s, Rng& rng, Drained& out) {
  out = co_await snell_receive(s, rng);
}

struct SnellRun {
  Bytes up, down;
  Drained got_up, got_down;
};

asio::awaitable<void> snell_round(snell::Framing framing, Rng& rng, SnellRun& run) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // With 16384 bytes the pipe is smaller than most payloads of up to 100000, so a sender has to
  // wait for its reader and the two must run together.
  auto [a, b] = koru_common::duplex_pipe(ex, 1 << 14);
  snell::SnellStream client(std::make_unique<ChoppyStream>(std::move(a), rng, 2000), "psk", framing);
  snell::SnellStream server(std::make_unique<ChoppyStream>(std::move(b), rng, 2000), "psk", framing);
  // Both directions at once, each ended by its zero chunk; twice, as two
  // requests on one connection.
  for (int request = 0; request < 2; ++request) {
    Drained up, down;
    // Receivers and senders of both directions run at the same time; sending first and reading
    // afterwards would block once the pipe is full.
    co_await (snell_receive_into(server, rng, up) && snell_receive_into(client, rng, down) &&
              snell_send(client, run.up, rng) && snell_send(server, run.down, rng));
    // The second pass sends the same data over the same two streams, so it shows that the ciphers
    // carry on and that reading resumes after a zero chunk.
    if (request == 0) {
      run.got_up = std::move(up);
      run.got_down = std::move(down);
    } else if (up.bytes != run.got_up.bytes || down.bytes != run.got_down.bytes) {
      // Overwrites the "zero chunk" of the first request, so the test's check of got_up.end
      // reports the difference.
      run.got_up.end = "second request differs";
    }
  }
}

TEST(SnellStreamProperty, RoundTripsBothWaysOverAChoppyTransport) {
  Rng rng(4);
  for (auto framing : {snell::Framing::V3, snell::Framing::V4}) {
    for (int round = 0; round < 3; ++round) {
      SnellRun run;
      run.up = random_bytes(rng, pick(rng, 1, 100000));
      run.down = random_bytes(rng, pick(rng, 1, 100000));
      ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await snell_round(framing, rng, run); }, 60s));
      EXPECT_EQ(run.got_up.end, "zero chunk");
      EXPECT_EQ(run.got_down.end, "zero chunk");
      EXPECT_TRUE(run.got_up.bytes == run.up) << int(framing) << " round " << round;
      EXPECT_TRUE(run.got_down.bytes == run.down) << int(framing) << " round " << round;
    }
  }
}

// "snell v4 frame too large" is absent because a mutated header fails to decrypt before its
// lengths are used. Only a header sealed with the right key gets that far, as in
// MoreBadServerBytes.
bool known_snell_failure(const std::string& text) {
  for (std::string_view known :
       {"snell v3 EOF before salt", "snell v4 EOF before salt", "snell v3 EOF mid-header", "snell v4 EOF mid-header",
        "snell v3 EOF mid-payload", "snell v4 EOF mid-body", "snell v3 decrypt failed", "snell v4 decrypt failed"}) {
    if (text == known) return true;
  }
  return false;
}

// A server's bytes: its salt, `data` in records of random sizes, its zero
// chunk.
asio::awaitable<Bytes> snell_server_bytes(snell::Framing framing, const Bytes& data, Rng& rng) {
  auto ex = co_await asio::this_coro::executor;
  // Nothing reads until the server has finished, so the pipe has to take the whole output: up to
  // 4000 bytes of data with framing and any padding.
  auto [a, b] = koru_common::duplex_pipe(ex, 1 << 20);
  snell::SnellStream server(std::move(a), "psk", framing);
  (void)co_await write_in_pieces(server, data, rng, 2000);
  (void)co_await server.write({});
  (void)co_await server.flush();
  // Closes the stream so that read_everything sees an end and returns.
  co_await server.shutdown();
  co_return co_await read_everything(*b);
}

asio::awaitable<void> snell_mutations(snell::Framing framing, Rng& rng, int rounds, int& failures) {
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < rounds; ++round) {
    const Bytes data = random_bytes(rng, pick(rng, 1, 4000));
    Bytes wire = co_await snell_server_bytes(framing, data, rng);
    mutate(wire, rng);
    auto [a, b] = koru_common::duplex_pipe(ex, 1 << 20);
    snell::SnellStream client(std::make_unique<ChoppyStream>(std::move(a), rng, 64), "psk", framing);
    (void)co_await koru_common::write_all(*b, wire);
    co_await b->shutdown();
    const Drained got = co_await snell_receive(client, rng);
    EXPECT_TRUE(is_prefix(got.bytes, data)) << int(framing) << " round " << round;
    // The zero chunk says the response is complete, so it may be reported only after all the data;
    // an earlier one would pass off a shortened response as a whole one. Edits behind it go
    // unnoticed and end up here too.
    if (got.end == "zero chunk") {
      EXPECT_TRUE(got.bytes == data) << "a zero chunk before all the data, round " << round;
    } else if (!got.end.empty()) {
      ++failures;
      EXPECT_TRUE(known_snell_failure(got.end)) << int(framing) << ": " << got.end;
    }
  }
}

TEST(SnellStreamProperty, MutatedServerBytesYieldAPrefixThenAFailureText) {
  Rng rng(5);
  for (auto framing : {snell::Framing::V3, snell::Framing::V4}) {
    int failures = 0;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await snell_mutations(framing, rng, 300, failures); },
                            90s));
    // As with Shadowsocks, a floor of half the 300 rounds keeps the test from passing on a client
    // that reports no failures.
    EXPECT_GT(failures, 150) << int(framing);
  }
}

// Server bytes the Snell table of the stream's own tests leaves out.
Bytes snell_reply(std::initializer_list<Bytes> sealed, Bytes raw = {}) {
  // A fixed salt of 0 to 15 goes out in the clear, and the key is derived from it and the same
  // "psk" that snell_read gives its client.
  Bytes salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  Bytes out = salt;
  ss::AeadCipher cipher(ss::Method::Aes128Gcm, snell::derive_key("psk", salt));
  for (const auto& piece : sealed) cipher.seal(piece, out);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

asio::awaitable<void> snell_read(snell::Framing framing, Bytes wire, std::string& out) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = koru_common::duplex_pipe(ex, 1 << 20);
  snell::SnellStream client(std::move(a), "psk", framing);
  (void)co_await koru_common::write_all(*b, wire);
  co_await b->shutdown();
  Rng rng(2);
  const Drained got = co_await snell_receive(client, rng);
  out = std::string(got.bytes.begin(), got.bytes.end()) + (got.end.empty() ? "" : "|" + got.end);
}

TEST(SnellStreamProperty, MoreBadServerBytes) {
  using F = snell::Framing;
  // A v4 header with a padding length of 0x4000 in bytes 3 and 4 and a payload length of 1 in
  // bytes 5 and 6. It is sealed correctly, so the size limit rejects it and not the decryption.
  const Bytes big_padding{4, 0, 0, 0x40, 0x00, 0, 1};
  struct Case {
    std::string name;
    F framing;
    Bytes wire;
    std::string want;
  };
  // The raw sizes follow from the 16-byte tag: 19 zeros stand for a forged 3-byte payload with its
  // tag and 18 for a forged v3 length, while 10 end before that length is complete.
  const std::vector<Case> cases = {
      {"v4 padding of 0x4000", F::V4, snell_reply({big_padding}), "|snell v4 frame too large"},
      {"v4 forged payload", F::V4, snell_reply({{4, 0, 0, 0, 0, 0, 3}}, Bytes(19, 0)), "|snell v4 decrypt failed"},
      {"v3 cut header", F::V3, snell_reply({}, Bytes(10, 0)), "|snell v3 EOF mid-header"},
      {"v3 forged length", F::V3, snell_reply({}, Bytes(18, 0)), "|snell v3 decrypt failed"},
      {"v3 data, then the zero chunk", F::V3, snell_reply({{0, 2}, {'o', 'k'}, {0, 0}}), "ok|zero chunk"},
  };
  for (const auto& c : cases) {
    std::string got = "hung";
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await snell_read(c.framing, c.wire, got); }));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- Datagrams and UDP frames ----

TEST(DatagramMutations, OpenToTheOriginalOrFailWithAText) {
  Rng rng(31);
  const Target source = Target::socket(SocketAddr{asio::ip::make_address("192.0.2.9"), 5353});
  // One plain form, one older AEAD form and both kinds of 2022 packet, whose AES and ChaCha20
  // forms are laid out differently.
  for (const Method& m : {Method{"none", ""}, kMethods[2], kMethods[4], kMethods[6]}) {
    const ss::ServerConfig config = config_of(m);
    int opened_mutants = 0;
    for (int round = 0; round < 3000; ++round) {
      const Bytes payload = random_bytes(rng, pick(rng, 0, 300));
      Bytes packet = ss::is_2022(config.method)
                         ? ss::seal_server_packet_2022(config, {7, round + 1u}, 42, kNow, source, payload)
                         : ss::seal_packet(config, source, payload);
      const Bytes original = packet;
      mutate(packet, rng);
      std::string text;
      std::optional<ss::OpenedPacket> opened;
      if (ss::is_2022(config.method)) {
        auto r = ss::open_packet_2022(config, packet);
        if (r) {
          opened = r->packet;
        } else {
          text = r.error();
        }
      } else {
        auto r = ss::open_packet(config, packet);
        if (r) {
          opened = *r;
        } else {
          text = r.error();
        }
      }
      if (!opened) {
        // A refusal has to say why, so an empty error text fails the test.
        EXPECT_FALSE(text.empty()) << m.cipher;
        continue;
      }
      // Offset and size index into the packet buffer, so this must hold before the payload is read
      // from it below. It also covers the "none" method, which has no tag and may open a changed
      // packet to other contents.
      ASSERT_LE(opened->offset + opened->size, packet.size()) << m.cipher;
      if (packet != original) ++opened_mutants;
      if (config.method != ss::Method::None) {
        // Sealed forms open only unchanged.
        EXPECT_EQ(packet, original) << m.cipher << " round " << round;
        EXPECT_EQ(opened->source, source);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(),
                               packet.begin() + static_cast<std::ptrdiff_t>(opened->offset)) &&
                    opened->size == payload.size());
      }
    }
    if (config.method != ss::Method::None) {
      EXPECT_EQ(opened_mutants, 0) << m.cipher;
    }
  }
}

TEST(DatagramMutations, SnellResponseFramesDecodeWithinTheirBuffer) {
  Rng rng(8);
  const std::vector<Bytes> bases = {
      {4, 127, 0, 0, 1, 0, 53, 'o', 'k'},
      {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0, 9, 'x', 'y', 'z'},
      {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'v', '6'},
  };
  for (int round = 0; round < 20000; ++round) {
    Bytes frame = bases[rng() % bases.size()];
    mutate(frame, rng);
    // The buffer may be empty or shorter than the payload, so the decoder has to limit what it
    // copies and the size it reports.
    std::vector<std::uint8_t> buf(pick(rng, 0, 8));
    auto got = snell::decode_response(frame, buf);
    if (got) {
      EXPECT_LE(got->size, buf.size());
      EXPECT_LE(got->size, frame.size());
    } else {
      // The prefix is enough here: the test fixes where an error comes from and leaves its wording
      // open.
      EXPECT_TRUE(got.error().message().starts_with("snell udp: ")) << got.error().message();
    }
  }
}

asio::awaitable<void> trojan_mutations(Rng& rng, int rounds, int& delivered) {
  auto ex = co_await asio::this_coro::executor;
  // Two frames from the server: an IPv4 source and a domain-name source.
  const Bytes base = {1, 127, 0, 0, 1, 0, 53, 0, 3, '\r', '\n', 'o', 'n', 'e',
                      3, 4, 'h', 'o', 's', 't', 0, 80, 0, 2, '\r', '\n', 'h', 'i'};
  for (int round = 0; round < rounds; ++round) {
    Bytes wire = base;
    mutate(wire, rng);
    auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 16);
    // At most 8 bytes per read, less than one frame, so the connection has to put each intact
    // frame together from several reads.
    auto conn = koru_proxy::trojan::make_packet_conn(std::make_unique<ChoppyStream>(std::move(ours), rng, 8),
                                                     std::nullopt);
    (void)co_await koru_common::write_all(*theirs, wire);
    co_await theirs->shutdown();
    std::vector<std::uint8_t> buf(pick(rng, 1, 16));
    // More receives than the two frames sent, since a repeated range can add a frame and the end
    // of the stream has to be met as well.
    for (int i = 0; i < 4; ++i) {
      auto got = co_await conn->recv_from(buf);
      if (!got) {
        // After the stream has ended a receive must fail with a text; the first failure ends the
        // round.
        EXPECT_FALSE(got.error().message().empty());
        break;
      }
      // Only the size is checked, not the contents: these frames carry no authentication of their
      // own, so a changed payload byte can be delivered as it stands.
      EXPECT_LE(got->size, buf.size());
      ++delivered;
    }
  }
}

TEST(DatagramMutations, TrojanFramesFromAMutatedStreamEndWithAText) {
  Rng rng(77);
  int delivered = 0;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await trojan_mutations(rng, 3000, delivered); }, 60s));
  // A connection that refused every frame would pass the checks in trojan_mutations, so at least
  // one frame has to get through.
  EXPECT_GT(delivered, 0);
}

}  // namespace
