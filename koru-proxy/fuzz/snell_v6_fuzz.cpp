// Snell v6 records from the server in the three modes: "default" (the
// preamble hiding the salt, the keyed prefix as the header's associated
// data, padding as the payload's, keyed mixing of the two), "unshaped"
// (salt, sealed header, sealed payload) and "unsafe-raw" (header and payload
// in the clear), read as plain stream reads, as the outbound's UDP session
// (the reply, then a datagram a record), as a tunnel (reply byte, data, zero
// chunk) and through read_reply.
//
// Input: byte 0 picks the mode (bits 0-1), the reader (bits 2-3) and whether
// the rest is the server's bytes as they are (bit 4 clear) or a script
// sealed here (bit 4 set); byte 1 picks the transport's read size and the
// client's buffer; byte 2 names the PSK, and so the default mode's profile.
// A script is a run of ops:
//   0 a record: a header (version and reserved bytes from the input when
//     flagged, padding and length any 16 bits), padding, then the data: K
//     bytes from the input, the rest filler
//   1 a sealed record of N bytes   2 raw bytes   3 cut the last N bytes
// Plain reads of a script of good records give back exactly their data and
// end at the first zero chunk, else cleanly.
#include <cstdlib>

#include <fmt/format.h>

#include "snell/adapter.hpp"
#include <koru_proxy/snell/stream.hpp>

#include "ss_fuzz_support.hpp"

namespace {

namespace snell = koru_proxy::snell;
namespace shape = koru_proxy::snell::v6_shape;
namespace ss = koru_proxy::shadowsocks;
using koru_proxy::SnellV6Mode;
using koru_fuzz::Bytes;
using ss_fuzz::SnellScript;

SnellScript script(koru_fuzz::Input& in, SnellV6Mode mode, const std::string& psk, const shape::Profile* p) {
  SnellScript s;
  const Bytes salt(16, 0x5C);
  std::optional<ss::AeadCipher> writer;
  if (mode != SnellV6Mode::UnsafeRaw) writer.emplace(ss::Method::Aes128Gcm, snell::derive_key(psk, salt));
  if (p) {
    Bytes preamble(p->preamble_length);
    shape::fill(*p, 0xFFFFFFFFu, preamble);
    for (std::size_t k = 0; k < 16; ++k) preamble[p->salt_positions[k]] = salt[k] ^ p->salt_masks[k];
    s.wire = preamble;
  } else if (writer) {
    s.wire = salt;
  }
  for (std::uint32_t c = 0; !in.empty() && s.wire.size() < 512 * 1024;) {
    const std::uint8_t op = in.u8() % 4;
    if (op == 0) {
      const std::uint8_t flags = in.u8();
      std::array<std::uint8_t, 7> head{0x04, 0, 0, 0, 0, 0, 0};
      if (flags & 1) head[0] = in.u8();
      if (flags & 2) head[1] = in.u8(), head[2] = in.u8();
      // Outside the default mode padding is refused: mostly send none.
      if (p || (flags & 4)) head[3] = in.u8(), head[4] = in.u8();
      head[5] = in.u8(), head[6] = in.u8();
      const std::size_t padding = (std::size_t{head[3]} << 8) | head[4];
      const std::size_t n = (std::size_t{head[5]} << 8) | head[6];
      s.pure = s.pure && head[0] == 4 && (p || (head[1] == 0 && head[2] == 0 && padding == 0));
      Bytes prefix(p ? shape::prefix_length(*p, c) : 0);
      if (p) shape::fill(*p, c, prefix);
      s.wire.insert(s.wire.end(), prefix.begin(), prefix.end());
      if (writer) writer->seal(head, s.wire, prefix);
      else s.wire.insert(s.wire.end(), head.begin(), head.end());
      // The client takes padding as associated data only: any bytes do.
      Bytes pad(padding, 0xA5);
      const Bytes data = ss_fuzz::snell_data(in, n, static_cast<std::uint8_t>(c * 31 + 7));
      Bytes body;
      if (n > 0 && writer) writer->seal(data, body, pad);
      else body = data;
      if (p && n > 0) shape::mix(*p, c, pad, body, false);
      s.wire.insert(s.wire.end(), pad.begin(), pad.end());
      s.wire.insert(s.wire.end(), body.begin(), body.end());
      ++c;
      if (n == 0) s.zero = true;
      else if (!s.zero) s.expected.insert(s.expected.end(), data.begin(), data.end());
    } else {
      s.spoil(op, in, writer ? &*writer : nullptr);
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t flags = in.u8();
  const std::uint8_t sizes = in.u8();
  const std::string psk = fmt::format("v6-{}", in.u8());
  static constexpr SnellV6Mode kModes[] = {SnellV6Mode::Default, SnellV6Mode::Unshaped, SnellV6Mode::UnsafeRaw,
                                           SnellV6Mode::Default};
  const SnellV6Mode mode = kModes[flags & 3];
  const auto profile = shape::derive_profile(mode, psk);
  const SnellScript s = (flags & 0x10) ? script(in, mode, psk, profile.get()) : SnellScript::raw(in);
  static constexpr ss_fuzz::SnellReader kReaders[] = {ss_fuzz::SnellReader::Plain, ss_fuzz::SnellReader::Udp,
                                                       ss_fuzz::SnellReader::Tunnel, ss_fuzz::SnellReader::Reply};
  koru_proxy::SnellOptions options;
  options.psk = psk;
  options.version = koru_proxy::SnellVersion::V6;
  options.v6_mode = mode;
  ss_fuzz::read_script(kReaders[(flags >> 2) & 3], options, s, sizes);
  return 0;
}
