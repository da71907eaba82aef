#include "vless/conn.hpp"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_proxy::vless {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyError;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::vless::conn";

}  // namespace

Result<Destination, std::string> destination_address(const koru_common::Metadata& metadata) {
  const std::string_view host = metadata.host.view();
  if (!host.empty()) {
    if (host.size() > 255) {
      std::size_t cut = std::min<std::size_t>(20, host.size());
      while (cut > 0 && (static_cast<unsigned char>(host[cut]) & 0xC0) == 0x80) --cut;
      return fail(fmt::format("vless: domain '{}…' is {} bytes; max 255 (would be silently truncated)",
                              host.substr(0, cut), host.size()));
    }
    return Destination(Domain{std::string(host)});
  }
  if (metadata.destination_ip) {
    if (metadata.destination_ip->is_v4()) return Destination(metadata.destination_ip->to_v4());
    return Destination(metadata.destination_ip->to_v6());
  }
  return Destination(Domain{});
}

void write_flow_addon(std::vector<std::uint8_t>& out, std::optional<std::string_view> flow) {
  if (flow && *flow == kVisionFlow) {
    out.push_back(0x12);
    out.push_back(0x0A);
    out.push_back(0x10);
    out.insert(out.end(), flow->begin(), flow->end());
  } else {
    out.push_back(0x00);
  }
}

void write_request_header(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 16>& user_id,
                          std::optional<std::string_view> flow, Command command, std::uint16_t port,
                          const Destination& destination) {
  out.push_back(0x00);
  out.insert(out.end(), user_id.begin(), user_id.end());
  write_flow_addon(out, flow);
  out.push_back(static_cast<std::uint8_t>(command));
  if (command == Command::Mux) return;
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  if (const auto* d = std::get_if<Domain>(&destination)) {
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(d->name.size()));
    out.insert(out.end(), d->name.begin(), d->name.end());
  } else if (const auto* v4 = std::get_if<asio::ip::address_v4>(&destination)) {
    out.push_back(0x01);
    const auto b = v4->to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(0x03);
    const auto b = std::get<asio::ip::address_v6>(destination).to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

std::unique_ptr<VlessConn> VlessConn::new_deferred(koru_common::ProxyStreamPtr inner,
                                                   const std::array<std::uint8_t, 16>& user_id,
                                                   std::optional<std::string_view> flow, Command command,
                                                   std::uint16_t port, const Destination& destination) {
  std::unique_ptr<VlessConn> conn(new VlessConn(std::move(inner)));
  write_request_header(conn->pending_, user_id, flow, command, port, destination);
  return conn;
}

asio::awaitable<IoResult<std::unique_ptr<VlessConn>>> VlessConn::send_header_now(
    koru_common::ProxyStreamPtr inner, const std::array<std::uint8_t, 16>& user_id, Command command,
    std::uint16_t port, const Destination& destination) {
  std::unique_ptr<VlessConn> conn(new VlessConn(std::move(inner)));
  std::vector<std::uint8_t> header;
  write_request_header(header, user_id, std::nullopt, command, port, destination);
  koru_common::log::debug(kTarget, fmt::format("VLESS: writing {} byte request header", header.size()));
  if (auto w = co_await koru_common::write_all(*conn->inner_, header); !w) co_return fail(std::move(w.error()));
  if (auto f = co_await conn->inner_->flush(); !f) co_return fail(std::move(f.error()));
  koru_common::log::debug(kTarget, "VLESS: request header sent, response will be read lazily");
  co_return conn;
}

asio::awaitable<void> VlessConn::wait_for_writer() {
  while (writing_) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    waiters_.push_back(&timer);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::erase(waiters_, &timer);
  }
}

void VlessConn::writer_finished() {
  writing_ = false;
  for (auto* t : waiters_) t->cancel();
}

