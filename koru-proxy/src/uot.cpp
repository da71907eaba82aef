#include "koru_proxy/uot.hpp"

#include <deque>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <koru_common/net.hpp>

namespace koru_proxy::uot {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyError;
using koru_common::Result;
using koru_common::SocketAddr;

namespace {

constexpr std::string_view kDesynced = "udp-over-tcp: connection desynced by an earlier incomplete frame";

// A lock held across waits; the token travels through a one-slot channel.
class Lock {
 public:
  explicit Lock(const asio::any_io_executor& ex) : ch_(ex, 1) { (void)ch_.try_send(asio::error_code{}, 0); }
  asio::awaitable<void> lock() {
    asio::error_code ec;
    (void)co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  void unlock() { (void)ch_.try_send(asio::error_code{}, 0); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> ch_;
};

}  // namespace

struct KcptunUotPacketConn::State {
  explicit State(koru_common::ProxyStreamPtr s) : stream(std::move(s)) {}
  koru_common::ProxyStreamPtr stream;
  std::optional<Lock> read_lock, write_lock;
  std::once_flag locks_made;
  std::atomic<bool> desynced{false};
  std::mutex mu;
  std::optional<SocketAddr> last_target;

  void make_locks(const asio::any_io_executor& ex) {
    std::call_once(locks_made, [&] {
      read_lock.emplace(ex);
      write_lock.emplace(ex);
    });
  }
};

namespace {

// Marks the connection desynced unless the frame was finished; also when the
// coroutine holding it is destroyed while suspended.
struct FrameGuard {
  std::atomic<bool>& desynced;
  bool complete = false;
  ~FrameGuard() {
    if (!complete) desynced = true;
  }
};

struct Unlock {
  Lock& lock;
  ~Unlock() { lock.unlock(); }
};

}  // namespace

std::vector<std::uint8_t> encode_frame(const SocketAddr& target, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 16 + 4 + payload.size());
  auto ip = target.ip;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    out.push_back(0);
    const auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(1);
    const auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(target.port >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

KcptunUotPacketConn::KcptunUotPacketConn(koru_common::ProxyStreamPtr stream)
    : state_(std::make_shared<State>(std::move(stream))) {}

KcptunUotPacketConn::~KcptunUotPacketConn() = default;

bool KcptunUotPacketConn::desynced() const noexcept { return state_->desynced.load(); }

koru_common::IoResult<SocketAddr> KcptunUotPacketConn::local_addr() const {
  return SocketAddr{asio::ip::address_v4::any(), 0};
}

asio::awaitable<Result<koru_common::Received, ProxyError>> KcptunUotPacketConn::recv_from(
    std::span<std::uint8_t> buf) {
  auto s = state_;
  if (s->desynced) co_return fail(ProxyError::other(std::string(kDesynced)));
  s->make_locks(co_await asio::this_coro::executor);
  co_await s->read_lock->lock();
  Unlock unlock{*s->read_lock};
  if (s->desynced) co_return fail(ProxyError::other(std::string(kDesynced)));
  FrameGuard guard{s->desynced};
  auto& st = *s->stream;
  auto eof = [](const IoError& e) {
    return ProxyError::io(
        e.kind() == IoErrorKind::UnexpectedEof ? IoError(IoErrorKind::UnexpectedEof, "early eof") : e);
  };
  std::uint8_t family = 0;
  if (auto r = co_await koru_common::read_exact(st, std::span(&family, 1)); !r)
    co_return fail(eof(r.error()));
  SocketAddr from{asio::ip::address_v4::any(), 0};
  std::optional<std::string> name;
  if (family == 0) {
    asio::ip::address_v4::bytes_type b{};
    if (auto r = co_await koru_common::read_exact(st, b); !r) co_return fail(eof(r.error()));
    from.ip = asio::ip::address_v4(b);
  } else if (family == 1) {
    asio::ip::address_v6::bytes_type b{};
    if (auto r = co_await koru_common::read_exact(st, b); !r) co_return fail(eof(r.error()));
    from.ip = asio::ip::address_v6(b);
  } else if (family == 2) {
    std::uint8_t len = 0;
    if (auto r = co_await koru_common::read_exact(st, std::span(&len, 1)); !r) co_return fail(eof(r.error()));
    std::string text(len, '\0');
    if (auto r = co_await koru_common::read_exact(
            st, std::span(reinterpret_cast<std::uint8_t*>(text.data()), len));
        !r)
      co_return fail(eof(r.error()));
    name = std::move(text);
  } else {
    co_return fail(ProxyError::other(fmt::format("uot: unknown address type {}", family)));
  }
  std::array<std::uint8_t, 4> tail{};
  if (auto r = co_await koru_common::read_exact(st, tail); !r) co_return fail(eof(r.error()));
  from.port = static_cast<std::uint16_t>((tail[0] << 8) | tail[1]);
  const std::size_t len = (tail[2] << 8) | tail[3];
  if (name) {
    if (auto ip = koru_common::net::parse_ip_literal(*name)) {
      from.ip = *ip;
    } else {
      // A name that is no address reads as the last target sent to when the
      // ports agree: replies then match the request they answer.
      std::lock_guard g(s->mu);
      if (s->last_target && s->last_target->port == from.port) from.ip = s->last_target->ip;
    }
  }
  std::size_t n = len;
  if (len <= buf.size()) {
    if (auto r = co_await koru_common::read_exact(st, buf.first(len)); !r) co_return fail(eof(r.error()));
  } else {
    std::vector<std::uint8_t> whole(len);
    if (auto r = co_await koru_common::read_exact(st, whole); !r) co_return fail(eof(r.error()));
    std::copy_n(whole.begin(), buf.size(), buf.begin());
    n = buf.size();
  }
  guard.complete = true;
  co_return koru_common::Received{n, from};
}

asio::awaitable<Result<std::size_t, ProxyError>> KcptunUotPacketConn::send_to(
    std::span<const std::uint8_t> data, SocketAddr target) {
  auto s = state_;
  if (s->desynced) co_return fail(ProxyError::other(std::string(kDesynced)));
  if (data.size() >= 65536)
    co_return fail(ProxyError::other(fmt::format("kcptun uot: datagram too large ({})", data.size())));
  const auto frame = encode_frame(target, data);
  s->make_locks(co_await asio::this_coro::executor);
  co_await s->write_lock->lock();
  Unlock unlock{*s->write_lock};
  if (s->desynced) co_return fail(ProxyError::other(std::string(kDesynced)));
  {
    std::lock_guard g(s->mu);
    s->last_target = target;
  }
  FrameGuard guard{s->desynced};
  if (auto r = co_await koru_common::write_all(*s->stream, frame); !r)
    co_return fail(ProxyError::io(r.error()));
  guard.complete = true;
  if (auto r = co_await s->stream->flush(); !r) co_return fail(ProxyError::io(r.error()));
  co_return data.size();
}

}  // namespace koru_proxy::uot
