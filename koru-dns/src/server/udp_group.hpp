#pragma once
// The UDP side of the DNS server: how a group of sockets on one port shares
// the clients, how a loop takes its datagrams, and how it sends the answers.
//
//   steer_by_cpu(*sockets[0], sockets.size());   // once the group is bound
//   DatagramReader reader(sockets[i]);           // in loop i, on its strand
//   auto n = reader.receive();                   // up to kBatch, never waits
//   for (i < *n) reader.datagram(i) ... batch.add(...);
//   batch.send(*sockets[i], dropped);            // one call for the answers
//   co_await reader.wait();                      // only when the socket is empty
//
// Each loop reads its own socket only and answers by it. The system hands a
// datagram to the socket of the CPU that received it, so the queries a
// client sends from one thread reach one socket (and one loop, whose reads
// then take many at a time), whatever source ports it uses; clients on
// other CPUs reach other sockets.
//
//   auto pace = std::make_shared<GroupPace>(sockets.size(), cpus);   // with the group
//   LoopPlacement placement(pace, i);          // in loop i, on its own thread
//   placement.follow(Clock::now());            // whenever it has taken datagrams
//
// While few loops of the group are busy, a loop's thread keeps off the CPUs
// whose datagrams reach its socket (below).

#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/io_error.hpp>
#include <koru_dns/message.hpp>

namespace koru_dns::server::detail {

// The member of a group of `size` sockets that a datagram received on `cpu`
// goes to: the sockets are numbered in the order they were bound.
constexpr std::size_t steered_member(unsigned cpu, std::size_t size) noexcept {
  return size == 0 ? 0 : cpu % size;
}

// Attaches the group's steering program (SO_ATTACH_REUSEPORT_CBPF) by one
// bound member: each datagram then goes to `steered_member`. The system's
// error when it refuses.
asio::error_code steer_by_cpu(asio::ip::udp::socket& member, std::size_t size);

// One datagram of a receive: its bytes, valid until the next receive, and
// its source.
struct Datagram {
  std::span<const std::uint8_t> bytes;
  asio::ip::udp::endpoint from;
};

// The datagrams of one socket, many to a system call. When its last dry
// spell ended within kLinger, the loop looks again for up to kLinger before
// it sleeps on the socket (the thread's other work runs in between); a
// longer spell ends the lingering until a wait is short again, so a quiet
// server sleeps.
class DatagramReader {
 public:
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kReceiveBuffer = 4096;
  static constexpr auto kLinger = std::chrono::microseconds(50);

  explicit DatagramReader(std::shared_ptr<asio::ip::udp::socket> socket);

  // Up to kBatch queued datagrams without waiting: how many (0 when none is
  // queued), or the system's error.
  koru_common::IoResult<std::size_t> receive();
  // The i-th datagram of the last receive; one that did not fit its buffer
  // is the system's "message too long" error, never a cut query.
  koru_common::IoResult<Datagram> datagram(std::size_t i);
  // Until the socket is readable. A cancellation of the caller ends it with
  // "operation aborted".
  asio::awaitable<asio::error_code> wait();

 private:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::unique_ptr<std::uint8_t[]> buffers_;
  std::array<iovec, kBatch> iovs_{};
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<asio::ip::udp::endpoint, kBatch> from_{};
  std::size_t count_ = 0;
  // Whether the socket's last dry spell ended within the linger time.
  bool dry_spells_short_ = false;
};

// The CPUs of `allowed` that a loop reading member `index` of a steered group
// of `size` sockets runs on while it keeps off its clients' CPUs: all but
// those whose datagrams reach that member (`steered_member`).
cpu_set_t away_from_clients(const cpu_set_t& allowed, std::size_t index, std::size_t size) noexcept;

// How many loops of one steered group are busy, shared by them, and at what
// counts a loop's thread keeps off its clients' CPUs: while at most `roomy`
// loops are busy it does, once more than `crowded` are it runs anywhere,
// and in between it stays as it is. A loop counts as busy for kRecent after
// it last took datagrams.
struct GroupPace {
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRecent = std::chrono::milliseconds(10);

