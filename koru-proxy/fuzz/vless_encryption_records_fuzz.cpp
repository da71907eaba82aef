// The record layer of VLESS encryption as the client reads it from the
// server: the server random first (0-RTT), the sealed server padding, then
// records of a TLS-application-data-shaped header (masked in "random" mode)
// and an AEAD body, re-keyed at the counter maximum. Drives the reader task
// of spawn_encrypted_conn over an in-memory server stream; in 0-RTT a first
// record that does not decode forgets the ticket.
//
// Input: byte 0 picks AES-GCM (bit 0), "random" mode (bit 1), 0-RTT (bit 2),
// counters near their maximum (bit 3), sealed mode (bit 4), server padding
// (bit 5) and, sealed, one flipped bit on the wire (bit 6); byte 1 the most
// bytes one read of the server stream gives; byte 2 the padding size; with
// bit 6, two bytes of the flipped byte's offset. Raw mode feeds the rest as
// it is. Sealed mode frames records with the test server's encoder: (length
// byte, repeat byte, bytes), the bytes repeated; a record too long for the
// format ends the stream. The stream must read back what was framed, or
// with a flipped bit a prefix of it.
#include <asio/this_coro.hpp>

#include <koru_fuzz/support.hpp>

#include "support/vless_encryption_server.hpp"
#include "vless/encryption/client.hpp"

namespace {
using koru_fuzz::Bytes;
namespace vlenc = koru_proxy::vless::encryption;
constexpr std::size_t kMaxPlain = 16640 - 16;

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8(), step = in.u8(), pad_byte = in.u8();
  const bool aes = mode & 1, random = mode & 2, zero_rtt = mode & 4, near_max = mode & 8, sealed = mode & 16;
  const bool flip = sealed && (mode & 64);
  const std::size_t flip_at = flip ? std::size_t{in.u16()} : 0;
  const std::uint16_t padding = (mode & 32) ? static_cast<std::uint16_t>(sealed ? 16 + pad_byte : pad_byte) : 0;
  const Bytes material(96, 0x3C);
  const std::array<std::uint8_t, 16> server_random = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const std::array<std::uint8_t, 16> ticket = {0, 60, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const Bytes down = {'d', 'o', 'w', 'n'};
  vlenc::Nonce start{};
  if (near_max) {
    start.fill(0xFF);
    start[11] = 0xFD;
  }

  Bytes server, want;
  if (!sealed) {
    const auto rest = in.rest();
    server.assign(rest.begin(), rest.end());
  } else {
    // The server's side: its write key (from the server random in 0-RTT) and mask.
    auto write = zero_rtt ? vlenc::CountedAead::derive(server_random, material, aes)
                          : vlenc::CountedAead::derive(down, material, aes);
    if (!zero_rtt) write.set_nonce(start);  // a 0-RTT key is fresh
    std::optional<vlenc::MaskStream> mask;
    if (random) mask.emplace(material, zero_rtt ? server_random : ticket);
    proxy_test::EncPeer peer(std::make_unique<koru_fuzz::ScriptStream>(Bytes{}),
                             vlenc::CountedAead::derive(down, material, aes), std::move(write), std::nullopt,
                             std::move(mask), material, aes);
    if (zero_rtt) server.assign(server_random.begin(), server_random.end());
    if (padding) {
      const Bytes pad = peer.write_aead().seal(Bytes(padding - 16, 0));
      server.insert(server.end(), pad.begin(), pad.end());
    }
    bool ended = false;
    while (!in.empty() && !ended) {
      const std::size_t len = in.u8(), repeat = std::size_t{in.u8()} + 1;
      const auto piece = in.take(len);
      if (piece.empty()) continue;  // a record carries at least one byte
      Bytes plain;
      for (std::size_t i = 0; i < repeat && plain.size() < kMaxPlain + 16; ++i) plain.insert(plain.end(), piece.begin(), piece.end());
      plain.resize(std::min(plain.size(), kMaxPlain + 16));
      const Bytes framed = peer.frame(plain);
      server.insert(server.end(), framed.begin(), framed.end());
      ended = plain.size() > kMaxPlain;
      if (!ended) want.insert(want.end(), plain.begin(), plain.end());
    }
  }

  if (flip && flip_at < server.size()) server[flip_at] ^= 0x10;
  Bytes got;
  const auto cache = std::make_shared<vlenc::TicketCache>();
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    auto write = vlenc::CountedAead::derive(Bytes{'u', 'p'}, material, aes);
    vlenc::EncryptedConnParams p(std::make_unique<koru_fuzz::ScriptStream>(std::move(server), step),
                                 std::move(write));
    if (!zero_rtt) {
      p.read_aead = vlenc::CountedAead::derive(down, material, aes);
      p.read_aead->set_nonce(start);
      if (random) p.read_mask.emplace(material, ticket);
    }
    p.material = material;
    p.prefer_aes = aes;
    p.server_padding = padding;
    p.random = random;
    if (zero_rtt) {
      p.ticket_cache = cache;
      cache->expires_at = std::chrono::steady_clock::time_point::max();
    }
    auto stream = vlenc::spawn_encrypted_conn(co_await asio::this_coro::executor, std::move(p));
    Bytes buf(4096);
    co_await koru_fuzz::read_all(*stream, buf, &got);
  });
  if (flip && (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin()))) std::abort();
  if (flip) return 0;
  if (sealed && got != want) std::abort();
  // A 0-RTT ticket whose first record authenticated stays usable.
  if (sealed && zero_rtt && !want.empty() && !cache->expires_at) std::abort();
  return 0;
}

}  // namespace

KORU_FUZZ_QUIET_TARGET(one_input)
