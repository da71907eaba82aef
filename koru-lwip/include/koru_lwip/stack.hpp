#pragma once
// The userspace TCP/IP stack of the TUN inbound: raw IP packets in, accepted
// TCP streams and UDP datagrams out, and the packets the stack answers with.
//
//   auto parts = koru_lwip::NetStack::create(executor, 4096, 64, mtu);
//   // parts->stack.sink.send(packet)      device -> stack
//   // parts->stack.output.receive()       stack -> device
//   // parts->tcp->accept()                the next client connection
//   // parts->udp->receive() / send_to()   every UDP datagram, any destination
//
// One core task owns the stack; everything else reaches it through queues.
// The stack's state is process-wide: at most one core lives at a time, and a
// new one is built only after the previous one's teardown signal is true.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/peer_watch.hpp>
#include <koru_common/read_lending.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/stream_readiness.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/uninit_allocator.hpp>
#include <koru_common/write_bytes.hpp>

namespace koru_lwip {

using Packet = std::vector<std::uint8_t>;

// A packet from the device: bytes [0, size) of `bytes`. With
// `checksum_trusted` the system that wrote it built it on this machine and
// left its TCP or UDP checksum to the device (a virtio-net header's
// NEEDS_CSUM): the checksum field holds only the pseudo-header sum, and the
// stack takes the packet without checking that checksum. Every other packet's
// checksums are checked, and a wrong one drops it.
struct InputPacket {
  Packet bytes;
  std::size_t size = 0;
  bool checksum_trusted = false;
};

// Bytes a stream wrote, which the stack sends from without a copy of its
// own: the connection holds them until the client has acknowledged them, and
// every packet that still refers to them (one waiting for the device, maybe
// a retransmission whose first copy the client already acknowledged) holds
// them too. A chunk's buffer of kLentChunkBytes goes back to a pool with
// the chunk's last holder, for the next chunk a stream lends out
// (NetstackTcpStream::lend_buffer); it grows without being zeroed (the read that
// fills it writes it).
using ChunkBytes = std::vector<std::uint8_t, koru_common::UninitAllocator<std::uint8_t>>;
// The most one lent chunk holds: as much as the stack takes in one write.
// Against chunks of 32 KiB, one download through a relay ran 10 % faster at
// 10 % less CPU per byte (half the hand-overs, reads and writes).
inline constexpr std::size_t kLentChunkBytes = 65535;
struct SharedChunk : std::enable_shared_from_this<SharedChunk> {
  ChunkBytes bytes;
  SharedChunk() = default;
  SharedChunk(const SharedChunk&) = delete;
  SharedChunk& operator=(const SharedChunk&) = delete;
  ~SharedChunk();
};

// A packet the stack sends: `head`, its own bytes (the headers at least,
// the whole packet when it refers to nothing), then the bytes of `tail`'s
// slices, in order. A device writes the parts as they are (a vectored
// write); flat() joins them.
struct OutputPacket {
  struct Slice {
    std::shared_ptr<const SharedChunk> chunk;
    std::size_t at = 0;
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const noexcept { return {chunk->bytes.data() + at, size}; }
  };
  Packet head;
  std::vector<Slice> tail;

  OutputPacket() = default;
  // A whole packet of its own bytes.
  OutputPacket(Packet whole) : head(std::move(whole)) {}  // NOLINT(google-explicit-constructor)
  std::size_t size() const noexcept;
  Packet flat() const;
};

// Buffers of kInputBufferBytes for a device to read packets into and hand to
// the stack whole (an InputPacket over the buffer), so that a large packet is
// neither copied nor zero-filled on its way in: once lwIP and the
// connection's reader are done with it, the buffer comes back for another
// read. A new buffer when none is free. Any thread.
inline constexpr std::size_t kInputBufferBytes = 65535;
Packet take_input_buffer();

namespace detail {
struct ReadChunk;      // one received segment's bytes
struct CoreShared;     // the queues one core shares with its handles
struct ConnShared;     // the queues one TCP connection shares with the core
struct TeardownState;  // the core's teardown flag and its waiters
}  // namespace detail

struct NetstackError {
  enum class Kind { Lwip, MtuTooSmall };
  Kind kind = Kind::Lwip;
  int lwip_code = 0;      // Lwip: the stack's error code
  std::uint16_t mtu = 0;  // MtuTooSmall: the MTU asked for
  // "LwIP error (-8)" / "MTU 1279 is below the IPv6 minimum 1280"
  std::string message() const;
};

// The device side's way in. Copies share the queue; the core ends once every
// copy is gone (or close() was called on each).
class NetstackSink {
 public:
  NetstackSink() = default;
  explicit NetstackSink(std::shared_ptr<detail::CoreShared> core);
  ~NetstackSink();
  NetstackSink(const NetstackSink&);
  NetstackSink& operator=(const NetstackSink&);
  NetstackSink(NetstackSink&&) noexcept;
  NetstackSink& operator=(NetstackSink&&) noexcept;

