#include "koru_transport/kcptun/kcp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_transport::kcptun {

using koru_common::fail;

namespace {

// a is before b (wrapping 32-bit order).
bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
std::int32_t diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

KcpError err(KcpErrorKind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
  return KcpError{kind, a, b, std::nullopt};
}

}  // namespace

std::string KcpError::message() const {
  switch (kind) {
    case KcpErrorKind::ConvInconsistent:
      return fmt::format("conv inconsistent, expected {}, found {}", a, b);
    case KcpErrorKind::InvalidMtu:
      return fmt::format("invalid mtu {}", a);
    case KcpErrorKind::InvalidSegmentSize:
      return fmt::format("invalid segment size {}", a);
    case KcpErrorKind::InvalidMss:
      return fmt::format("invalid mss {}", a);
    case KcpErrorKind::InvalidSegmentDataSize:
      return fmt::format("invalid segment data size, expected {}, found {}", a, b);
    case KcpErrorKind::IoError:
      return io ? io->message() : std::string("io error");
    case KcpErrorKind::NeedUpdate:
      return "need to call update() once";
    case KcpErrorKind::RecvQueueEmpty:
      return "recv queue is empty";
    case KcpErrorKind::ExpectingFragment:
      return "expecting fragment";
    case KcpErrorKind::UnsupportedCmd:
      return fmt::format("command {} is not supported", a);
    case KcpErrorKind::UserBufTooBig:
      return "user's send buffer is too big";
    case KcpErrorKind::UserBufTooSmall:
      return "user's recv buffer is too small";
    case KcpErrorKind::EmptySend:
      return "empty send buffer";
  }
  return {};
}

std::string KcpError::debug() const {
  switch (kind) {
    case KcpErrorKind::ConvInconsistent:
      return fmt::format("ConvInconsistent({}, {})", a, b);
    case KcpErrorKind::InvalidMtu:
      return fmt::format("InvalidMtu({})", a);
    case KcpErrorKind::InvalidSegmentSize:
      return fmt::format("InvalidSegmentSize({})", a);
    case KcpErrorKind::InvalidMss:
      return fmt::format("InvalidMss({})", a);
    case KcpErrorKind::InvalidSegmentDataSize:
      return fmt::format("InvalidSegmentDataSize({}, {})", a, b);
    case KcpErrorKind::IoError:
      return fmt::format("IoError({})", message());
    case KcpErrorKind::NeedUpdate:
      return "NeedUpdate";
    case KcpErrorKind::RecvQueueEmpty:
      return "RecvQueueEmpty";
    case KcpErrorKind::ExpectingFragment:
      return "ExpectingFragment";
    case KcpErrorKind::UnsupportedCmd:
      return fmt::format("UnsupportedCmd({})", a);
    case KcpErrorKind::UserBufTooBig:
      return "UserBufTooBig";
    case KcpErrorKind::UserBufTooSmall:
      return "UserBufTooSmall";
    case KcpErrorKind::EmptySend:
      return "EmptySend";
  }
  return {};
}

void KcpSegment::encode(std::vector<std::uint8_t>& out) const {
  put32(out, conv);
  out.push_back(cmd);
  out.push_back(frg);
  out.push_back(static_cast<std::uint8_t>(wnd));
  out.push_back(static_cast<std::uint8_t>(wnd >> 8));
  put32(out, ts);
  put32(out, sn);
  put32(out, una);
  put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

std::string KcpSegment::debug() const {
  return fmt::format(
      "KcpSegment {{ conv: {}, cmd: {}, frg: {}, wnd: {}, ts: {}, sn: {}, una: {}, resendts: {}, rto: {}, "
      "fastack: {}, xmit: {}, acked: {}, data: {} bytes }}",
      conv, cmd, frg, wnd, ts, sn, una, resendts, rto, fastack, xmit, acked, data.size());
}

Kcp::Kcp(std::uint32_t conv, KcpOutput output) : conv_(conv), output_(std::move(output)) {
  buffer_.reserve((mtu_ + kHeader) * 3);
}

void Kcp::set_nodelay(std::int32_t nodelay, std::int32_t resend, std::int32_t nc, std::uint32_t interval) {
  nodelay_ = nodelay != 0;
  rx_minrto_ = nodelay_ ? 30 : 100;
  interval_ = std::clamp<std::uint32_t>(interval, 10, 5000);
  if (resend >= 0) fastresend_ = static_cast<std::uint32_t>(resend);
  nocwnd_ = nc != 0;
}

void Kcp::set_wndsize(std::uint32_t snd, std::uint32_t rcv) {
  if (snd) snd_wnd_ = snd;
  if (rcv) rcv_wnd_ = rcv;
}

KcpResult<void> Kcp::set_mtu(std::size_t mtu) {
  if (mtu < 25) {
    koru_common::log::debug(kKcpTarget, fmt::format("set_mtu mtu={} invalid", mtu));
    return fail(err(KcpErrorKind::InvalidMtu, mtu));
  }
  mtu_ = mtu;
  mss_ = mtu - kHeader;
  buffer_.reserve((mtu_ + kHeader) * 3);
  return {};
}

KcpResult<std::size_t> Kcp::send(std::span<const std::uint8_t> data) {
  if (mss_ == 0) return fail(err(KcpErrorKind::InvalidMss, 0));
  std::size_t rest = std::min(data.size(), 255 * mss_);
  std::size_t taken = 0;
  if (stream_ && !snd_queue_.empty() && snd_queue_.back().data.size() < mss_) {
    KcpSegment& last = snd_queue_.back();
    const std::size_t n = std::min(mss_ - last.data.size(), rest);
    KORU_LOG(Trace, kKcpTarget,
             fmt::format("send stream mss={} last length={} extend={}", mss_, last.data.size(), n));
    last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    last.frg = 0;
    taken = n;
    rest -= n;
    if (rest == 0) return taken;
  }
  const std::size_t count = rest <= mss_ ? 1 : (rest + mss_ - 1) / mss_;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(rest, mss_);
    KcpSegment seg;
    seg.data.assign(data.begin() + static_cast<std::ptrdiff_t>(taken),
                    data.begin() + static_cast<std::ptrdiff_t>(taken + n));
    seg.frg = stream_ ? 0 : static_cast<std::uint8_t>(count - 1 - i);
    snd_queue_.push_back(std::move(seg));
    taken += n;
    rest -= n;
  }
  return taken;
}

