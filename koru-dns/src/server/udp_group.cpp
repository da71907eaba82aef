#include "server/udp_group.hpp"

#include <linux/filter.h>
#include <poll.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_dns::server::detail {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;
using Udp = asio::ip::udp;

asio::error_code steer_by_cpu(Udp::socket& member, std::size_t size) {
  if (size < 2) return {};
  // A = the receiving CPU; A %= size; the member at index A.
  std::array<sock_filter, 3> code{{
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_CPU)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(size)},
      {BPF_RET | BPF_A, 0, 0, 0},
  }};
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::setsockopt(member.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0)
    return asio::error_code(errno, asio::system_category());
  return {};
}

cpu_set_t away_from_clients(const cpu_set_t& allowed, std::size_t index, std::size_t size) noexcept {
  cpu_set_t away = allowed;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (steered_member(cpu, size) == index) CPU_CLR(cpu, &away);
  return away;
}

// A client takes CPUs for itself (a sender and a receiver for a typical load
// generator) and its loop another, and a busy machine takes its share: while
// the busy loops are at most an eighth of the CPUs (one on a machine of
// fewer) each has room; past a sixth, a loop kept off its sender's CPU only
// adds wake-ups across CPUs.
GroupPace::GroupPace(std::size_t members, std::size_t cpus)
    : size(members),
      roomy(std::max<std::size_t>(1, cpus / 8)),
      crowded(std::max(roomy, cpus / 6)),
      took_(new std::atomic<Clock::rep>[members]) {
  for (std::size_t i = 0; i < members; ++i) took_[i].store(Clock::time_point::min().time_since_epoch().count());
}

void GroupPace::took(std::size_t index, Clock::time_point now) noexcept {
  if (index < size) took_[index].store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

std::size_t GroupPace::busy(Clock::time_point now) const noexcept {
  const Clock::rep since = (now - kRecent).time_since_epoch().count();
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i)
    if (took_[i].load(std::memory_order_relaxed) > since) ++count;
  return count;
}

bool GroupPace::keeps_away(std::size_t busy_loops, bool now) const noexcept {
  if (busy_loops <= roomy) return true;
  if (busy_loops > crowded) return false;
  return now;
}

LoopPlacement::LoopPlacement(std::shared_ptr<GroupPace> pace, std::size_t index) noexcept : index_(index) {
  if (!pace || pace->size < 2 || index >= pace->size) return;
  if (::sched_getaffinity(0, sizeof anywhere_, &anywhere_) != 0) return;
  away_mask_ = away_from_clients(anywhere_, index, pace->size);
  // A member whose clients' CPUs are all the thread may use, or none of
  // them: nothing to keep off.
  if (CPU_COUNT(&away_mask_) == 0 || CPU_EQUAL(&away_mask_, &anywhere_)) return;
  thread_ = ::gettid();
  pace_ = std::move(pace);
}

LoopPlacement::~LoopPlacement() {
  if (pace_) place(false);
}

void LoopPlacement::follow(GroupPace::Clock::time_point now) noexcept {
  if (!pace_) return;
  pace_->took(index_, now);
  if (decided_ && now - *decided_ < kDecide) return;
  decided_ = now;
  place(pace_->keeps_away(pace_->busy(now), away_));
}

void LoopPlacement::place(bool away) noexcept {
  if (away == away_ || ::gettid() != thread_) return;
  const cpu_set_t& mask = away ? away_mask_ : anywhere_;
  if (::sched_setaffinity(0, sizeof mask, &mask) == 0) away_ = away;
}

DatagramReader::DatagramReader(std::shared_ptr<Udp::socket> socket)
    : socket_(std::move(socket)), buffers_(new std::uint8_t[kBatch * kReceiveBuffer]) {}

IoResult<std::size_t> DatagramReader::receive() {
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs_[i] = iovec{buffers_.get() + i * kReceiveBuffer, kReceiveBuffer};
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = from_[i].data();
    msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  count_ = 0;
  while (true) {
    const int n = ::recvmmsg(socket_->native_handle(), msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      count_ = static_cast<std::size_t>(n);
      return count_;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return fail(IoError::last_os_error());
  }
}

IoResult<Datagram> DatagramReader::datagram(std::size_t i) {
  const mmsghdr& m = msgs_[i];
  if (i >= count_ || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0) return fail(IoError::from_os(EMSGSIZE));
  from_[i].resize(m.msg_hdr.msg_namelen);
  return Datagram{std::span<const std::uint8_t>(buffers_.get() + i * kReceiveBuffer, m.msg_len), from_[i]};
}

asio::awaitable<asio::error_code> DatagramReader::wait() {
  if (dry_spells_short_) {
    // The looks in between let the thread's other work run; a cancellation
    // that comes meanwhile ends the wait.
    const auto ex = co_await asio::this_coro::executor;
    const auto dry_since = Clock::now();
    while (Clock::now() - dry_since < kLinger) {
      co_await asio::post(ex, asio::use_awaitable);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return asio::error::operation_aborted;
      pollfd look{socket_->native_handle(), POLLIN, 0};
      if (::poll(&look, 1, 0) > 0) co_return asio::error_code{};
    }
    dry_spells_short_ = false;
  }
  const auto slept = Clock::now();
  asio::error_code ec;
  co_await socket_->async_wait(Udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    ec = asio::error::operation_aborted;
  dry_spells_short_ = Clock::now() - slept < kLinger;
  co_return ec;
}

void ReplyBatch::send(Udp::socket& socket, std::atomic<std::uint64_t>& dropped) {
  const std::size_t count = count_;
  count_ = 0;
  if (count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    iovs_[i] = iovec{slots_[i].bytes.data(), slots_[i].bytes.size()};
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = slots_[i].peer.data();
    msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots_[i].peer.size());
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t at = 0;
  while (at < count) {
    const int sent = ::sendmmsg(socket.native_handle(), msgs_.data() + at, static_cast<unsigned>(count - at),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      at += static_cast<std::size_t>(sent);
      continue;
    }
    const int err = errno;
    if (sent < 0 && err == EINTR) continue;
    if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      dropped.fetch_add(count - at);
      return;
    }
    koru_common::log::warn("koru_dns::server", fmt::format("DNS send error: {}", IoError::from_os(err).message()));
    ++at;
  }
}

}  // namespace koru_dns::server::detail
