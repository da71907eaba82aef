// VMess: the key derivation and auth id against an independent python3
// oracle, the request header's instruction table, the response header
// checks, body records and their limits, datagrams, bad server bytes, and
// the adapter's UDP switch and command key.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <asio.hpp>

#include <koru_common/log.hpp>

#include "aead.hpp"
#include "support/peers.hpp"
#include "support/vmess_response.hpp"
#include "support/vmess_vless.hpp"
#include "vmess/adapter.hpp"
#include "vmess/body.hpp"
#include "vmess/header.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::SocketAddr;
using proxy_test::run_bounded;
using proxy_test::vmess_response;
using Bytes = std::vector<std::uint8_t>;
namespace vmess = koru_proxy::vmess;
using namespace vmess_vless_test;

// ---- VMess wire ----

std::span<const std::uint8_t> txt(std::string_view s) { return proxy_test::bytes(s); }

// Each case derives the same key twice, once with vmess::kdf and once in the Python script, and
// compares all 32 bytes as hex. The script gets the path as arguments, where a quoted word is a
// label and a `hex:` prefix marks raw bytes. The first path element, which every case shares, is
// not among them.
TEST(VmessKdf, MatchesThePythonOracle) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules(), "/usr/bin/python3 is not installed");
  const vmess::Key16 key = vmess::command_key(kUuid);
  const Bytes aid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes nonce = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11};
  struct Case {
    // The spans own nothing. They point into string literals or into `aid` and `nonce`, which
    // therefore have to be declared before the table and live as long as it does.
    std::vector<std::span<const std::uint8_t>> path;
    std::string args;
  };
  const Case cases[] = {
      {{txt("VMess AEAD KDF"), txt("AES Auth ID Encryption")}, "'AES Auth ID Encryption'"},
      {{txt("VMess AEAD KDF"), txt("AEAD Resp Header Len Key")}, "'AEAD Resp Header Len Key'"},
      {{txt("VMess AEAD KDF"), txt("VMess Header AEAD Key"), aid, nonce},
       "'VMess Header AEAD Key' hex:" + hex(aid) + " hex:" + hex(nonce)},
  };
  for (const auto& c : cases) {
    // The path goes to kdf as a braced list, whose length is fixed when the code is compiled, so
    // the vector's size has to pick a branch. The second branch reads indices 0 to 3: a new case
    // needs exactly two or four elements, or another branch here.
    std::array<std::uint8_t, 32> got{};
    if (c.path.size() == 2) got = vmess::kdf({c.path[0], c.path[1]}, key);
    else got = vmess::kdf({c.path[0], c.path[1], c.path[2], c.path[3]}, key);
    EXPECT_EQ(hex(got), run("/usr/bin/python3 data/vmess_oracle.py kdf " + hex(key) + " " + c.args)) << c.args;
  }
}

TEST(VmessAuthId, MatchesThePythonOracleAndCarriesItsCrc) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules("cryptography"), "python3-cryptography is not installed");
  const vmess::Key16 key = vmess::command_key(kUuid);
  // The last time is above 2^31 (2147483648) but still below 2^32, so a derivation that squeezed
  // the seconds through a signed 32-bit integer would disagree with the oracle.
  for (std::uint64_t secs : {0ull, 1700000000ull, 4102444800ull}) {
    const std::array<std::uint8_t, 4> rnd = {0xDE, 0xAD, 0xBE, static_cast<std::uint8_t>(secs)};
    const auto aid = vmess::auth_id(key, secs, rnd);
    EXPECT_EQ(hex(aid), run(fmt::format("/usr/bin/python3 data/vmess_oracle.py authid {} {} {}", hex(key), secs, hex(rnd))));
  }
  // These two use fixed reference values, not the script: the usual CRC-32 check input of nine
  // digits, and FNV-1a over one letter. They pin down the checksums apart from any key derivation.
  EXPECT_EQ(vmess::crc32(txt("123456789")), 0xCBF43926u);
  EXPECT_EQ(vmess::fnv1a32(txt("a")), 0xE40C292Cu);
}

