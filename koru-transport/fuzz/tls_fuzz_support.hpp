#pragma once
// Shared by the fuzz targets of the TLS layer and its disguises, on top of
// koru_fuzz's cursor and runner: the server's bytes handed to a scripted
// stream in chunks whose sizes a small generator draws from one input byte,
// the bytes that lead a handshake target's input, a TLS 1.3 server that
// answers the client's ClientHello with a flight made from the input, sealed
// under the keys the client will derive, and the tagged records of a
// shadow-tls server.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <koru_fuzz/support.hpp>
#include <openssl/curve25519.h>

#include "tls13/tls13.hpp"
#include "shadow_tls.hpp"

#include "support/scripted_stream.hpp"

namespace tls_fuzz {

using koru_fuzz::Bytes;

// Queues `bytes` as reads of `stream`: one read for all of it when `seed`
// is 0, otherwise reads of 1 to (seed & 63) + 1 bytes each, drawn in turn.
inline void feed_chunked(koru_transport::testing::ScriptedStream& stream, std::span<const std::uint8_t> bytes,
                         std::uint8_t seed) {
  std::uint32_t x = seed | 0x9E3779B9u;
  const std::size_t cap = (seed & 63u) + 1;
  while (!bytes.empty()) {
    std::size_t n = bytes.size();
    if (seed != 0) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      n = std::min<std::size_t>(n, 1 + x % cap);
    }
    stream.reads.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
  }
}

// What a target adds to the server flight: the ServerHello's last touch
// (JLS seals its random), the first encrypted record's (restls masks it)
// and the handshake message of an input piece of kind 4 (REALITY: a leaf
// signed with the auth key).
struct FlightHooks {
  std::function<void(Bytes& server_hello)> finish_hello;
  std::function<void(Bytes& record, std::span<const std::uint8_t> server_hello)> first_record;
  std::function<Bytes(std::span<const std::uint8_t> piece, std::span<const std::uint8_t> client_hello,
                      std::span<const std::uint8_t, 32> client_x25519)>
      special;
};

inline constexpr std::uint8_t kServerPrivate[32] = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x00,
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x40};

