// Shards from the server into the FEC decoder. The first byte picks the
// decoder's shape (D data, P parity shards) and the mode. Raw mode: the
// rest is a run of shards, each a 2-byte length and its bytes (those under
// 8 bytes skipped, as the session does), so headers, types, sequence
// numbers, the learned shape and groups of odd sizes get fuzzed; a data
// shard is handed on at once as it came. Coded mode: the rest is cut into
// KCP-sized packets that our encoder turns into data and parity shards, a
// bit per shard drops some, and every packet whose group kept D shards
// comes out (at once or rebuilt) with its bytes, and nothing else does.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "koru_transport/kcptun/fec.hpp"

using namespace koru_transport::kcptun;
using Bytes = std::vector<std::uint8_t>;

namespace {

void raw_mode(FecDecoder& dec, std::span<const std::uint8_t> in) {
  for (std::size_t at = 0; in.size() - at >= 2;) {
    const std::size_t len = std::min<std::size_t>(in.size() - at - 2, in[at] | (in[at + 1] << 8));
    const auto shard = in.subspan(at + 2, len);
    at += 2 + len;
    if (shard.size() < 8) continue;
    auto out = dec.decode(shard);
    const bool data = (shard[4] | (shard[5] << 8)) == kFecData;
    if (data != out.immediate.has_value()) std::abort();
    if (data && !std::equal(out.immediate->begin(), out.immediate->end(), shard.begin() + 8, shard.end()))
      std::abort();
    for (const auto& r : out.rebuilt)
      if (r.size() > 65535) std::abort();
  }
}

void coded_mode(FecDecoder& dec, std::size_t d, std::size_t p, std::span<const std::uint8_t> in) {
  // The packets come from the front of the input, the drop bits from its
  // last quarter.
  const std::size_t mask_len = in.size() / 4, body = in.size() - mask_len;
  const auto dropped = [&](std::size_t i) { return i / 8 < mask_len && (in[body + i / 8] >> (i % 8) & 1); };
  FecEncoder enc(d, p, 0);
  const auto t0 = FecEncoder::Clock::now();
  std::vector<Bytes> packets, shards;
  for (std::size_t at = 0; at < body;) {
    const std::size_t len = std::min<std::size_t>(body - at, 1 + in[at] % 200);
    packets.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at),
                         in.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    for (auto& sh : enc.encode(packets.back(), t0)) shards.push_back(std::move(sh));
  }
  const std::size_t s = d + p;
  auto group_of = [s](const Bytes& sh) {
    return (sh[0] | (sh[1] << 8) | (sh[2] << 16) | (static_cast<std::uint32_t>(sh[3]) << 24)) / s;
  };
  std::set<Bytes> wanted(packets.begin(), packets.end()), got;
  std::map<std::uint32_t, std::size_t> kept;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (dropped(i)) continue;
    ++kept[group_of(shards[i])];
    auto out = dec.decode(shards[i]);
    if (out.immediate) got.insert(*out.immediate);
    for (auto& r : out.rebuilt) got.insert(std::move(r));
  }
  for (const auto& g : got)
    if (!wanted.count(g)) std::abort();
  // A group that kept D of its shards gave all its packets.
  for (const auto& sh : shards) {
    if ((sh[4] | (sh[5] << 8)) != kFecData || kept[group_of(sh)] < d) continue;
    if (!got.count(Bytes(sh.begin() + 8, sh.end()))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t d = 1 + (data[0] & 7), p = 1 + ((data[0] >> 3) & 3);
  FecDecoder dec(d, p);
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 0x80)
    coded_mode(dec, d, p, in);
  else
    raw_mode(dec, in);
  return 0;
}
