// Hysteria2 UDP messages: the wire layout, the decoder's refusals, SendUdp's
// cut into fragments at the datagram size (and the packet ids it takes), its
// drops, the sessions' registry and the dispatch of received datagrams with
// its drops, and the power-of-two drop log.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "hysteria2/udp_message.hpp"
#include "support/hysteria2_udp.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using koru_common::log::Capture;
using koru_common::log::Level;
using udp_testing::Bytes;
using udp_testing::MemoryDatagramEngine;

// Neighbouring bytes differ by 31 modulo 256, starting 7, 38, 69, and the pattern repeats only
// after 256 bytes, so pieces joined in the wrong order or at a wrong offset do not compare equal.
Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// The reasons of the drop lines in order, with their counts.
std::vector<std::pair<std::string, std::string>> drop_lines(const Capture& logs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : logs.records()) {
    if (r.target != kUdpTarget) continue;
    const std::string* n = r.field("dropped");
    // A line without the field yields an empty count instead of a null dereference.
    out.emplace_back(r.message, n ? *n : "");
  }
  return out;
}

TEST(Hysteria2UdpMessage, WireLayoutAndRoundTrip) {
  const Bytes payload = {0xde, 0xad};
  auto wire = encode_udp_message(0x01020304, 0x0506, 7, 9, "1.2.3.4:53", payload);
  ASSERT_TRUE(wire);
  // Big-endian session id (4 bytes) and packet id (2), then fragment id, fragment count and the
  // address length 0x0a for ten characters. The payload has no length of its own: it is whatever
  // follows the address.
  const Bytes expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0a, '1', '.',
                          '2',  '.',  '3',  '.',  '4',  ':',  '5',  '3',  0xde, 0xad};
  EXPECT_EQ(*wire, expected);

  // 63 bytes of address take a 1-byte length, 64 a 2-byte one (74-byte header).
  for (std::size_t len : {std::size_t{63}, std::size_t{64}, std::size_t{2048}}) {
    SCOPED_TRACE(len);
    // The three characters of ":53" are part of the length, so the address has exactly len bytes.
    const std::string address = std::string(len - 3, 'h') + ":53";
    auto w = encode_udp_message(0xffffffff, 0xffff, 0, 1, address, {});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), udp_header_size(len));
    // 63 gives 72 bytes, 64 gives 74 and 2048 gives 2058: the step from 63 to 64 adds one byte of
    // address and one of length.
    EXPECT_EQ(w->size(), 8 + (len < 64 ? 1 : 2) + len);
    auto m = decode_udp_message(*w);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->session_id, 0xffffffffu);
    EXPECT_EQ(m->packet_id, 0xffff);
    EXPECT_EQ(m->address, address);
    EXPECT_TRUE(m->payload.empty());
  }
  EXPECT_EQ(udp_header_size(64), 74u);

  // Each field of this message has a different value, so two swapped fields would be noticed.
  auto m = decode_udp_message(expected);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session_id, 0x01020304u);
  EXPECT_EQ(m->packet_id, 0x0506);
  EXPECT_EQ(m->frag_id, 7);
  EXPECT_EQ(m->frag_count, 9);
  EXPECT_EQ(m->address, "1.2.3.4:53");
  EXPECT_EQ(m->payload, payload);

  // An address must have 1 to 2048 bytes and a payload at most 4096. The longest valid address
  // passed in the loop above, the longest valid payload passes below.
  EXPECT_EQ(encode_udp_message(0, 0, 0, 1, "", {}).error(), "invalid UDP address length");
  EXPECT_EQ(encode_udp_message(0, 0, 0, 1, std::string(2049, 'a'), {}).error(), "invalid UDP address length");
  EXPECT_EQ(encode_udp_message(0, 0, 0, 1, "a:1", filled(4097)).error(), "UDP payload is too large");
  EXPECT_TRUE(encode_udp_message(0, 0, 0, 1, "a:1", filled(4096)));
}

