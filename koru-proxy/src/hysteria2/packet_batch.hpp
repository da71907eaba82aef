#pragma once
// Batched UDP I/O on the driver's own socket. Packets of one size to one
// destination go out joined in one send with segmentation offload
// (UDP_SEGMENT); receives take several datagrams a call (recvmmsg), each of
// them possibly several packets the kernel coalesced (UDP_GRO), split again
// by the segment size it reports. A socket whose sends with segmentation
// the kernel refuses (EIO, EINVAL) is sent to one packet a call from then on.
//
//   SegmentBatch batch(buffer, 1452);
//   while (batch.open()) { auto room = batch.room(); ...write a packet of n bytes...; batch.commit(n); }
//   UdpBatchIo io(fd);
//   io.send(batch.bytes(), batch.segment(), to, sent);

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <asio/ip/udp.hpp>

namespace koru_proxy::hysteria2 {

// The payload of one UDP datagram at most, segments included (IPv4).
inline constexpr std::size_t kBatchBytes = 65507;
// Segments of one send at most.
inline constexpr std::size_t kBatchSegments = 64;

// Packets joined for one send with segmentation: every packet `packet`
// bytes long (what the engine fills when it has enough to send), but the
// last, which may be shorter; within kBatchBytes and kBatchSegments. The
// first packet may be given up to `first` bytes (a path MTU probe is
// larger than the packets of the moment); one longer than `packet` goes
// alone.
class SegmentBatch {
 public:
  SegmentBatch(std::span<std::uint8_t> storage, std::size_t packet, std::size_t first = 0)
      : storage_(storage.first(std::min(storage.size(), kBatchBytes))),
        packet_(packet),
        first_(std::max(first, packet)) {
    open_ = packet_ > 0 && storage_.size() >= packet_;
  }

  // Where the next packet is written; empty when the batch is closed.
  std::span<std::uint8_t> room() const;
  // Adds the `n` bytes written into room(): false when no packet may follow
  // (this one was shorter than a whole packet, or the batch is full).
  bool commit(std::size_t n);
  bool open() const noexcept { return open_; }
  bool empty() const noexcept { return count_ == 0; }
  std::size_t count() const noexcept { return count_; }
  // The segment size of the send: the first packet's length.
  std::size_t segment() const noexcept { return segment_; }
  std::span<const std::uint8_t> bytes() const noexcept { return storage_.first(used_); }

 private:
  std::span<std::uint8_t> storage_;
  std::size_t packet_;
  std::size_t first_;
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  std::size_t segment_ = 0;
  bool open_ = false;
};

// The packets of a datagram that carries segments of `segment` bytes (the
// last possibly shorter); the whole datagram when `segment` is 0 or not less
// than its length, handed to `each` in order.
template <class F>
void for_each_segment(std::span<const std::uint8_t> datagram, std::size_t segment, F&& each) {
  if (segment == 0 || segment >= datagram.size()) {
    if (!datagram.empty()) each(datagram);
    return;
  }
  for (std::size_t at = 0; at < datagram.size(); at += segment)
    each(datagram.subspan(at, std::min(segment, datagram.size() - at)));
}
// The same packets in a list.
std::vector<std::span<const std::uint8_t>> split_segments(std::span<const std::uint8_t> datagram,
                                                          std::size_t segment);

struct ReceivedPacket {
  std::span<const std::uint8_t> bytes;
  asio::ip::udp::endpoint from;
};

inline constexpr std::size_t kReceiveSlots = 8;

// Batched sends and receives on a non-blocking UDP socket it does not own.
class UdpBatchIo {
 public:
  // Asks the kernel for coalesced receives where it has them.
  explicit UdpBatchIo(int fd);

  // Sends `bytes`, packets of `segment` bytes (the last possibly shorter),
  // to `to`; `sent` is how many bytes went out, a whole number of packets.
  // The error is would_block when the socket's buffer took no more.
  std::error_code send(std::span<const std::uint8_t> bytes, std::size_t segment, const asio::ip::udp::endpoint& to,
                       std::size_t& sent);
  // Receives the datagrams waiting, up to `max_datagrams` (at most 8), and
  // appends their packets to `out`: views into a buffer of this thread,
  // valid until the next receive on it. would_block when nothing was
  // waiting; `emptied` tells that the receive found no more than it took.
  std::error_code receive(std::vector<ReceivedPacket>& out, std::size_t max_datagrams, bool& emptied);

  // Sends are still tried with segmentation.
  bool segmentation() const noexcept { return segmentation_; }
  // The kernel coalesces received packets.
  bool coalescing() const noexcept { return coalescing_; }

 private:
  std::error_code send_each(std::span<const std::uint8_t> bytes, std::size_t segment,
                            const asio::ip::udp::endpoint& to, std::size_t& sent);

  int fd_;
  bool segmentation_ = true;
  bool coalescing_ = false;
};

}  // namespace koru_proxy::hysteria2