asio::awaitable<IoResult<std::size_t>> VlessConn::write(std::span<const std::uint8_t> data) {
  if (pending_.empty() && !writing_) co_return co_await inner_->write(data);
  // The header is still to go (or a read is sending it): one sender at a time,
  // so the header leaves once and before any payload.
  co_await wait_for_writer();
  writing_ = true;
  auto r = co_await write_with_header(data);
  writer_finished();
  co_return r;
}

asio::awaitable<IoResult<std::size_t>> VlessConn::write_with_header(std::span<const std::uint8_t> data) {
  while (!pending_.empty()) {
    const std::size_t n = pending_.size();
    joined_.clear();
    joined_.reserve(n + data.size());
    joined_.insert(joined_.end(), pending_.begin(), pending_.end());
    joined_.insert(joined_.end(), data.begin(), data.end());
    auto w = co_await inner_->write(joined_);
    if (!w) {
      pending_.clear();
      co_return fail(std::move(w.error()));
    }
    const std::size_t c = *w;
    if (c == 0) co_return fail(IoError(IoErrorKind::WriteZero, "vless: failed to write deferred request header"));
    if (c < n) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(c));
      continue;
    }
    pending_.clear();
    flush_pending_ = true;
    // Never report more than this call's buffer.
    if (data.empty() || c > n) co_return std::min(c - n, data.size());
  }
  if (data.empty()) co_return std::size_t{0};
  co_return co_await inner_->write(data);
}

asio::awaitable<IoResult<void>> VlessConn::send_pending(bool for_read) {
  // A read need not wait for a write that is sending the header: the
  // response can only follow it.
  if (writing_ && for_read) co_return IoResult<void>{};
  co_await wait_for_writer();
  if (!pending_.empty()) {
    writing_ = true;
    auto w = co_await write_with_header({});
    writer_finished();
    if (!w) co_return fail(std::move(w.error()));
  }
  if (flush_pending_ && !writing_) {
    if (auto f = co_await inner_->flush(); !f) co_return fail(std::move(f.error()));
    flush_pending_ = false;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> VlessConn::read(std::span<std::uint8_t> buf) {
  if (auto s = co_await send_pending(true); !s) co_return fail(std::move(s.error()));
  if (response_pending_) {
    std::array<std::uint8_t, 2> head{};
    std::size_t got = 0;
    while (got < 2) {
      auto n = co_await inner_->read(std::span<std::uint8_t>(head).subspan(got));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "vless: server closed before response header"));
      got += *n;
    }
    if (head[0] != 0x00) {
      co_return fail(IoError(IoErrorKind::InvalidData,
                             fmt::format("vless: version mismatch: expected 0x00, got {:#04x}", head[0])));
    }
    std::vector<std::uint8_t> scratch(head[1]);
    got = 0;
    while (got < scratch.size()) {
      auto n = co_await inner_->read(std::span<std::uint8_t>(scratch).subspan(got));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "vless: EOF during addon discard"));
      got += *n;
    }
    response_pending_ = false;
    koru_common::log::debug(kTarget, "VLESS: response header consumed lazily");
  }
  co_return co_await inner_->read(buf);
}

asio::awaitable<IoResult<void>> VlessConn::flush() {
  if (auto s = co_await send_pending(); !s) co_return fail(std::move(s.error()));
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> VlessConn::shutdown() {
  if (auto s = co_await send_pending(); !s) co_return fail(std::move(s.error()));
  co_return co_await inner_->shutdown();
}

// ---- VlessPacketConn ----

VlessPacketConn::VlessPacketConn(asio::any_io_executor executor, koru_common::ProxyStreamPtr stream,
                                 koru_common::SocketAddr source)
    : shared_(std::make_shared<Shared>(std::move(stream))), source_(source) {}

namespace {

// Reads all of `buf`; a zero-byte read gives `eof`.
asio::awaitable<Result<void, ProxyError>> fill(koru_common::ProxyStream& s, std::span<std::uint8_t> buf,
                                               ProxyError eof) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read(buf.subspan(got));
    if (!n) co_return fail(ProxyError::io(std::move(n.error())));
    if (*n == 0) co_return fail(std::move(eof));
    got += *n;
  }
  co_return Result<void, ProxyError>{};
}

}  // namespace

