/*
 * Computes BLAKE3 in its plain, keyed and key-derivation modes, which differ only in the key words
 * and the mode flag carried into the compressions. Input fills 64-byte blocks, blocks chain into
 * 1024-byte chunks, and the values of finished chunks merge on a stack into a binary tree. The
 * latest block stays uncompressed, because only finalization knows whether it ends the input.
 * Finalizing leaves the hasher unchanged: it folds the stack into one root node, which the output
 * reader compresses again with a rising counter for as many bytes as are asked for.
 */
#include "koru_common/crypto/blake3.hpp"

#include <bit>
#include <cstring>

namespace koru_common::crypto::blake3 {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr Words8 kIv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Domain flags of a compression.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

// Message word order of round r: the permutation applied r times.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  // Each round permutes the order of the round before it: s[1][0] = s[0][2] = 2, then s[2][0] =
  // s[1][2] = 3.
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}
constexpr auto kSchedule = make_schedule();

// Mixes two message words into one column or diagonal of the state. The additions wrap modulo
// 2^32, and the four rotation distances must match those in g4, or long and short inputs would
// hash by different rules.
inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// One round with the message words in round R's order; the indices are
// constants, so the words stay in registers.
template <std::size_t R>
inline void round(std::uint32_t* v, const std::uint32_t* m) {
  constexpr auto& s = kSchedule[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  // The four calls above mix the columns of the 4x4 state, these four its diagonals. Within each
  // group no two calls share a state word, so only the order of the groups matters.
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The 16-word state after the seven rounds, before the feed-forward.
inline void rounds(std::uint32_t v[16], const Words8& cv, const std::uint32_t m[16], std::uint64_t counter,
                   std::uint32_t block_len, std::uint32_t flags) {
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  round<0>(v, m);
  round<1>(v, m);
  round<2>(v, m);
  round<3>(v, m);
  round<4>(v, m);
  round<5>(v, m);
  round<6>(v, m);
}

// Message words are little-endian, hence the swap on big-endian hosts. The memcpy lets p have any
// alignment, which matters because update() passes pointers straight into the caller's input.
inline void load_block(std::uint32_t m[16], const std::uint8_t* p) {
  for (int i = 0; i < 16; ++i) {
    std::uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    m[i] = w;
  }
}

// Compression that keeps only the new chaining value.
inline void compress_cv(Words8& cv, const std::uint32_t m[16], std::uint64_t counter, std::uint32_t block_len,
                        std::uint32_t flags) {
  std::uint32_t v[16];
  rounds(v, cv, m, counter, block_len, flags);
  // cv can be overwritten in place because rounds() has already copied it into v. The other eight
  // output words are dropped here; only OutputReader::read needs them.
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// A parent's message is its two child values, left first, and its chaining input is the key rather
// than anything from the children. Its counter is zero and its length a full block. The root never
// passes through here, since it needs kRoot; finalize_xof builds it instead.
Words8 parent_cv(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 8; ++i) {
    m[i] = left[i];
    m[i + 8] = right[i];
  }
  Words8 cv = key;
  compress_cv(cv, m, 0, kBlockSize, flags | kParent);
  return cv;
}

Words8 key_words(std::span<const std::uint8_t, kKeySize> key) {
  Words8 w;
  for (int i = 0; i < 8; ++i) {
    std::uint32_t x;
    std::memcpy(&x, key.data() + 4 * i, 4);
    if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
    w[i] = x;
  }
  return w;
}

// Four whole chunks side by side, one per vector lane (GCC's generic vectors:
// SSE2 on x86-64, plain words elsewhere). Chunk c + l starts at in + 1024 l.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

// The shifts act on each lane separately. N must stay between 1 and 31, as a shift by 32 is
// undefined.
template <int N>
inline Lanes rotr4(Lanes x) {
  return (x >> N) | (x << (32 - N));
}

inline void g4(Lanes* v, int a, int b, int c, int d, Lanes x, Lanes y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr4<16>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = rotr4<12>(v[b] ^ v[c]);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr4<8>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = rotr4<7>(v[b] ^ v[c]);
}

template <std::size_t R>
inline void round4(Lanes* v, const Lanes* m) {
  constexpr auto& s = kSchedule[R];
  g4(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g4(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g4(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g4(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g4(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g4(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g4(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g4(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Reads exactly 4096 bytes and writes the four chaining values in input order. Each chunk is
// closed without kRoot, so the caller must know that more input follows.
void hash_four_chunks(const std::uint8_t* in, const Words8& key, std::uint64_t counter, std::uint32_t flags,
                      Words8 out[4]) {
  Lanes h[8];
  for (int i = 0; i < 8; ++i) h[i] = Lanes{key[i], key[i], key[i], key[i]};
  Lanes counter_lo, counter_hi;
  for (int l = 0; l < 4; ++l) {
    // The carry is worked out for each lane: a counter of 0xFFFFFFFE gives the low words FFFFFFFE,
    // FFFFFFFF, 0, 1 and the high words 0, 0, 1, 1.
    counter_lo[l] = static_cast<std::uint32_t>(counter + l);
    counter_hi[l] = static_cast<std::uint32_t>((counter + l) >> 32);
  }
  for (std::size_t block = 0; block < kChunkSize / kBlockSize; ++block) {
    Lanes m[16];
    for (int l = 0; l < 4; ++l) {
      std::uint32_t w[16];
      load_block(w, in + l * kChunkSize + block * kBlockSize);
      // Transposes the input, so that m[i] holds word i of all four chunks.
      for (int i = 0; i < 16; ++i) m[i][l] = w[i];
    }
    // All lanes are at the same block of a full chunk, so they share one flag word and the length
    // 64. Blocks run from 0 to 15, and the middle ones carry neither start nor end flag.
    const std::uint32_t f = flags | (block == 0 ? kChunkStart : 0) | (block == 15 ? kChunkEnd : 0);
    Lanes v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = Lanes{kIv[i], kIv[i], kIv[i], kIv[i]};
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = Lanes{64, 64, 64, 64};
    v[15] = Lanes{f, f, f, f};
    round4<0>(v, m);
    round4<1>(v, m);
    round4<2>(v, m);
    round4<3>(v, m);
    round4<4>(v, m);
    round4<5>(v, m);
    round4<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
  }
  for (int l = 0; l < 4; ++l)
    for (int i = 0; i < 8; ++i) out[l][i] = h[i][l];
}

}  // namespace

// Continues from position_, so several short reads give the same bytes as one long read. Position
// 70 means block counter 1 and offset 6. A block that is only partly used is computed again by the
// next read.
void OutputReader::read(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t counter = position_ / kBlockSize;
    const std::size_t offset = position_ % kBlockSize;
    std::uint32_t v[16];
    rounds(v, cv_, block_.data(), counter, block_len_, flags_);
    std::uint8_t bytes[kBlockSize];
    for (int i = 0; i < 8; ++i) {
      // The first half equals what compress_cv would keep. The second half is combined with the
      // input chaining value, which is why cv_ must stay unmodified between blocks.
      std::uint32_t lo = v[i] ^ v[i + 8], hi = v[i + 8] ^ cv_[i];
      if constexpr (std::endian::native == std::endian::big) {
        lo = std::byteswap(lo);
        hi = std::byteswap(hi);
      }
      std::memcpy(bytes + 4 * i, &lo, 4);
      std::memcpy(bytes + 32 + 4 * i, &hi, 4);
    }
    // With position 70 and 100 bytes wanted, the first pass takes 64 - 6 = 58 bytes and the second
    // takes the other 42 from block 2.
    const std::size_t take = std::min(kBlockSize - offset, out.size() - done);
    std::memcpy(out.data() + done, bytes + offset, take);
    done += take;
    position_ += take;
  }
}

Hasher::Hasher(const Words8& key, std::uint32_t flags) noexcept : key_(key), flags_(flags), chunk_cv_(key) {}

Hasher::Hasher() noexcept : Hasher(kIv, 0) {}

Hasher Hasher::keyed(std::span<const std::uint8_t, kKeySize> key) noexcept {
  return Hasher(key_words(key), kKeyedHash);
}

// The first pass hashes the context under its own flag, and its digest becomes the key of the
// returned hasher, which then waits for the key material.
Hasher Hasher::derive_key(std::span<const std::uint8_t> context) noexcept {
  Hasher h(kIv, kDeriveKeyContext);
  h.update(context);
  const Digest context_key = h.finalize();
  return Hasher(key_words(context_key), kDeriveKeyMaterial);
}

Hasher Hasher::derive_key(std::string_view context) noexcept {
  return derive_key(std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
}

// Keeps key and mode: a keyed hasher stays keyed, and a key-derivation hasher keeps its context
// key.
void Hasher::reset() noexcept { *this = Hasher(key_, flags_); }

// For a full block that does not end its chunk. update() handles a full chunk first, so kChunkEnd
// is never needed here.
void Hasher::compress_buffered() noexcept {
  std::uint32_t m[16];
  load_block(m, block_.data());
  compress_cv(chunk_cv_, m, chunk_counter_, kBlockSize, flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
  ++blocks_compressed_;
  block_len_ = 0;
}

// A finished chunk joins the tree: every trailing zero bit of the chunk count
// closes a complete subtree whose left half waits on the stack.
void Hasher::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) noexcept {
  // The stack holds one value per set bit of the chunk count. Chunk 4 (binary 100) merges twice,
  // first with chunk 3 and then with the pair 1-2, while chunk 5 (101) is just pushed. The count
  // must not be zero, or the loop would not end.
  while ((total_chunks & 1) == 0) {
    cv = parent_cv(stack_[--stack_len_], cv, key_, flags_);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

Hasher& Hasher::update(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // The last block of a chunk stays buffered until more input shows it is
    // not the end of the whole input.
    if (blocks_compressed_ * kBlockSize + block_len_ == kChunkSize) {
      std::uint32_t m[16];
      load_block(m, block_.data());
      // No start flag is needed, since a full chunk has already had fifteen blocks compressed. The
      // chunk's own number goes in as the counter before the increment below turns it into the
      // count of finished chunks.
      compress_cv(chunk_cv_, m, chunk_counter_, kBlockSize, flags_ | kChunkEnd);
      push_chunk_cv(chunk_cv_, ++chunk_counter_);
      // Each chunk starts from the key again, not from the previous chunk's value; chunks are
      // linked only through the tree.
      chunk_cv_ = key_;
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // At a chunk boundary with more than four chunks to come, four at once:
    // none of them can be the last chunk of the input.
    while (blocks_compressed_ == 0 && block_len_ == 0 && n > 4 * kChunkSize) {
      Words8 cvs[4];
      hash_four_chunks(p, key_, chunk_counter_, flags_, cvs);
      for (const auto& cv : cvs) push_chunk_cv(cv, ++chunk_counter_);
      p += 4 * kChunkSize;
      n -= 4 * kChunkSize;
    }
    if (block_len_ == kBlockSize) compress_buffered();
    if (block_len_ == 0) {
      // Full blocks straight from the input while at least one more byte
      // follows them inside this chunk.
      const std::size_t chunk_left = kChunkSize - blocks_compressed_ * kBlockSize;
      std::uint32_t m[16];
      // The two subtractions hold back the last block of the input and of the chunk. With n = 128,
      // 127 / 64 gives one block and 64 bytes stay to be buffered; at the start of a chunk, at
      // most 1023 / 64 = 15 blocks go through. n is at least 1 here, so n - 1 cannot wrap.
      std::size_t room = std::min(n - 1, chunk_left - 1) / kBlockSize;
      for (; room > 0; --room) {
        load_block(m, p);
        compress_cv(chunk_cv_, m, chunk_counter_, kBlockSize,
                    flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
        ++blocks_compressed_;
        p += kBlockSize;
        n -= kBlockSize;
      }
    }
    const std::size_t take = std::min<std::size_t>(kBlockSize - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ += static_cast<std::uint32_t>(take);
    p += take;
    n -= take;
  }
  return *this;
}

Hasher& Hasher::update(std::string_view bytes) noexcept {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

OutputReader Hasher::finalize_xof() const noexcept {
  // The current chunk's last block, as a node still to be compressed.
  OutputReader node;
  node.cv_ = chunk_cv_;
  // The block is copied into a zeroed buffer because block_ may still hold bytes of an earlier
  // block beyond block_len_. Empty input yields a zero block of length 0.
  std::array<std::uint8_t, kBlockSize> last{};
  std::memcpy(last.data(), block_.data(), block_len_);
  load_block(node.block_.data(), last.data());
  node.block_len_ = block_len_;
  node.flags_ = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  std::uint64_t counter = chunk_counter_;
  // Goes from the top of the stack down, so the smallest subtree joins first. The running node is
  // the right child each time, as it covers the latest input. With seven finished chunks the stack
  // holds subtrees of 4, 2 and 1 chunks, and the loop runs three times. With an empty stack the
  // chunk itself is the root.
  for (std::uint32_t i = stack_len_; i-- > 0;) {
    Words8 child = node.cv_;
    compress_cv(child, node.block_.data(), counter, node.block_len_, node.flags_);
    for (int w = 0; w < 8; ++w) {
      node.block_[w] = stack_[i][w];
      node.block_[w + 8] = child[w];
    }
    node.cv_ = key_;
    node.block_len_ = kBlockSize;
    node.flags_ = flags_ | kParent;
    counter = 0;
  }
  // Set only after the loop, because a node that becomes a child must be compressed without it.
  // The reader supplies its own block counter from here on.
  node.flags_ |= kRoot;
  return node;
}

Digest Hasher::finalize() const noexcept {
  Digest out;
  finalize(out);
  return out;
}

// Output length does not enter the hash, so a shorter output is a prefix of a longer one.
void Hasher::finalize(std::span<std::uint8_t> out) const noexcept { finalize_xof().read(out); }

Digest hash(std::span<const std::uint8_t> bytes) noexcept { return Hasher().update(bytes).finalize(); }

Digest keyed_hash(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t> bytes) noexcept {
  return Hasher::keyed(key).update(bytes).finalize();
}

void derive_key(std::span<const std::uint8_t> context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out) noexcept {
  Hasher::derive_key(context).update(material).finalize(out);
}

void derive_key(std::string_view context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out) noexcept {
  Hasher::derive_key(context).update(material).finalize(out);
}

}  // namespace koru_common::crypto::blake3
