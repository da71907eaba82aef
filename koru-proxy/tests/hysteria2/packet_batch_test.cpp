// Batched packet I/O: which packets join one segmented send, how a received
// datagram is split again, and the sends and receives on loopback sockets,
// with segmentation, coalesced receives, and the socket that refuses
// segmentation (SO_NO_CHECK makes the kernel answer EINVAL).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "hysteria2/packet_batch.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using Bytes = std::vector<std::uint8_t>;

TEST(Hysteria2SegmentBatch, JoinsWholePacketsUntilAShortOneOrTheLimits) {
  struct Case {
    const char* name;
    std::size_t storage;
    std::size_t packet;
    std::vector<std::size_t> writes;  // packet lengths, in order, while the batch is open
    std::size_t count;                // joined
    std::size_t segment;
    bool open_after;
    std::size_t first = 0;  // the first packet's room, when larger than a packet
  };
  const std::vector<Case> cases = {
      {"whole packets", kBatchBytes, 1200, {1200, 1200, 1200}, 3, 1200, true},
      {"a short one ends it", kBatchBytes, 1200, {1200, 1200, 500, 1200}, 3, 1200, false},
      {"a short first one stands alone", kBatchBytes, 1200, {80, 1200}, 1, 80, false},
      {"no room for another whole one", 3000, 1200, {1200, 1200, 1200}, 2, 1200, false},
      {"a datagram's payload at most", 1 << 17, 1200, std::vector<std::size_t>(60, 1200), 54, 1200, false},
      {"segments at most", 1 << 17, 1000, std::vector<std::size_t>(70, 1000), kBatchSegments, 1000, false},
      {"storage shorter than a packet", 1000, 1200, {1200}, 0, 0, false},
      {"a larger first room, whole packets join", kBatchBytes, 1200, {1200, 1200}, 2, 1200, true, 1452},
      {"a first one longer than a packet (a probe) goes alone", kBatchBytes, 1200, {1392, 1200}, 1, 1392, false,
       1452},
      {"a first room larger than the storage", 1300, 1200, {1300}, 1, 1300, false, 1452},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes storage(c.storage);
    SegmentBatch batch(storage, c.packet, c.first);
    Bytes expected;
    for (std::size_t i = 0; i < c.writes.size() && batch.open(); ++i) {
      const auto room = batch.room();
      ASSERT_EQ(room.size(), i == 0 ? std::min(std::max(c.first, c.packet), c.storage) : c.packet);
      for (std::size_t k = 0; k < c.writes[i]; ++k) room[k] = static_cast<std::uint8_t>(i * 31 + k);
      expected.insert(expected.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(c.writes[i]));
      const bool more = batch.commit(c.writes[i]);
      EXPECT_EQ(more, batch.open());
    }
    EXPECT_EQ(batch.count(), c.count);
    EXPECT_EQ(batch.segment(), c.segment);
    EXPECT_EQ(batch.open(), c.open_after);
    if (!batch.open()) {
      EXPECT_TRUE(batch.room().empty());
    }
    EXPECT_LE(batch.bytes().size(), kBatchBytes);
    EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), expected);
  }
}

TEST(Hysteria2SegmentBatch, SplitsADatagramBySegmentSize) {
  struct Case {
    std::size_t length;
    std::size_t segment;
    std::vector<std::size_t> packets;
  };
  const std::vector<Case> cases = {
      {3000, 1200, {1200, 1200, 600}}, {2400, 1200, {1200, 1200}}, {1000, 1200, {1000}},
      {1200, 1200, {1200}},            {1000, 0, {1000}},          {0, 1200, {}},
      {5, 1, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes by " << c.segment);
    Bytes datagram(c.length);
    std::iota(datagram.begin(), datagram.end(), std::uint8_t{0});
    const auto parts = split_segments(datagram, c.segment);
    std::vector<std::size_t> sizes;
    const std::uint8_t* at = datagram.data();
    for (const auto p : parts) {
      sizes.push_back(p.size());
      EXPECT_EQ(p.data(), at);  // in order, nothing skipped or repeated
      at += p.size();
    }
    EXPECT_EQ(sizes, c.packets);
  }
}

// A non-blocking UDP socket bound to 127.0.0.1, closed with the test.
struct Socket {
  int fd = -1;
  asio::ip::udp::endpoint local;

  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A guard, not a pace: loopback datagrams are there once the send returns.
  bool readable() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }

  // The datagrams waiting, one a receive, as they came.
  std::vector<Bytes> drain() const {
    std::vector<Bytes> out;
    if (!readable()) return out;
    for (;;) {
      Bytes buf(65536);
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) return out;
      buf.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(buf));
    }
  }
};

