// The UDP side of the Trojan outbound: datagrams framed on the stream of a
// UDP associate (atyp addr port length(2) CRLF payload), with the desync rule
// for a frame left half read or written.

#include <mutex>

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>

#include <koru_common/sync/lock.hpp>
#include "desync_guard.hpp"
#include "socks_addr.hpp"
#include "trojan/adapter.hpp"

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
using koru_common::SocketAddr;

namespace {

class TrojanPacketConn final : public koru_common::PacketConn {
 public:
  TrojanPacketConn(ProxyStreamPtr stream, std::optional<std::pair<std::string, std::uint16_t>> fixed)
      : stream_(std::move(stream)), fixed_(std::move(fixed)) {}

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           SocketAddr target) override {
    if (auto ok = desync_.check(); !ok) co_return fail(std::move(ok.error()));
    if (data.size() > 65535) {
      co_return fail(ProxyError::proxy(fmt::format("trojan udp: packet too large ({} > {})", data.size(), 65535)));
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(data.size() + 280);
    if (fixed_) {
      frame.push_back(0x03);
      frame.push_back(static_cast<std::uint8_t>(fixed_->first.size()));
      frame.insert(frame.end(), fixed_->first.begin(), fixed_->first.end());
      socks_addr::append_port(frame, fixed_->second);
    } else {
      socks_addr::append(frame, target);
    }
    socks_addr::append_port(frame, static_cast<std::uint16_t>(data.size()));
    frame.push_back(0x0D);
    frame.push_back(0x0A);
    frame.insert(frame.end(), data.begin(), data.end());
    auto turn = co_await desync_.take(write_lock_);
    if (!turn) co_return fail(std::move(turn.error()));
    auto w = co_await koru_common::write_all(*stream_, frame);
    if (!w) co_return fail(ProxyError::io(std::move(w.error())));
    auto f = co_await stream_->flush();
    if (!f) co_return fail(ProxyError::io(std::move(f.error())));
    turn->complete();
    {
      std::lock_guard lock(last_mu_);
      last_sent_ = target;
    }
    co_return data.size();
  }

  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    auto turn = co_await desync_.take(read_lock_);
    if (!turn) co_return fail(std::move(turn.error()));
    auto got = co_await read_frame(buf);
    if (got) turn->complete();
    co_return got;
  }

  koru_common::IoResult<SocketAddr> local_addr() const override {
    return fail(IoError(IoErrorKind::Unsupported, "trojan udp: the association has no local UDP address"));
  }

 private:
  asio::awaitable<Result<void, ProxyError>> read_exact(std::span<std::uint8_t> buf) {
    auto r = co_await koru_common::read_exact(*stream_, buf);
    if (!r) {
      if (r.error().kind() == IoErrorKind::UnexpectedEof)
        co_return fail(ProxyError::io(IoError(IoErrorKind::UnexpectedEof, "early eof")));
      co_return fail(ProxyError::io(std::move(r.error())));
    }
    co_return Result<void, ProxyError>{};
  }

  asio::awaitable<Result<koru_common::Received, ProxyError>> read_frame(std::span<std::uint8_t> buf) {
    // Room for the longest piece read into it: a 255-byte name and its port.
    std::array<std::uint8_t, 255 + 2> head{};
    if (auto ok = co_await read_exact(std::span(head).first(1)); !ok) co_return fail(std::move(ok.error()));
    SocketAddr source;
    auto port_of = [](const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); };
    switch (head[0]) {
      case 0x01: {
        if (auto ok = co_await read_exact(std::span(head).first(6)); !ok) co_return fail(std::move(ok.error()));
        asio::ip::address_v4::bytes_type b;
        std::copy_n(head.begin(), 4, b.begin());
        source = SocketAddr{asio::ip::address_v4(b), port_of(head.data() + 4)};
        break;
      }
      case 0x04: {
        if (auto ok = co_await read_exact(std::span(head).first(18)); !ok) co_return fail(std::move(ok.error()));
        asio::ip::address_v6::bytes_type b;
        std::copy_n(head.begin(), 16, b.begin());
        source = SocketAddr{asio::ip::address_v6(b), port_of(head.data() + 16)};
        break;
      }
      case 0x03: {
        if (auto ok = co_await read_exact(std::span(head).first(1)); !ok) co_return fail(std::move(ok.error()));
        const std::size_t n = head[0];
        if (auto ok = co_await read_exact(std::span(head).first(n + 2)); !ok) co_return fail(std::move(ok.error()));
        const std::string_view name(reinterpret_cast<const char*>(head.data()), n);
        const std::uint16_t port = port_of(head.data() + n);
        if (auto bad = koru_common::unicode_text::check_utf8(name)) {
          co_return fail(ProxyError::proxy(fmt::format("trojan udp: bad domain utf8: {}", bad->description)));
        }
        asio::error_code ec;
        auto ip = asio::ip::make_address(std::string(name), ec);
        if (!ec) {
          source = SocketAddr{ip, port};
        } else {
          // A name the server gave back: the target last sent to when the
          // ports agree, else the unspecified address.
          std::lock_guard lock(last_mu_);
          if (last_sent_ && last_sent_->port == port) source = *last_sent_;
          else source = SocketAddr{asio::ip::address_v4::any(), port};
        }
        break;
      }
      default:
        co_return fail(ProxyError::proxy(fmt::format("trojan udp: unknown ATYP {:#x}", head[0])));
    }
    if (auto ok = co_await read_exact(std::span(head).first(4)); !ok) co_return fail(std::move(ok.error()));
    if (head[2] != 0x0D || head[3] != 0x0A) {
      co_return fail(ProxyError::proxy(
          fmt::format("trojan udp: expected CRLF, got [{}, {}]", unsigned{head[2]}, unsigned{head[3]})));
    }
    const std::size_t length = port_of(head.data());
    const std::size_t kept = std::min(length, buf.size());
    if (auto ok = co_await read_exact(buf.first(kept)); !ok) co_return fail(std::move(ok.error()));
    if (kept < length) {
      std::vector<std::uint8_t> scratch(length - kept);
      if (auto ok = co_await read_exact(scratch); !ok) co_return fail(std::move(ok.error()));
    }
    co_return koru_common::Received{kept, source};
  }

  ProxyStreamPtr stream_;
  std::optional<std::pair<std::string, std::uint16_t>> fixed_;
  koru_common::sync::AsyncLock read_lock_;
  koru_common::sync::AsyncLock write_lock_;
  DesyncState desync_;
  std::mutex last_mu_;
  std::optional<SocketAddr> last_sent_;
};

}  // namespace

namespace trojan {

PacketConnPtr make_packet_conn(ProxyStreamPtr stream,
                               std::optional<std::pair<std::string, std::uint16_t>> fixed_target) {
  return std::make_shared<TrojanPacketConn>(std::move(stream), std::move(fixed_target));
}

}  // namespace trojan
}  // namespace koru_proxy