// Opens a sealed request header with the server's derivations.
Bytes open_instruction(const vmess::Key16& key, const Bytes& h) {
  // The sealed header is laid out as 16 bytes of auth id, 2 bytes of sealed length, its 16-byte
  // tag, an 8-byte nonce, then the sealed instruction and its own 16-byte tag. The nonce thus
  // starts at 34 and the instruction at 42. These offsets are read before any size check, so `h`
  // must hold at least 42 bytes.
  const std::span<const std::uint8_t> aid(h.data(), 16);
  const std::span<const std::uint8_t> nonce(h.data() + 34, 8);
  // Every key and nonce here comes from the same path and differs only in the label. The 32-byte
  // result is cut to its first 16 bytes for an AES-128 key and to its first 12 for a GCM nonce.
  auto d = [&](std::string_view label) { return vmess::kdf({txt("VMess AEAD KDF"), txt(label), aid, nonce}, key); };
  const auto lk = d("VMess Header AEAD Key_Length");
  const auto ln = d("VMess Header AEAD Nonce_Length");
  // The length is copied out because open_detached decrypts in place; `h` stays untouched, and the
  // auth id is still intact for the second open, which authenticates it as well.
  Bytes len(h.begin() + 16, h.begin() + 18);
  koru_proxy::AeadKey lkey(EVP_aead_aes_128_gcm(), std::span<const std::uint8_t>(lk.data(), 16));
  if (!lkey.open_detached(std::span<const std::uint8_t, 12>(ln.data(), 12), aid, len,
                          std::span<const std::uint8_t, 16>(h.data() + 18, 16)))
    return {};
  // The length is big-endian and counts the instruction without its tag. For the bytes 00 31 it is
  // 49, so the whole header must be 42 + 49 + 16 = 107 bytes. The comparison is exact, so surplus
  // bytes after the tag fail as surely as missing ones.
  const std::size_t n = (std::size_t(len[0]) << 8) | len[1];
  if (h.size() != 42 + n + 16) return {};
  const auto hk = d("VMess Header AEAD Key");
  const auto hn = d("VMess Header AEAD Nonce");
  Bytes ins(h.begin() + 42, h.begin() + 42 + static_cast<std::ptrdiff_t>(n));
  koru_proxy::AeadKey hkey(EVP_aead_aes_128_gcm(), std::span<const std::uint8_t>(hk.data(), 16));
  if (!hkey.open_detached(std::span<const std::uint8_t, 12>(hn.data(), 12), aid, ins,
                          std::span<const std::uint8_t, 16>(h.data() + 42 + n, 16)))
    return {};
  return ins;
}

