#pragma once
// How the loops of a UDP socket group take their datagrams.
//
//   auto group = std::make_shared<LoopGroup>(sockets);   // one loop per socket
//   DatagramReader reader(group, i);                      // in loop i, on its strand
//   auto got = co_await reader.next();                    // bytes and source
//   ... answer; send the answers by group->member(i).socket ...
//
// The system hands each datagram of a group to a socket by the client's
// address, so one socket may hold a queue while another gets nothing. A
// loop whose own socket is empty takes datagrams from a socket whose last
// read filled a whole batch with more behind it, and such a read wakes one
// sleeping loop to help. The answers to what a loop took leave by its own
// socket: the sockets of a group share their address and port.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <koru_common/io_error.hpp>

namespace koru_dns::server::detail {

// What the loops of one socket group share. Each member is read by its own
// loop, and without waiting by the others.
class LoopGroup : public std::enable_shared_from_this<LoopGroup> {
 public:
  struct Member {
    explicit Member(std::shared_ptr<asio::ip::udp::socket> s) : socket(std::move(s)) {}
    std::shared_ptr<asio::ip::udp::socket> socket;
    std::atomic<bool> backlogged{false};  // its last read filled a batch, and more wait
    std::atomic<bool> asleep{false};
    // The sleep's other wait, on the loop's strand: made by the loop before
    // it first sleeps, and used on that strand only.
    std::optional<asio::steady_timer> nudge;
  };

  explicit LoopGroup(const std::vector<std::shared_ptr<asio::ip::udp::socket>>& sockets);
  std::size_t size() const noexcept { return members_.size(); }
  Member& member(std::size_t i) noexcept { return *members_[i]; }

  // Whether a socket other than `self`'s has a queue to take from.
  bool others_backlogged(std::size_t self) const noexcept;
  // Wakes one sleeping loop other than `self`'s, unless a wake is on its way.
  // The group is owned by shared_ptr (the wake holds it).
  void nudge_one(std::size_t self);
  // A loop woke: the next whole batch may wake another.
  void woke() noexcept { nudging_.store(false, std::memory_order_release); }

 private:
  std::vector<std::unique_ptr<Member>> members_;
  std::atomic<bool> nudging_{false};
};

// The datagrams of one member's loop, one after the other. Its socket is
// read first, up to kBatch datagrams in one call; when it is empty, a
// backlogged member's socket; and only when neither has any, the loop waits.
// When its last dry spell ended within kLinger, the loop looks again for up
// to kLinger before the wait (the thread's other work runs in between); a
// longer spell ends the lingering until a wait is short again, so a quiet
// server sleeps. A datagram that did not fit its buffer is the system's
// "message too long" error, never a cut query.
class DatagramReader {
 public:
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kReceiveBuffer = 4096;
  static constexpr auto kLinger = std::chrono::microseconds(50);

  DatagramReader(std::shared_ptr<LoopGroup> group, std::size_t self);

  // One datagram, its bytes valid until the next call, and its source. A
  // cancellation of the caller ends it with "operation aborted".
  asio::awaitable<koru_common::IoResult<std::pair<std::span<const std::uint8_t>, asio::ip::udp::endpoint>>>
  next();

  // Whether datagrams of the last read are still to be taken.
  bool pending() const noexcept { return at_ < count_; }

 private:
  using Member = LoopGroup::Member;
  using Clock = std::chrono::steady_clock;

  int receive(asio::ip::udp::socket& socket);
  void took(Member& from, int n);
  bool steal();
  asio::awaitable<asio::error_code> sleep();

  std::shared_ptr<LoopGroup> group_;
  std::size_t self_;
  Member& me_;
  std::vector<std::uint8_t> buffers_;
  std::array<iovec, kBatch> iovs_{};
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<asio::ip::udp::endpoint, kBatch> from_{};
  std::size_t count_ = 0;
  std::size_t at_ = 0;
  // Whether the socket's last dry spell ended within the linger time.
  bool dry_spells_short_ = false;
};

}  // namespace koru_dns::server::detail
