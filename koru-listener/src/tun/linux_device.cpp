#include "tun/linux_device.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/unique_fd.hpp>
#include <koru_common/log.hpp>
#include <koru_lwip/tcp_checksum.hpp>

#include "tun/addresses.hpp"
#include <koru_common/netlink.hpp>

namespace koru_listener::tun {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
namespace log = koru_common::log;

namespace {

constexpr std::string_view kTunTarget = "koru_listener::tun";
constexpr std::uint32_t kTxQueuePackets = 4096;

// The virtio-net packet header (<linux/virtio_net.h>, which C++ cannot
// include), in the host's byte order as the TUN driver uses it here.
struct VirtioNetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VirtioNetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoTcp4 = 1;        // VIRTIO_NET_HDR_GSO_TCPV4
constexpr std::uint8_t kGsoTcp6 = 4;        // VIRTIO_NET_HDR_GSO_TCPV6
constexpr std::uint8_t kTcpAck = 0x10, kTcpPsh = 0x08, kTcpFin = 0x01;
constexpr std::size_t kTcpHeader = 20;  // the stack's data segments carry no options
constexpr std::size_t kMaxJoined = 48;  // segments joined into one write, at most

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put_be16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}
// The one's complement sum of big-endian 16-bit words, folded.
std::uint32_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum);
}
std::uint64_t sum_be16(const std::uint8_t* p, std::size_t len) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += be16(p + i);
  return sum;
}

// A TCP data segment without IP options, extension headers or TCP options:
// what the joiner may put together with its neighbours. Its headers are in
// the packet's own bytes (the stack puts them there).
struct Segment {
  const koru_lwip::OutputPacket* packet = nullptr;
  std::size_t ip = 0;  // IP header length: 20 or 40
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

std::optional<Segment> plain_tcp_segment(const koru_lwip::OutputPacket& out) {
  Segment s;
  s.packet = &out;
  const koru_lwip::Packet& p = out.head;
  const std::size_t total = out.tail.empty() ? p.size() : out.size();
  if (p.size() < 40) return std::nullopt;
  const int version = p[0] >> 4;
  if (version == 4) {
    // 20-byte header, TCP, whole (length matches, not a fragment)
    if (p[0] != 0x45 || p[9] != 6 || be16(&p[2]) != total || (be16(&p[6]) & 0x3FFF) != 0) return std::nullopt;
    s.ip = 20;
  } else if (version == 6) {
    if (p.size() < 60 || p[6] != 6 || std::size_t(be16(&p[4])) + 40 != total) return std::nullopt;
    s.ip = 40;
  } else {
    return std::nullopt;
  }
  const std::uint8_t* tcp = p.data() + s.ip;
  if ((tcp[12] >> 4) * 4u != kTcpHeader) return std::nullopt;
  s.payload = total - s.ip - kTcpHeader;
  s.seq = be32(tcp + 4);
  s.flags = tcp[13];
  return s;
}

// Whether `next` continues the run that `first` opened and `last` ends, to
// be split again at `gso` bytes (`mss` the most the MTU allows): the same
// connection, headers alike but for sequence number and flags, the bytes
// right after, `last` whole pieces of `gso` without PSH or FIN, and `next`
// no longer than `gso` unless that is the MTU's MSS (the stack then sends
// segments of many MSS).
bool continues(const Segment& first, const Segment& last, const Segment& next, std::size_t total,
               std::size_t gso, std::size_t mss) {
  if (next.ip != first.ip || next.payload == 0 || (next.payload > gso && gso != mss)) return false;
  if (last.payload % gso != 0 || last.flags != kTcpAck) return false;
  if ((next.flags & ~(kTcpPsh | kTcpFin)) != kTcpAck) return false;
  if (next.seq != last.seq + static_cast<std::uint32_t>(last.payload)) return false;
  // the IPv4 total length or the IPv6 payload length stays a 16-bit count
  if (total + next.payload > (first.ip == 20 ? 0xFFFFu - 40 : 0xFFFFu - 20)) return false;
  const std::uint8_t* a = first.packet->head.data();
  const std::uint8_t* b = next.packet->head.data();
  if (first.ip == 20) {
    // version to TOS, flags and fragment, TTL and protocol, addresses
    if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0) return false;
  } else if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0) {
    return false;
  }
  const std::uint8_t* ta = a + first.ip;
  const std::uint8_t* tb = b + first.ip;
  // ports, acknowledgement, window
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 4) == 0 && std::memcmp(ta + 14, tb + 14, 2) == 0;
}


