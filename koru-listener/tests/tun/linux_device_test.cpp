#include "tun/linux_device.hpp"

#include <linux/if_addr.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>

#include <koru_common/netlink.hpp>
#include "tun_platform_support.hpp"

namespace koru_listener::tun {
namespace {

namespace nl = koru_common::netlink;
using koru_common::IoErrorKind;
namespace log = koru_common::log;

std::vector<std::string> address_texts(int family, std::uint32_t index) {
  auto rows = nl::list_addresses(family, index);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back(r.address.to_string() + "/" + std::to_string(r.prefix));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> without_link_local(std::vector<std::string> v) {
  std::erase_if(v, [](const std::string& s) { return s.rfind("fe80:", 0) == 0; });
  return v;
}

// A TUN device that outlives its fd, as one left behind by an earlier run.
std::uint32_t make_persistent_tun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  EXPECT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  EXPECT_EQ(::ioctl(fd, TUNSETPERSIST, 1), 0) << std::strerror(errno);
  ::close(fd);
  return ::if_nametoindex(name.c_str());
}

void add(std::uint32_t index, const char* address, std::uint8_t prefix) {
  nl::AddressRow row;
  row.address = asio::ip::make_address(address);
  row.prefix = prefix;
  row.index = index;
  if (row.address.is_v6()) row.flags = IFA_F_NODAD;
  auto r = nl::add_address(row);
  ASSERT_TRUE(r.has_value()) << address << ": " << r.error().message();
}

TunDeviceInputs inputs(asio::any_io_executor ex, std::optional<std::string> name = "koru-tun") {
  TunDeviceInputs in;
  in.library_path = std::string(kTunControlDevice);
  in.adapter_name = std::move(name);
  in.inet4 = {asio::ip::make_address_v4("198.18.0.1"), 16};
  in.mtu = 1400;
  in.executor = std::move(ex);
  return in;
}

TEST(TunLinuxDevice, LocatesTheControlDeviceAndListsWhatFailed) {
  const std::string both[] = {"/nonexistent/koru/tun", "/dev/net/tun"};
  auto found = locate_wintun_library(both);
  if (!found) GTEST_SKIP() << "no TUN control device here: " << found.error().message();
  EXPECT_EQ(*found, "/dev/net/tun");
  EXPECT_EQ(*locate_wintun_library(), "/dev/net/tun");

  const std::string missing[] = {"/nonexistent/koru/tun", "/nonexistent/koru/tun2"};
  auto none = locate_wintun_library(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), IoErrorKind::NotFound);
  EXPECT_NE(none.error().message().find("/nonexistent/koru/tun: "), std::string::npos)
      << none.error().message();
  EXPECT_NE(none.error().message().find("/nonexistent/koru/tun2: "), std::string::npos)
      << none.error().message();
}

TEST(TunLinuxDevice, OpensWithAddressesMtuAndLinkUpAndGoesWithItsHandle) {
  TUN_TEST_NETNS(ns);
  koru_common::runtime::Runtime rt(1);
  ns->run_in([&] {
    auto in = inputs(rt.executor());
    in.inet6 = Inet6Network{asio::ip::make_address_v6("fd00:1::1"), 64};
    EXPECT_FALSE(*adapter_exists("koru-tun"));
    auto device = open_tun_device(in);
    ASSERT_TRUE(device.has_value()) << device.error().message();
    EXPECT_EQ((*device)->name(), "koru-tun");
    const std::uint32_t index = (*device)->interface_index();
    EXPECT_EQ(index, ::if_nametoindex("koru-tun"));

    auto link = nl::get_link(index);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->mtu, 1400u);
    EXPECT_TRUE(link->flags & IFF_UP);
    EXPECT_EQ(link->kind, "tun");
    EXPECT_EQ(address_texts(AF_INET, index), std::vector<std::string>{"198.18.0.1/16"});
    EXPECT_EQ(without_link_local(address_texts(AF_INET6, index)), std::vector<std::string>{"fd00:1::1/64"});
    // Created without duplicate-address detection: usable at once.
    auto v6_rows = nl::list_addresses(AF_INET6, index);
    ASSERT_TRUE(v6_rows.has_value());
    for (const auto& row : *v6_rows) {
      if (row.address == asio::ip::make_address("fd00:1::1")) {
        EXPECT_FALSE(row.flags & IFA_F_TENTATIVE);
      }
    }
    EXPECT_TRUE(*adapter_exists("koru-tun"));
    EXPECT_FALSE(*adapter_exists("KORU-TUN"));

    device->reset();
    EXPECT_FALSE(*adapter_exists("koru-tun"));
  });
}

