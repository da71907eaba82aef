// The read side of the Shadowsocks client stream (AEAD and 2022 methods):
// the server's salt, the 2022 response header (type, timestamp, the echo of
// the request's salt, the first length), then sealed length and payload
// chunks, opened through reads of a chosen size from a stream handing the
// bytes out in pieces of a chosen size.
//
// Input: byte 0 picks the method (bits 0-2) and whether the rest is the
// server's bytes as they are (bit 3 clear) or a script sealed here with the
// server's key (bit 3 set); byte 1 picks the transport's and the client's
// read sizes. A script is a run of ops, each a byte and its arguments:
//   0 chunk: sealed length L (any 16 bits) and a sealed payload of L bytes
//   1 a sealed length alone       2 a sealed record of N bytes
//   3 raw bytes from the input    4 cut the last N bytes
// and, for 2022, starts with the response header (type, timestamp skew,
// whether the salt echo is spoiled, the first chunk's length and payload).
// When every op was a chunk of a length the method allows and the header was
// good, the client must read back exactly the payloads and end cleanly.
#include <cstdlib>

#include <koru_common/time/clock.hpp>
#include "shadowsocks/protocol.hpp"

#include "ss_fuzz_support.hpp"

namespace {

namespace ss = koru_proxy::shadowsocks;
using koru_fuzz::Bytes;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::size_t kMaxSealed = 256 * 1024;

constexpr const char* kMethods[8][2] = {
    {"aes-128-gcm", "pw"},
    {"aes-192-gcm", "pw"},
    {"aes-256-gcm", "pw"},
    {"chacha20-ietf-poly1305", "pw"},
    {"xchacha20-ietf-poly1305", "pw"},
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
};

// Chunk data: one byte value per chunk, so chunks out of order show.
Bytes pattern(std::size_t n, std::size_t seed) { return Bytes(n, static_cast<std::uint8_t>(seed * 31 + 7)); }

// The server's bytes of a script; `expected` gets the payloads and `pure`
// stays true while the script is one a correct client reads whole.
Bytes script(koru_fuzz::Input& in, const ss::ServerConfig& config, const Bytes& request_salt, Bytes& expected,
             bool& pure) {
  const bool v2022 = ss::is_2022(config.method);
  const std::size_t most = v2022 ? 0xFFFF : ss::kMaxChunk;
  Bytes wire(config.key.size(), 0x5C);
  ss::AeadCipher writer(config.method, ss::session_subkey(config.method, config.key, wire));
  std::size_t chunks = 0;
  auto payload = [&](std::size_t n) {
    const Bytes p = pattern(n, ++chunks);
    writer.seal(p, wire);
    expected.insert(expected.end(), p.begin(), p.end());
  };
  if (v2022) {
    const std::uint8_t flags = in.u8();
    Bytes fixed{static_cast<std::uint8_t>(flags & 1 ? in.u8() : 1)};
    const auto ts = static_cast<std::uint64_t>(kNow + static_cast<std::int8_t>(in.u8()));
    for (int i = 7; i >= 0; --i) fixed.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
    fixed.insert(fixed.end(), request_salt.begin(), request_salt.end());
    if (flags & 2) fixed[9 + (flags >> 4) % request_salt.size()] ^= 1;
    const std::uint16_t len = in.u16();
    fixed.push_back(static_cast<std::uint8_t>(len >> 8));
    fixed.push_back(static_cast<std::uint8_t>(len));
    writer.seal(fixed, wire);
    payload(len);
    const auto skew = static_cast<std::int64_t>(ts) - kNow;
    pure = fixed[0] == 1 && !(flags & 2) && skew >= -ss::kTimestampWindow && skew <= ss::kTimestampWindow;
  }
  while (!in.empty() && wire.size() < kMaxSealed) {
    const std::uint8_t op = in.u8() % 5;
    if (op == 0 || op == 1) {
      const std::uint16_t len = in.u16();
      const std::array<std::uint8_t, 2> be{static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
      writer.seal(be, wire);
      if (op == 0) payload(len);
      pure = pure && op == 0 && len <= most;
    } else if (op == 2) {
      writer.seal(pattern(in.u8(), 7), wire);
      pure = false;
    } else if (op == 3) {
      const auto raw = in.take(in.u8());
      wire.insert(wire.end(), raw.begin(), raw.end());
      pure = false;
    } else {
      wire.resize(wire.size() - std::min<std::size_t>(wire.size(), in.u8()));
      pure = false;
    }
  }
  return wire;
}

// Out of the extern "C" function: GCC gives two lambdas there the same name.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8();
  const std::uint8_t sizes = in.u8();
  auto config = ss::ServerConfig::create(kMethods[mode & 7][0], kMethods[mode & 7][1]);
  if (!config) std::abort();
  config->time = std::make_shared<koru_common::time::ManualTimeSource>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  const bool sealed = mode & 8;

  auto transport = ss_fuzz::script_stream(Bytes{}, sizes);
  auto* server = transport.get();
  const auto written = transport->written();
  ss::ClientStream client(std::move(transport), *config, koru_proxy::socks_addr::Target::domain("h", 80));
  Bytes got;
  std::string end = "hung";
  Bytes expected;
  bool pure = sealed;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    const Bytes hello{'h', 'i'};
    if (!co_await client.write(hello)) std::abort();
    // The request's salt leads what the client wrote.
    const Bytes salt(written->begin(), written->begin() + static_cast<std::ptrdiff_t>(config->key.size()));
    const auto rest = in.rest();
    koru_fuzz::Input body{rest.data(), rest.size()};
    Bytes wire = sealed ? script(body, *config, salt, expected, pure) : Bytes(rest.begin(), rest.end());
    server->set_wire(std::move(wire));
    ss_fuzz::ClientBuffer reads(ss_fuzz::read_size(sizes >> 4));
    for (;;) {
      const auto buf = reads.next();
      auto n = co_await client.read(buf);
      if (!n) {
        end = n.error().message();
        co_return;
      }
      if (*n > buf.size()) std::abort();
      if (*n == 0) {
        end.clear();
        co_return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  if (end == "hung") std::abort();
  if (pure && (got != expected || !end.empty())) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