std::optional<std::size_t> Kcp::peek_size() const {
  if (rcv_queue_.empty()) return std::nullopt;
  const KcpSegment& first = rcv_queue_.front();
  if (first.frg == 0) return first.data.size();
  if (first.frg >= rcv_queue_.size()) return std::nullopt;
  std::size_t size = 0;
  for (const KcpSegment& s : rcv_queue_) {
    size += s.data.size();
    if (s.frg == 0) break;
  }
  return size;
}

KcpResult<std::size_t> Kcp::recv(std::span<std::uint8_t> buf) {
  const auto size = peek_size();
  if (!size) return std::size_t{0};
  if (buf.size() < *size) {
    koru_common::log::debug(kKcpTarget,
                            fmt::format("recv peeksize={} bufsize={} too small", *size, buf.size()));
    return fail(err(KcpErrorKind::UserBufTooSmall));
  }
  const bool fast_recover = rcv_queue_.size() >= rcv_wnd_;
  std::size_t at = 0;
  while (!rcv_queue_.empty()) {
    KcpSegment seg = std::move(rcv_queue_.front());
    rcv_queue_.pop_front();
    std::copy(seg.data.begin(), seg.data.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
    at += seg.data.size();
    KORU_LOG(Trace, kKcpTarget, fmt::format("recv sn={}", seg.sn));
    if (seg.frg == 0) break;
  }
  move_ready_segments();
  if (fast_recover && rcv_queue_.size() < rcv_wnd_) probe_ |= 2;
  return at;
}

std::size_t Kcp::move_ready_segments() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
  return rcv_buf_.size();
}

void Kcp::update_rtt(std::int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta >> 3;
    delta = delta < 0 ? -delta : delta;
    if (rtt < rx_srtt_ - rx_rttvar_)
      rx_rttvar_ += (delta - rx_rttvar_) >> 5;
    else
      rx_rttvar_ += (delta - rx_rttvar_) >> 2;
  }
  const std::int64_t rto =
      std::int64_t{rx_srtt_} + std::max<std::int64_t>(interval_, std::int64_t{rx_rttvar_} * 4);
  rx_rto_ =
      static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(rto, rx_minrto_), 60000));
}

