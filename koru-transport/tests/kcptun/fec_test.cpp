// Forward error correction: the Reed-Solomon code rebuilds every loss of up
// to P shards, the encoder's sequence numbers and parity against the group
// layout, the decoder's recovery, duplicates, shape detection from (1, 1),
// the sequence bound, and random packets that never crash it.

#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "koru_transport/kcptun/fec.hpp"

namespace {

using namespace koru_transport::kcptun;
using Clock = std::chrono::steady_clock;

std::uint32_t seq_of(const std::vector<std::uint8_t>& d, std::size_t h = 0) {
  return d[h] | (d[h + 1] << 8) | (d[h + 2] << 16) | (static_cast<std::uint32_t>(d[h + 3]) << 24);
}

TEST(ReedSolomon, AnyPOfSShardsLostGivesAllDataBack) {
  std::mt19937 rng(5);
  for (auto [d, p] :
       {std::pair{10, 3}, std::pair{1, 1}, std::pair{4, 2}, std::pair{3, 5}, std::pair{200, 56}}) {
    SCOPED_TRACE(std::to_string(d) + "," + std::to_string(p));
    auto rs = ReedSolomon::create(d, p);
    ASSERT_TRUE(rs);
    const std::size_t s = d + p, len = 37;
    std::vector<std::vector<std::uint8_t>> shards(s, std::vector<std::uint8_t>(len));
    for (int i = 0; i < d; ++i)
      for (auto& b : shards[i]) b = static_cast<std::uint8_t>(rng());
    std::vector<std::span<const std::uint8_t>> data(shards.begin(), shards.begin() + d);
    std::vector<std::span<std::uint8_t>> parity(shards.begin() + d, shards.end());
    ASSERT_TRUE(rs->encode(data, parity));
    for (int trial = 0; trial < (d > 20 ? 3 : 50); ++trial) {
      auto copy = shards;
      std::vector<std::size_t> idx(s);
      std::iota(idx.begin(), idx.end(), 0);
      std::shuffle(idx.begin(), idx.end(), rng);
      std::unique_ptr<bool[]> present(new bool[s]);
      for (std::size_t i = 0; i < s; ++i) present[i] = true;
      for (int k = 0; k < p; ++k) {
        present[idx[k]] = false;
        copy[idx[k]].clear();
      }
      ASSERT_TRUE(rs->reconstruct(copy, std::span<const bool>(present.get(), s)));
      for (int i = 0; i < d; ++i) EXPECT_EQ(copy[i], shards[i]);
    }
  }
  EXPECT_FALSE(ReedSolomon::create(0, 1));
  EXPECT_FALSE(ReedSolomon::create(200, 57));
}

TEST(ReedSolomon, ParityMatchesTheVandermondeConstruction) {
  // (2, 1): Vandermonde rows (1,0), (1,1), (1,2); the top square's inverse
  // is itself over GF(2^8), so the parity row is (1,2)·[[1,0],[1,1]] = (3, 2):
  // p = 3a ^ 2b.
  auto rs = ReedSolomon::create(2, 1);
  std::vector<std::uint8_t> a{0x01, 0x80}, b{0x03, 0x80}, p(2);
  std::vector<std::span<const std::uint8_t>> data{a, b};
  std::vector<std::span<std::uint8_t>> parity{p};
  ASSERT_TRUE(rs->encode(data, parity));
  // 3·1 ^ 2·3 = 3 ^ 6; 3·0x80 ^ 2·0x80 = 0x9D ^ 0x1D (2·0x80 = 0x100 ^ 0x11D).
  EXPECT_EQ(p, (std::vector<std::uint8_t>{0x05, 0x80}));
}

TEST(FecEncoder, SequenceNumbersParityAndTheSlowGroup) {
  FecEncoder enc(10, 3, 20);
  const auto t0 = Clock::now();
  std::vector<std::vector<std::uint8_t>> all;
  for (int i = 0; i < 11; ++i) {
    std::vector<std::uint8_t> pkt(30 + i, static_cast<std::uint8_t>(i));
    auto out = enc.encode(pkt, t0 + std::chrono::milliseconds(i));
    all.insert(all.end(), out.begin(), out.end());
  }
  ASSERT_EQ(all.size(), 14u);  // 10 data, 3 parity, then the 11th data
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(seq_of(all[i], 20), i);
  EXPECT_EQ(all[10][24], 0xF2);
  EXPECT_EQ(all[10].size(), all[9].size());       // parity has the longest data length
  EXPECT_EQ(all[0][26] | (all[0][27] << 8), 32);  // size field = packet + 2

  // The last data shard 500 ms after the previous one: no parity, slots kept.
  FecEncoder slow(2, 1, 0);
  std::vector<std::uint8_t> pkt(10, 1);
  std::vector<std::uint32_t> seqs;
  for (auto t : {0, 1, 2, 502, 503, 504}) {
    for (auto& d : slow.encode(pkt, t0 + std::chrono::milliseconds(t))) seqs.push_back(seq_of(d));
  }
  // Groups: (0, 1 | parity 2), (3, 4 after 500 ms | 5 skipped), (6, 7 | parity 8).
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 6, 7, 8}));
  EXPECT_EQ(fec_seq_bound(13), 4294967287u);
  EXPECT_EQ(fec_seq_bound(2), 0xFFFFFFFEu);
}