inline Bytes handshake_message(std::uint8_t type, std::span<const std::uint8_t> body) {
  Bytes m = {type};
  koru_transport::tls13::put_u24(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The flight answering `first_record` (the client's ClientHello record).
// Input: flags (bits 0-1: suite 1301, 1302, 1303 or a u16 from the input;
// bit 2: the ServerHello is an input piece; bit 3: a CCS after it), then
// pieces "kind, u16 length, bytes" sealed under the handshake keys and,
// once a Finished went out, the application keys: 0 raw wire bytes, 1 a
// handshake message (type, body), 2 a record (inner type, plaintext),
// 3 the server Finished over the transcript so far, 4 the hook's message
// (without a hook: a Certificate of that one DER).
inline Bytes tls13_flight(std::span<const std::uint8_t> first_record, koru_fuzz::Input& in,
                          const FlightHooks& hooks) {
  namespace t13 = koru_transport::tls13;
  Bytes wire;
  if (first_record.size() < 5) return wire;
  const auto hello = first_record.subspan(5);
  // The session id and the X25519 share of the ClientHello.
  t13::Reader r(hello, 38);
  std::span<const std::uint8_t> sid, client_key;
  if (auto n = r.u8()) {
    if (auto s = r.bytes(*n)) sid = *s;
  }
  if (auto n = r.u16()) (void)r.bytes(*n);
  if (auto n = r.u8()) (void)r.bytes(*n);
  if (auto n = r.u16(); n && r.remaining() >= *n) {
    while (r.remaining() >= 4) {
      auto type = r.u16();
      auto len = r.u16();
      auto body = r.bytes(*len);
      if (!type || !len || !body) break;
      if (*type != 51) continue;
      t13::Reader k(*body, 2);
      while (k.remaining() >= 4) {
        auto group = k.u16();
        auto klen = k.u16();
        auto key = k.bytes(*klen);
        if (!group || !klen || !key) break;
        if (*group == 29 && key->size() == 32) client_key = *key;
      }
    }
  }
  const std::uint8_t flags = in.u8();
  const std::uint16_t code = (flags & 3) == 3 ? static_cast<std::uint16_t>(in.u16())
                                              : static_cast<std::uint16_t>(0x1301 + (flags & 3));
  std::uint8_t server_public[32];
  X25519_public_from_private(server_public, kServerPrivate);
  Bytes sh;
  if (flags & 4) {
    const auto p = in.piece();
    sh.assign(p.begin(), p.end());
  } else {
    Bytes body = {3, 3};
    body.insert(body.end(), 32, 0x42);
    t13::put_u8(body, sid.size());
    body.insert(body.end(), sid.begin(), sid.end());
    t13::put_u16(body, code);
    body.push_back(0);
    Bytes exts;
    static constexpr std::uint8_t kTls13[] = {3, 4};
    t13::push_extension(exts, 43, kTls13);
    Bytes share = {0, 29, 0, 32};
    share.insert(share.end(), server_public, server_public + 32);
    t13::push_extension(exts, 51, share);
    t13::put_u16(body, exts.size());
    body.insert(body.end(), exts.begin(), exts.end());
    sh = handshake_message(2, body);
  }
  if (hooks.finish_hello) hooks.finish_hello(sh);
  wire.insert(wire.end(), {22, 3, 3});
  t13::put_u16(wire, sh.size());
  wire.insert(wire.end(), sh.begin(), sh.end());
  if (flags & 8) wire.insert(wire.end(), {20, 3, 3, 0, 1, 1});

  auto suite = t13::suite_from_u16(code);
  std::uint8_t shared[32];
  if (!suite || client_key.empty() || !X25519(shared, kServerPrivate, client_key.data())) {
    const auto rest = in.rest();
    wire.insert(wire.end(), rest.begin(), rest.end());
    return wire;
  }
  Bytes transcript(hello.begin(), hello.end());
  transcript.insert(transcript.end(), sh.begin(), sh.end());
  auto hs = t13::handshake_key_schedule(*suite, shared, transcript);
  std::optional<t13::RecordLayer> app;
  bool first = true;
  const auto seal = [&](std::uint8_t type, std::span<const std::uint8_t> plain) {
    auto rec = (app ? *app : hs.server).seal(type, plain);
    if (!rec) return;
    if (first && hooks.first_record) hooks.first_record(*rec, sh);
    first = false;
    wire.insert(wire.end(), rec->begin(), rec->end());
  };
  const auto send_message = [&](const Bytes& m) {
    seal(22, m);
    if (!app) transcript.insert(transcript.end(), m.begin(), m.end());
    if (app && m.size() == 5 && m[0] == 24) app->update_keys();  // a KeyUpdate moves our keys on too
  };
  std::array<std::uint8_t, 32> client_x25519{};
  std::copy(client_key.begin(), client_key.end(), client_x25519.begin());
  while (!in.empty()) {
    const std::uint8_t kind = in.u8() % 5;
    koru_fuzz::Input p{in.piece()};
    if (kind == 0) {
      const auto raw = p.rest();
      wire.insert(wire.end(), raw.begin(), raw.end());
    } else if (kind == 1) {
      const std::uint8_t type = p.u8();
      send_message(handshake_message(type, p.rest()));
    } else if (kind == 2) {
      const std::uint8_t type = p.u8();
      seal(type, p.rest());
    } else if (kind == 3) {
      send_message(handshake_message(20, t13::finished_verify_data(*suite, hs.server_secret, transcript)));
      if (!app) {
        const EVP_MD* md = t13::suite_hash(*suite);
        const Bytes th = t13::transcript_hash(md, transcript);
        app = t13::derive_traffic_keys(*suite, t13::derive_secret(md, hs.master_secret, "s ap traffic", th));
      }
    } else if (hooks.special) {
      send_message(hooks.special(p.rest(), hello, client_x25519));
    } else {
      const auto der = p.rest();
      Bytes body = {0};
      t13::put_u24(body, der.size() + 5);
      t13::put_u24(body, der.size());
      body.insert(body.end(), der.begin(), der.end());
      t13::put_u16(body, 0);
      send_message(handshake_message(11, body));
    }
  }
  return wire;
}

// The server's end of a handshake: what the client writes is kept; the
// first read answers the ClientHello with `answer(first record)`, served
// in chunks drawn from `seed`.
class Responder final : public koru_common::ProxyStream {
 public:
  using Answer = std::function<Bytes(std::span<const std::uint8_t>)>;
  Responder(Answer answer, std::uint8_t seed) : answer_(std::move(answer)), seed_(seed) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (!answered_) {
      answered_ = true;
      std::span<const std::uint8_t> first(written_);
      if (first.size() >= 5)
        first = first.first(std::min<std::size_t>(first.size(), 5 + (first[3] << 8 | first[4])));
      feed_chunked(script_, answer_(first), seed_);
    }
    co_return co_await script_.read(buf);
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (!answered_) written_.insert(written_.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    co_return koru_common::IoResult<void>{};
  }

 private:
  Answer answer_;
  std::uint8_t seed_;
  bool answered_ = false;
  Bytes written_;
  koru_transport::testing::ScriptedStream script_;
};

// The bytes that lead the input of a handshake or connection target: its
// flags, the seed of the server's chunks and the client's read size (1 to
// 4081 bytes).
struct Lead {
  explicit Lead(koru_fuzz::Input& in) : flags(in.u8()), seed(in.u8()), read_size(1 + in.u8() * 16u) {}
  std::uint8_t flags;
  std::uint8_t seed;
  std::size_t read_size;
};

// A server answering the ClientHello with tls13_flight over the rest of
// `in`, in chunks drawn from `seed`; `in` and `hooks` outlive it.
inline std::unique_ptr<Responder> flight_server(koru_fuzz::Input& in, const FlightHooks& hooks,
                                                std::uint8_t seed) {
  return std::make_unique<Responder>(
      [&in, &hooks](std::span<const std::uint8_t> hello) { return tls13_flight(hello, in, hooks); }, seed);
}

// Runs `connect` (a callable making the client's connection over the server
// stream it is given) against flight_server, then reads the stream it made:
// at most 10000 reads of `lead.read_size` bytes.
template <class Connect>
void handshake_and_read(const Lead& lead, koru_fuzz::Input& in, const FlightHooks& hooks, Connect connect) {
  auto server = flight_server(in, hooks, lead.seed);
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    auto stream = co_await connect(std::move(server));
    if (!stream) co_return;
    Bytes buf(lead.read_size);
    co_await koru_fuzz::read_all(**stream, buf, nullptr, 10000);
  });
}

// The password of the shadow-tls targets.
inline const Bytes kShadowTlsPassword = {'p', 'w'};

// A record of `type` holding `tag` then `body`, cut to the longest record.
inline void put_record(Bytes& wire, std::uint8_t type, std::span<const std::uint8_t> tag,
                       std::span<const std::uint8_t> body) {
  const std::size_t len = std::min<std::size_t>(65535, tag.size() + body.size());
  wire.insert(wire.end(), {type, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  wire.insert(wire.end(), tag.begin(), tag.end());
  wire.insert(wire.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len - tag.size()));
}

// An application-data record of the first `most` bytes of `body`, tagged
// with the first 4 bytes of `hmac` over them (4 zeros without one); a
// chained tag goes into the HMAC too, as the server's data tags do.
inline void put_tagged(Bytes& wire, std::optional<koru_transport::shadow_tls::RunningHmac>& hmac,
                       std::span<const std::uint8_t> body, bool chained, std::size_t most) {
  body = body.first(std::min(body.size(), most));
  Bytes tag(4, 0);
  if (hmac) {
    hmac->update(body);
    tag = hmac->tag(4);
    if (chained) hmac->update(tag);
  }
  put_record(wire, 23, tag, body);
}

// The server's HMACs after a ServerHello of `random`: the handshake's, and
// the chained one of its data records.
inline void start_tags(std::span<const std::uint8_t> random,
                       std::optional<koru_transport::shadow_tls::RunningHmac>& handshake,
                       std::optional<koru_transport::shadow_tls::RunningHmac>& server) {
  static constexpr std::uint8_t kS[] = {'S'};
  handshake.emplace(kShadowTlsPassword).update(random);
  server.emplace(kShadowTlsPassword).update(random).update(kS);
}

}  // namespace tls_fuzz