TEST(VmessRequestHeader, InstructionTable) {
  const vmess::Key16 key = vmess::command_key(kUuid);
  struct Case {
    const char* what;
    Metadata m;
    vmess::Command command;
    std::uint8_t security;
    // The first 38 bytes are common to all commands. A destination adds 2 bytes of port, 1 of
    // address type and the address, and the checksum adds 4. IPv4 gives 38 + 3 + 4 = 45, IPv6
    // gives 57, and a domain gives 42 plus its characters because of its length byte.
    std::size_t fixed;  // instruction length without padding
    std::uint8_t atyp;  // 0: none
  };
  const Case cases[] = {
      {"ipv4", to("", asio::ip::make_address("1.2.3.4"), 80), vmess::Command::Tcp, 0, 45 + 4, 1},
      {"ipv6", to("", asio::ip::make_address("::1"), 80), vmess::Command::Udp, 1, 57 + 4, 3},
      {"literal host is a domain", to("10.0.0.1", kV4, 80), vmess::Command::Tcp, 2, 42 + 8 + 4, 2},
      {"255-byte domain", to(std::string(255, 'd'), std::nullopt, 80), vmess::Command::Tcp, 0, 42 + 255 + 4, 2},
      {"mux ignores the destination", Metadata{}, vmess::Command::Mux, 0, 38 + 4, 0},
  };
  for (const auto& c : cases) {
    auto header = vmess::seal_request_header(key, c.security, c.command, c.m);
    ASSERT_TRUE(header) << c.what;
    const Bytes ins = open_instruction(key, header->header);
    ASSERT_FALSE(ins.empty()) << c.what;
    // Byte 35 holds two values: the high nibble is the padding length, 0 to 15, and the low nibble
    // the security code. The padding can differ from one header to the next, so the expected size
    // must be worked out from the opened instruction.
    const std::size_t padding = ins[35] >> 4;
    EXPECT_EQ(ins.size(), c.fixed + padding) << c.what;
    EXPECT_EQ(ins[0], 1);
    // The IV comes before the key on the wire. Swapping the two would still give a header that
    // opens, so only a comparison with the values returned to the caller notices it.
    EXPECT_EQ(Bytes(ins.begin() + 1, ins.begin() + 17), Bytes(header->body_iv.begin(), header->body_iv.end()));
    EXPECT_EQ(Bytes(ins.begin() + 17, ins.begin() + 33), Bytes(header->body_key.begin(), header->body_key.end()));
    EXPECT_EQ(ins[33], header->response_auth);
    EXPECT_EQ(ins[34], 0x01);
    // The wire code is the security index plus 3, so 0, 1 and 2 travel as 3, 4 and 5. The command
    // on byte 37 is shifted in the same way, by one.
    EXPECT_EQ(ins[35] & 0x0F, c.security + 3) << c.what;
    EXPECT_EQ(ins[37], static_cast<std::uint8_t>(c.command) + 1);
    // A mux request carries no destination, so bytes 38 to 40 are not a port and an address type
    // there. Elsewhere the port is big-endian, and 80 becomes 0 and 80.
    if (c.atyp) {
      EXPECT_EQ(ins[38], 0);
      EXPECT_EQ(ins[39], 80);
      EXPECT_EQ(ins[40], c.atyp) << c.what;
    }
    // The checksum covers everything before its own four bytes, padding included, and is stored
    // big-endian, which is why it can be compared with the number printed as eight hex digits.
    const std::uint32_t fnv = vmess::fnv1a32(std::span<const std::uint8_t>(ins.data(), ins.size() - 4));
    EXPECT_EQ(hex(std::span<const std::uint8_t>(ins.data() + ins.size() - 4, 4)), fmt::format("{:08x}", fnv));
  }
  // A domain's length travels in one byte, so 255 is the largest that fits and 256 must be refused
  // before sealing. The table above holds the accepted side of this limit.
  auto long_host = vmess::seal_request_header(key, 0, vmess::Command::Tcp, to(std::string(256, 'd'), std::nullopt, 1));
  ASSERT_FALSE(long_host);
  EXPECT_EQ(long_host.error(), "vmess: domain too long (256 bytes, max 255)");
  // The same empty Metadata was accepted in the table for Mux. With a command that needs a
  // destination it has to be an error instead of a header without an address.
  auto nothing = vmess::seal_request_header(key, 0, vmess::Command::Tcp, Metadata{});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "vmess: no destination address");
}