TEST(Hysteria2UdpMessage, DecoderRefusals) {
  // The eight fixed bytes: session 1, packet 2, fragment 0 of 1. The cases append what follows
  // them, beginning with the address length.
  const Bytes head = {0, 0, 0, 1, 0, 2, 0, 1};
  auto with = [&](Bytes tail) {
    Bytes d = head;
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  struct Case {
    const char* what;
    Bytes datagram;
    std::string_view error;  // empty: decodes
  };
  // The top two bits of a QUIC varint's first byte give its size: 0x40 starts a two-byte form and
  // 0xc0 an eight-byte one. So 48 01 is 0x0801, or 2049, one over the limit, and 40 03 is a plain
  // 3, accepted although one byte would do. With c0 and seven more bytes the length 5 is readable
  // and the missing address is the error; one byte fewer and the length itself is cut.
  const Case cases[] = {
      {"empty", {}, "UDP message too short"},
      {"header only", head, "UDP message too short"},
      {"address length 1, no address", with({0x01}), "truncated UDP address"},
      {"address length 0", with({0x00}), "invalid UDP address length"},
      {"two-byte length cut", with({0x40}), "truncated QUIC varint"},
      {"eight-byte length cut", with({0xc0, 0, 0, 0, 0, 0, 0}), "truncated QUIC varint"},
      {"address length 2049", with({0x48, 0x01}), "invalid UDP address length"},
      {"eight-byte length form", with({0xc0, 0, 0, 0, 0, 0, 0, 5}), "truncated UDP address"},
      {"address one byte short", with({0x04, 'a', ':', '1'}), "truncated UDP address"},
      {"address not UTF-8", with({0x03, 0xff, ':', '1'}), "UDP address is not UTF-8"},
      {"two-byte form of a short length", with({0x40, 0x03, 'a', ':', '1'}), ""},
      {"address with payload", with({0x03, 'a', ':', '1', 9, 9}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decode_udp_message(c.datagram);
    // Cases without an error all carry the address "a:1", so one check serves them.
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->address, "a:1");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.error);
    }
  }
}

TEST(Hysteria2UdpMessage, SendUdpCutsFragmentsAtTheDatagramSize) {
  // max 1200 and a 13-byte address: header 22, room 1178.
  const std::string address = "203.0.113.7:5";
  ASSERT_EQ(address.size(), 13u);
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> pieces;
  };
  // An empty payload still sends one message. 1179 is one byte over the room and makes a second
  // fragment; 4096 is 3 x 1178 = 3534 plus 562.
  const Case cases[] = {
      {0, {0}},
      {1178, {1178}},
      {1179, {1178, 1}},
      {4096, {1178, 1178, 1178, 562}},
  };
  // Shared by all cases, so packet ids run on from 0: each datagram takes one id, however many
  // fragments it is cut into.
  UdpRegistry registry;
  MemoryDatagramEngine engine(1200);
  std::uint16_t packet = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    engine.sent.clear();
    const Bytes payload = filled(c.payload);
    send_udp(registry, engine, address, payload, 42);
    ASSERT_EQ(engine.sent.size(), c.pieces.size());
    Bytes joined;
    for (std::size_t i = 0; i < engine.sent.size(); ++i) {
      EXPECT_LE(engine.sent[i].size(), 1200u);
      auto m = decode_udp_message(engine.sent[i]);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->session_id, 42u);
      EXPECT_EQ(m->packet_id, packet);
      EXPECT_EQ(m->frag_id, i);
      EXPECT_EQ(m->frag_count, c.pieces.size());
      EXPECT_EQ(m->address, address);
      EXPECT_EQ(m->payload.size(), c.pieces[i]);
      joined.insert(joined.end(), m->payload.begin(), m->payload.end());
    }
    EXPECT_EQ(joined, payload);
    ++packet;
  }
  EXPECT_EQ(registry.drops.load(), 0u);

  // 8 fixed bytes, 1 of length and 13 of address make 22; 1200 - 22 leaves 1178, and 4096 bytes
  // need four of those. For a 64-byte address the length takes two bytes: 8 + 2 + 64 = 74.
  auto plan = plan_udp_fragments(13, 4096, 1200);
  EXPECT_EQ(plan.header, 22u);
  EXPECT_EQ(plan.room, 1178u);
  EXPECT_EQ(plan.count, 4u);
  EXPECT_EQ(plan_udp_fragments(64, 0, 1200).header, 74u);
}