asio::awaitable<Result<koru_common::Received, ProxyError>> VlessPacketConn::recv_from(std::span<std::uint8_t> buf) {
  auto s = shared_;
  auto turn = co_await s->desync.take(s->recv_lock);
  if (!turn) co_return fail(std::move(turn.error()));
  if (!s->header_consumed) {
    std::array<std::uint8_t, 2> head{};
    if (auto r = co_await fill(*s->stream, head,
                               ProxyError::proxy("vless: server closed after header — check UUID and server config"));
        !r) {
      co_return fail(std::move(r.error()));
    }
    if (head[0] != 0) {
      const std::string v = fmt::format("{:#04x}", head[0]);
      koru_common::log::warn(kTarget,
                             "vless: response version mismatch (expected 0x00) — check UUID and whether a TLS "
                             "layer is required",
                             {{"version", v}});
      co_return fail(ProxyError::proxy(fmt::format("vless: version mismatch: expected 0x00, got {}", v)));
    }
    std::vector<std::uint8_t> addon(head[1]);
    if (auto r = co_await fill(*s->stream, addon, ProxyError::proxy("vless: server closed mid response-header addon"));
        !r) {
      co_return fail(std::move(r.error()));
    }
    s->header_consumed = true;
  }
  std::array<std::uint8_t, 2> len{};
  if (auto r = co_await fill(*s->stream, len,
                             ProxyError::io(IoError(IoErrorKind::UnexpectedEof,
                                                    "vless: EOF while reading UDP packet length")));
      !r) {
    co_return fail(std::move(r.error()));
  }
  const std::size_t n = (std::size_t(len[0]) << 8) | len[1];
  s->payload.resize(n);
  if (auto r = co_await fill(*s->stream, s->payload,
                             ProxyError::io(IoError(IoErrorKind::UnexpectedEof,
                                                    "vless: EOF while reading UDP packet payload")));
      !r) {
    co_return fail(std::move(r.error()));
  }
  turn->complete();
  if (n > buf.size()) {
    co_return fail(ProxyError::proxy(
        fmt::format("vless: UDP packet ({} bytes) exceeds read buffer ({} bytes)", n, buf.size())));
  }
  if (n) std::memcpy(buf.data(), s->payload.data(), n);
  co_return koru_common::Received{n, source_};
}

asio::awaitable<Result<std::size_t, ProxyError>> VlessPacketConn::send_to(std::span<const std::uint8_t> data,
                                                                          koru_common::SocketAddr) {
  auto s = shared_;
  if (auto ok = s->desync.check(); !ok) co_return fail(std::move(ok.error()));
  if (data.size() > 65535) {
    co_return fail(ProxyError::proxy(fmt::format("vless udp: datagram {}B exceeds u16 frame limit", data.size())));
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + data.size());
  frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  auto turn = co_await s->desync.take(s->send_lock);
  if (!turn) co_return fail(std::move(turn.error()));
  if (auto w = co_await koru_common::write_all(*s->stream, frame); !w)
    co_return fail(ProxyError::io(std::move(w.error())));
  // The frame is whole: a flush that fails or is abandoned leaves the stream in step.
  turn->complete();
  if (auto f = co_await s->stream->flush(); !f) co_return fail(ProxyError::io(std::move(f.error())));
  co_return data.size();
}

koru_common::IoResult<koru_common::SocketAddr> VlessPacketConn::local_addr() const {
  return fail(IoError(IoErrorKind::Unsupported, "VlessPacketConn has no local UDP addr (UDP-over-TCP)"));
}

}  // namespace koru_proxy::vless