// Appends the parts of bytes [from, from + len) of `packet` (its own bytes,
// then its slices) to `parts`, as they lie: nothing is copied.
void append_range(const koru_lwip::OutputPacket& packet, std::size_t from, std::size_t len,
                  std::vector<iovec>& parts) {
  const auto add = [&](const std::uint8_t* data, std::size_t size) {
    if (len == 0) return;
    if (from >= size) {
      from -= size;
      return;
    }
    const std::size_t n = std::min(size - from, len);
    parts.push_back({const_cast<std::uint8_t*>(data + from), n});
    from = 0;
    len -= n;
  };
  add(packet.head.data(), packet.head.size());
  for (const koru_lwip::OutputPacket::Slice& slice : packet.tail) add(slice.bytes().data(), slice.size);
}

// The parts one write may have at most.
constexpr std::size_t kMaxParts = IOV_MAX;

// The Internet checksum (RFC 1071) of `data`, complemented, as it goes into
// the header; 0xFFFF for 0 (the same value in one's complement, and what a
// UDP checksum must carry).
std::uint16_t finished_checksum(const std::uint8_t* data, std::size_t len) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    sum += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  for (; i + 2 <= len; i += 2) {
    std::uint16_t w;
    std::memcpy(&w, data + i, 2);
    sum += w;
  }
  if (i < len) {
    // The odd last byte is the high byte of a word padded with zero, in
    // network order; in memory order that is the first byte of the word.
    std::uint16_t w = 0;
    std::memcpy(&w, data + i, 1);
    sum += w;
  }
  const auto folded = static_cast<std::uint16_t>(~fold(sum) & 0xFFFF);
  return folded == 0 ? 0xFFFF : folded;
}

// Whether `start` and `offset` (a NEEDS_CSUM header's) name the checksum of
// the packet's own TCP or UDP header: right behind an IPv4 header (not a
// fragment) or an IPv6 header without extension headers, whole in the packet.
bool transport_checksum_at(std::span<const std::uint8_t> p, std::size_t start, std::size_t offset) {
  if (p.size() < 20) return false;
  std::uint8_t protocol = 0;
  if ((p[0] >> 4) == 4) {
    if (start != std::size_t(p[0] & 0x0F) * 4 || (be16(&p[6]) & 0x3FFF) != 0) return false;
    protocol = p[9];
  } else if ((p[0] >> 4) == 6) {
    if (start != 40) return false;
    protocol = p[6];
  } else {
    return false;
  }
  if (protocol == 6) return offset == 16 && start + kTcpHeader <= p.size();
  if (protocol == 17) return offset == 6 && start + 8 <= p.size();
  return false;
}

// The device runs with a virtio-net header in front of every packet, so that
// the system may hand over TCP segments of up to 64 KiB (one read instead of
// one per 1,460 bytes) and leave their checksums to us: a packet flagged
// NEEDS_CSUM carries only the pseudo-header sum. The system built it here, so
// the stack takes it without a check (receive_for_stack); whoever reads whole
// packets gets the sum completed. The same goes the other way: the stack's
// TCP segments carry only their pseudo-header sum (the stack is built with
// partial TCP checksums) and go out flagged NEEDS_CSUM, so the system
// finishes the checksum where one is needed at all; every other packet goes
// whole, without offload.
class LinuxTunDevice final : public TunDevice {
 public:
  LinuxTunDevice(asio::any_io_executor executor, int fd, std::string name, std::uint32_t index, bool offload,
                 std::uint16_t mtu)
      : name_(std::move(name)), index_(index), mtu_(mtu), join_(offload), descriptor_(std::move(executor), fd) {}