TEST(VmessResponseHeader, Checks) {
  vmess::Key16 rk{}, ri{};
  // Key and IV are given different contents so that a reader which mixed them up could not open
  // the answer.
  rk[0] = 7;
  ri[0] = 9;
  const Bytes good = vmess_response(rk, ri, {0x42, 0, 0, 0});
  Bytes flipped = good;
  // The sealed length takes 2 + 16 = 18 bytes, so index 20 is inside the sealed header that
  // follows it, while index 0 is inside the length. Each flip therefore has to fail at a different
  // one of the two opens.
  flipped[20] ^= 1;
  Bytes flipped_len = good;
  flipped_len[0] ^= 1;
  struct Case {
    const char* what;
    Bytes server;
    std::string expect;
  };
  // A response that opens correctly but has no content offers no byte to verify and must count as
  // a mismatch, not as a match. Ten bytes fall short of the 18 that the sealed length needs, so
  // that case ends in a short read before anything is opened.
  const Case cases[] = {
      {"good", good, "ok"},
      {"wrong byte", vmess_response(rk, ri, {0x43, 0, 0, 0}),
       "vmess: response header verification byte mismatch"},
      {"empty response", vmess_response(rk, ri, {}), "vmess: response header verification byte mismatch"},
      {"length tampered", flipped_len, "vmess: response length AEAD open failed"},
      {"body tampered", flipped, "vmess: response header AEAD open failed"},
      {"ten length bytes", Bytes(good.begin(), good.begin() + 10), "early eof"},
  };
  for (const auto& c : cases) {
    RecordingStream s(c.server);
    std::string got;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto r = co_await vmess::read_response_header(s, rk, ri, 0x42);
      got = r ? "ok" : r.error().message();
    }));
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

TEST(VmessBody, RecordsAndLimits) {
  vmess::Key16 key{}, iv{};
  iv[2] = 0x55;
  struct Case {
    std::uint8_t security;
    // The 16-bit length field counts the tag too, so the sealed modes can carry 65535 - 16 = 65519
    // plain bytes. Security 2 has no tag and can use all 65535.
    std::size_t max_plain;
  };
  for (const Case c : {Case{0, 65519}, Case{1, 65519}, Case{2, 65535}}) {
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      RecordingStream sink;
      vmess::BodyCipher writer(c.security, key, iv);
      const Bytes max(c.max_plain, 3);
      EXPECT_TRUE(co_await vmess::write_record(writer, sink, max)) << int(c.security);
      const Bytes over(c.max_plain + 1, 3);
      // The refusal must leave no trace. If it had written bytes or used up a nonce, the empty
      // record that follows would no longer open for the reader, whose counter only moves with the
      // records it sees.
      auto refused = co_await vmess::write_record(writer, sink, over);
      EXPECT_FALSE(refused);
      EXPECT_TRUE(co_await vmess::write_record(writer, sink, Bytes{}));
      Bytes wire;
      for (const auto& w : *sink.writes) wire.insert(wire.end(), w.begin(), w.end());
      // Two zero bytes are a record of length 0, which marks the end of the stream. They are added
      // by hand because a sealed empty record still has the length 16 of its tag.
      wire.push_back(0);
      wire.push_back(0);
      RecordingStream source(wire);
      vmess::BodyCipher reader(c.security, key, iv);
      Bytes out;
      auto r1 = co_await vmess::read_record(reader, source, out);
      // The result has two levels: the outer one tells whether reading worked, the inner one
      // whether there was a record (true) or the end marker (false). Both have to be checked.
      EXPECT_TRUE(r1 && *r1);
      EXPECT_EQ(out.size(), c.max_plain);
      auto r2 = co_await vmess::read_record(reader, source, out);
      if (c.security == 2) {
        // An empty plain record is the length 0: the end of the stream.
        EXPECT_TRUE(r2 && !*r2);
        co_return;
      }
      EXPECT_TRUE(r2 && *r2) << "an empty sealed record is a record, not the end";
      EXPECT_TRUE(out.empty());
      auto r3 = co_await vmess::read_record(reader, source, out);
      EXPECT_TRUE(r3 && !*r3);
    }));
  }
  // Bad server bytes.
  struct Bad {
    const char* what;
    Bytes wire;
    std::string expect;
  };
  // A length of 5 cannot even hold the 16-byte tag and is reported as an authentication failure.
  // The forged record has length 0x12, which is 2 bytes of data and a tag. The last one announces
  // 32 bytes and delivers one.
  const Bad bad[] = {
      {"short sealed record", {0x00, 0x05, 1, 2, 3, 4, 5}, "vmess body: record authentication failed"},
      {"forged record", Bytes{0x00, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, "vmess body: record authentication failed"},
      {"one length byte", {0x00}, "early eof"},
      {"cut body", {0x00, 0x20, 1}, "early eof"},
  };
  for (const auto& b : bad) {
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      RecordingStream source(b.wire);
      vmess::BodyCipher reader(0, key, iv);
      Bytes out;
      auto r = co_await vmess::read_record(reader, source, out);
      EXPECT_EQ(r ? std::string("ok") : r.error().message(), b.expect) << b.what;
    }));
  }
  // ChaCha20-Poly1305 keys are MD5(k) || MD5(MD5(k)).
  EXPECT_EQ(vmess::body_aead_key(1, key).size(), 32u);
  EXPECT_EQ(vmess::body_aead_key(0, key).size(), 16u);
  EXPECT_TRUE(vmess::body_aead_key(2, key).empty());
}