struct Stream {
  std::vector<std::vector<std::uint8_t>> packets;  // KCP packets sent
  std::vector<std::vector<std::uint8_t>> wire;     // FEC datagrams (no cipher header)
};

Stream make_stream(std::size_t d, std::size_t p, int count, std::mt19937& rng) {
  Stream s;
  FecEncoder enc(d, p, 0);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> pkt(24 + rng() % 200);
    for (auto& b : pkt) b = static_cast<std::uint8_t>(rng());
    s.packets.push_back(pkt);
    for (auto& w : enc.encode(pkt, t0 + std::chrono::milliseconds(i))) s.wire.push_back(std::move(w));
  }
  return s;
}

std::vector<std::vector<std::uint8_t>> run(FecDecoder& dec, const Stream& s,
                                           const std::set<std::size_t>& lost) {
  std::vector<std::vector<std::uint8_t>> got;
  for (std::size_t i = 0; i < s.wire.size(); ++i) {
    if (lost.count(i)) continue;
    auto out = dec.decode(s.wire[i]);
    if (out.immediate) got.push_back(*out.immediate);
    for (auto& r : out.rebuilt) got.push_back(std::move(r));
  }
  return got;
}

TEST(FecDecoder, RebuildsLostShardsOfAGroupAndIgnoresDuplicates) {
  std::mt19937 rng(9);
  const Stream s = make_stream(10, 3, 10, rng);  // one whole group with parity
  ASSERT_EQ(s.wire.size(), 13u);
  // The packets as an unordered collection: (length, FNV-1a) pairs, sorted.
  auto sorted = [](const std::vector<std::vector<std::uint8_t>>& v) {
    std::vector<std::pair<std::size_t, std::uint64_t>> keys;
    for (const auto& p : v) {
      std::uint64_t h = 1469598103934665603ull;
      for (std::uint8_t b : p) h = (h ^ b) * 1099511628211ull;
      keys.emplace_back(p.size(), h);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // Any three lost (data or parity): every packet arrives.
  for (int trial = 0; trial < 30; ++trial) {
    std::set<std::size_t> lost;
    while (lost.size() < 3) lost.insert(rng() % 13);
    FecDecoder dec(10, 3);
    EXPECT_EQ(sorted(run(dec, s, lost)), sorted(s.packets));
  }
  // Four data shards lost: only the six that arrived.
  FecDecoder dec(10, 3);
  EXPECT_EQ(run(dec, s, {0, 1, 2, 3}).size(), 6u);
  // A duplicate is stored once: the copy does not complete the group.
  FecDecoder dup(10, 3);
  std::size_t rebuilt = 0;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8}) rebuilt += dup.decode(s.wire[i]).rebuilt.size();
  EXPECT_EQ(rebuilt, 0u);
  EXPECT_EQ(dup.decode(s.wire[10]).rebuilt.size(), 1u);  // the tenth stored shard rebuilds slot 9
}

TEST(FecDecoder, LearnsThePeersShapeFromOneOne) {
  std::mt19937 rng(11);
  const Stream s = make_stream(10, 3, 60, rng);
  FecDecoder dec(1, 1);
  std::size_t immediate = 0, rebuilt = 0;
  for (std::size_t i = 0; i < s.wire.size(); ++i) {
    // After detection, lose one data shard of each later group.
    if (dec.data_shards() == 10 && s.wire[i][4] == 0xF1 && seq_of(s.wire[i]) % 13 == 4) continue;
    auto out = dec.decode(s.wire[i]);
    immediate += out.immediate.has_value();
    rebuilt += out.rebuilt.size();
  }
  EXPECT_EQ(dec.data_shards(), 10u);
  EXPECT_EQ(dec.parity_shards(), 3u);
  EXPECT_GT(rebuilt, 0u);
  EXPECT_EQ(immediate + rebuilt, s.packets.size());
}

TEST(FecDecoder, SequenceBoundWrapAndRandomInput) {
  FecDecoder dec(10, 3);
  std::vector<std::uint8_t> beyond(20, 0);
  const std::uint32_t w = fec_seq_bound(13);
  for (int i = 0; i < 4; ++i) beyond[i] = static_cast<std::uint8_t>(w >> (8 * i));
  beyond[4] = 0xF1;
  EXPECT_TRUE(dec.decode(beyond).immediate);
  EXPECT_EQ(dec.groups(), 0u);

  // Groups just before the wrap, then seqid 0: the last two before it stay.
  FecDecoder wrap(10, 3);
  auto shard = [](std::uint32_t seq) {
    std::vector<std::uint8_t> d(20, 0);
    for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    d[4] = 0xF1;
    d[6] = 12;
    return d;
  };
  for (std::uint32_t g : {w / 13 - 3, w / 13 - 2, w / 13 - 1}) (void)wrap.decode(shard(g * 13));
  (void)wrap.decode(shard(0));
  EXPECT_EQ(wrap.groups(), 3u);

  std::mt19937 rng(3);
  FecDecoder fuzz(1, 1);
  for (int i = 0; i < 4000; ++i) {
    std::vector<std::uint8_t> d(8 + rng() % 100);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    d[4] = rng() % 2 ? 0xF1 : 0xF2;
    d[5] = 0;
    if (rng() % 2) d[3] = d[2] = 0;  // small seqids, so groups fill
    (void)fuzz.decode(d);
  }
  EXPECT_LE(fuzz.groups(), 4u);
}

}  // namespace
