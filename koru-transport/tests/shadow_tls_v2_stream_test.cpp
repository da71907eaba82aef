// The record helpers and the shadow-tls v2 data stream over a scripted
// inner stream: whole records from many small reads and from the leftover
// queue, zero-length and foreign records, ends of stream at and inside a
// record, the first write's prefix, 16 KiB pieces, and the drain's errors.

#include <algorithm>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "koru_transport/record_io.hpp"
#include "koru_transport/shadow_tls_v2_stream.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"

namespace {

using namespace koru_transport;
using koru_common::IoErrorKind;
using koru_transport::testing::ScriptedStream;
using record_io::ByteQueue;

std::vector<std::uint8_t> record(std::uint8_t type, std::size_t len, std::uint8_t fill = 0x61) {
  std::vector<std::uint8_t> r = {type, 3, 3, static_cast<std::uint8_t>(len >> 8),
                                 static_cast<std::uint8_t>(len)};
  r.resize(5 + len, fill);
  return r;
}

template <class F>
void run(F body) {
  ASSERT_TRUE(koru_transport::testing::run_bounded(body));
}

TEST(ReadRecord, WholeRecordsFromSmallReadsAndTheLeftoverQueue) {
  ScriptedStream inner;
  inner.max_read = 3;
  const auto first = record(23, 40);
  const auto empty = record(23, 0);
  // The leftover holds the first record's header and part of its body, and
  // wraps around the end of its storage.
  ByteQueue leftover(16);
  leftover.push_back(std::vector<std::uint8_t>(12, 0));
  leftover.pop_front(12);
  leftover.push_back(std::span(first).first(9));
  inner.reads.push_back(std::vector<std::uint8_t>(first.begin() + 9, first.end()));
  inner.reads.push_back(empty);
  int checks = 0;
  record_io::HeaderCheck check = [&](std::span<const std::uint8_t, 5>) -> koru_common::IoResult<void> {
    ++checks;
    return {};
  };
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<bool> results;
  run([&]() -> asio::awaitable<void> {
    record_io::RecordBuffer buf;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await record_io::read_record(inner, buf, &leftover, check, "shadow-tls");
      if (!r) co_return;
      results.push_back(*r);
      if (*r) got.push_back(buf.bytes);
    }
  });
  EXPECT_EQ(results, (std::vector<bool>{true, true, false})) << "two records, then the clean end";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], empty);
  EXPECT_EQ(checks, 2) << "the header check runs for the zero-length record too";
}

TEST(ReadRecord, EndOfStreamInsideARecordAndRefusedHeaders) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    const char* text;
  } cases[] = {
      {{23, 3, 3}, IoErrorKind::UnexpectedEof, "shadow-tls: EOF mid-record"},
      {{23, 3, 3, 0, 9, 1, 2}, IoErrorKind::UnexpectedEof, "shadow-tls: EOF mid-record"},
      {record(21, 2), IoErrorKind::Other, "shadow-tls: unexpected TLS record type 21"},
  };
  for (const Case& c : cases) {
    ScriptedStream inner;
    inner.reads.push_back(c.bytes);
    std::optional<koru_common::IoError> error;
    run([&]() -> asio::awaitable<void> {
      record_io::RecordBuffer buf;
      auto r = co_await record_io::read_record(inner, buf, nullptr, ShadowTlsV2Stream::check_record_type,
                                               "shadow-tls");
      if (!r) error = r.error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->message(), c.text);
  }
}

// A stream of records handed out in the chunks of a script; it notes every
// read that asks for bytes past the end of the record it starts in.
class ChunkedRecords final : public koru_common::ProxyStream {
 public:
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> record_ends;
  std::deque<std::size_t> chunks;
  std::size_t at = 0;
  int over_reads = 0;

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (at == bytes.size()) co_return std::size_t{0};
    const std::size_t end = *std::upper_bound(record_ends.begin(), record_ends.end(), at);
    if (at + buf.size() > end) ++over_reads;
    std::size_t n = std::min({buf.size(), bytes.size() - at, chunks.empty() ? bytes.size() : chunks.front()});
    if (!chunks.empty()) chunks.pop_front();
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
    at += n;
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override {
    co_return d.size();
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    co_return koru_common::IoResult<void>{};
  }
};