  // `cpus`: how many CPUs the process may run on.
  GroupPace(std::size_t members, std::size_t cpus);

  const std::size_t size;
  const std::size_t roomy;
  const std::size_t crowded;

  // Member `index`'s loop took datagrams at `now`.
  void took(std::size_t index, Clock::time_point now) noexcept;
  // How many loops took datagrams within kRecent of `now`.
  std::size_t busy(Clock::time_point now) const noexcept;
  // Whether a loop keeps off its clients' CPUs at `busy_loops` loops busy,
  // given whether it does now.
  bool keeps_away(std::size_t busy_loops, bool now) const noexcept;

 private:
  // When each member's loop last took datagrams, in the clock's ticks.
  std::unique_ptr<std::atomic<Clock::rep>[]> took_;
};

// Where the thread of the loop reading member `index` of a steered group
// runs. The clients of that member send from the CPUs whose datagrams reach
// it. While few loops are busy (the machine has room), the loop's thread
// keeps off those CPUs: a client and its server then run side by side
// instead of taking turns on one CPU, which the system's habit of waking a
// thread on its waker's CPU brings about otherwise. While many are busy it
// runs anywhere again: with every CPU taken, a loop on its sender's CPU
// answers without a wake-up across CPUs. Made, followed and destroyed on the
// loop's thread, run by its io_context alone; on any other thread it does
// nothing. The thread gets its former CPUs back at the end; without a pace
// (a lone socket, a group the system does not steer) nothing changes.
class LoopPlacement {
 public:
  LoopPlacement(std::shared_ptr<GroupPace> pace, std::size_t index) noexcept;
  ~LoopPlacement();
  LoopPlacement(const LoopPlacement&) = delete;
  LoopPlacement& operator=(const LoopPlacement&) = delete;

  // The loop took datagrams at `now`; at most every kDecide it looks again
  // at how many loops are busy and moves its thread if that calls for it.
  void follow(GroupPace::Clock::time_point now) noexcept;
  // Whether the thread keeps off its clients' CPUs now.
  bool away() const noexcept { return away_; }

  static constexpr auto kDecide = std::chrono::milliseconds(1);

 private:
  void place(bool away) noexcept;

  std::shared_ptr<GroupPace> pace_;
  std::size_t index_ = 0;
  pid_t thread_ = 0;
  cpu_set_t anywhere_{};
  cpu_set_t away_mask_{};
  bool away_ = false;
  std::optional<GroupPace::Clock::time_point> decided_;
};

// The answers to one receive, sent together in one call. Each slot's bytes
// keep their capacity from batch to batch, so the answers allocate nothing.
// A full send buffer counts each reply it refuses in `dropped`; any other
// error gives up that one reply ("DNS send error: {}") and the others still go.
class ReplyBatch {
 public:
  // The next slot to write a reply into; `commit` sends it with the batch,
  // a slot not committed is used again.
  message::Bytes& next() noexcept { return slots_[count_].bytes; }
  void commit(const asio::ip::udp::endpoint& peer) noexcept { slots_[count_++].peer = peer; }
  bool full() const noexcept { return count_ == slots_.size(); }
  std::size_t size() const noexcept { return count_; }

  void send(asio::ip::udp::socket& socket, std::atomic<std::uint64_t>& dropped);

 private:
  struct Slot {
    message::Bytes bytes;
    asio::ip::udp::endpoint peer;
  };
  std::array<Slot, DatagramReader::kBatch> slots_{};
  std::array<iovec, DatagramReader::kBatch> iovs_{};
  std::array<mmsghdr, DatagramReader::kBatch> msgs_{};
  std::size_t count_ = 0;
};

}  // namespace koru_dns::server::detail
