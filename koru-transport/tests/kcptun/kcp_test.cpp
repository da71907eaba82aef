// The KCP control block: two of them over a simulated link that drops,
// duplicates and reorders datagrams on a clock the test drives; input
// refusals with their exact errors, random datagrams that never crash it;
// and the edge cases of its windows, timers and queues.

#include <random>

#include <gtest/gtest.h>

#include "koru_transport/kcptun/kcp.hpp"

namespace {

using namespace koru_transport::kcptun;

// Builds the bytes of a single segment through KcpSegment's own encoder. With the default empty
// data the result is a bare 24-byte header. The tests patch or read such headers by offset: conv
// in bytes 0 to 3, cmd in byte 4, the data length in bytes 20 to 23, low byte first.
std::vector<std::uint8_t> segment(std::uint32_t conv, std::uint8_t cmd, std::uint32_t sn, std::uint32_t ts,
                                  std::uint32_t una, std::vector<std::uint8_t> data = {},
                                  std::uint16_t wnd = 32) {
  KcpSegment s;
  s.conv = conv;
  s.cmd = cmd;
  s.sn = sn;
  s.ts = ts;
  s.una = una;
  s.wnd = wnd;
  s.data = std::move(data);
  std::vector<std::uint8_t> out;
  s.encode(out);
  return out;
}

// Datagrams in flight: the output callbacks append during update(), and deliver empties one
// direction at a time.
struct Link {
  std::vector<std::vector<std::uint8_t>> a_to_b, b_to_a;
};

// One link behaviour with the settings used by both ends. Faults follow a running count instead of
// random draws: drop_every 7 loses datagrams 7, 14, 21 and so on, and duplicate hands over every
// third one twice.
struct LossyCase {
  const char* name;
  int drop_every;  // 0: none
  bool reorder;
  bool duplicate;
  std::int32_t nodelay, resend, nc;
  std::uint32_t interval;
};

// Each step advances both clocks by 5 ms, tops up the sender, lets both ends emit, carries the
// datagrams across and drains the receiver. The inputs do not ask for an immediate flush, so an
// acknowledgement leaves on a later update().
TEST(KcpLink, DeliversTheSameBytesOverALossyReorderingLink) {
  const LossyCase cases[] = {
      {"clean", 0, false, false, 0, 0, 0, 40},
      {"every 7th dropped", 7, false, false, 1, 2, 1, 20},
      {"dropped and reordered", 5, true, false, 0, 2, 0, 30},
      {"duplicated and reordered", 0, true, true, 1, 0, 1, 10},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    // The span is only a view and delivery comes later, so the callback stores a copy. It captures
    // link by reference, which is why link is declared before both ends.
    Kcp a(7, [&](std::span<const std::uint8_t> d) {
      link.a_to_b.emplace_back(d.begin(), d.end());
      return d.size();
    });
    Kcp b(7, [&](std::span<const std::uint8_t> d) {
      link.b_to_a.emplace_back(d.begin(), d.end());
      return d.size();
    });
    for (Kcp* k : {&a, &b}) {
      k->set_nodelay(c.nodelay, c.resend, c.nc, c.interval);
      k->set_wndsize(128, 128);
    }
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> sent(300000);
    for (auto& x : sent) x = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> got;
    std::size_t pushed = 0;
    int counter = 0;
    auto deliver = [&](std::vector<std::vector<std::uint8_t>>& q, Kcp& to) {
      // The queue is moved out first, so a datagram emitted while the batch is being fed would
      // land in the emptied queue and not in the vector under iteration.
      auto batch = std::move(q);
      q.clear();
      if (c.reorder && batch.size() > 1)
        for (std::size_t i = 0; i + 1 < batch.size(); i += 2) std::swap(batch[i], batch[i + 1]);
      for (auto& d : batch) {
        // The count runs over both directions, so acknowledgements are lost as well as data. It is
        // taken after the swap: a batch 0, 1, 2, 3, 4 arrives as 1, 0, 3, 2, 4. A dropped datagram
        // is skipped before the duplicate check.
        ++counter;
        if (c.drop_every && counter % c.drop_every == 0) continue;
        ASSERT_TRUE(to.input(d, true, false));
        if (c.duplicate && counter % 3 == 0) {
          ASSERT_TRUE(to.input(d, true, false));
        }
      }
    };
    std::uint32_t now = 0;
    std::vector<std::uint8_t> buf(1 << 20);
    // The step limit, 500 s of simulated time, turns a stalled stream into a failed size check
    // instead of an endless loop.
    for (int step = 0; step < 100000 && got.size() < sent.size(); ++step) {
      now += 5;
      // send() may take less than it is offered, so pushed advances by its result. At the default
      // MTU of 1400 the mss is 1376, and 300000 bytes make 219 segments, below the 255 that one
      // call accepts.
      while (pushed < sent.size() && a.wait_snd() < 256) {
        auto n = a.send(std::span(sent).subspan(pushed));
        ASSERT_TRUE(n);
        pushed += *n;
      }
      ASSERT_TRUE(a.update(now));
      ASSERT_TRUE(b.update(now));
      deliver(link.a_to_b, b);
      deliver(link.b_to_a, a);
      // A result of 0 means that nothing is ready in order yet.
      for (;;) {
        auto n = b.recv(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(a.state(), 0u);
  }
}

TEST(KcpInput, RefusalsCarryTheirValuesAndEarlierSegmentsStay) {
  const std::uint32_t conv = 99;
  auto push0 = segment(conv, Kcp::kCmdPush, 0, 1, 0, {1, 2, 3});
  auto bad_len = segment(conv, Kcp::kCmdPush, 1, 1, 0, {});
  bad_len[20] = 50;  // announces 50 data bytes, none follow
  std::vector<std::uint8_t> two = push0;
  two.insert(two.end(), bad_len.begin(), bad_len.end());
  // The two numbers in each KcpError are those its text prints, and rcv_queue is how many segments
  // must remain queued after the refusal. In the last case the first 27 bytes are a complete
  // segment, so sn 0 is already queued when the second header asks for 50 bytes and finds 0.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    KcpError error;
    std::string text;
    std::size_t rcv_queue;
  } cases[] = {
      {"short",
       std::vector<std::uint8_t>(23, 0),
       {KcpErrorKind::InvalidSegmentSize, 23, 0, {}},
       "invalid segment size 23",
       0},
      {"conv",
       segment(5, Kcp::kCmdPush, 0, 0, 0),
       {KcpErrorKind::ConvInconsistent, 99, 5, {}},
       "conv inconsistent, expected 99, found 5",
       0},
      {"cmd",
       segment(conv, 80, 0, 0, 0),
       {KcpErrorKind::UnsupportedCmd, 80, 0, {}},
       "command 80 is not supported",
       0},
      {"second segment short",
       two,
       {KcpErrorKind::InvalidSegmentDataSize, 50, 0, {}},
       "invalid segment data size, expected 50, found 0",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new control block for each case keeps the queue count free of segments from the case
    // before.
    Kcp k(conv, [](std::span<const std::uint8_t> d) { return d.size(); });
    auto r = k.input(c.datagram, true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(k.rcv_queue().size(), c.rcv_queue);
  }
  // Trailing bytes shorter than a header are ignored.
  Kcp k(conv, [](std::span<const std::uint8_t> d) { return d.size(); });
  std::vector<std::uint8_t> wins = segment(conv, Kcp::kCmdWins, 0, 0, 0);
  std::vector<std::uint8_t> d = wins;
  d.insert(d.end(), wins.begin(), wins.end());
  d.insert(d.end(), 10, 0xEE);
  // The result counts consumed bytes: two headers of 24 out of 58.
  EXPECT_EQ(k.input(d, true, false).value(), 48u);
}

TEST(KcpInput, RandomDatagramsEndInAValueNeverACrash) {
  std::mt19937 rng(777);
  Kcp k(1, [](std::span<const std::uint8_t> d) { return d.size(); });
  ASSERT_TRUE(k.update(0));
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> d(rng() % 200);
    for (auto& x : d) x = static_cast<std::uint8_t>(rng());
    // The patched header has the right conv, a command from 81 to 84 and the exact data length,
    // which is at most 175 and so fits in byte 20. The remaining fields stay random, so sequence
    // numbers, timestamps and windows take arbitrary values.
    if (d.size() >= 24 && rng() % 2) {  // often a valid header start, so deeper paths run
      d[0] = 1;
      d[1] = d[2] = d[3] = 0;
      d[4] = static_cast<std::uint8_t>(81 + rng() % 4);
      const std::uint32_t len = static_cast<std::uint32_t>(d.size() - 24);
      d[20] = static_cast<std::uint8_t>(len);
      d[21] = d[22] = d[23] = 0;
    }
    auto r = k.input(d, rng() % 2, rng() % 2);
    if (!r) {
      const auto kind = r.error().kind;
      EXPECT_TRUE(kind == KcpErrorKind::InvalidSegmentSize || kind == KcpErrorKind::ConvInconsistent ||
                  kind == KcpErrorKind::InvalidSegmentDataSize || kind == KcpErrorKind::UnsupportedCmd)
          << r.error().debug();
    }
    std::vector<std::uint8_t> buf(1 << 16);
    (void)k.recv(buf);
    ASSERT_TRUE(k.update(static_cast<std::uint32_t>(i * 10)));
  }
}

TEST(KcpInput, PushWindowEdgesAndDuplicates) {
  std::vector<std::vector<std::uint8_t>> out;
  Kcp k(3, [&](std::span<const std::uint8_t> d) {
    out.emplace_back(d.begin(), d.end());
    return d.size();
  });
  // sn = rcv_nxt + rcv_wnd (32): neither stored nor acknowledged.
  ASSERT_TRUE(k.input(segment(3, Kcp::kCmdPush, 32, 0, 0, {1}), true, false));
  EXPECT_EQ(k.acklist_size(), 0u);
  EXPECT_TRUE(k.rcv_buf().empty());
  // Out of order twice: acknowledged twice, stored once.
  ASSERT_TRUE(k.input(segment(3, Kcp::kCmdPush, 2, 0, 0, {2}), true, false));
  ASSERT_TRUE(k.input(segment(3, Kcp::kCmdPush, 2, 0, 0, {2}), true, false));
  EXPECT_EQ(k.acklist_size(), 2u);
  EXPECT_EQ(k.rcv_buf().size(), 1u);
  // sn 0 is next in order and goes on to rcv_queue, while sn 2 waits in rcv_buf because sn 1 is
  // missing.
  ASSERT_TRUE(k.input(segment(3, Kcp::kCmdPush, 0, 0, 0, {0}), true, false));
  EXPECT_EQ(k.rcv_nxt(), 1u);
  // Below rcv_nxt: acknowledged again, not stored.
  ASSERT_TRUE(k.input(segment(3, Kcp::kCmdPush, 0, 0, 0, {0}), true, false));
  // Two acknowledgements for sn 2 and two for sn 0; the refused sn 32 added none.
  EXPECT_EQ(k.acklist_size(), 4u);
  EXPECT_EQ(k.rcv_queue().size(), 1u);
  // ack_no_delay flushes acknowledgements at once.
  ASSERT_TRUE(k.input(segment(3, Kcp::kCmdPush, 1, 0, 0, {1}), true, true));
  EXPECT_EQ(k.acklist_size(), 0u);
  ASSERT_EQ(out.size(), 1u);
  // Acknowledgements are headers without data, so the datagram is a whole number of 24-byte
  // segments.
  EXPECT_EQ(out[0].size() % 24, 0u);
  // sn 1 closed the gap, which released the waiting sn 2 too.
  EXPECT_EQ(k.rcv_nxt(), 3u);
}

TEST(KcpSettings, SettersAndTheirLimits) {
  Kcp k(1, [](std::span<const std::uint8_t> d) { return d.size(); });
  // An MTU of 24 would leave no room for data after the header. The refusal keeps the old value,
  // and 25 is the smallest accepted, with one data byte per segment.
  auto r = k.set_mtu(24);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid mtu 24");
  EXPECT_EQ(k.mtu(), 1400u);
  ASSERT_TRUE(k.set_mtu(25));
  EXPECT_EQ(k.mss(), 1u);
  // The interval is clamped to 10 through 5000, so 5 becomes 10 and 9000 becomes 5000. A negative
  // resend leaves fastresend as it was, and nodelay selects the lower minimum timeout, 30 instead
  // of 100.
  k.set_nodelay(1, 2, 1, 5);
  EXPECT_EQ(k.interval(), 10u);
  EXPECT_EQ(k.rx_minrto(), 30u);
  EXPECT_EQ(k.fastresend(), 2u);
  k.set_nodelay(0, -1, 0, 9000);
  EXPECT_EQ(k.interval(), 5000u);
  EXPECT_EQ(k.fastresend(), 2u);
  EXPECT_EQ(k.rx_minrto(), 100u);
  // A zero size leaves that window unchanged.
  k.set_wndsize(0, 64);
  EXPECT_EQ(k.snd_wnd(), 32u);
  EXPECT_EQ(k.rcv_wnd(), 64u);
  auto f = k.flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "need to call update() once");
}

TEST(KcpSend, SegmentsAtTheMssAndTheStreamExtension) {
  Kcp k(1, [](std::span<const std::uint8_t> d) { return d.size(); });
  const std::size_t mss = k.mss();
  std::vector<std::uint8_t> big(300 * mss, 1);
  // One call queues at most 255 segments, and the result tells the caller that the other 45 * mss
  // bytes were not taken.
  EXPECT_EQ(k.send(big).value(), 255 * mss);
  EXPECT_EQ(k.snd_queue().size(), 255u);
  Kcp s(1, [](std::span<const std::uint8_t> d) { return d.size(); });
  ASSERT_TRUE(s.send(std::vector<std::uint8_t>(mss - 4, 2)));
  // New data first fills the last queued segment: 4 of the 10 bytes complete it to the mss and 6
  // start another. The result still counts all 10.
  EXPECT_EQ(s.send(std::vector<std::uint8_t>(10, 3)).value(), 10u);
  ASSERT_EQ(s.snd_queue().size(), 2u);
  EXPECT_EQ(s.snd_queue()[0].data.size(), mss);
  EXPECT_EQ(s.snd_queue()[1].data.size(), 6u);
}

TEST(KcpTimers, RttProbeBackOffAndTheDeadLink) {
  // First RTT sample of 100 ms.
  Kcp k(1, [](std::span<const std::uint8_t> d) { return d.size(); });
  ASSERT_TRUE(k.update(1000));
  ASSERT_TRUE(k.send(std::vector<std::uint8_t>(10, 1)));
  ASSERT_TRUE(k.flush());
  ASSERT_TRUE(k.update(1100));
  // The acknowledgement echoes timestamp 1000 at time 1100. The first sample sets srtt to 100 and
  // rttvar to half of it, and the timeout is 100 + 4 * 50 = 300.
  ASSERT_TRUE(k.input(segment(1, Kcp::kCmdAck, 0, 1000, 0), true, false));
  EXPECT_EQ(k.rx_srtt(), 100);
  EXPECT_EQ(k.rx_rttvar(), 50);
  EXPECT_EQ(k.rx_rto(), 300u);

  // A zero window: probes after 500, then 750, then 1125 ms.
  std::vector<std::vector<std::uint8_t>> out;
  Kcp p(2, [&](std::span<const std::uint8_t> d) {
    out.emplace_back(d.begin(), d.end());
    return d.size();
  });
  p.set_rmt_wnd(0);
  std::vector<std::uint32_t> waits;
  for (std::uint32_t t = 0; t <= 5000; t += 10) {
    const std::uint32_t before = p.probe_wait();
    ASSERT_TRUE(p.update(t));
    // Only changes are recorded, and each wait is the previous one plus half: 500 + 250 = 750, 750
    // + 375 = 1125. The run must be long enough for three entries, because the check below reads
    // that many.
    if (p.probe_wait() != before) waits.push_back(p.probe_wait());
  }
  EXPECT_EQ(std::vector<std::uint32_t>(waits.begin(), waits.begin() + 3),
            (std::vector<std::uint32_t>{500, 750, 1125}));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0][4], Kcp::kCmdWask);

  // A silent peer: the 20th transmission marks the link dead.
  Kcp d(3, [](std::span<const std::uint8_t> x) { return x.size(); });
  ASSERT_TRUE(d.send(std::vector<std::uint8_t>(5, 1)));
  std::uint32_t t = 0;
  // Nothing is ever fed back, so the segment stays in snd_buf and is sent again after each
  // timeout. The loop limit bounds the run if the state never changes.
  for (int i = 0; i < 200000 && d.state() == 0; ++i) ASSERT_TRUE(d.update(t += 10));
  EXPECT_EQ(d.state(), 0xFFFFFFFFu);
  EXPECT_EQ(d.snd_buf().front().xmit, 20u);

  // A clock jump of 10 s resets ts_flush and flushes at once.
  Kcp j(4, [](std::span<const std::uint8_t> x) { return x.size(); });
  ASSERT_TRUE(j.update(0));
  ASSERT_TRUE(j.update(10000));
  // The next flush is counted from the new time; the intervals skipped by the jump are not made up
  // one by one.
  EXPECT_EQ(j.ts_flush(), 10000u + j.interval());
}

}  // namespace
