// Reassembly of fragmented Hysteria2 UDP packets: order, resets, duplicates,
// ranges, the 4096-byte limit, the ten-second expiry (time given by the
// test) and the per-session bound on incomplete packets and their bytes.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "hysteria2/udp_defrag.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using namespace std::chrono_literals;
using koru_common::log::Capture;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = UdpDefragger::TimePoint;

// Builds one fragment; the id comes before the count, so (9, 1, 2) is the second of two fragments
// of packet 9. The session id is the same throughout, and sets are told apart by packet id.
UdpMessage fragment(std::uint16_t packet, std::uint8_t id, std::uint8_t count, Bytes payload,
                    std::string address = "127.0.0.1:53") {
  UdpMessage m;
  m.session_id = 3;
  m.packet_id = packet;
  m.frag_id = id;
  m.frag_count = count;
  m.address = std::move(address);
  m.payload = std::move(payload);
  return m;
}

// Keeps the order of the records and leaves out lines logged for other targets.
std::vector<std::string> drop_reasons(const Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == kUdpTarget) out.push_back(r.message);
  return out;
}

TEST(Hysteria2UdpDefrag, Sequences) {
  // One call of feed and its outcome. With neither whole nor broken set, the call must succeed
  // without yielding a datagram, which covers both a stored fragment and a dropped one; the case's
  // drops tell these apart.
  struct Step {
    UdpMessage message;
    std::chrono::milliseconds at;  // since the start
    std::optional<Bytes> whole;    // the datagram this step completes
    std::string_view broken;       // or the broken set it reports
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> drops;
  };
  const std::string dropped = "hysteria2 udp: datagram dropped ";
  std::vector<Case> cases;
  // Fragment 1 arrives first with {3, 4}, yet the result is {1, 2, 3, 4}: the join goes by
  // fragment id, not by arrival. The loop below does not compare addresses;
  // TheAddressOfFragmentZeroWins does.
  cases.push_back({"reordered: 1 then 0, joined in fragment order with fragment 0's address",
                   {{fragment(9, 1, 2, {3, 4}, "10.0.0.1:1"), 0ms, {}, {}},
                    {fragment(9, 0, 2, {1, 2}, "10.0.0.2:2"), 0ms, Bytes{1, 2, 3, 4}, {}}},
                   {}});
  // The second step has count 2 where the set had 3, so {1} is discarded and {2} starts a new set.
  // Had {1} been kept, that step would already have completed {1, 2}. The reset is not counted as
  // a drop.
  cases.push_back({"a new count resets the set",
                   {{fragment(5, 0, 3, {1}), 0ms, {}, {}},
                    {fragment(5, 1, 2, {2}), 0ms, {}, {}},
                    {fragment(5, 0, 2, {7}), 0ms, Bytes{7, 2}, {}}},
                   {}});
  // The second fragment 0 neither replaces the payload nor resets the set: the result is {1, 2},
  // not {9, 2}. It does count as a drop.
  cases.push_back({"duplicate keeps the first",
                   {{fragment(1, 0, 2, {1}), 0ms, {}, {}},
                    {fragment(1, 0, 2, {9}), 0ms, {}, {}},
                    {fragment(1, 1, 2, {2}), 0ms, Bytes{1, 2}, {}}},
                   {dropped + "(duplicate UDP fragment)"}});
  // Ids run from 0 to count - 1, so id 3 of 3 is the first one refused.
  cases.push_back(
      {"out of range", {{fragment(1, 3, 3, {1}), 0ms, {}, {}}}, {dropped + "(out-of-range UDP fragment)"}});
  cases.push_back({"count 1 passes whatever its id", {{fragment(1, 5, 1, {8}), 0ms, Bytes{8}, {}}}, {}});
  cases.push_back({"4096 bytes joined",
                   {{fragment(2, 0, 2, Bytes(2048, 1)), 0ms, {}, {}},
                    {fragment(2, 1, 2, Bytes(2048, 2)),
                     0ms,
                     [] {
                       Bytes b(2048, 1);
                       b.insert(b.end(), 2048, 2);
                       return b;
                     }(),
                     {}}},
                   {}});
  // 2048 + 2049 is one byte over the limit. This comes back as an error from feed and not as a
  // counted drop, hence the empty list.
  cases.push_back({"4097 bytes are a broken set",
                   {{fragment(2, 0, 2, Bytes(2048, 1)), 0ms, {}, {}},
                    {fragment(2, 1, 2, Bytes(2049, 2)), 0ms, {}, "reassembled UDP payload is too large"}},
                   {}});
  // The expiry bound is inclusive: at exactly 10000 ms the first fragment still counts.
  cases.push_back(
      {"ten seconds later the set is still there",
       {{fragment(4, 0, 2, {1}), 0ms, {}, {}}, {fragment(4, 1, 2, {2}), 10000ms, Bytes{1, 2}, {}}},
       {}});
  // At 11 s the set holding {1} has expired, so fragment 1 does not complete it, and the new
  // fragment 0 is no duplicate: the result is {3, 2}. Expiry adds nothing to the drop count.
  cases.push_back({"after eleven quiet seconds a late fragment starts anew",
                   {{fragment(4, 0, 2, {1}), 0ms, {}, {}},
                    {fragment(8, 0, 1, {5}), 11000ms, Bytes{5}, {}},
                    {fragment(4, 1, 2, {2}), 11000ms, {}, {}},
                    {fragment(4, 0, 2, {3}), 11000ms, Bytes{3, 2}, {}}},
                   {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own defragger, counter and capture, so sets and counts cannot carry over
    // from the case before.
    UdpDefragger d;
    std::atomic<std::uint64_t> drops{0};
    Capture logs;
    // No real time passes in the test; the defragger is told the time as this start plus the
    // step's offset.
    const TimePoint start{};
    for (const auto& step : c.steps) {
      auto r = d.feed(step.message, drops, start + step.at);
      if (!step.broken.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), step.broken);
        continue;
      }
      // The result has two levels: the outer one tells an error from success, the inner optional
      // tells a completed datagram from an incomplete one.
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->has_value(), step.whole.has_value());
      if (step.whole) {
        EXPECT_EQ((*r)->payload, *step.whole);
        // A message of one fragment passes unchanged, whatever its id.
        EXPECT_EQ((*r)->frag_id, step.message.frag_count < 2 ? step.message.frag_id : 0);
        EXPECT_EQ((*r)->frag_count, 1);
        EXPECT_EQ((*r)->packet_id, step.message.packet_id);
      }
    }
    EXPECT_EQ(drop_reasons(logs), c.drops);
    // Line count and drop count agree because no case here drops more than one datagram. A counter
    // passed to log_udp_drop goes past its third drop without a line.
    EXPECT_EQ(drops.load(), c.drops.size());
  }
}