KcpResult<std::size_t> Kcp::input(std::span<const std::uint8_t> data, bool regular, bool ack_no_delay) {
  KORU_LOG(Trace, kKcpTarget, fmt::format("[RI] {} bytes", data.size()));
  if (data.size() < kHeader) {
    koru_common::log::debug(kKcpTarget,
                            fmt::format("input bufsize={} too small, at least {}", data.size(), kHeader));
    return fail(err(KcpErrorKind::InvalidSegmentSize, data.size()));
  }
  const std::uint32_t prev_una = snd_una_;
  bool flush_needed = false, ack_seen = false;
  std::uint32_t latest = 0;
  std::size_t off = 0;
  while (data.size() - off >= kHeader) {
    const std::uint8_t* p = data.data() + off;
    const std::uint32_t conv = le32(p);
    if (conv != conv_) {
      koru_common::log::debug(kKcpTarget,
                              fmt::format("input conv={} expected conv={} not match", conv, conv_));
      return fail(err(KcpErrorKind::ConvInconsistent, conv_, conv));
    }
    const std::uint8_t cmd = p[4], frg = p[5];
    const std::uint16_t wnd = static_cast<std::uint16_t>(p[6] | (p[7] << 8));
    const std::uint32_t ts = le32(p + 8), sn = le32(p + 12), una = le32(p + 16), len = le32(p + 20);
    off += kHeader;
    const std::size_t remaining = data.size() - off;
    if (remaining < len) {
      koru_common::log::debug(
          kKcpTarget, fmt::format("input bufsize={} payload length={} remaining={} not match", data.size(),
                                  len, remaining));
      return fail(err(KcpErrorKind::InvalidSegmentDataSize, len, remaining));
    }
    if (cmd < kCmdPush || cmd > kCmdWins) {
      koru_common::log::debug(kKcpTarget, fmt::format("input cmd={} unrecognized", cmd));
      return fail(err(KcpErrorKind::UnsupportedCmd, cmd));
    }
    if (regular) rmt_wnd_ = wnd;
    // Acknowledged by una.
    bool removed = false;
    while (!snd_buf_.empty() && before(snd_buf_.front().sn, una)) {
      snd_buf_.pop_front();
      removed = true;
    }
    if (removed) flush_needed = true;
    snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn;
    switch (cmd) {
      case kCmdAck: {
        ack_seen = true;
        latest = ts;
        if (!before(sn, snd_una_) && before(sn, snd_nxt_)) {
          for (KcpSegment& s : snd_buf_) {
            if (s.sn == sn) {
              s.acked = true;
              s.data = {};
              break;
            }
            if (before(sn, s.sn)) break;
          }
          for (KcpSegment& s : snd_buf_) {
            if (before(sn, s.sn)) break;
            if (s.sn != sn && !before(ts, s.ts) && s.fastack != 0xFFFFFFFF) {
              ++s.fastack;
              if (s.fastack >= fastresend_) flush_needed = true;
            }
          }
        }
        KORU_LOG(Trace, kKcpTarget,
                 fmt::format("input ack: sn={} rtt={} rto={}", sn, diff(current_, ts), rx_rto_));
        break;
      }
      case kCmdPush: {
        KORU_LOG(Trace, kKcpTarget, fmt::format("input psh: sn={} ts={}", sn, ts));
        if (before(sn, rcv_nxt_ + rcv_wnd_)) {
          acklist_.emplace_back(sn, ts);
          if (!before(sn, rcv_nxt_)) {
            bool dup = false;
            auto it = rcv_buf_.end();
            while (it != rcv_buf_.begin()) {
              auto prev = std::prev(it);
              if (prev->sn == sn) {
                dup = true;
                break;
              }
              if (before(prev->sn, sn)) break;
              it = prev;
            }
            if (!dup) {
              KcpSegment seg;
              seg.conv = conv;
              seg.cmd = cmd;
              seg.frg = frg;
              seg.wnd = wnd;
              seg.ts = ts;
              seg.sn = sn;
              seg.una = una;
              seg.data.assign(p + kHeader, p + kHeader + len);
              rcv_buf_.insert(it, std::move(seg));
            }
          }
          move_ready_segments();
        }
        break;
      }
      case kCmdWask:
        KORU_LOG(Trace, kKcpTarget, "input probe");
        probe_ |= 2;
        break;
      case kCmdWins:
        KORU_LOG(Trace, kKcpTarget, fmt::format("input wins: {}", wnd));
        break;
    }
    off += len;
  }
  if (regular && ack_seen && diff(current_, latest) >= 0) update_rtt(diff(current_, latest));
  if (!nocwnd_ && before(prev_una, snd_una_) && cwnd_ < rmt_wnd_) {
    const auto mss = static_cast<std::uint32_t>(mss_);
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      incr_ = std::max(incr_, mss);
      incr_ += mss * mss / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss ? mss : 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  if (flush_needed) {
    if (auto f = flush_now(true); !f) return fail(std::move(f.error()));
  } else if ((ack_no_delay && !acklist_.empty()) || acklist_.size() >= mtu_ / kHeader) {
    if (auto f = flush_now(false); !f) return fail(std::move(f.error()));
  }
  return off;
}

KcpResult<void> Kcp::emit() {
  if (buffer_.empty()) return {};
  const std::size_t n = output_ ? output_(buffer_) : buffer_.size();
  const std::size_t size = buffer_.size();
  buffer_.clear();
  if (n < size) {
    KcpError e = err(KcpErrorKind::IoError);
    e.io = koru_common::IoError(koru_common::IoErrorKind::WriteZero, "failed to write whole buffer");
    return fail(std::move(e));
  }
  return {};
}

KcpResult<void> Kcp::make_room(std::size_t n) {
  if (buffer_.size() + n > mtu_) return emit();
  return {};
}

KcpResult<void> Kcp::flush() {
  if (!updated_) {
    koru_common::log::debug(kKcpTarget, "flush updated() must be called at least once");
    return fail(err(KcpErrorKind::NeedUpdate));
  }
  return flush_now(true);
}

KcpResult<void> Kcp::flush_now(bool full) {
  const std::uint32_t free_wnd =
      rcv_queue_.size() < rcv_wnd_ ? rcv_wnd_ - static_cast<std::uint32_t>(rcv_queue_.size()) : 0;
  KcpSegment t;
  t.conv = conv_;
  t.cmd = kCmdAck;
  t.wnd = static_cast<std::uint16_t>(free_wnd);
  t.una = rcv_nxt_;
  for (std::size_t i = 0; i < acklist_.size(); ++i) {
    if (auto r = make_room(kHeader); !r) return r;
    const auto [sn, ts] = acklist_[i];
    if (!before(sn, rcv_nxt_) || i + 1 == acklist_.size()) {
      t.sn = sn;
      t.ts = ts;
      t.encode(buffer_);
    }
  }
  acklist_.clear();
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = 500;
      ts_probe_ = current_ + 500;
    } else if (!before(current_, ts_probe_)) {
      probe_wait_ = std::max<std::uint32_t>(probe_wait_, 500);
      probe_wait_ += probe_wait_ / 2;
      probe_wait_ = std::min<std::uint32_t>(probe_wait_, 120000);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= 1;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & 1) {
    if (auto r = make_room(kHeader); !r) return r;
    t.cmd = kCmdWask;
    t.encode(buffer_);
  }
  if (probe_ & 2) {
    if (auto r = make_room(kHeader); !r) return r;
    t.cmd = kCmdWins;
    t.encode(buffer_);
  }
  probe_ = 0;
  std::uint32_t wnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) wnd = std::min(wnd, cwnd_);
  std::size_t moved = 0;
  while (before(snd_nxt_, snd_una_ + wnd) && !snd_queue_.empty()) {
    KcpSegment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.conv = conv_;
    seg.cmd = kCmdPush;
    seg.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(seg));
    ++moved;
  }
  bool change = false, lost = false;
  const std::uint32_t resent = fastresend_ != 0 ? fastresend_ : 0xFFFFFFFF;
  if (full) {
    for (KcpSegment& s : snd_buf_) {
      if (s.acked) continue;
      bool send = false;
      if (s.xmit == 0) {
        s.rto = rx_rto_;
        s.resendts = current_ + rx_rto_;
        send = true;
      } else if ((s.fastack != 0xFFFFFFFF && s.fastack >= resent) ||
                 (moved == 0 && s.fastack >= 1 && s.fastack <= 0xFFFFFFFE)) {
        s.fastack = 0xFFFFFFFF;
        s.rto = rx_rto_;
        s.resendts = current_ + rx_rto_;
        change = true;
        send = true;
      } else if (!before(current_, s.resendts)) {
        s.rto += nodelay_ ? (rx_rto_ >> 1) : rx_rto_;
        s.fastack = 0;
        s.resendts = current_ + s.rto;
        lost = true;
        send = true;
      }
      if (!send) continue;
      ++s.xmit;
      s.ts = current_;
      s.wnd = static_cast<std::uint16_t>(free_wnd);
      s.una = rcv_nxt_;
      if (auto r = make_room(kHeader + s.data.size()); !r) return r;
      s.encode(buffer_);
      if (s.xmit >= dead_link_) state_ = 0xFFFFFFFF;
    }
  }
  if (auto r = emit(); !r) return r;
  if (!nocwnd_) {
    if (change) {
      ssthresh_ = std::max<std::uint32_t>((snd_nxt_ - snd_una_) / 2, 2);
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * static_cast<std::uint32_t>(mss_);
    }
    if (lost) {
      ssthresh_ = std::max<std::uint32_t>(wnd / 2, 2);
      cwnd_ = 1;
      incr_ = static_cast<std::uint32_t>(mss_);
    }
    if (cwnd_ == 0) {
      cwnd_ = 1;
      incr_ = static_cast<std::uint32_t>(mss_);
    }
  }
  return {};
}

KcpResult<void> Kcp::update(std::uint32_t now) {
  current_ = now;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = now;
  }
  std::int32_t slap = diff(now, ts_flush_);
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = now;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    if (!before(now, ts_flush_)) ts_flush_ = now + interval_;
    return flush();
  }
  return {};
}

}  // namespace koru_transport::kcptun
