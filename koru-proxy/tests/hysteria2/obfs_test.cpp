// Salamander and gecko: the key against coreutils' b2sum, the datagram
// edges, the gecko slices and fragment sizes, and reassembly with its drops,
// duplicates, groups per source, eviction and expiry (time given by the test).

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "hysteria2/obfs.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using TimePoint = koru_common::time::Clock::time_point;

std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string b2sum_256(const Bytes& input) {
  char path[] = "/tmp/koru-b2-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                              static_cast<std::streamsize>(input.size()));
  std::string out;
  if (FILE* p = ::popen(("b2sum -l 256 " + std::string(path)).c_str(), "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
    ::pclose(p);
  }
  ::unlink(path);
  return out.substr(0, out.find(' '));
}

Bytes long_header_packet(std::size_t n, std::uint8_t seed) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  p[0] = 0xC3;  // long header, Initial
  return p;
}

const asio::ip::udp::endpoint kServer(asio::ip::make_address("127.0.0.1"), 4433);

TEST(Hysteria2Salamander, KeyIsBlake2b256OfPasswordAndSalt) {
  KORU_REQUIRE_PEER(std::system("command -v b2sum >/dev/null 2>&1") == 0, "b2sum (coreutils) is missing");
  struct Case {
    std::string password;
    std::array<std::uint8_t, 8> salt;
  };
  const Case cases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"cry me a r1ver", {1, 2, 3, 4, 5, 6, 7, 8}},
      {std::string(200, 'p'), {0xff, 0xfe, 0xfd, 0xfc, 0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    Bytes input(c.password.begin(), c.password.end());
    input.insert(input.end(), c.salt.begin(), c.salt.end());
    const std::string expected = b2sum_256(input);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(to_hex(salamander_key(c.password, c.salt)), expected);

    // The datagram is the salt, then the packet XORed with the key repeated.
    Bytes packet(70);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    const Bytes datagram = salamander_obfuscate(c.password, packet, c.salt);
    ASSERT_EQ(datagram.size(), 78u);
    const auto key = salamander_key(c.password, c.salt);
    EXPECT_TRUE(std::equal(c.salt.begin(), c.salt.end(), datagram.begin()));
    for (std::size_t i = 0; i < packet.size(); ++i) ASSERT_EQ(datagram[8 + i], packet[i] ^ key[i % 32]) << i;
  }
}

TEST(Hysteria2Salamander, DatagramEdgesAndFreshSalts) {
  const std::string pw = "obfs";
  EXPECT_FALSE(salamander_deobfuscate(pw, Bytes(8, 0)));
  const Bytes one_byte = salamander_obfuscate(pw, Bytes{0x42});
  ASSERT_EQ(one_byte.size(), 9u);
  EXPECT_EQ(salamander_deobfuscate(pw, one_byte), Bytes{0x42});

  const Bytes packet = long_header_packet(1200, 1);
  const Bytes a = salamander_obfuscate(pw, packet);
  const Bytes b = salamander_obfuscate(pw, packet);
  EXPECT_NE(a, b);
  EXPECT_EQ(salamander_deobfuscate(pw, a), packet);
  EXPECT_EQ(salamander_deobfuscate(pw, b), packet);
  EXPECT_NE(salamander_deobfuscate("other", a), packet);

  PacketObfs obfs = PacketObfs::salamander(pw);
  const auto datagrams = obfs.obfuscate(packet);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(obfs.receive(datagrams[0], kServer, TimePoint{}), packet);
  EXPECT_FALSE(obfs.receive(Bytes(8, 1), kServer, TimePoint{}));
}