  // Waits for room in the input queue (packet_queue_len packets), then
  // queues the packet.
  // Broken pipe "netstack core gone" once the core has ended.
  asio::awaitable<koru_common::IoResult<void>> send(Packet packet);
  // Queues every packet of `packets` in order, waiting for room as needed
  // (the packets are moved from); the same failure as send().
  asio::awaitable<koru_common::IoResult<void>> send_batch(std::span<Packet> packets);
  asio::awaitable<koru_common::IoResult<void>> send_batch(std::span<InputPacket> packets);
  // Gives up this copy's hold on the input queue.
  void close();

 private:
  std::shared_ptr<detail::CoreShared> core_;
};

// The packets the stack sends, for the device.
class NetstackOutput {
 public:
  NetstackOutput() = default;
  explicit NetstackOutput(std::shared_ptr<detail::CoreShared> core);
  // The next packet, its bytes in one piece; nullopt once the core has ended
  // and the queue is empty.
  asio::awaitable<std::optional<Packet>> receive();
  // Waits for the next packet, then appends it and up to `max` - 1 more that
  // are queued already to `out`; false once the core has ended and the queue
  // is empty.
  asio::awaitable<bool> receive_batch(std::vector<OutputPacket>& out, std::size_t max);
  // Appends up to `max` packets that are queued already to `out`, without
  // waiting; whether there were any.
  bool try_receive_batch(std::vector<OutputPacket>& out, std::size_t max);
  // As receive_batch, but a raise of wakeup() while nothing is queued ends
  // the wait too, with `out` as it was: a task that waits for packets and
  // for some other news at once waits once. False once the core has ended
  // and the queue is empty.
  asio::awaitable<bool> receive_batch_or_wakeup(std::vector<OutputPacket>& out, std::size_t max);
  // The wake-up that the stack raises when it queues packets; none without
  // a core.
  std::shared_ptr<koru_common::sync::Notify> wakeup() const;

 private:
  std::shared_ptr<detail::CoreShared> core_;
};

// A reader of the core's teardown flag: false while the core lives, true once
// its teardown is done. Copies are independent readers.
class TeardownSignal {
 public:
  TeardownSignal() = default;
  // Keeps only the flag, not the core's queues, so that a reader may outlive
  // the runtime the core ran on.
  explicit TeardownSignal(const std::shared_ptr<detail::CoreShared>& core);
  bool done() const;
  // True when the flag is (or turns) true within `limit`.
  asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<detail::TeardownState> state_;
};

// One accepted TCP connection. local() is the address the client connected
// to, remote() the client. Destroying it closes the connection: with a FIN
// after shutdown(), else with a reset once every byte it wrote has reached
// the client (acknowledged), or at the stack's drop limit (10 s) if not.
//
// Its received segments can also be lent (ReadLending): a copy loop writes
// them on from the stack's own buffers, and the receive window opens by what
// it reports consumed, when it does. It tells what its client did ahead of
// the reads (PeerWatch): a reset, lwIP giving up on the client or the stack
// closing, and the client's FIN behind bytes still queued.
class NetstackTcpStream final : public koru_common::ProxyStream,
                                public koru_common::StreamReadiness,
                                public koru_common::PeerWatch,
                                public koru_common::ReadLending,
                                public koru_common::ReadLender,
                                public koru_common::WriteBytes {
 public:
  NetstackTcpStream(std::uint64_t id, asio::ip::tcp::endpoint local, asio::ip::tcp::endpoint remote,
                    std::shared_ptr<detail::ConnShared> conn);
  ~NetstackTcpStream() override;

  std::uint64_t id() const noexcept { return id_; }
  const asio::ip::tcp::endpoint& local() const noexcept { return local_; }
  const asio::ip::tcp::endpoint& remote() const noexcept { return remote_; }

  // Reads part of a received segment; 0 at the client's FIN; broken pipe
  // "broken pipe" once the connection is gone without one.
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  // Takes up to 32 KiB; waits while 8 chunks are queued.
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;
  // The received segments wait in the stream's queue, so a copy loop can
  // wait for them without lending a buffer.
  bool waits_readable() const noexcept override { return true; }
  bool readable_now() const noexcept override;
  asio::awaitable<void> wait_readable() override;
  ReadLender* lender_now() noexcept override { return this; }
  // The client's reset is ECONNRESET; lwIP giving up on the client, an
  // abort and the stack closing are ECONNABORTED. Hung up once both
  // directions finished with FINs.
  bool watches_peer() const noexcept override { return true; }
  koru_common::PeerState peer_state() const noexcept override;
  asio::awaitable<void> wait_peer() override;
  // Kept by the connection's news until it comes: no task while it waits.
  void async_wait_peer(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                       std::function<void(const asio::error_code&)> done) override;
  // Lends the bytes a read left over, then segments lent before, then those
  // queued; broken pipe as read() once the connection is gone and nothing
  // lent is left.
  koru_common::IoResult<Loan> lend(std::size_t max) override;
  void consumed(std::size_t n) override;

  // The whole-buffer write paths: no headroom (write_bytes is write), and
  // buffers lent to read into: lend_buffer() hands out a chunk of
  // kLentChunkBytes, write_lent(n) queues its first n bytes as they are
  // (waiting, as write does, while 8 chunks are queued), so a relay's bytes
  // reach the stack without a copy; fewer than a quarter of the buffer are
  // copied into a chunk of their size, which keeps the buffer for the next
  // lend.
  koru_common::WriteBytes* write_bytes_path() noexcept override { return this; }
  std::size_t headroom() const noexcept override { return 0; }
  asio::awaitable<koru_common::IoResult<std::size_t>> write_bytes(std::span<std::uint8_t> chunk) override;
  bool lends_buffers() const noexcept override { return true; }
  std::span<std::uint8_t> lend_buffer() override;
  asio::awaitable<koru_common::IoResult<void>> write_lent(std::size_t n) override;
  void return_lent() noexcept override { lent_chunk_.reset(); }

 private:
  std::uint64_t id_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  std::shared_ptr<detail::ConnShared> conn_;
  std::vector<std::uint8_t> leftover_;  // bytes [leftover_at_, leftover_end_) are still to read
  std::size_t leftover_at_ = 0;
  std::size_t leftover_end_ = 0;
  bool eof_ = false;
  // Segments taken from the queue for a loan and not yet consumed (the
  // first from its `at` on): the window has not been opened for them.
  std::vector<detail::ReadChunk> lent_;
  std::vector<std::span<const std::uint8_t>> slices_;
  // The chunk lend_buffer() handed out, until written or given back.
  std::shared_ptr<SharedChunk> lent_chunk_;
};

class NetstackTcpListener {
 public:
  explicit NetstackTcpListener(std::shared_ptr<detail::CoreShared> core);
  ~NetstackTcpListener();  // closes the listening side; the core goes on
  NetstackTcpListener(const NetstackTcpListener&) = delete;
  NetstackTcpListener& operator=(const NetstackTcpListener&) = delete;