TEST(Hysteria2UdpMessage, SendUdpDropsAndThePacketIdsItTakes) {
  struct Case {
    const char* what;
    std::size_t max;
    std::string address;
    std::size_t payload;
    // How many datagrams the engine accepts before it refuses; empty means that it does not
    // refuse.
    std::optional<std::size_t> refuse_after;
    std::string reason;
    // Tells the checks made before a packet id is taken (size and address) from the failures after
    // it (fragment count, encoding, sending).
    bool takes_packet_id;
    std::size_t sent;
  };
  const std::string a13 = "203.0.113.7:5";
  // A size of 22 equals the header and leaves no room. 23 leaves one byte per fragment, so 256
  // bytes need 256 fragments, more than the one-byte count can hold. At 65535 the 4097 bytes fit
  // one message, so it is the encoder that refuses them. In the last case four fragments are due,
  // the first goes out and the refusal of the second ends the sending.
  const Case cases[] = {
      {"no datagrams yet", 0, a13, 10, {}, "datagrams unnegotiated or header over limit", false, 0},
      {"header equals the size", 22, a13, 0, {}, "datagrams unnegotiated or header over limit", false, 0},
      {"empty address", 1200, "", 10, {}, "unencodable UDP address", false, 0},
      {"address over 2048", 65535, std::string(2049, 'a'), 10, {}, "unencodable UDP address", false, 0},
      {"256 fragments", 23, a13, 256, {}, "fragment count overflow", true, 0},
      {"single message over 4096", 65535, a13, 4097, {}, "dgram encode: UDP payload is too large", true, 0},
      {"engine refuses the second", 1200, a13, 4096, 1, "dgram_send: send queue full", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry per case makes its drop the first one, which is always logged.
    UdpRegistry registry;
    registry.next_packet_id = 500;
    MemoryDatagramEngine engine(c.max);
    engine.refuse_after = c.refuse_after;
    Capture logs;
    send_udp(registry, engine, c.address, filled(c.payload), 1);
    EXPECT_EQ(engine.sent.size(), c.sent);
    // One drop per datagram, not per fragment: the refused case loses three of its four fragments
    // and still counts 1.
    EXPECT_EQ(registry.drops.load(), 1u);
    const auto lines = drop_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "hysteria2 udp: datagram dropped (" + c.reason + ")");
    EXPECT_EQ(registry.next_packet_id, c.takes_packet_id ? 501 : 500);
  }
  // 255 fragments still go out.
  UdpRegistry registry;
  // One byte of room again: 255 bytes make 255 fragments, the highest count the field can hold.
  MemoryDatagramEngine engine(23);
  send_udp(registry, engine, a13, filled(255), 1);
  EXPECT_EQ(engine.sent.size(), 255u);
  EXPECT_EQ(registry.drops.load(), 0u);
}

TEST(Hysteria2UdpMessage, PacketIdsWrap) {
  UdpRegistry registry;
  // The id has 16 bits, so the one after 65535 is 0.
  registry.next_packet_id = 65535;
  MemoryDatagramEngine engine(1200);
  send_udp(registry, engine, "a:1", Bytes{1}, 0);
  send_udp(registry, engine, "a:1", Bytes{2}, 0);
  ASSERT_EQ(engine.sent.size(), 2u);
  EXPECT_EQ(decode_udp_message(engine.sent[0])->packet_id, 65535);
  EXPECT_EQ(decode_udp_message(engine.sent[1])->packet_id, 0);
}

TEST(Hysteria2UdpMessage, DropLogAtPowersOfTwo) {
  Capture logs;
  std::atomic<std::uint64_t> counter{0};
  // Each of the nine calls counts, but only counts 1, 2, 4 and 8 write a line, each with the total
  // so far.
  for (int i = 0; i < 9; ++i) log_udp_drop(counter, "x");
  EXPECT_EQ(counter.load(), 9u);
  std::vector<std::string> counts;
  for (const auto& [message, n] : drop_lines(logs)) {
    EXPECT_EQ(message, "hysteria2 udp: datagram dropped (x)");
    counts.push_back(n);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "4", "8"}));
  for (const auto& r : logs.records()) EXPECT_EQ(r.level, Level::Debug);
}

