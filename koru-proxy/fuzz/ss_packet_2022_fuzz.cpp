// Shadowsocks 2022 server datagrams opened by the client with
// open_packet_2022: the AES methods' separate header (session and packet
// ids) under AES-ECB with the PSK and the body under the session's subkey,
// or ChaCha20's XChaCha20-Poly1305 over everything; in the body the type,
// the timestamp, the client's session id, padding, the source address and
// the payload.
//
// Input: byte 0 picks the method (low nibble) and whether the rest is the
// datagram as it is (bit 4 clear) or sealed here with the key (bit 4 set):
// a flags byte (take the type from the input, spoil the separate header),
// the session and packet ids, the type, a timestamp skew, the client's
// session id, then the rest of the body (a padding length of any 16 bits,
// padding, address, payload). An opened datagram's payload ends where the
// plaintext ends, sealed ids come back, and the library's own server form of
// what was opened opens to the same.
#include <cstdlib>

#include <openssl/aead.h>
#include <openssl/aes.h>

#include <koru_common/time/clock.hpp>
#include "shadowsocks/protocol.hpp"

#include "ss_fuzz_support.hpp"

namespace {

namespace ss = koru_proxy::shadowsocks;
using koru_fuzz::Bytes;

constexpr std::int64_t kNow = 1'800'000'000;

constexpr const char* kMethods[3][2] = {
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
};

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

const EVP_AEAD* aead_2022(ss::Method m) {
  return m == ss::Method::Blake3Aes128Gcm ? EVP_aead_aes_128_gcm() : EVP_aead_aes_256_gcm();
}

// A server datagram of a 2022 method around `body`, as a server seals it.
Bytes seal_2022(const ss::ServerConfig& config, const Bytes& header, const Bytes& body) {
  EVP_AEAD_CTX ctx;
  Bytes out;
  Bytes plain;
  const std::uint8_t* nonce = nullptr;
  std::size_t nonce_size = 0;
  if (config.method == ss::Method::Blake3Chacha20Poly1305) {
    out.assign(24, 0x24);
    plain = header;
    EVP_AEAD_CTX_init(&ctx, EVP_aead_xchacha20_poly1305(), config.key.data(), config.key.size(), 16, nullptr);
    nonce = out.data();
    nonce_size = 24;
  } else {
    out.resize(16);
    AES_KEY aes;
    AES_set_encrypt_key(config.key.data(), static_cast<unsigned>(config.key.size() * 8), &aes);
    AES_encrypt(header.data(), out.data(), &aes);
    const auto subkey = ss::session_subkey(config.method, config.key, std::span(header).first(8));
    EVP_AEAD_CTX_init(&ctx, aead_2022(config.method), subkey.data(), subkey.size(), 16, nullptr);
    nonce = header.data() + 4;
    nonce_size = 12;
  }
  plain.insert(plain.end(), body.begin(), body.end());
  const Bytes nonce_copy(nonce, nonce + nonce_size);
  const std::size_t at = out.size();
  out.resize(at + plain.size() + 16);
  std::size_t written = 0;
  EVP_AEAD_CTX_seal(&ctx, out.data() + at, &written, plain.size() + 16, nonce_copy.data(), nonce_size, plain.data(),
                    plain.size(), nullptr, 0);
  EVP_AEAD_CTX_cleanup(&ctx);
  out.resize(at + written);
  return out;
}

// Out of the extern "C" function: GCC gives two lambdas there the same name.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8();
  const auto& method = kMethods[(mode & 0x0F) % 3];
  auto config = ss::ServerConfig::create(method[0], method[1]);
  if (!config) std::abort();
  config->time = std::make_shared<koru_common::time::ManualTimeSource>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  const bool sealed = mode & 0x10;

  Bytes packet;
  std::uint64_t session = 0, packet_id = 0, client_session = 0;
  bool spoiled = false;
  if (sealed) {
    const std::uint8_t flags = in.u8();
    session = in.u64();
    packet_id = in.u64();
    Bytes header;
    put_u64(header, session);
    put_u64(header, packet_id);
    Bytes body{static_cast<std::uint8_t>(flags & 1 ? in.u8() : 1)};
    put_u64(body, static_cast<std::uint64_t>(kNow + static_cast<std::int8_t>(in.u8())));
    client_session = in.u64();
    put_u64(body, client_session);
    const auto rest = in.rest();
    body.insert(body.end(), rest.begin(), rest.end());
    packet = seal_2022(*config, header, body);
    spoiled = flags & 2;
    if (spoiled) packet[(flags >> 2) % 16] ^= 0x80;
  } else {
    const auto rest = in.rest();
    packet.assign(rest.begin(), rest.end());
  }
  const std::size_t total = packet.size();
  auto opened = ss::open_packet_2022(*config, packet);
  if (!opened) return 0;
  if (opened->packet.offset + opened->packet.size + 16 != total) std::abort();
  if (sealed && !spoiled &&
      (opened->server.session_id != session || opened->server.packet_id != packet_id ||
       opened->client_session_id != client_session))
    std::abort();
  // The library's own server form of what was opened opens to the same.
  const Bytes payload(packet.begin() + static_cast<std::ptrdiff_t>(opened->packet.offset),
                      packet.begin() + static_cast<std::ptrdiff_t>(opened->packet.offset + opened->packet.size));
  Bytes again = ss::seal_server_packet_2022(*config, opened->server, opened->client_session_id, kNow,
                                            opened->packet.source, payload);
  auto reopened = ss::open_packet_2022(*config, again);
  if (!reopened || !ss_fuzz::same_source(reopened->packet.source, opened->packet.source) ||
      reopened->server.session_id != opened->server.session_id ||
      reopened->server.packet_id != opened->server.packet_id ||
      reopened->client_session_id != opened->client_session_id || reopened->packet.size != payload.size() ||
      !std::equal(payload.begin(), payload.end(), again.begin() + static_cast<std::ptrdiff_t>(reopened->packet.offset)))
    std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
