// The byte queue and its copy into a reader's buffer: no room, wrap-around,
// the index reset on a drained queue, and random chunkings against a model.

#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "koru_transport/record_io.hpp"

namespace {

using koru_transport::record_io::ByteQueue;
using koru_transport::record_io::copy_to_read_buf;
using koru_transport::record_io::ReadBuf;

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(CopyToReadBuf, FullReaderMovesNothing) {
  ByteQueue q(8);
  q.push_back(bytes({1, 2, 3}));
  std::uint8_t storage[2];
  ReadBuf buf(storage);
  buf.filled = buf.initialized = 2;
  copy_to_read_buf(q, buf);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(buf.filled, 2u);
}

TEST(CopyToReadBuf, WrappedQueueIsDeliveredInOrderAndDrainedQueueRestartsAtZero) {
  ByteQueue q(8);
  q.push_back(bytes({0, 0, 0, 0, 0, 9}));
  q.pop_front(5);
  ASSERT_EQ(q.head(), 5u);
  q.push_back(bytes({1, 2, 3, 4, 5, 6}));  // 3 bytes to the end, 4 from the start
  ASSERT_EQ(q.capacity(), 8u);
  ASSERT_EQ(q.first_run().size(), 3u);
  std::uint8_t storage[10] = {};
  ReadBuf buf(storage);
  buf.filled = buf.initialized = 1;
  copy_to_read_buf(q, buf);
  EXPECT_EQ(buf.filled, 8u);
  EXPECT_EQ(buf.initialized, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(storage + 1, storage + 8), bytes({9, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.head(), 0u);
}

TEST(CopyToReadBuf, PartialCopiesAdvanceTheHeadAcrossTheWrap) {
  ByteQueue q(4);
  q.push_back(bytes({7, 7, 9}));
  q.pop_front(2);
  q.push_back(bytes({1, 2}));  // head 2: 9 1 at the end, 2 at the start
  std::uint8_t one[1];
  ReadBuf first(one);
  copy_to_read_buf(q, first);
  EXPECT_EQ(one[0], 9);
  EXPECT_EQ(q.head(), 3u);
  std::uint8_t two[2];
  ReadBuf second(two);
  second.initialized = 2;
  copy_to_read_buf(q, second);
  EXPECT_EQ(std::vector<std::uint8_t>(two, two + 2), bytes({1, 2}));
  EXPECT_EQ(second.initialized, 2u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.head(), 0u);
}

TEST(CopyToReadBuf, RandomChunkingsMatchAPlainFifo) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    ByteQueue q(1 + rng() % 16);
    std::deque<std::uint8_t> model;
    std::vector<std::uint8_t> got, want;
    std::uint8_t next = 0;
    for (int step = 0; step < 50; ++step) {
      std::vector<std::uint8_t> chunk(rng() % 20);
      for (auto& b : chunk) b = next++;
      q.push_back(chunk);
      model.insert(model.end(), chunk.begin(), chunk.end());
      std::vector<std::uint8_t> storage(rng() % 24);
      ReadBuf buf(storage);
      copy_to_read_buf(q, buf);
      got.insert(got.end(), storage.begin(), storage.begin() + buf.filled);
      for (std::size_t i = 0; i < buf.filled; ++i) {
        want.push_back(model.front());
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size());
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
