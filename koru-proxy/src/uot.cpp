#include "uot.hpp"

#include <utility>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <koru_common/net.hpp>

#include <koru_common/sync/lock.hpp>
#include "desync_guard.hpp"

namespace koru_proxy::uot {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyError;
using koru_common::Result;
using koru_common::SocketAddr;

struct KcptunUotPacketConn::State {
  State(koru_common::ProxyStreamPtr s, SilentEnd end) : stream(std::move(s)), on_silent_end(std::move(end)) {}
  koru_common::ProxyStreamPtr stream;
  SilentEnd on_silent_end;
  // Set by the first whole frame received.
  std::atomic<bool> replied{false};
  koru_common::sync::AsyncLock read_lock, write_lock;
  DesyncState desync{&ProxyError::other};
  std::mutex mu;
  std::optional<SocketAddr> last_target;
};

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

KcptunUotPacketConn::KcptunUotPacketConn(koru_common::ProxyStreamPtr stream, SilentEnd on_silent_end)
    : state_(std::make_shared<State>(std::move(stream), std::move(on_silent_end))) {}

KcptunUotPacketConn::~KcptunUotPacketConn() = default;

bool KcptunUotPacketConn::desynced() const noexcept { return state_->desync.desynced(); }

koru_common::IoResult<SocketAddr> KcptunUotPacketConn::local_addr() const {
  return SocketAddr{asio::ip::address_v4::any(), 0};
}

asio::awaitable<Result<koru_common::Received, ProxyError>> KcptunUotPacketConn::recv_from(
    std::span<std::uint8_t> buf) {
  auto s = state_;
  auto turn = co_await s->desync.take(s->read_lock);
  if (!turn) co_return fail(std::move(turn.error()));
  auto& st = *s->stream;
  auto eof = [](const IoError& e) {
    return ProxyError::io(
        e.kind() == IoErrorKind::UnexpectedEof ? IoError(IoErrorKind::UnexpectedEof, "early eof") : e);
  };
  std::uint8_t family = 0;
  if (auto r = co_await koru_common::read_exact(st, std::span(&family, 1)); !r) {
    if (r.error().kind() == IoErrorKind::UnexpectedEof && !s->replied.load()) {
      // Ended cleanly before a single reply: a server that does not carry
      // datagrams. The connection is spent like any that failed a read.
      if (auto tell = std::exchange(s->on_silent_end, {})) tell();
      co_return fail(ProxyError::io(IoError(
          IoErrorKind::UnexpectedEof, "udp-over-tcp: the server ended the stream before any reply")));
    }
    co_return fail(eof(r.error()));
  }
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
  turn->complete();
  s->replied.store(true);
  co_return koru_common::Received{n, from};
}

asio::awaitable<Result<std::size_t, ProxyError>> KcptunUotPacketConn::send_to(
    std::span<const std::uint8_t> data, SocketAddr target) {
  auto s = state_;
  if (auto ok = s->desync.check(); !ok) co_return fail(std::move(ok.error()));
  if (data.size() >= 65536)
    co_return fail(ProxyError::other(fmt::format("kcptun uot: datagram too large ({})", data.size())));
  const auto frame = encode_frame(target, data);
  auto turn = co_await s->desync.take(s->write_lock);
  if (!turn) co_return fail(std::move(turn.error()));
  {
    std::lock_guard g(s->mu);
    s->last_target = target;
  }
  if (auto r = co_await koru_common::write_all(*s->stream, frame); !r)
    co_return fail(ProxyError::io(r.error()));
  turn->complete();
  if (auto r = co_await s->stream->flush(); !r) co_return fail(ProxyError::io(r.error()));
  co_return data.size();
}

}  // namespace koru_proxy::uot