TEST(Hysteria2Gecko, Slices) {
  struct Case {
    std::size_t length;
    unsigned count;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {1200, 3, {400, 400, 400}},
      {1200, 7, {171, 171, 171, 171, 171, 171, 174}},
      {1200, 2, {600, 600}},
      {9, 8, {1, 1, 1, 1, 1, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<std::size_t> lengths;
    std::size_t next = 0;
    for (const auto& s : gecko_slices(c.length, c.count)) {
      EXPECT_EQ(s.offset, next);
      next += s.length;
      lengths.push_back(s.length);
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(next, c.length);
  }
}

TEST(Hysteria2Gecko, FragmentSizesAndReassemblyInAnyOrder) {
  std::mt19937 shuffle(7);
  struct Case {
    std::size_t packet;
    std::size_t min, max;
  };
  const Case cases[] = {{1200, 512, 1200}, {1452, 512, 1200}, {3000, 512, 1200}, {600, 100, 150}, {1200, 2048, 2048}};
  for (const auto& c : cases) {
    for (unsigned n = 2; n <= 8; ++n) {
      SCOPED_TRACE(testing::Message() << c.packet << " bytes in " << n << ", sizes " << c.min << "-" << c.max);
      PacketObfs obfs = PacketObfs::gecko("pw", c.min, c.max);
      const Bytes packet = long_header_packet(c.packet, static_cast<std::uint8_t>(n));
      const std::uint8_t id = obfs.next_group_id();
      auto datagrams = obfs.gecko_split(packet, n);
      ASSERT_EQ(datagrams.size(), n);
      const auto slices = gecko_slices(c.packet, n);
      for (unsigned i = 0; i < n; ++i) {
        const std::size_t t = slices[i].length + 13;
        const std::size_t low = std::max(c.min, t);
        if (c.max < low) {
          EXPECT_EQ(datagrams[i].size(), t);
        } else {
          EXPECT_GE(datagrams[i].size(), low);
          EXPECT_LE(datagrams[i].size(), c.max);
        }
        const auto frame = salamander_deobfuscate("pw", datagrams[i]);
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)[0], 0x80);
        EXPECT_EQ((*frame)[1], id);
        EXPECT_EQ((*frame)[2], i << 4 | n);
      }
      std::shuffle(datagrams.begin(), datagrams.end(), shuffle);
      std::optional<Bytes> whole;
      for (unsigned i = 0; i < n; ++i) {
        auto r = obfs.receive(datagrams[i], kServer, TimePoint{});
        if (i + 1 < n) {
          EXPECT_FALSE(r);
        } else {
          whole = std::move(r);
        }
      }
      EXPECT_EQ(whole, packet);
      EXPECT_TRUE(obfs.pending_groups().empty());
    }
  }
}

TEST(Hysteria2Gecko, ShortHeadersGoWholeAndGroupIdsWrap) {
  PacketObfs obfs = PacketObfs::gecko("pw", 512, 1200);
  Bytes short_header(300, 0x11);
  short_header[0] = 0x41;
  const auto one = obfs.obfuscate(short_header);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 308u);
  EXPECT_EQ(obfs.receive(one[0], kServer, TimePoint{}), short_header);

  const auto split = obfs.obfuscate(long_header_packet(1200, 3));
  EXPECT_GE(split.size(), 2u);
  EXPECT_LE(split.size(), 8u);

  obfs.set_next_group_id(255);
  const auto a = obfs.gecko_split(long_header_packet(1200, 1), 2);
  const auto b = obfs.gecko_split(long_header_packet(1200, 2), 2);
  EXPECT_EQ((*salamander_deobfuscate("pw", a[0]))[1], 255);
  EXPECT_EQ((*salamander_deobfuscate("pw", b[0]))[1], 0);
}

// A fragment frame obfuscated as it would arrive.
Bytes fragment(std::uint8_t id, unsigned index, unsigned count, Bytes payload, std::size_t padding = 0) {
  Bytes frame{0x80, id, static_cast<std::uint8_t>(index << 4 | count), static_cast<std::uint8_t>(padding >> 8),
              static_cast<std::uint8_t>(padding)};
  frame.insert(frame.end(), padding, 0xEE);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return salamander_obfuscate("pw", frame);
}

TEST(Hysteria2Gecko, BadFragmentsAreDropped) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"2049-byte datagram", fragment(1, 0, 2, Bytes(2049 - 13, 1))},
      {"count 1", fragment(1, 0, 1, Bytes(10, 1))},
      {"count 9", fragment(1, 0, 9, Bytes(10, 1))},
      {"index equal to count", fragment(1, 2, 2, Bytes(10, 1))},
      {"padding beyond the frame", fragment(1, 0, 2, Bytes(3, 1), 0) /* patched below */},
      {"shorter than a header", salamander_obfuscate("pw", Bytes{0x80, 1, 0x02})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketObfs obfs = PacketObfs::gecko("pw", 512, 1200);
    Bytes d = c.datagram;
    if (std::string_view(c.name) == "padding beyond the frame") {
      // Claim 4 bytes of padding in a frame that holds 3 after its header.
      const auto key = salamander_key("pw", std::span<const std::uint8_t, 8>(d.data(), 8));
      d[8 + 4] = static_cast<std::uint8_t>(4 ^ key[4]);
    }
    EXPECT_FALSE(obfs.receive(d, kServer, TimePoint{}));
    EXPECT_TRUE(obfs.pending_groups().empty());
  }
  // 2048 bytes pass the size check.
  PacketObfs obfs = PacketObfs::gecko("pw", 512, 1200);
  EXPECT_FALSE(obfs.receive(fragment(1, 0, 2, Bytes(2048 - 13, 1)), kServer, TimePoint{}));
  EXPECT_EQ(obfs.pending_groups().size(), 1u);
}

