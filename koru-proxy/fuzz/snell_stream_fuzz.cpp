// Snell v3 records (sealed 2-byte length, sealed data) and v4/v5 frames
// (sealed 7-byte header, padding interleaved with the sealed data) from the
// server, read the four ways the client reads them: as a tunnel (the reply
// byte, then data up to the server's zero chunk), through read_reply (0x00,
// 0x01, or 0x02 with a code and a message), as the outbound's UDP session
// (the reply, then records decoded into datagrams), and as plain reads.
//
// Input: byte 0 picks the framing (bit 0), the reader (bits 1-2) and whether
// the rest is the server's bytes as they are (bit 3 clear) or a script
// sealed here with the server's key (bit 3 set); byte 1 picks the
// transport's read size and the client's buffer. A script is a run of ops:
//   0 a record: v3 the 16-bit length word, v4 a header (version and reserved
//     bytes from the input when flagged, padding and length any 16 bits),
//     then the data: K bytes from the input, the rest filler
//   1 a sealed record of N bytes   2 raw bytes   3 cut the last N bytes
// Plain reads of a script of good records give back exactly their data and
// end at the first zero chunk, else cleanly.
#include <cstdlib>

#include "snell/adapter.hpp"
#include <koru_proxy/snell/stream.hpp>

#include "ss_fuzz_support.hpp"

namespace {

namespace snell = koru_proxy::snell;
namespace ss = koru_proxy::shadowsocks;
using koru_fuzz::Bytes;
using ss_fuzz::SnellScript;

constexpr std::size_t kMax = 0x3FFF;
constexpr const char* kPsk = "fuzz-psk";

Bytes record_data(koru_fuzz::Input& in, std::size_t n) {
  return ss_fuzz::snell_data(in, n, static_cast<std::uint8_t>(n * 31 + 7));
}

SnellScript script(koru_fuzz::Input& in, bool v4) {
  SnellScript s;
  s.wire.assign(16, 0x5C);
  ss::AeadCipher writer(ss::Method::Aes128Gcm, snell::derive_key(kPsk, s.wire));
  auto data_of = [&](const Bytes& data) {
    if (!s.zero) s.expected.insert(s.expected.end(), data.begin(), data.end());
  };
  while (!in.empty() && s.wire.size() < 512 * 1024) {
    const std::uint8_t op = in.u8() % 4;
    if (op == 0 && !v4) {
      const std::uint16_t word = in.u16();
      const std::array<std::uint8_t, 2> head{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
      writer.seal(head, s.wire);
      const std::size_t n = word & kMax;
      if (n == 0) {
        s.zero = true;
        continue;
      }
      const Bytes data = record_data(in, n);
      writer.seal(data, s.wire);
      data_of(data);
    } else if (op == 0) {
      const std::uint8_t flags = in.u8();
      std::array<std::uint8_t, 7> head{0x04, 0, 0, 0, 0, 0, 0};
      if (flags & 1) head[0] = in.u8();
      if (flags & 2) head[1] = in.u8(), head[2] = in.u8();
      for (int i = 3; i < 7; ++i) head[i] = in.u8();
      const std::size_t padding = (std::size_t{head[3]} << 8) | head[4];
      const std::size_t n = (std::size_t{head[5]} << 8) | head[6];
      writer.seal(head, s.wire);
      s.pure = s.pure && head[0] == 4 && padding <= kMax && n <= kMax && (n > 0 || padding == 0);
      if (n == 0) {
        s.zero = true;
        continue;
      }
      Bytes pad(std::min(padding, kMax + 1), 0xA5);
      const Bytes data = record_data(in, std::min(n, kMax + 1));
      Bytes sealed;
      writer.seal(data, sealed);
      for (std::size_t j = 0; j < std::min(pad.size(), sealed.size()); j += 2) std::swap(pad[j], sealed[j]);
      s.wire.insert(s.wire.end(), pad.begin(), pad.end());
      s.wire.insert(s.wire.end(), sealed.begin(), sealed.end());
      data_of(data);
    } else {
      s.spoil(op, in, &writer);
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8();
  const std::uint8_t sizes = in.u8();
  const bool v4 = mode & 1;
  const bool sealed = mode & 8;
  const SnellScript s = sealed ? script(in, v4) : SnellScript::raw(in);
  static constexpr ss_fuzz::SnellReader kReaders[] = {ss_fuzz::SnellReader::Tunnel, ss_fuzz::SnellReader::Reply,
                                                       ss_fuzz::SnellReader::Udp, ss_fuzz::SnellReader::Plain};
  koru_proxy::SnellOptions options;
  options.psk = kPsk;
  options.version = v4 ? koru_proxy::SnellVersion::V4 : koru_proxy::SnellVersion::V3;
  ss_fuzz::read_script(kReaders[(mode >> 1) & 3], options, s, sizes);
  return 0;
}