// Packets of `sizes`, each its own byte pattern, joined.
Bytes packets(const std::vector<std::size_t>& sizes) {
  Bytes out;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    for (std::size_t k = 0; k < sizes[i]; ++k) out.push_back(static_cast<std::uint8_t>(i * 17 + k * 3));
  return out;
}

std::vector<Bytes> split(const Bytes& joined, const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  for (const std::size_t n : sizes) {
    out.emplace_back(joined.begin() + static_cast<std::ptrdiff_t>(at),
                     joined.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

TEST(Hysteria2UdpBatchIo, SegmentedSendsArriveAsTheirPackets) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t segment;
  };
  const std::vector<Case> cases = {
      {"equal packets", {1200, 1200, 1200}, 1200},
      {"a shorter last one", {1200, 1200, 1200, 400}, 1200},
      {"one packet", {700}, 700},
      {"full batch", std::vector<std::size_t>(kBatchSegments, 1000), 1000},
  };
  Socket from, to;
  UdpBatchIo io(from.fd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes joined = packets(c.sizes);
    std::size_t sent = 0;
    ASSERT_FALSE(io.send(joined, c.segment, to.local, sent));
    EXPECT_EQ(sent, joined.size());
    EXPECT_EQ(to.drain(), split(joined, c.sizes));
  }
  EXPECT_TRUE(io.segmentation());
}

TEST(Hysteria2UdpBatchIo, ReceivesCoalescedAndSeparateDatagramsAsPackets) {
  Socket from, to;
  UdpBatchIo sender(from.fd), receiver(to.fd);
  EXPECT_TRUE(receiver.coalescing());
  struct Send {
    std::vector<std::size_t> sizes;
    std::size_t segment;
  };
  // A segmented send (which the kernel may hand over whole), then plain ones.
  const std::vector<Send> sends = {{{1200, 1200, 1200, 300}, 1200}, {{90}, 90}, {{1452}, 1452}, {{1}, 1}};
  std::vector<Bytes> expected;
  for (const Send& s : sends) {
    const Bytes joined = packets(s.sizes);
    std::size_t sent = 0;
    ASSERT_FALSE(sender.send(joined, s.segment, to.local, sent));
    for (auto& p : split(joined, s.sizes)) expected.push_back(std::move(p));
  }
  std::vector<Bytes> got;
  std::vector<ReceivedPacket> received;
  bool emptied = false;
  while (!emptied && to.readable()) {
    received.clear();
    const std::error_code ec = receiver.receive(received, 2, emptied);
    if (ec == std::errc::operation_would_block) continue;
    ASSERT_FALSE(ec) << ec.message();
    for (const auto& p : received) {
      EXPECT_EQ(p.from, from.local);
      got.emplace_back(p.bytes.begin(), p.bytes.end());
    }
  }
  EXPECT_EQ(got, expected);
  // Told empty: nothing is left to take.
  received.clear();
  EXPECT_EQ(receiver.receive(received, 8, emptied), std::errc::operation_would_block);
  EXPECT_TRUE(emptied);
  EXPECT_TRUE(received.empty());
}

TEST(Hysteria2UdpBatchIo, ASocketThatRefusesSegmentationIsSentToOnePacketASend) {
  Socket from, to;
  // The kernel takes no segmentation from a socket that sends without checksums.
  const int on = 1;
  ASSERT_EQ(::setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  UdpBatchIo io(from.fd);
  const std::vector<std::size_t> sizes = {1000, 1000, 1000, 200};
  const Bytes joined = packets(sizes);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::size_t sent = 0;
    ASSERT_FALSE(io.send(joined, 1000, to.local, sent));
    EXPECT_EQ(sent, joined.size());
    EXPECT_FALSE(io.segmentation());  // remembered: the second round tries it no more
    EXPECT_EQ(to.drain(), split(joined, sizes));
  }
}

}  // namespace