TEST(Hysteria2Gecko, GroupsDuplicatesSourcesEvictionAndExpiry) {
  const TimePoint t0{};
  const asio::ip::udp::endpoint other(asio::ip::make_address("127.0.0.1"), 4434);
  {
    // A repeated fragment is dropped; the group still completes.
    PacketObfs obfs = PacketObfs::gecko("pw", 512, 1200);
    EXPECT_FALSE(obfs.receive(fragment(5, 0, 3, {1, 2}), kServer, t0));
    EXPECT_FALSE(obfs.receive(fragment(5, 0, 3, {9, 9}), kServer, t0));
    EXPECT_FALSE(obfs.receive(fragment(5, 2, 3, {5}), kServer, t0));
    // A fragment whose count differs from its group's is dropped.
    EXPECT_FALSE(obfs.receive(fragment(5, 1, 4, {7, 7}), kServer, t0));
    EXPECT_EQ(obfs.receive(fragment(5, 1, 3, {3, 4}), kServer, t0), (Bytes{1, 2, 3, 4, 5}));
  }
  {
    // The same id from two sources forms two groups.
    PacketObfs obfs = PacketObfs::gecko("pw", 512, 1200);
    EXPECT_FALSE(obfs.receive(fragment(5, 0, 2, {1}), kServer, t0));
    EXPECT_FALSE(obfs.receive(fragment(5, 1, 2, {8}), other, t0));
    EXPECT_EQ(obfs.pending_groups().size(), 2u);
    EXPECT_EQ(obfs.receive(fragment(5, 1, 2, {2}), kServer, t0), (Bytes{1, 2}));
    EXPECT_EQ(obfs.receive(fragment(5, 0, 2, {7}), other, t0), (Bytes{7, 8}));
  }
  {
    // A ninth group evicts the oldest.
    PacketObfs obfs = PacketObfs::gecko("pw", 512, 1200);
    for (std::uint8_t id = 0; id < 9; ++id) EXPECT_FALSE(obfs.receive(fragment(id, 0, 2, {id}), kServer, t0));
    EXPECT_EQ(obfs.pending_groups().size(), 8u);
    EXPECT_EQ(obfs.pending_groups().front().id, 1);
    EXPECT_FALSE(obfs.receive(fragment(0, 1, 2, {100}), kServer, t0));  // group 0 starts again
    EXPECT_EQ(obfs.receive(fragment(8, 1, 2, {108}), kServer, t0), (Bytes{8, 108}));
  }
  {
    // A last fragment 8 s after the first finds its group discarded and
    // starts a new one; one just before completes.
    PacketObfs obfs = PacketObfs::gecko("pw", 512, 1200);
    EXPECT_FALSE(obfs.receive(fragment(1, 0, 2, {1}), kServer, t0));
    EXPECT_FALSE(obfs.receive(fragment(2, 0, 2, {2}), kServer, t0));
    EXPECT_EQ(obfs.receive(fragment(1, 1, 2, {3}), kServer, t0 + std::chrono::milliseconds(7999)), (Bytes{1, 3}));
    EXPECT_FALSE(obfs.receive(fragment(2, 1, 2, {4}), kServer, t0 + std::chrono::seconds(8)));
    ASSERT_EQ(obfs.pending_groups().size(), 1u);
    EXPECT_EQ(obfs.pending_groups()[0].missing, 1u);
  }
}

// Random datagrams (raw, and well-obfuscated with random frames) never
// crash reception, and the pending groups stay within their bound.
TEST(Hysteria2Gecko, RandomDatagramsStayWithinTheGroupBound) {
  std::mt19937_64 rng(2027);
  PacketObfs obfs = PacketObfs::gecko("pw", 512, 1200);
  TimePoint now{};
  for (int i = 0; i < 20000; ++i) {
    Bytes d(rng() % 2100);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    if (i % 2 == 0 && d.size() > 8) {
      // A random frame behind a valid salt, so that it reaches the fragment checks.
      Bytes frame(d.begin() + 8, d.end());
      if (!frame.empty()) frame[0] |= 0x80;
      d = salamander_obfuscate("pw", frame);
    }
    (void)obfs.receive(d, kServer, now);
    ASSERT_LE(obfs.pending_groups().size(), kGeckoMaxGroups);
    now += std::chrono::milliseconds(rng() % 50);
  }
}

}  // namespace
