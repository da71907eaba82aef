// The QUIC Initial sniffer against the client Initial packets published in
// RFC 9001 (version 1) and RFC 9369 (version 2), and against Initials built
// here with the same protection (checked to reproduce the published packets)
// to reach the cases the published ones do not.

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/aead.h>
#include <openssl/aes.h>

#include "koru_listener/sniffer_quic.hpp"

namespace koru_listener::sniffer_quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = QuicSniffResult::Kind;

// Characters that are not hex digits are dropped before pairing, so line breaks and blanks in a
// hex file do no harm. A digit left without a partner is ignored: "83 94c" gives 0x83, 0x94.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// A file that cannot be opened gives empty bytes, not an error, so callers notice it by the size
// or by a comparison. The paths are relative to the working directory of the test run.
Bytes read_hex(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return from_hex(s.str());
}

// protect() writes this id into the header and also derives the keys from it. The two must agree,
// because the sniffer derives its keys from the id it reads in the packet.
const Bytes kDcid = from_hex("8394c8f03e515708");

// The CRYPTO frame of the published client Initial: a ClientHello for
// example.com at offset 0.
const Bytes kCryptoFrame = from_hex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff");

// A client Initial of `version` carrying `frames` (padded to 1162 bytes
// when shorter), packet number 2 in four bytes, protected with the client
// Initial keys of kDcid.
Bytes protect(std::uint32_t version, const Bytes& frames, std::size_t padded_to = 1162) {
  // The version must be one that has keys: EXPECT_TRUE records a failure but does not return, and
  // the keys are dereferenced below.
  const auto keys = client_initial_keys(version, kDcid);
  EXPECT_TRUE(keys.has_value());
  Bytes payload = frames;
  // A zero byte is a PADDING frame in QUIC, so filling with zeros keeps the payload well formed.
  // With the default, 18 header bytes, 4 of packet number, 1162 of payload and 16 of tag make
  // 1200. A padded_to of 0 leaves the frames as they are.
  if (payload.size() < padded_to) payload.resize(padded_to, 0);
  // Length counts the packet number, the payload and the tag: 4 + 1162 + 16 = 1182, or 0x49E,
  // written below as 0x44 0x9E. It has to stay under 16384 to fit the two-byte form.
  const std::size_t length = 4 + payload.size() + 16;
  // Version 2 renumbers the long header types, so an Initial starts with 0xD3 there and 0xC3 in
  // version 1. The low two bits hold the packet number length minus one, here 3 for four bytes.
  const std::uint8_t type_bits = version == kVersion2 ? 0x10 : 0x00;
  Bytes pkt{static_cast<std::uint8_t>(0xC3 | type_bits)};
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  pkt.push_back(static_cast<std::uint8_t>(kDcid.size()));
  pkt.insert(pkt.end(), kDcid.begin(), kDcid.end());
  pkt.push_back(0);                                                // SCID length
  pkt.push_back(0);                                                // token length
  pkt.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));  // two-byte Length
  pkt.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_offset = pkt.size();
  pkt.insert(pkt.end(), {0, 0, 0, 2});
  std::array<std::uint8_t, 12> nonce = keys->iv;
  // The nonce is the IV XORed with the packet number aligned to its right end. Number 2 touches
  // the last byte alone.
  nonce[11] ^= 2;
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), keys->key.data(), 16, 16, nullptr);
  Bytes sealed(payload.size() + 16);
  std::size_t sealed_len = 0;
  // The header up to and including the packet number is the associated data, in its unmasked form.
  // Sealing therefore has to come before the header protection below.
  EVP_AEAD_CTX_seal(&ctx, sealed.data(), &sealed_len, sealed.size(), nonce.data(), nonce.size(),
                    payload.data(), payload.size(), pkt.data(), pkt.size());
  EVP_AEAD_CTX_cleanup(&ctx);
  pkt.insert(pkt.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed_len));
  AES_KEY aes;
  AES_set_encrypt_key(keys->hp.data(), 128, &aes);
  std::uint8_t mask[16];
  // The mask is made from 16 bytes of ciphertext starting four bytes after the packet number
  // offset, so the sealed payload must already be in the packet.
  AES_encrypt(pkt.data() + pn_offset + 4, mask, &aes);
  // In a long header the mask covers the low four bits of the first byte; the form bit and the
  // packet type stay readable.
  pkt[0] ^= mask[0] & 0x0F;
  for (int i = 0; i < 4; ++i) pkt[pn_offset + i] ^= mask[1 + i];
  return pkt;
}

