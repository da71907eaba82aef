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

#include "support/vless_encryption_server.hpp"
#include "vless/encryption/client.hpp"
#include "vless_vmess_fuzz_support.hpp"

namespace {
using fuzz_vm::Bytes;
namespace vlenc = koru_proxy::vless::encryption;
constexpr std::size_t kMaxPlain = 16640 - 16;

// In a C++ function: GCC 12 gives the coroutine lambdas of an extern "C"
// function clashing symbol names.
int one_input(const std::uint8_t* data, std::size_t size) {
  fuzz_vm::Input in{{data, size}};
  const std::uint8_t mode = in.byte(), step = in.byte(), pad_byte = in.byte();
  const bool aes = mode & 1, random = mode & 2, zero_rtt = mode & 4, near_max = mode & 8, sealed = mode & 16;
  const bool flip = sealed && (mode & 64);
  const std::size_t flip_at = flip ? std::size_t{in.byte()} << 8 | in.byte() : 0;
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
    const auto rest = in.all();
    server.assign(rest.begin(), rest.end());
  } else {
    // The server's side: its write key (from the server random in 0-RTT) and mask.
    auto write = zero_rtt ? vlenc::CountedAead::derive(server_random, material, aes)
                          : vlenc::CountedAead::derive(down, material, aes);
    if (!zero_rtt) write.set_nonce(start);  // a 0-RTT key is fresh
    std::optional<vlenc::MaskStream> mask;
    if (random) mask.emplace(material, zero_rtt ? server_random : ticket);
    proxy_test::EncPeer peer(std::make_unique<fuzz_vm::ScriptStream>(Bytes{}),
                             vlenc::CountedAead::derive(down, material, aes), std::move(write), std::nullopt,
                             std::move(mask), material, aes);
    if (zero_rtt) server.assign(server_random.begin(), server_random.end());
    if (padding) {
      const Bytes pad = peer.write_aead().seal(Bytes(padding - 16, 0));
      server.insert(server.end(), pad.begin(), pad.end());
    }
    bool ended = false;
    while (!in.empty() && !ended) {
      const std::size_t len = in.byte(), repeat = std::size_t{in.byte()} + 1;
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
  fuzz_vm::run([&]() -> asio::awaitable<void> {
    auto write = vlenc::CountedAead::derive(Bytes{'u', 'p'}, material, aes);
    vlenc::EncryptedConnParams p(std::make_unique<fuzz_vm::ScriptStream>(std::move(server), step), std::move(write));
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
    for (;;) {
      auto n = co_await stream->read(buf);
      if (!n || *n == 0) break;
      if (*n > buf.size()) std::abort();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  if (flip && (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin()))) std::abort();
  if (flip) return 0;
  if (sealed && got != want) std::abort();
  // A 0-RTT ticket whose first record authenticated stays usable.
  if (sealed && zero_rtt && !want.empty() && !cache->expires_at) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_vm::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