TEST(TunLinuxDevice, ReopenedDeviceLosesStaleAddressesAndKeepsLinkLocal) {
  TUN_TEST_NETNS(ns);
  koru_common::runtime::Runtime rt(1);
  log::Capture capture;
  ns->run_in([&] {
    const std::uint32_t index = make_persistent_tun("koru-tun");
    ASSERT_NE(index, 0u);
    ASSERT_TRUE(nl::set_link_up(index, true));
    add(index, "10.1.0.1", 24);
    add(index, "10.2.0.1", 24);
    add(index, "198.18.0.1", 24);  // the configured address with another prefix: replaced, not stale
    add(index, "fd00:5::5", 64);
    add(index, "fe80::1234", 64);

    auto device = open_tun_device(inputs(rt.executor()));
    ASSERT_TRUE(device.has_value()) << device.error().message();
    EXPECT_EQ((*device)->interface_index(), index);
    EXPECT_EQ(address_texts(AF_INET, index), std::vector<std::string>{"198.18.0.1/16"});
    auto v6 = address_texts(AF_INET6, index);
    EXPECT_TRUE(without_link_local(v6).empty());
    EXPECT_NE(std::find(v6.begin(), v6.end(), "fe80::1234/64"), v6.end());
  });
  EXPECT_TRUE(capture.contains(
      log::Level::Warn,
      "adapter 'koru-tun' already exists; opening it and replacing the addresses it carries"));
  EXPECT_TRUE(
      capture.contains(log::Level::Debug, "carries 198.18.0.1/16 as Preferred; removed 2 stale address(es)"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "no IPv6 address configured on interface"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "removed 1 stale address(es)"));
}

TEST(TunLinuxDevice, FailedIpv6AssignRollsTheAddressesBack) {
  TUN_TEST_NETNS(ns);
  koru_common::runtime::Runtime rt(1);
  log::Capture capture;
  ns->run_in([&] {
    const std::uint32_t index = make_persistent_tun("koru-tun");
    ASSERT_NE(index, 0u);
    add(index, "10.1.0.1", 24);
    // With IPv6 off on the interface, the IPv6 address cannot be assigned.
    {
      std::ofstream sysctl("/proc/sys/net/ipv6/conf/koru-tun/disable_ipv6");
      ASSERT_TRUE(sysctl.good());
      sysctl << "1\n";
    }
    auto in = inputs(rt.executor());
    in.inet6 = Inet6Network{asio::ip::make_address_v6("fd00:1::1"), 64};
    auto device = open_tun_device(in);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message().rfind(
                  "failed to assign fd00:1::1/64 on interface " + std::to_string(index) + ": ", 0),
              0u)
        << device.error().message();
    // IPv4 is back to what it carried before.
    EXPECT_EQ(address_texts(AF_INET, index), std::vector<std::string>{"10.1.0.1/24"});
  });
  EXPECT_TRUE(capture.contains(log::Level::Warn, "; rolling the adapter back"));
}