  // The next connection; nullptr once the listener or the core is closed.
  asio::awaitable<std::unique_ptr<NetstackTcpStream>> accept();

 private:
  std::shared_ptr<detail::CoreShared> core_;
};

struct NetstackDatagram {
  Packet payload;
  asio::ip::udp::endpoint source;       // received: the client; sent: the reply's sender
  asio::ip::udp::endpoint destination;  // received: where the client sent it; sent: the client
};

class NetstackUdpSocket {
 public:
  NetstackUdpSocket(std::shared_ptr<detail::CoreShared> core, asio::ip::udp::endpoint local);
  ~NetstackUdpSocket();  // closes the UDP side; the core goes on
  NetstackUdpSocket(const NetstackUdpSocket&) = delete;
  NetstackUdpSocket& operator=(const NetstackUdpSocket&) = delete;

  const asio::ip::udp::endpoint& local_endpoint() const noexcept { return local_; }
  // The next datagram; nullopt once the socket or the core is closed.
  asio::awaitable<std::optional<NetstackDatagram>> receive();
  // Never waits. WouldBlock "udp out queue full (datagram dropped)";
  // Other "udp send failed: netstack core gone".
  koru_common::IoResult<void> send_to(std::span<const std::uint8_t> payload,
                                      const asio::ip::udp::endpoint& source,
                                      const asio::ip::udp::endpoint& destination);

 private:
  std::shared_ptr<detail::CoreShared> core_;
  asio::ip::udp::endpoint local_;
};

struct NetStack {
  NetstackSink sink;
  NetstackOutput output;
  TeardownSignal teardown_done;
  // The strand the core runs on. The device side's tasks run best here too:
  // their hand-overs to the core then stay on one thread instead of waking
  // another one for every batch.
  asio::any_io_executor executor;

  struct Parts;
  // Builds the stack and spawns its core task on `executor`. `drop_limit`
  // bounds how long a stream dropped without shutdown may go on delivering
  // what it wrote before its connection is reset. With
  // `partial_tcp_checksums` the TCP segments the stack hands out carry in
  // their checksum field only the sum of their pseudo-header (not
  // complemented), for a device that completes the checksum over the TCP
  // header and payload, as a system does for a segment marked for checksum
  // offload; every other packet is finished. With `large_tcp_segments` a
  // connection whose MSS is the most the MTU allows (MTU - 40 over IPv4,
  // MTU - 60 over IPv6) sends segments of up to kLargeSegmentBytes, whole
  // multiples of that MSS but for the last of a burst, for a device that
  // splits them again at that MSS, as a system does for a segment marked for
  // segmentation offload (they are never fragmented).
  static koru_common::Result<Parts, NetstackError> create(
      asio::any_io_executor executor, std::size_t packet_queue_len, std::size_t udp_queue_len, std::uint16_t mtu,
      std::chrono::steady_clock::duration drop_limit = std::chrono::seconds(10),
      bool partial_tcp_checksums = false, bool large_tcp_segments = false);
  // The most TCP payload in one large segment.
  static constexpr std::size_t kLargeSegmentBytes = 65000;
};

struct NetStack::Parts {
  NetStack stack;
  std::unique_ptr<NetstackTcpListener> tcp;
  std::shared_ptr<NetstackUdpSocket> udp;
};

}  // namespace koru_lwip