  // A handle that only writes: its descriptor joins the reactor only while
  // a write waits for room, since a registered one would wake its thread for
  // every packet the system queues for the reader.
  struct WriteOnly {};
  LinuxTunDevice(WriteOnly, asio::any_io_executor executor, koru_common::UniqueFd fd, std::string name,
                 std::uint32_t index, bool offload, std::uint16_t mtu)
      : name_(std::move(name)),
        index_(index),
        mtu_(mtu),
        join_(offload),
        descriptor_(std::move(executor)),
        write_only_(std::move(fd)) {}

  ~LinuxTunDevice() override {
    // A write-only handle's fd closes with write_only_, even when a wait for
    // room is still registered.
    if (write_only_.get() >= 0 && descriptor_.is_open()) (void)descriptor_.release();
  }

  const std::string& name() const noexcept override { return name_; }
  std::uint32_t interface_index() const noexcept override { return index_; }

  // Reads and writes go straight to the descriptor (it is non-blocking) and
  // wait for the reactor only when the driver has nothing or no room: a
  // packet that is ready costs one system call and no task switch.
  asio::awaitable<IoResult<std::size_t>> receive(std::span<std::uint8_t> buf) override {
    auto got = co_await receive_when_ready(buf, false);
    if (!got) co_return fail(got.error());
    co_return got->size;
  }

  IoResult<std::size_t> try_receive(std::span<std::uint8_t> buf) override {
    auto got = read_packet(buf, false);
    if (!got) return fail(got.error());
    return got->size;
  }

  asio::awaitable<IoResult<Received>> receive_for_stack(std::span<std::uint8_t> buf) override {
    co_return co_await receive_when_ready(buf, true);
  }

