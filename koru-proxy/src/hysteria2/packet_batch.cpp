#include "hysteria2/packet_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace koru_proxy::hysteria2 {

// ---- SegmentBatch -----------------------------------------------------------

std::span<std::uint8_t> SegmentBatch::room() const {
  if (!open_) return {};
  if (count_ == 0) return storage_.first(std::min(first_, storage_.size()));
  return storage_.subspan(used_, packet_);
}

bool SegmentBatch::commit(std::size_t n) {
  if (!open_ || n == 0) return open_;
  if (count_ == 0) segment_ = n;
  used_ += std::min(n, count_ == 0 ? first_ : packet_);
  ++count_;
  if (n != packet_ || count_ >= kBatchSegments || storage_.size() - used_ < packet_) open_ = false;
  return open_;
}

std::vector<std::span<const std::uint8_t>> split_segments(std::span<const std::uint8_t> datagram,
                                                          std::size_t segment) {
  std::vector<std::span<const std::uint8_t>> out;
  for_each_segment(datagram, segment, [&](std::span<const std::uint8_t> p) { out.push_back(p); });
  return out;
}

// ---- UdpBatchIo ------------------------------------------------------------

namespace {

constexpr std::size_t kSlotBytes = 65536;

std::error_code last_error() { return {errno, std::system_category()}; }

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The receive buffers of one thread: the packets are handed to the engine
// before anything else runs on it.
struct ReceiveArea {
  std::array<std::array<std::uint8_t, kSlotBytes>, kReceiveSlots> slots;
  std::array<sockaddr_storage, kReceiveSlots> from;
  std::array<iovec, kReceiveSlots> iov;
  std::array<mmsghdr, kReceiveSlots> msgs;
  alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kReceiveSlots> control;
};

ReceiveArea& receive_area() {
  thread_local const std::unique_ptr<ReceiveArea> area = std::make_unique<ReceiveArea>();
  return *area;
}

}  // namespace

UdpBatchIo::UdpBatchIo(int fd) : fd_(fd) {
  const int on = 1;
  coalescing_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::error_code UdpBatchIo::send_each(std::span<const std::uint8_t> bytes, std::size_t segment,
                                      const asio::ip::udp::endpoint& to, std::size_t& sent) {
  std::error_code failed;
  for_each_segment(bytes, segment, [&](std::span<const std::uint8_t> packet) {
    if (failed) return;
    const ssize_t n = ::sendto(fd_, packet.data(), packet.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    if (n < 0) {
      failed = would_block(errno) ? std::make_error_code(std::errc::operation_would_block) : last_error();
      return;
    }
    sent += packet.size();
  });
  return failed;
}

std::error_code UdpBatchIo::send(std::span<const std::uint8_t> bytes, std::size_t segment,
                                 const asio::ip::udp::endpoint& to, std::size_t& sent) {
  sent = 0;
  if (bytes.empty()) return {};
  if (!segmentation_ || segment == 0 || segment >= bytes.size()) return send_each(bytes, segment, to, sent);
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  if (::sendmsg(fd_, &msg, 0) >= 0) {
    sent = bytes.size();
    return {};
  }
  const int e = errno;
  if (would_block(e)) return std::make_error_code(std::errc::operation_would_block);
  if (e != EIO && e != EINVAL) return {e, std::system_category()};
  // The kernel or the device takes no segmentation here: one packet a send.
  segmentation_ = false;
  return send_each(bytes, segment, to, sent);
}

std::error_code UdpBatchIo::receive(std::vector<ReceivedPacket>& out, std::size_t max_datagrams, bool& emptied) {
  emptied = false;
  ReceiveArea& a = receive_area();
  const std::size_t slots = std::clamp<std::size_t>(max_datagrams, 1, kReceiveSlots);
  for (std::size_t i = 0; i < slots; ++i) {
    a.iov[i] = iovec{a.slots[i].data(), kSlotBytes};
    msghdr& h = a.msgs[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &a.from[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &a.iov[i];
    h.msg_iovlen = 1;
    h.msg_control = a.control[i].data();
    h.msg_controllen = a.control[i].size();
    a.msgs[i].msg_len = 0;
  }
  const int got = ::recvmmsg(fd_, a.msgs.data(), static_cast<unsigned>(slots), 0, nullptr);
  if (got < 0) {
    if (!would_block(errno)) return last_error();
    emptied = true;
    return std::make_error_code(std::errc::operation_would_block);
  }
  // Without a wait, the call takes datagrams until none is left or the slots are full.
  emptied = static_cast<std::size_t>(got) < slots;
  for (int i = 0; i < got; ++i) {
    msghdr& h = a.msgs[static_cast<std::size_t>(i)].msg_hdr;
    std::size_t segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    asio::ip::udp::endpoint from;
    if (h.msg_namelen <= from.capacity()) {
      std::memcpy(from.data(), h.msg_name, h.msg_namelen);
      from.resize(h.msg_namelen);
    }
    const std::span<const std::uint8_t> datagram(a.slots[static_cast<std::size_t>(i)].data(),
                                                 a.msgs[static_cast<std::size_t>(i)].msg_len);
    for_each_segment(datagram, segment,
                     [&](std::span<const std::uint8_t> packet) { out.push_back(ReceivedPacket{packet, from}); });
  }
  return {};
}

}  // namespace koru_proxy::hysteria2