// Random records (empty ones and ones above the 8192-byte read bound among
// them) in random chunkings, part of them already in the read-ahead queue:
// each record comes back whole and in order, the end after the last one is
// the clean end, and no read takes bytes of the next record.
TEST(ReadRecord, RandomChunkingsGiveWholeRecordsAndNeverReadIntoTheNext) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    ChunkedRecords inner;
    std::vector<std::vector<std::uint8_t>> want;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
      const std::size_t len = rng() % 4 == 0 ? rng() % 3 : rng() % 20000;
      auto r = record(23, len, static_cast<std::uint8_t>(rng()));
      want.push_back(r);
      inner.bytes.insert(inner.bytes.end(), r.begin(), r.end());
      inner.record_ends.push_back(inner.bytes.size());
    }
    for (std::size_t left = inner.bytes.size(); left > 0;) {
      const std::size_t chunk = std::min<std::size_t>(left, 1 + rng() % (rng() % 2 ? 7 : 30000));
      inner.chunks.push_back(chunk);
      left -= chunk;
    }
    // The read-ahead queue holds a prefix of the stream (less than one record).
    ByteQueue ahead(1 + rng() % 64);
    const std::size_t prefix = std::min<std::size_t>(rng() % 40, want[0].size() - 1);
    ahead.push_back(std::span(inner.bytes).first(prefix));
    inner.at = prefix;
    std::vector<std::vector<std::uint8_t>> got;
    bool clean_end = false;
    run([&]() -> asio::awaitable<void> {
      record_io::RecordBuffer buf;
      for (;;) {
        auto r = co_await record_io::read_record(inner, buf, &ahead, ShadowTlsV2Stream::check_record_type,
                                                 "shadow-tls");
        if (!r) co_return;
        if (!*r) {
          clean_end = true;
          co_return;
        }
        got.push_back(buf.bytes);
      }
    });
    EXPECT_TRUE(clean_end);
    EXPECT_EQ(got, want);
    EXPECT_EQ(inner.over_reads, 0);
  }
}

TEST(DrainPending, WritesInOrderAndStopsOnAZeroWrite) {
  ScriptedStream inner;
  inner.max_write = 1000;
  ByteQueue pending(64);
  std::vector<std::uint8_t> data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  pending.push_back(std::span(data).first(30));
  pending.pop_front(30);
  pending.push_back(data);
  bool ok = false;
  run([&]() -> asio::awaitable<void> {
    ok = static_cast<bool>(co_await record_io::drain_pending(inner, pending, "jls"));
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(inner.written(), data);
  EXPECT_EQ(inner.write_calls, 40);
  EXPECT_EQ(pending.head(), 0u);

  ScriptedStream stuck;
  stuck.zero_writes = true;
  pending.push_back(data);
  std::optional<koru_common::IoError> error;
  run([&]() -> asio::awaitable<void> {
    auto r = co_await record_io::drain_pending(stuck, pending, "jls");
    if (!r) error = r.error();
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(error->message(), "jls: write zero");
}

TEST(ShadowTlsV2Stream, ReadsLeftoverFirstSkipsEmptyRecordsAndServesBigRecordsInPieces) {
  auto inner = std::make_unique<ScriptedStream>();
  inner->reads.push_back(record(23, 0));
  inner->reads.push_back(record(23, 10, 0x62));
  ByteQueue leftover;
  leftover.push_back(record(23, 3, 0x61));
  ShadowTlsV2Stream stream(std::move(inner), std::move(leftover), {});
  std::string got;
  run([&]() -> asio::awaitable<void> {
    std::uint8_t buf[4];
    for (;;) {
      auto n = co_await stream.read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
      got += '|';
    }
  });
  EXPECT_EQ(got, "aaa|bbbb|bbbb|bb|");
}

TEST(ShadowTlsV2Stream, FirstWriteCarriesThePrefixLaterWritesArePieces) {
  auto owned = std::make_unique<ScriptedStream>();
  ScriptedStream* inner = owned.get();
  const std::array<std::uint8_t, 8> prefix = {1, 2, 3, 4, 5, 6, 7, 8};
  ShadowTlsV2Stream stream(std::move(owned), {}, prefix);
  std::vector<std::size_t> taken;
  std::optional<std::string> too_big;
  run([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> first(100, 0x11), later(40000, 0x22);
    auto a = co_await stream.write(first);
    auto b = co_await stream.write(later);
    if (a) taken.push_back(*a);
    if (b) taken.push_back(*b);
  });
  EXPECT_EQ(taken, (std::vector<std::size_t>{100, 40000}));
  const auto out = inner->written();
  // Record lengths in order: 108 (prefix + 100), then 16384, 16384, 7232.
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0; at + 5 <= out.size(); at += 5 + lengths.back()) {
    EXPECT_EQ(out[at], 23);
    lengths.push_back(static_cast<std::size_t>(out[at + 3]) << 8 | out[at + 4]);
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{108, 16384, 16384, 7232}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 5, out.begin() + 13),
            std::vector<std::uint8_t>(prefix.begin(), prefix.end()));

  ShadowTlsV2Stream fresh(std::make_unique<ScriptedStream>(), {}, prefix);
  run([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> huge(65528);
    auto r = co_await fresh.write(huge);
    if (!r) too_big = r.error().message();
  });
  EXPECT_EQ(too_big, "shadow-tls: record payload 65528 + prefix 8 overflows the u16 length field");
}

}  // namespace
