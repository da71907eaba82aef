/*
 * Checks how read_chunks copies bytes out of a queue of chunks into a buffer, with an offset that
 * says how much of the front chunk is already used. The first test makes a single call per case
 * and compares the bytes, the queue left and the new offset. The second drains one queue with
 * repeated calls, passing queue and offset on from call to call, for every buffer size up to one
 * past the whole text.
 */
#include <koru_common/read_chunks.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Chunks = std::deque<std::vector<std::uint8_t>>;

Chunks chunks_of(const std::vector<std::string_view>& parts) {
  Chunks out;
  for (std::string_view p : parts) out.emplace_back(p.begin(), p.end());
  return out;
}

std::string text_of(const Chunks& chunks) {
  std::string out;
  for (const auto& c : chunks) out += std::string(c.begin(), c.end());
  return out;
}

TEST(ReadChunks, CopiesFromTheOffsetAcrossChunksAndDropsWhatIsRead) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> chunks;
    std::size_t front_pos;
    std::size_t buf;
    std::string_view read;
    std::vector<std::string_view> left;  // the chunks left, the front one whole
    std::size_t left_pos;
  };
  const Case cases[] = {
      {"several chunks, the last one in part", {"ab", "cde", "fg"}, 0, 6, "abcdef", {"fg"}, 1},
      {"from the offset into several", {"abc", "de", "f"}, 2, 3, "cde", {"f"}, 0},
      {"a buffer smaller than the front chunk", {"abcdef", "gh"}, 1, 3, "bcd", {"abcdef", "gh"}, 4},
      {"exactly the front chunk", {"abc", "de"}, 0, 3, "abc", {"de"}, 0},
      {"exactly the rest of the front chunk", {"abc", "de"}, 1, 2, "bc", {"de"}, 0},
      {"exactly everything", {"ab", "cd"}, 1, 3, "bcd", {}, 0},
      {"more room than bytes", {"ab", "c"}, 0, 10, "abc", {}, 0},
      {"empty chunks are dropped on the way", {"a", "", "b", ""}, 0, 4, "ab", {}, 0},
      {"an empty queue", {}, 0, 8, "", {}, 0},
      {"an empty buffer", {"ab"}, 1, 0, "", {"ab"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Chunks chunks = chunks_of(c.chunks);
    std::size_t pos = c.front_pos;
    // 0xee occurs in none of the ASCII texts, so a write past the bytes read is noticed.
    std::vector<std::uint8_t> buf(c.buf, 0xee);
    const std::size_t n = koru_common::read_chunks(chunks, pos, buf);
    ASSERT_EQ(n, c.read.size());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), c.read);
    // What the buffer had no bytes for stays as it was.
    for (std::size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xee);
    EXPECT_EQ(text_of(chunks), text_of(chunks_of(c.left)));
    // The text alone would miss an empty chunk left behind, since it adds no characters; the count
    // catches it.
    EXPECT_EQ(chunks.size(), c.left.size());
    EXPECT_EQ(pos, c.left_pos);
  }
}

TEST(ReadChunks, ReadsInPiecesOfAnySizeGiveTheBytesInOrder) {
  const std::string all = "the quick brown fox jumps over the lazy dog";
  // The text has 43 bytes, so the steps run from 1 to 44 and the last buffer is larger than
  // everything.
  for (std::size_t step = 1; step <= all.size() + 1; ++step) {
    SCOPED_TRACE(step);
    Chunks chunks = chunks_of({"the qu", "", "ick brown f", "o", "x jumps over the lazy dog"});
    std::size_t pos = 0;
    std::string got;
    std::vector<std::uint8_t> buf(step);
    // Zero ends the loop, so an empty chunk must not yield zero while bytes remain. With step 6
    // the first read uses up "the qu"; the next has to pass over "" and return "ick br".
    while (const std::size_t n = koru_common::read_chunks(chunks, pos, buf)) {
      ASSERT_LE(n, step);
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, all);
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(pos, 0u);
  }
}

}  // namespace
