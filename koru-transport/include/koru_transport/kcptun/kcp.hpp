#pragma once
// The KCP protocol engine: a control block that turns an unreliable,
// unordered datagram service into a reliable, ordered byte stream, in the
// published KCP segment format that kcptun speaks. It owns no socket, timer
// or thread: its session feeds it datagrams and the clock, and takes the
// datagrams it emits through an output sink.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <koru_common/io_error.hpp>
#include <koru_common/result.hpp>

namespace koru_transport::kcptun {

inline constexpr std::string_view kKcpTarget = "koru_transport::kcptun::kcp";

enum class KcpErrorKind : std::uint8_t {
  ConvInconsistent,
  InvalidMtu,
  InvalidSegmentSize,
  InvalidMss,
  InvalidSegmentDataSize,
  IoError,
  NeedUpdate,
  RecvQueueEmpty,
  ExpectingFragment,
  UnsupportedCmd,
  UserBufTooBig,
  UserBufTooSmall,
  EmptySend,
};

struct KcpError {
  KcpErrorKind kind;
  std::uint64_t a = 0;  // first payload value (expected, mtu, size, cmd ...)
  std::uint64_t b = 0;  // second payload value (found)
  std::optional<koru_common::IoError> io;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const KcpError& x, const KcpError& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b && x.io == y.io;
  }
};

template <class T>
using KcpResult = koru_common::Result<T, KcpError>;

struct KcpSegment {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t resendts = 0;
  std::uint32_t rto = 0;
  std::uint32_t fastack = 0;
  std::uint32_t xmit = 0;
  bool acked = false;
  std::vector<std::uint8_t> data;

  void encode(std::vector<std::uint8_t>& out) const;
  std::string debug() const;
};

// The receiver of every datagram the control block emits; it reports the
// bytes it took (the session's sink always takes the whole datagram).
using KcpOutput = std::function<std::size_t(std::span<const std::uint8_t>)>;

class Kcp {
 public:
  static constexpr std::uint8_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;
  static constexpr std::uint32_t kHeader = 24;

  Kcp(std::uint32_t conv, KcpOutput output);

  void set_nodelay(std::int32_t nodelay, std::int32_t resend, std::int32_t nc, std::uint32_t interval);
  void set_wndsize(std::uint32_t snd, std::uint32_t rcv);
  KcpResult<void> set_mtu(std::size_t mtu);

  KcpResult<std::size_t> send(std::span<const std::uint8_t> data);
  std::optional<std::size_t> peek_size() const;
  KcpResult<std::size_t> recv(std::span<std::uint8_t> buf);
  KcpResult<std::size_t> input(std::span<const std::uint8_t> data, bool regular, bool ack_no_delay);
  KcpResult<void> update(std::uint32_t now);
  KcpResult<void> flush();
  KcpResult<void> flush_now(bool full);
  std::size_t wait_snd() const noexcept { return snd_queue_.size() + snd_buf_.size(); }
  std::size_t move_ready_segments();

  // Read by the session and the tests.
  std::uint32_t conv() const noexcept { return conv_; }
  std::size_t mtu() const noexcept { return mtu_; }
  std::size_t mss() const noexcept { return mss_; }
  std::uint32_t state() const noexcept { return state_; }
  std::uint32_t snd_wnd() const noexcept { return snd_wnd_; }
  std::uint32_t rcv_wnd() const noexcept { return rcv_wnd_; }
  std::uint32_t rmt_wnd() const noexcept { return rmt_wnd_; }
  std::uint32_t cwnd() const noexcept { return cwnd_; }
  std::uint32_t ssthresh() const noexcept { return ssthresh_; }
  std::uint32_t interval() const noexcept { return interval_; }
  std::uint32_t ts_flush() const noexcept { return ts_flush_; }
  std::uint32_t ts_probe() const noexcept { return ts_probe_; }
  std::uint32_t probe_wait() const noexcept { return probe_wait_; }
  std::uint32_t current() const noexcept { return current_; }
  std::uint32_t rx_rto() const noexcept { return rx_rto_; }
  std::int32_t rx_srtt() const noexcept { return rx_srtt_; }
  std::int32_t rx_rttvar() const noexcept { return rx_rttvar_; }
  std::uint32_t rx_minrto() const noexcept { return rx_minrto_; }
  std::uint32_t fastresend() const noexcept { return fastresend_; }
  std::uint32_t rcv_nxt() const noexcept { return rcv_nxt_; }
  std::uint32_t snd_una() const noexcept { return snd_una_; }
  std::uint32_t snd_nxt() const noexcept { return snd_nxt_; }
  bool updated() const noexcept { return updated_; }
  bool nodelay() const noexcept { return nodelay_; }
  bool nocwnd() const noexcept { return nocwnd_; }
  const std::deque<KcpSegment>& snd_queue() const noexcept { return snd_queue_; }
  const std::deque<KcpSegment>& snd_buf() const noexcept { return snd_buf_; }
  const std::deque<KcpSegment>& rcv_buf() const noexcept { return rcv_buf_; }
  const std::deque<KcpSegment>& rcv_queue() const noexcept { return rcv_queue_; }
  std::size_t acklist_size() const noexcept { return acklist_.size(); }
  void set_rmt_wnd(std::uint32_t w) noexcept { rmt_wnd_ = w; }

 private:
  KcpResult<void> make_room(std::size_t n);
  KcpResult<void> emit();
  void update_rtt(std::int32_t rtt);

  std::uint32_t conv_;
  std::size_t mtu_ = 1400;
  std::size_t mss_ = 1376;
  std::uint32_t state_ = 0;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rx_rttvar_ = 0, rx_srtt_ = 0;
  std::uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 32, rmt_wnd_ = 32, cwnd_ = 0;
  std::uint32_t probe_ = 0;
  std::uint32_t current_ = 0;
  std::uint32_t interval_ = 100;
  std::uint32_t ts_flush_ = 100;
  std::uint32_t ts_probe_ = 0, probe_wait_ = 0;
  std::uint32_t dead_link_ = 20;
  std::uint32_t incr_ = 0;
  std::uint32_t fastresend_ = 0;
  bool nodelay_ = false, updated_ = false, nocwnd_ = false, stream_ = true;
  std::deque<KcpSegment> snd_queue_, snd_buf_, rcv_buf_, rcv_queue_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acklist_;
  std::vector<std::uint8_t> buffer_;
  KcpOutput output_;
};

}  // namespace koru_transport::kcptun
