// The VLESS encryption handshake as the client reads the server's reply:
// the sealed ML-KEM/X25519 key share, the sealed ticket (its lifetime fills
// the 0-RTT cache), the sealed padding length and the padding, then records;
// and a 0-RTT resumption on the stored ticket. The server is the tests' own
// (support/vless_encryption_server), over an in-memory pipe; what is fuzzed
// behind the AEAD tags is the plaintext the server seals (ticket lifetime,
// padding length, records), and in front of them edits and cuts of the
// sealed reply.
//
// Input: byte 0 picks the mode (bits 0-1: native, xorpub, random), AES-GCM
// (bit 2) and a 0-RTT second connection (bit 3); bytes 1-2 the ticket
// lifetime; byte 3 the server padding (0, or 16 more than it); byte 4 a cut
// of the reply (0: none, else that many times 8 bytes kept); byte 5 a count of
// edits (offset hi, offset lo, xor) of the reply; then records of a length
// byte and that many bytes. An untouched reply must connect and read back
// every record.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <koru_fuzz/support.hpp>

#include "support/vless_encryption_server.hpp"
#include "vless/encryption/client.hpp"

namespace {
using koru_fuzz::Bytes;
namespace vlenc = koru_proxy::vless::encryption;

const proxy_test::EncKey& server_key() {
  static const proxy_test::EncKey key = proxy_test::make_enc_key(false);
  return key;
}

// One connection: the server answers and sends `records`; the client writes
// a request and reads to the end. False when the handshake failed.
asio::awaitable<bool> connect_once(proxy_test::EncServer& server, std::shared_ptr<const vlenc::ClientConfig> config,
                                   const std::vector<Bytes>& records, Bytes& got) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, far] = koru_common::duplex_pipe(ex);
  asio::co_spawn(
      ex,
      [&server, &records, far = std::move(far)]() mutable -> asio::awaitable<void> {
        auto peer = co_await server.accept(std::move(far));
        if (!peer) co_return;
        for (const auto& r : records) {
          if (!co_await (*peer)->write_record(r)) break;
        }
        (void)co_await (*peer)->raw().shutdown();
      },
      asio::detached);
  auto stream = co_await vlenc::handshake(std::move(config), std::move(client));
  if (!stream) co_return false;
  // The client speaks first (a 0-RTT hello leaves with the first record).
  static constexpr std::uint8_t kRequest[] = {'h', 'i'};
  if (!co_await koru_common::write_all(**stream, kRequest)) co_return true;
  Bytes buf(4096);
  co_await koru_fuzz::read_all(**stream, buf, &got);
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  koru_fuzz::quiet();
  (void)server_key();
  return 0;
}

namespace {

// In a C++ function: GCC 12 gives the coroutine lambdas of an extern "C"
// function clashing symbol names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t flags = in.u8();
  const auto mode = static_cast<vlenc::Mode>(std::min(flags & 3, 2));
  const bool aes = flags & 4, resume = flags & 8;
  proxy_test::EncServerOptions opts;
  opts.mode = mode;
  opts.prefer_aes = aes;
  opts.ticket_lifetime = in.u16();
  const std::uint8_t pad = in.u8();
  opts.server_padding = pad ? static_cast<std::uint16_t>(16 + pad) : 0;
  const std::size_t cut = std::size_t{in.u8()} * 8;
  std::vector<std::array<std::uint8_t, 3>> edits(in.u8() % 8);
  for (auto& e : edits) e = {in.u8(), in.u8(), in.u8()};
  const bool untouched = cut == 0 && edits.empty();
  opts.mutate_reply = [&](Bytes& reply) {
    for (const auto& e : edits) {
      const std::size_t at = std::size_t(e[0]) << 8 | e[1];
      if (at < reply.size()) reply[at] ^= e[2];
    }
    if (cut) reply.resize(std::min(reply.size(), cut));
  };
  std::vector<Bytes> records;
  Bytes want;
  while (!in.empty()) {
    const auto piece = in.take(in.u8());
    if (piece.empty()) continue;  // a record carries at least one byte
    records.emplace_back(piece.begin(), piece.end());
    want.insert(want.end(), piece.begin(), piece.end());
  }

  proxy_test::EncServer server({server_key()}, opts);
  auto made = vlenc::ClientConfig::make(server.public_keys(), mode, resume, {"100-35-35"});
  if (!made) std::abort();
  std::const_pointer_cast<vlenc::ClientConfig>(*made)->prefer_aes = aes;
  const auto config = *made;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    Bytes got;
    const bool ok = co_await connect_once(server, config, records, got);
    if (untouched && (!ok || got != want)) std::abort();
    if (!resume || !ok) co_return;
    // The second connection resumes on the ticket when its lifetime let the
    // client keep it (else it is one more 1-RTT handshake).
    got.clear();
    const bool again = co_await connect_once(server, config, records, got);
    if (untouched && (!again || got != want)) std::abort();
    if (untouched && opts.ticket_lifetime != 0 && server.zero_rtt_accepted != 1) std::abort();
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
