#include "server/udp_group.hpp"

#include <poll.h>

#include <cerrno>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_dns::server::detail {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;
using Udp = asio::ip::udp;

LoopGroup::LoopGroup(const std::vector<std::shared_ptr<Udp::socket>>& sockets) {
  members_.reserve(sockets.size());
  for (const auto& s : sockets) members_.push_back(std::make_unique<Member>(s));
}

bool LoopGroup::others_backlogged(std::size_t self) const noexcept {
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (i != self && members_[i]->backlogged.load(std::memory_order_relaxed)) return true;
  return false;
}

void LoopGroup::nudge_one(std::size_t self) {
  if (members_.size() < 2 || nudging_.exchange(true, std::memory_order_acq_rel)) return;
  for (std::size_t k = 1; k < members_.size(); ++k) {
    Member& m = *members_[(self + k) % members_.size()];
    if (!m.asleep.load(std::memory_order_acquire)) continue;
    // The flag is raised only once the timer is made; it runs on the loop's
    // strand.
    asio::post(m.nudge->get_executor(), [keep = shared_from_this(), &m] { m.nudge->cancel(); });
    return;
  }
  nudging_.store(false, std::memory_order_release);
}

DatagramReader::DatagramReader(std::shared_ptr<LoopGroup> group, std::size_t self)
    : group_(std::move(group)), self_(self), me_(group_->member(self)), buffers_(kBatch * kReceiveBuffer) {}

int DatagramReader::receive(Udp::socket& socket) {
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs_[i] = iovec{buffers_.data() + i * kReceiveBuffer, kReceiveBuffer};
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = from_[i].data();
    msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  return ::recvmmsg(socket.native_handle(), msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
}

// `n` datagrams came from `from`'s socket: a whole batch with more behind it
// marks the socket backlogged and calls for help.
void DatagramReader::took(Member& from, int n) {
  count_ = static_cast<std::size_t>(n);
  at_ = 0;
  bool more = false;
  if (count_ == kBatch) {
    pollfd look{from.socket->native_handle(), POLLIN, 0};
    more = ::poll(&look, 1, 0) > 0;
  }
  from.backlogged.store(more, std::memory_order_relaxed);
  if (more) group_->nudge_one(self_);
}

// A read of another member's socket that was left backlogged; false when
// none had any.
bool DatagramReader::steal() {
  const std::size_t size = group_->size();
  for (std::size_t k = 1; k < size; ++k) {
    Member& other = group_->member((self_ + k) % size);
    if (!other.backlogged.load(std::memory_order_relaxed)) continue;
    const int n = receive(*other.socket);
    if (n > 0) {
      took(other, n);
      return true;
    }
    other.backlogged.store(false, std::memory_order_relaxed);
  }
  return false;
}

asio::awaitable<IoResult<std::pair<std::span<const std::uint8_t>, Udp::endpoint>>> DatagramReader::next() {
  while (at_ == count_) {
    const int n = receive(*me_.socket);
    if (n > 0) {
      took(me_, n);
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(IoError::last_os_error());
    }
    me_.backlogged.store(false, std::memory_order_relaxed);
    if (steal()) break;
    if (dry_spells_short_) {
      // The looks in between let the thread's other work run; a
      // cancellation that comes meanwhile ends the read.
      const auto ex = co_await asio::this_coro::executor;
      const auto dry_since = Clock::now();
      bool ready = false;
      while (!ready && Clock::now() - dry_since < kLinger) {
        co_await asio::post(ex, asio::use_awaitable);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
          co_return fail(IoError::from_error_code(asio::error::operation_aborted));
        pollfd look{me_.socket->native_handle(), POLLIN, 0};
        ready = ::poll(&look, 1, 0) > 0 || group_->others_backlogged(self_);
      }
      if (ready) continue;
      dry_spells_short_ = false;
    }
    const auto slept = Clock::now();
    if (const asio::error_code ec = co_await sleep()) co_return fail(IoError::from_error_code(ec));
    dry_spells_short_ = Clock::now() - slept < kLinger;
  }
  const std::size_t i = at_++;
  const mmsghdr& m = msgs_[i];
  if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) co_return fail(IoError::from_os(EMSGSIZE));
  from_[i].resize(m.msg_hdr.msg_namelen);
  co_return std::pair{std::span<const std::uint8_t>(buffers_.data() + i * kReceiveBuffer, m.msg_len),
                      from_[i]};
}

// Until the own socket is readable or another loop calls for help.
asio::awaitable<asio::error_code> DatagramReader::sleep() {
  if (group_->size() < 2) {
    asio::error_code ec;
    co_await me_.socket->async_wait(Udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  if (!me_.nudge) me_.nudge.emplace(co_await asio::this_coro::executor);
  me_.nudge->expires_at(asio::steady_timer::time_point::max());
  me_.asleep.store(true, std::memory_order_release);
  // A call for help made before the flag could be seen is not missed.
  if (group_->others_backlogged(self_)) {
    me_.asleep.store(false, std::memory_order_relaxed);
    co_return asio::error_code{};
  }
  auto readable = me_.socket->async_wait(Udp::socket::wait_read, asio::experimental::deferred);
  auto nudged = me_.nudge->async_wait(asio::experimental::deferred);
  auto [order, read_ec, nudge_ec] =
      co_await asio::experimental::make_parallel_group(std::move(readable), std::move(nudged))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)nudge_ec;
  me_.asleep.store(false, std::memory_order_relaxed);
  group_->woke();
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return asio::error::operation_aborted;
  if (order[0] == 0) co_return read_ec;
  co_return asio::error_code{};  // woken to help
}

}  // namespace koru_dns::server::detail