  IoResult<Received> try_receive_for_stack(std::span<std::uint8_t> buf) override { return read_packet(buf, true); }

  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> packet) override {
    VirtioNetHeader hdr = header_for(packet);
    iovec parts[2] = {{&hdr, sizeof hdr}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    co_return co_await write_parts(parts, 2);
  }

  bool takes_large_segments() const noexcept override { return join_; }

  // The same device through a second descriptor (one open file, one queue),
  // written on `executor` (a WriteOnly handle).
  std::unique_ptr<TunDevice> writer_on(asio::any_io_executor executor) override {
    koru_common::UniqueFd fd(::fcntl(write_fd(), F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) {
      log::warn(kTunTarget, fmt::format("TUN device '{}': no second descriptor for writes: {}", name_,
                                        IoError::last_os_error().message()));
      return nullptr;
    }
    return std::make_unique<LinuxTunDevice>(WriteOnly{}, std::move(executor), std::move(fd), name_, index_,
                                            join_, mtu_);
  }

  // Consecutive segments of one connection go as one large segment that the
  // system splits again (or takes whole, for a local reader): one write for
  // up to 48 segments. A segment longer than the MTU allows (the stack's
  // large segments) goes the same way, alone or in a run; once the driver
  // refuses large segments such a segment is split here.
  asio::awaitable<IoResult<void>> send_batch(std::span<const koru_lwip::OutputPacket> packets) override {
    std::size_t i = 0;
    while (i < packets.size()) {
      std::optional<Segment> first = plain_tcp_segment(packets[i]);
      const std::size_t mss = first ? mtu_mss(*first) : 0;
      if (!first || first->payload == 0 || (!join_ && first->payload <= mss)) {
        auto written = co_await send_packet(packets[i]);
        if (!written) co_return written;
        ++i;
        continue;
      }
      if (!join_) {
        auto written = co_await send_pieces(*first, mss);
        if (!written) co_return written;
        ++i;
        continue;
      }
      const std::size_t gso = std::min(first->payload, mss);
      std::size_t end = i + 1;
      Segment last = *first;
      std::size_t total = first->payload;
      std::size_t count = 3 + first->packet->tail.size();  // the parts of one write, at most
      while (end < packets.size() && end - i < kMaxJoined) {
        std::optional<Segment> next = plain_tcp_segment(packets[end]);
        if (!next || !continues(*first, last, *next, total, gso, mss)) break;
        if (count + 1 + next->packet->tail.size() > kMaxParts) break;
        count += 1 + next->packet->tail.size();
        total += next->payload;
        last = *next;
        ++end;
      }
      if (end - i == 1 && first->payload <= gso) {
        auto written = co_await send_packet(packets[i]);
        if (!written) co_return written;
        ++i;
        continue;
      }
      IoResult<bool> joined = co_await send_joined(packets.subspan(i, end - i), *first, last, total, gso);
      if (!joined) co_return fail(joined.error());
      if (*joined) i = end;  // else the device stops joining: the run goes again, piece by piece
    }
    co_return IoResult<void>{};
  }

 private:
  // The virtio-net header of a whole packet: a TCP segment's checksum is
  // left to the system, nothing else is offloaded.
  static VirtioNetHeader header_for(std::span<const std::uint8_t> head) {
    VirtioNetHeader hdr{};
    if (const std::size_t ip = koru_lwip::tcp_header_at(head); ip != 0) {
      hdr.flags = kNeedsChecksum;
      hdr.csum_start = static_cast<std::uint16_t>(ip);
      hdr.csum_offset = 16;
    }
    return hdr;
  }

  // One whole packet, its own bytes and its slices in one write.
  asio::awaitable<IoResult<void>> send_packet(const koru_lwip::OutputPacket& packet) {
    if (packet.tail.empty()) co_return co_await send(packet.head);
    VirtioNetHeader hdr = header_for(packet.head);
    parts_.clear();
    parts_.push_back({&hdr, sizeof hdr});
    append_range(packet, 0, packet.size(), parts_);
    if (parts_.size() > kMaxParts) {
      const koru_lwip::Packet whole = packet.flat();
      co_return co_await send(whole);
    }
    co_return co_await write_parts(parts_.data(), static_cast<int>(parts_.size()));
  }

  // Writes one packet given in parts (the first the virtio-net header),
  // waiting while the driver has no room.
  asio::awaitable<IoResult<void>> write_parts(iovec* parts, int count) {
    std::size_t want = 0;
    for (int k = 0; k < count; ++k) want += parts[k].iov_len;
    for (;;) {
      const ssize_t n = ::writev(write_fd(), parts, count);
      if (n >= 0) {
        // The driver takes a packet whole or not at all.
        if (static_cast<std::size_t>(n) != want)
          co_return fail(IoError(IoErrorKind::WriteZero,
                                 fmt::format("TUN device '{}' took {} of {} bytes", name_, n, want)));
        co_return IoResult<void>{};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(IoError::last_os_error());
      std::error_code ec;
      if (write_only_.get() >= 0) descriptor_.assign(write_only_.get());
      co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (write_only_.get() >= 0) (void)descriptor_.release();
      if (ec) co_return fail(IoError::from_error_code(ec));
    }
  }

  asio::awaitable<IoResult<Received>> receive_when_ready(std::span<std::uint8_t> buf, bool leave_trusted) {
    for (;;) {
      IoResult<Received> got = read_packet(buf, leave_trusted);
      if (got || got.error().kind() != IoErrorKind::WouldBlock) co_return got;
      std::error_code ec;
      co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(IoError::from_error_code(ec));
    }
  }

  // One packet into `buf`. A packet flagged NEEDS_CSUM carries only the
  // pseudo-header sum in its checksum field: with `leave_trusted` a TCP or
  // UDP packet whose flag points at its own transport checksum comes as it
  // is, marked trusted; any other flagged one gets its checksum finished.
  IoResult<Received> read_packet(std::span<std::uint8_t> buf, bool leave_trusted) {
    VirtioNetHeader hdr{};
    iovec parts[2] = {{&hdr, sizeof hdr}, {buf.data(), buf.size()}};
    ssize_t n = 0;
    for (;;) {
      n = ::readv(descriptor_.native_handle(), parts, 2);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return fail(IoError(IoErrorKind::WouldBlock, "no packet ready"));
      return fail(IoError::last_os_error());
    }
    if (static_cast<std::size_t>(n) <= sizeof hdr) return Received{};
    const std::size_t len = std::min(static_cast<std::size_t>(n) - sizeof hdr, buf.size());
    if (hdr.flags & kNeedsChecksum) {
      const std::size_t start = hdr.csum_start;
      const std::size_t at = start + hdr.csum_offset;
      if (leave_trusted && transport_checksum_at(buf.first(len), start, hdr.csum_offset))
        return Received{len, true};
      // A header that points outside the packet leaves it as it is: the
      // stack then drops it for its checksum.
      if (at + 2 <= len && start < len) {
        const std::uint16_t sum = finished_checksum(buf.data() + start, len - start);
        std::memcpy(buf.data() + at, &sum, 2);
      }
    }
    return Received{len, false};
  }

  int write_fd() noexcept { return write_only_.get() >= 0 ? write_only_.get() : descriptor_.native_handle(); }

  // The MSS that the MTU gives a segment of this IP version: what the stack's
  // large segments are split at.
  std::size_t mtu_mss(const Segment& s) const noexcept {
    return mtu_ > s.ip + kTcpHeader ? mtu_ - s.ip - kTcpHeader : 1;
  }

  // The headers of `s` for `tcp_len` bytes of TCP with sequence number `seq`
  // and flags `flags`: lengths, IPv4 header checksum, and the pseudo-header
  // sum in the TCP checksum field (the system finishes it).
  static std::array<std::uint8_t, 40 + kTcpHeader> headers_for(const Segment& s, std::size_t tcp_len,
                                                               std::uint32_t seq, std::uint8_t flags) {
    std::array<std::uint8_t, 40 + kTcpHeader> head{};
    std::memcpy(head.data(), s.packet->head.data(), s.ip + kTcpHeader);
    std::uint8_t* tcp = head.data() + s.ip;
    if (s.ip == 20) {
      put_be16(head.data() + 2, static_cast<std::uint32_t>(20 + tcp_len));
      put_be16(head.data() + 10, 0);
      put_be16(head.data() + 10, ~fold(sum_be16(head.data(), 20)) & 0xFFFF);
    } else {
      put_be16(head.data() + 4, static_cast<std::uint32_t>(tcp_len));
    }
    put_be32(tcp + 4, seq);
    tcp[13] = flags;
    put_be16(tcp + 16, koru_lwip::pseudo_header_sum(head, s.ip, tcp_len));
    return head;
  }

  // A segment longer than the MTU allows, written as pieces of `mss` (for a
  // driver that refuses large segments).
  asio::awaitable<IoResult<void>> send_pieces(const Segment& s, std::size_t mss) {
    const std::size_t head_len = s.ip + kTcpHeader;
    for (std::size_t at = 0; at < s.payload; at += mss) {
      const std::size_t n = std::min(mss, s.payload - at);
      const bool tail = at + n == s.payload;
      auto head = headers_for(s, kTcpHeader + n, s.seq + static_cast<std::uint32_t>(at),
                              tail ? s.flags : static_cast<std::uint8_t>(s.flags & ~(kTcpPsh | kTcpFin)));
      VirtioNetHeader hdr{};
      hdr.flags = kNeedsChecksum;
      hdr.csum_start = static_cast<std::uint16_t>(s.ip);
      hdr.csum_offset = 16;
      parts_.clear();
      parts_.push_back({&hdr, sizeof hdr});
      parts_.push_back({head.data(), head_len});
      append_range(*s.packet, head_len + at, n, parts_);
      IoResult<void> written = co_await write_parts(parts_.data(), static_cast<int>(parts_.size()));
      if (!written) co_return written;
    }
    co_return IoResult<void>{};
  }

  // One write of the run `run` (segments from `first` to `last`, `total`
  // payload bytes), for the system to split at `gso` bytes: the headers of
  // the first with the run's length and the last one's flags, the payloads
  // after them. False when the driver refuses large segments (then nothing
  // was written and the device stops joining).
  asio::awaitable<IoResult<bool>> send_joined(std::span<const koru_lwip::OutputPacket> run, const Segment& first,
                                              const Segment& last, std::size_t total, std::size_t gso) {
    const std::size_t head_len = first.ip + kTcpHeader;
    auto head = headers_for(first, kTcpHeader + total, first.seq, last.flags);

    VirtioNetHeader hdr{};
    hdr.flags = kNeedsChecksum;
    hdr.gso_type = first.ip == 20 ? kGsoTcp4 : kGsoTcp6;
    hdr.hdr_len = static_cast<std::uint16_t>(head_len);
    hdr.gso_size = static_cast<std::uint16_t>(gso);
    hdr.csum_start = static_cast<std::uint16_t>(first.ip);
    hdr.csum_offset = 16;

    parts_.clear();
    parts_.push_back({&hdr, sizeof hdr});
    parts_.push_back({head.data(), head_len});
    for (const koru_lwip::OutputPacket& p : run) append_range(p, head_len, p.size() - head_len, parts_);
    IoResult<void> written = co_await write_parts(parts_.data(), static_cast<int>(parts_.size()));
    if (!written && written.error().raw_os_error() == EINVAL) {
      log::warn(kTunTarget, fmt::format("TUN device '{}' refuses large segments; writing them one by one", name_));
      join_ = false;
      co_return false;
    }
    if (!written) co_return fail(written.error());
    co_return true;
  }

  std::string name_;
  std::uint32_t index_;
  std::size_t mtu_;
  bool join_;  // segments of a run are joined into one write
  asio::posix::stream_descriptor descriptor_;  // closes the fd (but a write-only handle's)
  koru_common::UniqueFd write_only_;           // a write-only handle's fd
  std::vector<iovec> parts_;                   // one write's parts (one send runs at a time)
};

}  // namespace

IoResult<std::string> locate_wintun_library(std::span<const std::string> candidates) {
  std::vector<std::string> tried;
  IoErrorKind kind = IoErrorKind::NotFound;
  for (const std::string& path : candidates) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    IoError e = IoError::last_os_error();
    kind = e.kind();
    tried.push_back(fmt::format("{}: {}", path, e.message()));
  }
  if (tried.empty()) return fail(IoError(IoErrorKind::NotFound, "no TUN control device to try"));
  return fail(
      IoError(kind, fmt::format("TUN control device not available (tried {})", fmt::join(tried, "; "))));
}