TEST(VmessBody, CounterWrapsWithOneWarning) {
  koru_common::log::Capture logs;
  vmess::Key16 key{}, iv{};
  vmess::BodyCipher c(0, key, iv);
  c.counter = 0xFFFF;
  const auto last = c.next_nonce("write");
  EXPECT_EQ(last[0], 0xFF);
  EXPECT_EQ(c.counter, 0);
  // next_nonce uses the current counter and then advances it, so 0xFFFF is still used and 0 comes
  // next. Wrapping the same cipher a second time must not log again; hence the count of one below.
  c.counter = 0xFFFF;
  (void)c.next_nonce("write");
  EXPECT_EQ(logs.count(koru_common::log::Level::Warn, "record counter wrapped"), 1u);
}

// A server's answer for a UDP association: response header, then records.
Bytes server_answer(const vmess::RequestHeader& h, std::uint8_t security, const std::vector<Bytes>& datagrams,
                    std::uint8_t auth) {
  // The server does not use the request's key and IV directly. Both sides derive the response pair
  // from them, and the same pair serves the response header and the records after it.
  const auto rk = vmess::response_half(h.body_key);
  const auto ri = vmess::response_half(h.body_iv);
  Bytes out = vmess_response(rk, ri, {auth, 0, 0, 0});
  // One cipher seals all datagrams, so its counter rises from record to record just as the
  // client's reader expects. A new cipher per datagram would repeat the first nonce, and the
  // second record would not open.
  vmess::BodyCipher w(security, rk, ri);
  for (const auto& d : datagrams) {
    RecordingStream sink;
    bool ok = false;
    run_bounded([&]() -> asio::awaitable<void> { ok = static_cast<bool>(co_await vmess::write_record(w, sink, d)); });
    EXPECT_TRUE(ok);
    for (const auto& piece : *sink.writes) out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(VmessPacket, DatagramsLimitsAndClose) {
  const vmess::Key16 key = vmess::command_key(kUuid);
  auto h = vmess::seal_request_header(key, 0, vmess::Command::Udp, to("", kV4, 53));
  ASSERT_TRUE(h);
  const SocketAddr peer{kV4, 53};
  koru_common::log::Capture logs;
  auto rec = std::make_unique<RecordingStream>(
      server_answer(*h, 0, {Bytes(1500, 7), Bytes{1, 2, 3}}, h->response_auth));
  // The pointer to the recorded writes is copied before the stream is moved into the connection;
  // afterwards `rec` is null and the list could not be reached.
  auto writes = rec->writes;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<vmess::VmessPacketConn>(ex, std::move(rec), *h, 0, peer);
    // The fallback 99 keeps an error apart from a real result of 0.
    EXPECT_EQ((co_await conn->send_to({}, peer)).value_or(99), 0u);
    EXPECT_TRUE(writes->empty()) << "a 0-byte datagram sends nothing";
    auto big = co_await conn->send_to(Bytes(65520, 1), peer);
    EXPECT_EQ(big ? std::string("sent") : big.error().message(), "Proxy error: vmess udp: packet too large (65520 > 65519)");
    EXPECT_EQ((co_await conn->send_to(Bytes(65519, 1), peer)).value_or(0), 65519u);
    EXPECT_EQ(writes->size(), 1u);
    // gtest's ASSERT macros expand to a plain `return`, which a coroutine may not contain. An
    // EXPECT with a co_return guards the indexing below instead.
    if (writes->size() != 1) co_return;
    // 65519 plain bytes and the 16-byte tag make 65535, so the length field is FF FF. The send
    // also shows that refusing the oversized datagram before it left the association usable.
    EXPECT_EQ((*writes)[0][0], 0xFF);
    EXPECT_EQ((*writes)[0][1], 0xFF);
    std::array<std::uint8_t, 1000> buf{};
    // The 1500-byte datagram is cut to the buffer's 1000 bytes and the other 500 are dropped, with
    // one debug line. Were they kept, the next receive would return them and not the 3-byte
    // datagram.
    auto first = co_await conn->recv_from(buf);
    EXPECT_EQ(first ? first->size : 0u, 1000u);
    auto second = co_await conn->recv_from(buf);
    EXPECT_EQ(second ? second->size : 0u, 3u) << "the next receive starts at the next record";
    if (second) {
      EXPECT_EQ(second->from, peer);
    }
    // The server ends: the association is over for good.
    auto ended = co_await conn->recv_from(buf);
    EXPECT_EQ(ended ? std::string("got") : ended.error().message(), "IO error: vmess udp: peer closed the association");
    auto after = co_await conn->send_to(proxy_test::bytes("x"), peer);
    EXPECT_EQ(after ? std::string("sent") : after.error().message(),
              "Proxy error: udp-over-tcp: connection desynced by an earlier incomplete frame");
    EXPECT_TRUE(conn->close());
  }));
  EXPECT_EQ(logs.count(koru_common::log::Level::Debug, "datagram truncated"), 1u);
  EXPECT_EQ(writes->size(), 1u) << "close after a desync sends nothing";

  // A healthy association sends the end marker once, however often close is called.
  auto rec2 = std::make_unique<RecordingStream>();
  auto writes2 = rec2->writes;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<vmess::VmessPacketConn>(ex, std::move(rec2), *h, 0, peer);
    EXPECT_TRUE(conn->close());
    EXPECT_TRUE(conn->close());
    EXPECT_TRUE(conn->close());
    // close() is not awaited, so its end marker may still be waiting to be written. Giving the
    // executor a turn lets that write run before the coroutine, and with it the test's event loop,
    // finishes.
    asio::steady_timer yield(ex, std::chrono::milliseconds(0));
    co_await yield.async_wait(asio::use_awaitable);
  }));
  ASSERT_EQ(writes2->size(), 1u);
  EXPECT_EQ(hex((*writes2)[0]), "0000");

  // A wrong response authentication byte fails the first receive and desyncs.
  auto rec3 = std::make_unique<RecordingStream>(server_answer(*h, 0, {Bytes{1}}, h->response_auth ^ 1));
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    vmess::VmessPacketConn conn(ex, std::move(rec3), *h, 0, peer);
    std::array<std::uint8_t, 64> buf{};
    auto got = co_await conn.recv_from(buf);
    EXPECT_EQ(got ? std::string("got") : got.error().message(),
              "IO error: vmess: response header verification byte mismatch");
    auto again = co_await conn.send_to(proxy_test::bytes("x"), peer);
    EXPECT_FALSE(again);
  }));
}

