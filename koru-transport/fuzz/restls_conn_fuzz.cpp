// The restls connection's reads of server records (RestlsConn): restls
// records (keyed-BLAKE3 MAC, masked length, command and count; the server's
// commands answered with records of ours), the cover's own records relayed
// through it (tickets, key updates, alerts, close_notify), the cover mode
// after an unproven server, over TLS 1.3 and TLS 1.2 covers (explicit
// nonces) and the cover handshake bytes left over from the handshake.
// Input: flags (restls mode, TLS 1.2, explicit nonce, leftovers), chunk
// seed, read size, then pieces "kind, u16 length, bytes": kind 0 raw wire
// bytes, 1 a restls record sealed the way our test server seals them
// (command, count, padding, data), 2 a cover record sealed with the cover's
// key (inner type, plaintext).
// With restls records alone, what is read is a prefix of their data.
#include <algorithm>
#include <cstdlib>

#include "restls/conn.hpp"
#include "support/restls_peer.hpp"
#include "tls_fuzz_support.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::restls;
using koru_transport::testing::RestlsPeer;
using koru_transport::testing::ScriptedStream;
using koru_fuzz::Bytes;

constexpr auto kSuite = tls13::CipherSuite::Aes128GcmSha256;

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const tls_fuzz::Lead lead(in);
  const bool masked = lead.flags & 1, tls12 = lead.flags & 2, explicit_nonce = lead.flags & 4;
  RestlsPeer peer;
  peer.key.fill(7);
  peer.server_random.fill(3);
  peer.tls12 = tls12;
  peer.server_nonce = !explicit_nonce;
  const std::array<std::uint8_t, 4> iv{};
  tls13::RecordLayer cover13(kSuite, Bytes(32, 0x51));
  tls12::RecordLayer cover12(0, Bytes(16, 1), iv);

  HandshakeResult hs;
  if (lead.flags & 8) {
    const auto left = in.piece();
    hs.leftovers.assign(left.begin(), left.end());
  }
  Bytes wire, sent;
  bool pure = true;
  std::uint64_t seq = 0;
  while (!in.empty()) {
    const std::uint8_t kind = in.u8() % 3;
    koru_fuzz::Input p{in.piece()};
    if (kind == 0) {
      const auto raw = p.rest();
      wire.insert(wire.end(), raw.begin(), raw.end());
      pure = false;
    } else if (kind == 1) {
      const std::uint8_t command = p.u8() % 3;
      // A few answers per command: each costs the client a sealed record.
      const std::uint8_t count = p.u8() % 17;
      const std::size_t padding = p.u8();
      const auto body = p.rest();
      const Bytes r = peer.seal(seq++, body, command, count, padding);
      wire.insert(wire.end(), r.begin(), r.end());
      sent.insert(sent.end(), body.begin(), body.end());
    } else {
      const std::uint8_t type = p.u8();
      const auto plain = p.rest();
      auto r = tls12 ? cover12.seal(type, plain) : cover13.seal(type, plain);
      if (r) wire.insert(wire.end(), r->begin(), r->end());
      ++seq;
      pure = false;
    }
  }

  auto owned = std::make_unique<ScriptedStream>();
  tls_fuzz::feed_chunked(*owned, wire, lead.seed);
  hs.stream = std::move(owned);
  if (tls12) {
    hs.server_read = std::make_unique<tls12::RecordLayer>(0, Bytes(16, 1), iv);
    hs.client_write = std::make_unique<tls12::RecordLayer>(0, Bytes(16, 2), iv);
  } else {
    hs.server_read = std::make_unique<tls13::RecordLayer>(kSuite, Bytes(32, 0x51));
    hs.client_write = std::make_unique<tls13::RecordLayer>(kSuite, Bytes(32, 0xC1));
    hs.client_finished_record = Bytes{0x17, 3, 3, 0, 3, 9, 9, 9};
  }
  hs.server_random = peer.server_random;
  hs.masked = masked;
  hs.tls12 = tls12;
  hs.explicit_nonce = explicit_nonce;
  RestlsConn conn(std::vector<script::Item>{{250, 100, true, 1}, {350, 100, true, 2}}, peer.key,
                  std::move(hs));
  Bytes got;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    if (!conn.read_cover_handshake({})) co_return;
    Bytes buf(lead.read_size);
    co_await koru_fuzz::read_all(conn, buf, &got, 10000);
  });
  if (masked && pure && (got.size() > sent.size() || !std::equal(got.begin(), got.end(), sent.begin())))
    std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