TEST(Hysteria2UdpMessage, RegistryAndDispatch) {
  UdpRegistry registry;
  // Ids are given in the order of opening, starting at 0.
  auto a = open_udp_session(registry);
  auto b = open_udp_session(registry);
  auto c = open_udp_session(registry);
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(b.id, 1u);
  EXPECT_EQ(c.id, 2u);

  MemoryDatagramEngine engine;
  Bytes buffer(65535);
  // With nothing received the dispatch returns false; below, with datagrams waiting, it returns
  // true even though some of them are dropped.
  EXPECT_FALSE(dispatch_udp_messages(registry, engine, buffer));

  // The tag serves as packet id and as payload, so a popped message shows which push it came from.
  auto message_for = [](std::uint32_t session, std::uint8_t tag) {
    return *encode_udp_message(session, tag, 0, 1, "127.0.0.1:53", Bytes{tag});
  };
  // Two different ends: closing removes b from the registry, while c only loses its receiver and
  // keeps its entry, hence two different reasons.
  close_udp_session(registry, b.id);
  c.receiver.reset();  // the session went without closing
  // The order of these pushes decides which reasons get a line, since the log writes only at
  // certain counts; a new drop put in between shifts the expected lines.
  engine.received.push_back(message_for(b.id, 1));
  engine.received.push_back(message_for(c.id, 2));
  engine.received.push_back(message_for(7, 3));
  engine.received.push_back(Bytes{1, 2, 3});
  for (std::uint8_t i = 0; i < 65; ++i) engine.received.push_back(message_for(a.id, i));

  Capture logs;
  EXPECT_TRUE(dispatch_udp_messages(registry, engine, buffer));
  // One call takes all waiting datagrams; a drop does not stop it.
  EXPECT_TRUE(engine.received.empty());
  EXPECT_EQ(registry.drops.load(), 5u);
  std::vector<std::string> reasons;
  for (const auto& r : logs.records())
    if (r.target == kUdpTarget) reasons.push_back(r.message);
  // Logged at counts 1, 2 and 4: the closed session's (unknown now), the
  // gone one's and the short datagram; the never-opened id (3) and the
  // 65th (5) count unlogged.
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "hysteria2 udp: datagram dropped (unknown UDP session)",
                         "hysteria2 udp: datagram dropped (session gone)",
                         "hysteria2 udp: datagram dropped (decode UDP message: UDP message too short)"}));

  // The open session got 64 messages in order; the 65th was "session queue full".
  ASSERT_EQ(a.receiver->size(), 64u);
  // A full queue refuses the newest message and keeps the oldest, so ids 0 to 63 are there and 64
  // is the one lost.
  for (std::uint8_t i = 0; i < 64; ++i) {
    auto m = a.receiver->try_pop();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->packet_id, i);
    EXPECT_EQ(m->payload, Bytes{i});
  }

  // Closing ends the queue once what is queued has been taken.
  engine.received.push_back(message_for(a.id, 9));
  dispatch_udp_messages(registry, engine, buffer);
  // Closed with one message still queued: the receiver is not finished until that message has been
  // popped.
  close_udp_session(registry, a.id);
  EXPECT_FALSE(a.receiver->finished());
  EXPECT_TRUE(a.receiver->try_pop());
  EXPECT_TRUE(a.receiver->finished());
  close_udp_session(registry, a.id);  // unknown now: ignored
  EXPECT_FALSE(registry.sessions.contains(a.id));
  // A session that went without closing stays registered (and counts as
  // gone) until its close arrives.
  EXPECT_TRUE(registry.sessions.contains(c.id));
}

// In the dispatch test this drop is the fifth and leaves no line; here it is the first, so its
// reason can be checked.
TEST(Hysteria2UdpMessage, SessionQueueFullIsCountedByReason) {
  UdpRegistry registry;
  auto a = open_udp_session(registry);
  MemoryDatagramEngine engine;
  for (std::uint8_t i = 0; i < 65; ++i)
    engine.received.push_back(*encode_udp_message(a.id, i, 0, 1, "127.0.0.1:53", Bytes{i}));
  Capture logs;
  Bytes buffer(65535);
  dispatch_udp_messages(registry, engine, buffer);
  EXPECT_EQ(registry.drops.load(), 1u);
  EXPECT_EQ(drop_lines(logs), (std::vector<std::pair<std::string, std::string>>{
                                  {"hysteria2 udp: datagram dropped (session queue full)", "1"}}));
}

TEST(Hysteria2UdpMessage, DriverEndClosesEverySession) {
  UdpRegistry registry;
  auto a = open_udp_session(registry);
  auto b = open_udp_session(registry);
  close_all_udp_sessions(registry);
  // Both queues are empty at this point, so the receivers are finished at once, without anything
  // to pop first.
  EXPECT_TRUE(a.receiver->finished());
  EXPECT_TRUE(b.receiver->finished());
  EXPECT_TRUE(registry.sessions.empty());
}

}  // namespace