IoResult<std::string> locate_wintun_library() {
  const std::string candidates[] = {std::string(kTunControlDevice)};
  return locate_wintun_library(candidates);
}

IoResult<bool> adapter_exists(std::string_view name) {
  auto links = koru_common::netlink::list_links();
  if (!links) return fail(links.error());
  for (const koru_common::netlink::LinkInfo& link : *links) {
    if (link.name == name) return true;
  }
  return false;
}

DeviceSettings build_device_settings(std::uint16_t mtu, const std::optional<std::string>& name,
                                     const std::string& library_path) {
  DeviceSettings settings;
  settings.mtu = mtu;
  settings.enabled = true;
  settings.control_path = library_path;
  if (name) {
    settings.name = *name;
    auto exists = adapter_exists(*name);
    if (!exists) {
      log::warn(kTunTarget, fmt::format("could not check whether adapter '{}' already exists: {}", *name,
                                        exists.error().message()));
    } else if (*exists) {
      log::warn(kTunTarget,
                fmt::format("adapter '{}' already exists; opening it and replacing the addresses it carries",
                            *name));
    }
  }
  return settings;
}

IoResult<std::shared_ptr<TunDevice>> open_tun_device(TunDeviceInputs inputs) {
  if (!inputs.executor) return fail(IoError(IoErrorKind::InvalidInput, "TUN device needs an executor"));
  if (inputs.inet4.prefix > 32)
    return fail(IoError(IoErrorKind::InvalidInput,
                        fmt::format("IPv4 prefix length {} is above 32", inputs.inet4.prefix)));
  if (inputs.inet6 && inputs.inet6->prefix > 128)
    return fail(IoError(IoErrorKind::InvalidInput,
                        fmt::format("IPv6 prefix length {} is above 128", inputs.inet6->prefix)));
  if (inputs.adapter_name) {
    const std::string& n = *inputs.adapter_name;
    // The name goes into a fixed-size kernel field: a longer one would
    // overrun it, and the kernel refuses these characters anyway.
    if (n.empty() || n.size() >= IFNAMSIZ || n == "." || n == ".." ||
        n.find_first_of(std::string_view("/: \t\n\r\0", 7)) != std::string::npos)
      return fail(
          IoError(IoErrorKind::InvalidInput,
                  fmt::format("invalid TUN device name '{}' (1 to {} bytes, no '/', ':', blank or NUL)", n,
                              IFNAMSIZ - 1)));
  }

  DeviceSettings settings = build_device_settings(inputs.mtu, inputs.adapter_name, inputs.library_path);
  const std::string wanted = settings.name.value_or("");

  koru_common::UniqueFd fd(::open(settings.control_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(IoError::last_os_error().wrap(fmt::format("open {}", settings.control_path)));

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (!wanted.empty()) std::memcpy(ifr.ifr_name, wanted.data(), wanted.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
    return fail(IoError::last_os_error().wrap(fmt::format("create TUN device '{}'", wanted)));
  const std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  int header_size = sizeof(VirtioNetHeader);
  if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &header_size) != 0)
    return fail(IoError::last_os_error().wrap(fmt::format("set the packet header of TUN device '{}'", name)));
  // Large TCP segments and unfinished checksums from the system; without
  // them every packet still arrives, one per MTU.
  const bool offload = ::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  if (!offload)
    log::warn(kTunTarget, fmt::format("TUN device '{}' takes no segmentation offload: {}", name,
                                      IoError::last_os_error().message()));

  const auto index = static_cast<std::uint32_t>(::if_nametoindex(name.c_str()));
  if (index == 0) return fail(IoError::last_os_error().wrap(fmt::format("index of TUN device '{}'", name)));

  if (auto r = koru_common::netlink::set_mtu(index, settings.mtu); !r)
    return fail(r.error().wrap(fmt::format("set MTU {} on '{}'", settings.mtu, name)));
  // The system's default queue (500 packets) overflows under a few bulk
  // connections before the device→stack pump's next wake-up, and every drop
  // costs the sender a retransmission.
  if (auto r = koru_common::netlink::set_tx_queue_len(index, kTxQueuePackets); !r)
    log::warn(kTunTarget, fmt::format("could not set the transmit queue of '{}' to {} packets: {}", name,
                                      kTxQueuePackets, r.error().message()));
  if (settings.enabled) {
    if (auto r = koru_common::netlink::set_link_up(index, true); !r)
      return fail(r.error().wrap(fmt::format("bring '{}' up", name)));
  }

  auto configured = configure_adapter_addresses(index, inputs.inet4, inputs.inet6);
  if (!configured) return fail(configured.error().to_io_error());  // the fd closes with `fd`

  return std::make_shared<LinuxTunDevice>(inputs.executor, fd.release(), name, index, offload, settings.mtu);
}

}  // namespace koru_listener::tun