TEST(Hysteria2UdpDefrag, TheAddressOfFragmentZeroWins) {
  UdpDefragger d;
  std::atomic<std::uint64_t> drops{0};
  (void)d.feed(fragment(9, 1, 2, {3}, "10.0.0.1:1"), drops, {});
  auto r = d.feed(fragment(9, 0, 2, {1}, "10.0.0.2:2"), drops, {});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->address, "10.0.0.2:2");
  // A completed set must leave both totals at zero, or finished packets would use up the bounds.
  EXPECT_EQ(d.pending_sets(), 0u);
  EXPECT_EQ(d.pending_bytes(), 0u);
}

// Two bounds are at work. With 10-byte fragments 64 sets hold only 640 bytes, so the number of
// sets decides; with 60000-byte ones 17 sets hold 1020000 bytes and an 18th would make 1080000,
// over 1 MiB, so the bytes decide.
TEST(Hysteria2UdpDefrag, IncompletePacketsAreBounded) {
  struct Case {
    const char* what;
    std::size_t packets;
    std::size_t fragment_bytes;
    std::size_t max_sets;  // never more pending than this
    std::size_t evicted;   // oldest sets given up
  };
  const Case cases[] = {
      {"64 small packets fit", 64, 10, 64, 0},
      {"the 65th gives up the oldest", 65, 10, 64, 1},
      {"a flood of 5000", 5000, 10, 64, 5000 - 64},
      // 17 x 60000 bytes fit into 1 MiB, the 18th pushes the first out.
      {"17 large packets fit", 17, 60000, 17, 0},
      {"the 18th large one gives up the oldest", 18, 60000, 17, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UdpDefragger d;
    std::atomic<std::uint64_t> drops{0};
    TimePoint now{};
    for (std::size_t i = 0; i < c.packets; ++i) {
      // One step per packet gives each set its own age, so the oldest is well defined. Even 5000
      // packets span only 5 s, which keeps the ten-second expiry out of the counts.
      now += 1ms;
      // Fragment 0 of 2 under a new packet id each time, so each set stays incomplete and pending.
      auto r = d.feed(fragment(static_cast<std::uint16_t>(i), 0, 2, Bytes(c.fragment_bytes, 1)), drops, now);
      ASSERT_TRUE(r && !*r);
      EXPECT_LE(d.pending_sets(), c.max_sets);
      EXPECT_LE(d.pending_bytes(), kMaxFragmentBytes);
    }
    EXPECT_EQ(drops.load(), c.evicted);
    // The newest packets are the ones kept: the last one completes (and
    // leaves), the first starts anew when any were given up.
    const auto last = static_cast<std::uint16_t>(c.packets - 1);
    const std::size_t before = d.pending_sets();
    (void)d.feed(fragment(last, 1, 2, {2}), drops, now);
    EXPECT_EQ(d.pending_sets(), before - 1);
    (void)d.feed(fragment(0, 1, 2, {2}), drops, now);
    // With 64 packets the count goes 64, 63, 62, as both packets complete. With 65 it goes 64, 63,
    // 64: packet 0 was given up, so its fragment 1 opens a new set instead of completing one.
    EXPECT_EQ(d.pending_sets(), c.evicted == 0 ? before - 2 : before);
  }
}

// A single packet can break the byte bound alone: 131 fragments of 8000 bytes make 1048000 and fit
// into 1 MiB, the 132nd does not.
TEST(Hysteria2UdpDefrag, OneSetOverTheByteBoundIsGivenUp) {
  UdpDefragger d;
  std::atomic<std::uint64_t> drops{0};
  Capture logs;
  std::size_t stored = 0;
  // The index is 8 bits wide, so 255 is the highest bound with which this loop ends.
  for (std::uint8_t i = 0; i < 255; ++i) {
    auto r = d.feed(fragment(1, i, 255, Bytes(8000, 1)), drops, {});
    // No call yields a datagram, not even the one with the last id, because the fragments given up
    // earlier are missing by then.
    ASSERT_TRUE(r && !*r);
    EXPECT_LE(d.pending_bytes(), kMaxFragmentBytes);
    // Counts the calls that leave a set pending; fewer than 255 proves that at least one call gave
    // up the set.
    if (d.pending_sets() == 1) ++stored;
  }
  EXPECT_GE(drops.load(), 1u);
  EXPECT_LT(stored, 255u);
  const auto reasons = drop_reasons(logs);
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons[0], "hysteria2 udp: datagram dropped (UDP fragment sets over limit)");
}

}  // namespace