// A CRYPTO frame of `data` at `offset` (two-byte varints).
Bytes crypto_frame(std::uint64_t offset, const Bytes& data) {
  // Two-byte varints carry values up to 16383, which bounds both the offset and the data size.
  // Offset 16380 is 0x3FFC and is written 0x7F 0xFC.
  Bytes f{0x06, static_cast<std::uint8_t>(0x40 | (offset >> 8)), static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(0x40 | (data.size() >> 8)), static_cast<std::uint8_t>(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The ClientHello inside the published CRYPTO frame.
Bytes client_hello() { return Bytes(kCryptoFrame.begin() + 4, kCryptoFrame.end()); }

TEST(QuicInitialKeys, DerivedFromThePublishedConnectionId) {
  struct Case {
    std::uint32_t version;
    const char *key, *iv, *hp;
  } cases[] = {
      {kVersion1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {kVersion2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
       "45b95e15235d6f45a6b19cbcb0294ba9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const auto k = client_initial_keys(c.version, kDcid);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(Bytes(k->key.begin(), k->key.end()), from_hex(c.key));
    EXPECT_EQ(Bytes(k->iv.begin(), k->iv.end()), from_hex(c.iv));
    EXPECT_EQ(Bytes(k->hp.begin(), k->hp.end()), from_hex(c.hp));
  }
  // A version without known keys gives no value, so a caller can tell it from a derivation that
  // worked.
  EXPECT_FALSE(client_initial_keys(0xff00001d, kDcid).has_value());
}

TEST(QuicSniffer, PublishedClientInitialsNameExampleCom) {
  for (const char* file : {"data/quic/rfc9001_client_initial.hex", "data/quic/rfc9369_client_initial.hex"}) {
    SCOPED_TRACE(file);
    const Bytes pkt = read_hex(file);
    // Also stops the test when the file was not found, since read_hex then returns nothing.
    ASSERT_EQ(pkt.size(), 1200u);
    QuicSniffState state;
    const auto r = sniff_initial(state, pkt);
    ASSERT_EQ(r.kind, Kind::Host);
    EXPECT_EQ(r.host, "example.com");
  }
}

TEST(QuicSniffer, TheTestProtectionReproducesThePublishedPackets) {
  // The default padding of protect() is what makes its packets as long as the published ones.
  // Comparing whole packets covers the seal and the header mask together.
  EXPECT_EQ(protect(kVersion1, kCryptoFrame), read_hex("data/quic/rfc9001_client_initial.hex"));
  EXPECT_EQ(protect(kVersion2, kCryptoFrame), read_hex("data/quic/rfc9369_client_initial.hex"));
}

TEST(QuicSniffer, ClientHelloOverTwoDatagramsAndRetransmissions) {
  const Bytes hello = client_hello();
  // The hello is 241 bytes long, so its first 100 cannot complete it.
  const Bytes first(hello.begin(), hello.begin() + 100);
  QuicSniffState state;
  EXPECT_EQ(sniff_initial(state, protect(kVersion1, crypto_frame(0, first))).kind, Kind::NeedMore);
  const std::size_t after_first = state.total;
  // The same range again changes nothing.
  EXPECT_EQ(sniff_initial(state, protect(kVersion1, crypto_frame(0, first))).kind, Kind::NeedMore);
  EXPECT_EQ(state.total, after_first);
  EXPECT_EQ(state.fragments.size(), 1u);
  // An overlapping range adds only its new bytes, and completes the hello.
  const Bytes overlap(hello.begin() + 50, hello.end());
  const auto r = sniff_initial(state, protect(kVersion1, crypto_frame(50, overlap)));
  ASSERT_EQ(r.kind, Kind::Host);
  EXPECT_EQ(r.host, "example.com");
  // The overlap brings bytes 50 to 240, 191 in all, of which 50 were already held. The total must
  // grow by 141, from 100 to 241, and not by 191.
  EXPECT_EQ(state.total, hello.size());
}

TEST(QuicSniffer, ClientHelloOverTwoInitialsCoalescedInOneDatagram) {
  const Bytes hello = client_hello();
  // Without padding the first packet is 18 + 4 + 105 + 16 = 143 bytes long. Its Length field is
  // what tells where the second one starts.
  Bytes datagram = protect(kVersion1, crypto_frame(0, Bytes(hello.begin(), hello.begin() + 100)), 0);
  const Bytes second = protect(kVersion1, crypto_frame(100, Bytes(hello.begin() + 100, hello.end())));
  datagram.insert(datagram.end(), second.begin(), second.end());
  QuicSniffState state;
  const auto r = sniff_initial(state, datagram);
  ASSERT_EQ(r.kind, Kind::Host);
  EXPECT_EQ(r.host, "example.com");
}

TEST(QuicSniffer, RefusalsAndWaits) {
  const Bytes v1 = read_hex("data/quic/rfc9001_client_initial.hex");
  // The limit cases work out as follows. Ten bytes at offset 16380 end at 16390, past 16384. A
  // hello length of 0x4000 is 16384, over 16380, which with the 4-byte handshake header would just
  // reach 16384. The unfinished hello announces 256 bytes and brings two.
  struct Case {
    const char* what;
    Bytes datagram;
    Kind want;
  } cases[] = {
      {"too short", Bytes{0xC0, 0, 0, 0, 1, 0}, Kind::NotQuic},
      {"short header",
       [&] {
         Bytes b = v1;
         // Clears the top bit, which marks a long header.
         b[0] = 0x43;
         return b;
       }(),
       Kind::NotQuic},
      {"unknown version",
       [&] {
         Bytes b = v1;
         b[4] = 0x1d;
         return b;
       }(),
       Kind::NotQuic},
      {"connection id over 20 bytes",
       [&] {
         Bytes b = v1;
         b[5] = 21;
         return b;
       }(),
       Kind::NotQuic},
      {"CRYPTO beyond offset 16384", protect(kVersion1, crypto_frame(16380, Bytes(10, 1))), Kind::NotQuic},
      {"not a ClientHello", protect(kVersion1, crypto_frame(0, Bytes{2, 0, 0, 4, 1, 2, 3, 4})),
       Kind::NotQuic},
      {"ClientHello over 16380 bytes", protect(kVersion1, crypto_frame(0, Bytes{1, 0, 0x40, 0})),
       Kind::NotQuic},
      {"only the start of a ClientHello", protect(kVersion1, crypto_frame(0, Bytes{1, 0, 1, 0, 3, 3})),
       Kind::NeedMore},
      {"a gap before the first byte", protect(kVersion1, crypto_frame(10, Bytes(40, 1))), Kind::NeedMore},
      {"damaged ciphertext",
       [&] {
         Bytes b = v1;
         // Byte 100 lies in the ciphertext, which starts at 22, so the header still parses but the
         // tag no longer matches. The expected answer is to wait, not to refuse.
         b[100] ^= 1;
         return b;
       }(),
       Kind::NeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuicSniffState state;
    EXPECT_EQ(sniff_initial(state, c.datagram).kind, c.want);
  }
}

TEST(QuicSniffer, KeysAreDerivedOncePerConnectionId) {
  const Bytes hello = client_hello();
  QuicSniffState state;
  EXPECT_EQ(
      sniff_initial(state, protect(kVersion2, crypto_frame(0, Bytes(hello.begin(), hello.begin() + 10))))
          .kind,
      Kind::NeedMore);
  // Ten bytes leave the hello unfinished, and the state keeps the keys with the version and
  // connection id they belong to.
  ASSERT_TRUE(state.secrets.has_value());
  EXPECT_EQ(state.secrets->version, kVersion2);
  EXPECT_EQ(state.secrets->dcid, kDcid);
}

}  // namespace
}  // namespace koru_listener::sniffer_quic
