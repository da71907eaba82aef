/*
 * Checks BLAKE3 in its plain, keyed and key-derivation modes against recorded vectors, against
 * itself and against the b3sum program. The same input is hashed whole and in random pieces, and
 * the results must agree at short and extended output lengths. load() supplies the recorded key,
 * context and cases, while feed_chunked() and output() drive a hasher the same way in the vector
 * and b3sum tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "crypto/vectors.hpp"
#include "koru_common/crypto/blake3.hpp"
#include "koru_test/require_peer.hpp"

using namespace crypto_test;
namespace blake3 = koru_common::crypto::blake3;

namespace {

// The key and context are shared by all cases; each case holds a length and the expected hex for
// the three modes.
struct Reference {
  Bytes key;
  Bytes context;
  std::vector<Record> cases;
};

// The first record carries the key and context, and the rest are cases. The path is relative, so
// the tests depend on the working directory. A file that cannot be opened gives an empty
// Reference, which is why callers assert on it before using the key.
Reference load() {
  auto records = read_records("data/crypto/blake3.txt");
  Reference ref;
  if (records.empty()) return ref;
  ref.key = unhex(records.front().at("key"));
  ref.context = unhex(records.front().at("context"));
  ref.cases.assign(records.begin() + 1, records.end());
  return ref;
}

// The hasher is const here, so one hasher can give outputs of several lengths.
Bytes output(const blake3::Hasher& h, std::size_t n) {
  Bytes out(n);
  h.finalize(out);
  return out;
}

// Feeds input in random pieces (empty ones too), sizes around blocks and chunks.
void feed_chunked(blake3::Hasher& h, std::span<const std::uint8_t> in, std::mt19937& rng) {
  // A draw of 0 makes an empty update and leaves i where it is, so the loop just draws again.
  // Empty input makes no update call at all.
  static constexpr std::size_t kSizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 3000, 4097, 9000};
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = std::min(kSizes[rng() % std::size(kSizes)], in.size() - i);
    h.update(in.subspan(i, n));
    i += n;
  }
}

}  // namespace

TEST(Blake3, ReferenceVectorsAllModes) {
  const Reference ref = load();
  // Must come before the fixed 32-byte span below, which would otherwise read past a short key.
  ASSERT_EQ(ref.key.size(), blake3::kKeySize);
  ASSERT_EQ(ref.cases.size(), 35u);
  // A fixed seed makes the piece sizes, and so any failure, repeatable.
  std::mt19937 rng(3);
  const auto key = std::span<const std::uint8_t, 32>(ref.key.data(), 32);
  for (const auto& c : ref.cases) {
    const std::size_t len = std::stoul(c.at("len"));
    const Bytes in = pattern(len);
    SCOPED_TRACE("len " + c.at("len"));
    const std::pair<blake3::Hasher, std::string> modes[] = {
        {blake3::Hasher(), c.at("hash")},
        {blake3::Hasher::keyed(key), c.at("keyed")},
        {blake3::Hasher::derive_key(ref.context), c.at("derive")},
    };
    // The fresh hasher is copied for each run, so the whole and the piecewise hash start from the
    // same state.
    for (const auto& [fresh, want] : modes) {
      blake3::Hasher whole = fresh;
      whole.update(in);
      EXPECT_EQ(hex(output(whole, 131)), want);
      // The default digest is the first 32 bytes, or 64 hex digits, of the longer output.
      EXPECT_EQ(hex(whole.finalize()), want.substr(0, 64));
      blake3::Hasher pieces = fresh;
      feed_chunked(pieces, in, rng);
      EXPECT_EQ(hex(output(pieces, 131)), want);
      // The output stream read from an offset and in pieces.
      auto reader = pieces.finalize_xof();
      // Skipping 5 bytes drops 10 hex digits and leaves 131 - 5 = 126 bytes. The first read covers
      // 5 to 65 and so crosses the 64-byte output block edge; the second ends at 131.
      reader.seek(5);
      Bytes tail(126);
      reader.read(std::span(tail).first(60));
      reader.read(std::span(tail).subspan(60));
      EXPECT_EQ(hex(tail), want.substr(10));
      EXPECT_EQ(reader.position(), 131u);
    }
  }
}

TEST(Blake3, OneShotsAndHasherReuse) {
  const Reference ref = load();
  ASSERT_FALSE(ref.cases.empty());
  const auto& c = ref.cases[17];  // 1025 bytes: two chunks
  const Bytes in = pattern(std::stoul(c.at("len")));
  const auto key = std::span<const std::uint8_t, 32>(ref.key.data(), 32);
  EXPECT_EQ(hex(blake3::hash(in)), c.at("hash").substr(0, 64));
  EXPECT_EQ(hex(blake3::keyed_hash(key, in)), c.at("keyed").substr(0, 64));
  Bytes derived(131);
  blake3::derive_key(ref.context, in, derived);
  EXPECT_EQ(hex(derived), c.at("derive"));
  // The context can be given as bytes or as text, and both must derive the same key.
  const std::string context_text(ref.context.begin(), ref.context.end());
  blake3::derive_key(context_text, in, derived);
  EXPECT_EQ(hex(derived), c.at("derive"));

  // finalize leaves the hasher as it was: more input continues the same hash.
  blake3::Hasher h = blake3::Hasher::keyed(key);
  // The split at 700 lies inside the first chunk, so the second update has to finish that chunk
  // and begin the next.
  h.update(std::span(in).first(700));
  const auto early = h.finalize();
  h.update(std::span(in).subspan(700));
  EXPECT_EQ(hex(h.finalize()), c.at("keyed").substr(0, 64));
  EXPECT_NE(early, h.finalize());
  // reset keeps the mode and key.
  h.reset();
  h.update(in);
  EXPECT_EQ(hex(h.finalize()), c.at("keyed").substr(0, 64));
  // The explicit length 3 keeps the literal's terminating zero out of the hash.
  EXPECT_EQ(hex(blake3::hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// b3sum as an independent oracle on inputs the reference file lacks: random
// bytes, random keys, contexts with non-ASCII bytes, long outputs.
TEST(Blake3, AgreesWithB3sum) {
  KORU_REQUIRE_PEER(run("b3sum --version"), "b3sum not installed");
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("koru_blake3_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = (dir / "input").string(), key_file = (dir / "key").string();
  std::mt19937 rng(11);
  // 5121 is one byte into a sixth chunk, and 33791 is one byte short of 33 full chunks.
  const std::size_t lengths[] = {1, 777, 1024 * 5 + 1, 1024 * 33 - 1, 200000};
  const std::string contexts[] = {"koru 2026-01-01 test \xc3\xa9\xe2\x82\xac context", "x"};
  for (std::size_t n : lengths) {
    Bytes data(n), key(32);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    // The temporary stream closes at the end of the statement, so the bytes are on file before
    // b3sum opens it.
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), n);
    std::ofstream(key_file, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 32);
    SCOPED_TRACE("len " + std::to_string(n));
    blake3::Hasher plain, keyed = blake3::Hasher::keyed(std::span<const std::uint8_t, 32>(key.data(), 32));
    feed_chunked(plain, data, rng);
    feed_chunked(keyed, data, rng);
    // run() gives nothing when the command fails, which compares unequal to the hex and fails the
    // check.
    EXPECT_EQ(run("b3sum --no-names --length 200 " + input), hex(output(plain, 200)));
    // b3sum takes the raw 32-byte key from standard input, so the data has to be named as a file.
    EXPECT_EQ(run("b3sum --no-names --keyed " + input + " < " + key_file), hex(keyed.finalize()));
    // Odd lengths take "x"; only 200000 is even and takes the context with non-ASCII bytes. The
    // context is put between single quotes for the shell, so it must not contain one.
    const std::string& context = contexts[n % 2];
    blake3::Hasher derive = blake3::Hasher::derive_key(context);
    feed_chunked(derive, data, rng);
    EXPECT_EQ(run("b3sum --no-names --length 64 --derive-key '" + context + "' " + input),
              hex(output(derive, 64)));
  }
  std::filesystem::remove_all(dir);
}