TEST(VmessConn, BadResponseEndsTheReadSide) {
  const vmess::Key16 key = vmess::command_key(kUuid);
  auto h = vmess::seal_request_header(key, 1, vmess::Command::Tcp, to("", kV4, 80));
  ASSERT_TRUE(h);
  koru_common::log::Capture logs;
  struct Case {
    const char* what;
    Bytes server;
    std::string expect;
    const char* warning;
    bool cut;  // the reads end with an error after `expect`, not an end of stream
  };
  Bytes good = server_answer(*h, 1, {Bytes{'o', 'k'}}, h->response_auth);
  Bytes forged = good;
  // The last byte belongs to the last record's tag, so the length stays right and only the
  // authentication fails.
  forged.back() ^= 1;
  // Two records in one delivery: the second is opened where it lies in the
  // read buffer, within the same read.
  Bytes forged_second = server_answer(*h, 1, {Bytes{'o', 'k'}, Bytes{'!', '!'}}, h->response_auth);
  forged_second.back() ^= 1;
  const Case cases[] = {
      {"good", good, "ok", nullptr, false},
      {"two records", server_answer(*h, 1, {Bytes{'o', 'k'}, Bytes{'!', '!'}}, h->response_auth), "ok!!", nullptr,
       false},
      {"good then forged", forged_second, "ok", "read side closed: vmess body: record authentication failed", true},
      {"wrong auth byte", server_answer(*h, 1, {Bytes{'o', 'k'}}, h->response_auth ^ 1), "",
       "response header decode failed", true},
      {"forged record", forged, "", "read side closed", true},
      {"a record cut short", Bytes(good.begin(), good.end() - 3), "", "read side closed", true},
      {"closed before the response header", Bytes(good.begin(), good.begin() + 5), "",
       "response header decode failed", false},
  };
  for (const auto& c : cases) {
    // Without this, a warning logged by an earlier case could satisfy the check for a later one.
    logs.clear();
    std::string got;
    bool cut = false;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto conn = std::make_unique<vmess::VmessConn>(std::make_unique<RecordingStream>(c.server), *h, 1);
      std::array<std::uint8_t, 16> buf{};
      // The limit of eight keeps a stream that never reports its end from hanging the test. `cut`
      // is set anew by each read, so it describes how the last one finished: an error, or an
      // orderly 0.
      for (int reads = 0; reads < 8; ++reads) {
        auto n = co_await conn->read(buf);
        cut = !n;
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
    }));
    EXPECT_EQ(got, c.expect) << c.what;
    EXPECT_EQ(cut, c.cut) << c.what;
    if (c.warning) {
      EXPECT_TRUE(logs.contains(koru_common::log::Level::Warn, c.warning)) << c.what;
    }
  }
}

TEST(VmessAdapter, UdpSwitchAndCommandKey) {
  koru_proxy::VmessAdapter off("v", "127.0.0.1", 1, kUuid, koru_proxy::VmessSecurity::Aes128Gcm, false, {}, nullptr);
  EXPECT_FALSE(off.support_udp());
  std::string err;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    // The error must be the one about the switch, not one about connecting, so the setting has to
    // be checked before anything is dialled. The test needs no server for it.
    auto r = co_await off.dial_udp(to("", kV4, 53));
    err = r ? "" : r.error().message();
  }));
  EXPECT_EQ(err, "Not supported: vmess UDP is disabled for this proxy (set `udp: true`)");
  koru_common::log::Capture logs;
  koru_proxy::VmessAdapter none("w", "127.0.0.1", 2, kUuid, koru_proxy::VmessSecurity::None, true, {}, nullptr);
  // The two adapters differ in name, port, cipher and UDP switch but share the user id, so equal
  // keys mean that none of those settings enters the derivation.
  EXPECT_EQ(none.command_key(), off.command_key()) << "the command key depends on the user id only";
  EXPECT_EQ(logs.count(koru_common::log::Level::Warn, "body records travel unencrypted"), 1u);
}

}  // namespace