// A TCP segment without options from port 5000 to 6000, as the stack sends
// it: IPv4 from 198.18.0.2 to 198.18.0.9, or IPv6 from fd00:1::2 to fd00:1::9.
koru_lwip::Packet tcp_segment(std::uint32_t seq, std::size_t payload, std::uint8_t flags, bool v6) {
  const std::size_t ip = v6 ? 40 : 20;
  koru_lwip::Packet p(ip + 20 + payload, 0);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>((20 + payload) >> 8);
    p[5] = static_cast<std::uint8_t>(20 + payload);
    p[6] = 6;
    p[7] = 64;
    for (const std::size_t at : {std::size_t{8}, std::size_t{24}}) {
      p[at] = 0xfd;
      p[at + 1] = 0x00;
      p[at + 2] = 0x00;
      p[at + 3] = 0x01;
    }
    p[23] = 2;
    p[39] = 9;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[] = {198, 18, 0, 2, 198, 18, 0, 9};
    std::memcpy(&p[12], addresses, 8);
  }
  std::uint8_t* tcp = &p[ip];
  const std::uint8_t ports[] = {0x13, 0x88, 0x17, 0x70};
  std::memcpy(tcp, ports, 4);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  tcp[12] = 0x50;
  tcp[13] = flags;
  tcp[14] = 0x10;  // window
  return p;
}

// What the system receives on the interface `index`, each frame with its
// virtio-net header: a packet socket, or -1 (with the failure noted).
int open_tap(std::uint32_t index) {
  const int tap = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (tap < 0) {
    ADD_FAILURE() << "packet socket: " << std::strerror(errno);
    return -1;
  }
  const int on = 1;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (::setsockopt(tap, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0 ||
      ::bind(tap, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ADD_FAILURE() << "packet socket on " << index << ": " << std::strerror(errno);
    ::close(tap);
    return -1;
  }
  const timeval limit{2, 0};
  ::setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return tap;
}

// The next TCP frame over IPv4 (IPv6 with `v6`) that the system received
// from the device, its virtio-net header first; empty when none came.
std::vector<std::uint8_t> next_tcp_frame(int tap, bool v6) {
  for (;;) {
    std::vector<std::uint8_t> frame(70000);
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(tap, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 10 + 40) {
      ADD_FAILURE() << "no frame: " << std::strerror(errno);
      return {};
    }
    frame.resize(static_cast<std::size_t>(n));
    if (from.sll_pkttype == PACKET_OUTGOING || frame[10] >> 4 != (v6 ? 6 : 4) || frame[10 + (v6 ? 6 : 9)] != 6)
      continue;
    return frame;
  }
}

// Writes `batch` through the device's send_batch.
void send_all(koru_common::runtime::Runtime& rt, TunDevice& device, const std::vector<koru_lwip::OutputPacket>& batch) {
  auto sent = asio::co_spawn(rt.executor(), device.send_batch(batch), asio::use_future);
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto written = sent.get();
  ASSERT_TRUE(written.has_value()) << written.error().message();
}

// What the system took from one write of the device: its length, the size it
// splits the segment at (0: a single packet) and the TCP flags.
struct Taken {
  std::size_t length;
  std::uint16_t split;
  std::uint8_t flags;
  bool operator==(const Taken&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Taken& t) {
  return os << "{" << t.length << ", " << t.split << ", " << int(t.flags) << "}";
}

// The device hands the stack's segments to the system joined where they
// continue each other, and a segment longer than the MTU allows (the stack's
// large segments) as one to be split at the MSS the MTU gives, never larger:
// runs end at a segment that is not whole pieces of that size, at PSH, and at
// a segment longer than a short first one. MTU 1400: MSS 1360 over IPv4,
// 1340 over IPv6.
TEST(TunLinuxDevice, SegmentsGoJoinedAndLargeOnesSplitAtTheMtusMss) {
  TUN_TEST_NETNS(ns);
  koru_common::runtime::Runtime rt(1);
  constexpr std::uint8_t A = 0x10, PA = 0x18;
  struct Segment {
    std::size_t payload;
    std::uint8_t flags;
  };
  struct Case {
    const char* what;
    std::vector<Segment> batch;
    std::vector<Taken> taken;
    bool v6 = false;
  };
  const std::vector<Case> cases = {
      {"full segments, then a short one", {{1360, A}, {1360, A}, {1360, A}, {500, PA}}, {{4620, 1360, PA}}},
      {"one large segment", {{10 * 1360 + 7, PA}}, {{13647, 1360, PA}}},
      {"large segments in whole MSS, then one more",
       {{5 * 1360, A}, {3 * 1360 + 100, PA}},
       {{11020, 1360, PA}}},
      {"a large segment not of whole MSS ends the run",
       {{3 * 1360 + 10, A}, {1360, A}},
       {{4130, 1360, A}, {1400, 0, A}}},
      {"PSH ends the run", {{1360, PA}, {1360, A}}, {{1400, 0, PA}, {1400, 0, A}}},
      {"a short first segment bounds the run",
       {{500, A}, {500, A}, {600, PA}},
       {{1040, 500, A}, {640, 0, PA}}},
      {"IPv6: large segments in whole MSS, then a full one",
       {{4 * 1340, A}, {1340, PA}},
       {{5 * 1340 + 60, 1340, PA}},
       true},
  };
  ns->run_in([&] {
    auto device = open_tun_device(inputs(rt.executor()));
    ASSERT_TRUE(device.has_value()) << device.error().message();
    ASSERT_TRUE((*device)->takes_large_segments());
    const int tap = open_tap((*device)->interface_index());
    ASSERT_GE(tap, 0);

    std::uint32_t seq = 1000;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<koru_lwip::OutputPacket> batch;
      for (const Segment& s : c.batch) {
        batch.push_back(tcp_segment(seq, s.payload, s.flags, c.v6));
        seq += static_cast<std::uint32_t>(s.payload);
      }
      ASSERT_NO_FATAL_FAILURE(send_all(rt, **device, batch));
      std::vector<Taken> taken;
      while (taken.size() < c.taken.size()) {
        const std::vector<std::uint8_t> frame = next_tcp_frame(tap, c.v6);
        ASSERT_FALSE(frame.empty()) << "the system took " << taken.size() << " of " << c.taken.size();
        std::uint16_t split = 0;
        std::memcpy(&split, &frame[4], 2);  // gso_size, in the host's order
        taken.push_back({frame.size() - 10, split, frame[10 + (c.v6 ? 40 : 20) + 13]});
      }
      EXPECT_EQ(taken, c.taken);
    }
    ::close(tap);
  });
}

// A segment's payload may lie partly in the packet's own bytes and partly in
// slices of the stream's chunks, as the stack hands it over: the device
// writes the parts where they lie, and the system gets every byte in order,
// for a segment alone, runs of them and large ones.
TEST(TunLinuxDevice, SegmentsWithChunkSlicesArriveByteForByte) {
  TUN_TEST_NETNS(ns);
  koru_common::runtime::Runtime rt(1);
  constexpr std::uint8_t A = 0x10, PA = 0x18;
  struct Segment {
    std::size_t payload;
    std::uint8_t flags;
    std::size_t own;  // payload bytes in the packet's own bytes; the rest in slices
  };
  struct Case {
    const char* what;
    std::vector<Segment> batch;
    std::size_t frames;  // writes the system takes them in
    bool v6 = false;
  };
  const std::vector<Case> cases = {
      {"one segment, its payload all in slices", {{1000, PA, 0}}, 1},
      {"one segment, some payload of its own", {{1360, PA, 300}}, 1},
      {"a run across chunk ends", {{1360, A, 0}, {1360, A, 100}, {1360, A, 0}, {200, PA, 0}}, 1},
      {"a large segment over several chunks", {{10 * 1360 + 7, PA, 0}}, 1},
      {"PSH ends the run", {{1360, PA, 0}, {1360, A, 20}}, 2},
      {"IPv6: a large segment, then a full one", {{4 * 1340, A, 40}, {1340, PA, 0}}, 1, true},
  };
  // The stream's bytes, in chunks of 3,000 as a stream writes them.
  constexpr std::size_t kChunk = 3000;
  const auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); };
  std::vector<std::shared_ptr<koru_lwip::SharedChunk>> chunks;
  const auto chunk_of = [&](std::size_t k) {
    while (chunks.size() <= k) {
      auto chunk = std::make_shared<koru_lwip::SharedChunk>();
      for (std::size_t i = 0; i < kChunk; ++i) chunk->bytes.push_back(byte_at(chunks.size() * kChunk + i));
      chunks.push_back(std::move(chunk));
    }
    return chunks[k];
  };
  ns->run_in([&] {
    auto device = open_tun_device(inputs(rt.executor()));
    ASSERT_TRUE(device.has_value()) << device.error().message();
    const int tap = open_tap((*device)->interface_index());
    ASSERT_GE(tap, 0);
    std::uint32_t seq = 1000;
    std::size_t at = 0;  // the stream's next byte
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::size_t start = at;
      std::vector<koru_lwip::OutputPacket> batch;
      for (const Segment& s : c.batch) {
        koru_lwip::OutputPacket packet(tcp_segment(seq, s.payload, s.flags, c.v6));
        const std::size_t headers = packet.head.size() - s.payload;
        packet.head.resize(headers + s.own);
        for (std::size_t i = 0; i < s.own; ++i) packet.head[headers + i] = byte_at(at + i);
        for (std::size_t i = at + s.own; i < at + s.payload;) {
          const std::size_t n = std::min(kChunk - i % kChunk, at + s.payload - i);
          packet.tail.push_back({chunk_of(i / kChunk), i % kChunk, n});
          i += n;
        }
        ASSERT_EQ(packet.size(), headers + s.payload);
        batch.push_back(std::move(packet));
        seq += static_cast<std::uint32_t>(s.payload);
        at += s.payload;
      }
      ASSERT_NO_FATAL_FAILURE(send_all(rt, **device, batch));
      std::vector<std::uint8_t> payloads;
      for (std::size_t f = 0; f < c.frames; ++f) {
        const std::vector<std::uint8_t> frame = next_tcp_frame(tap, c.v6);
        ASSERT_FALSE(frame.empty()) << "the system took " << f << " of " << c.frames;
        payloads.insert(payloads.end(), frame.begin() + 10 + (c.v6 ? 40 : 20) + 20, frame.end());
      }
      std::vector<std::uint8_t> wanted;
      for (std::size_t i = start; i < at; ++i) wanted.push_back(byte_at(i));
      EXPECT_EQ(payloads.size(), wanted.size());
      EXPECT_TRUE(payloads == wanted);
    }
    ::close(tap);
  });
}

TEST(TunLinuxDevice, RejectsBadInputsBeforeTouchingTheSystem) {
  koru_common::runtime::Runtime rt(1);
  struct Case {
    const char* what;
    TunDeviceInputs in;
  };
  std::vector<Case> cases;
  cases.push_back({"name too long", inputs(rt.executor(), "koru-tun-0123456789")});
  cases.push_back({"name with slash", inputs(rt.executor(), "koru/tun")});
  cases.push_back({"name with colon", inputs(rt.executor(), "koru:1")});
  cases.push_back({"empty name", inputs(rt.executor(), "")});
  cases.push_back({"IPv4 prefix 33", inputs(rt.executor())});
  cases.back().in.inet4.prefix = 33;
  cases.push_back({"IPv6 prefix 129", inputs(rt.executor())});
  cases.back().in.inet6 = Inet6Network{asio::ip::make_address_v6("fd00::1"), 129};
  cases.push_back({"no executor", inputs(asio::any_io_executor())});
  for (auto& c : cases) {
    auto r = open_tun_device(c.in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput) << c.what << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace koru_listener::tun
