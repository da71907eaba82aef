#include "koru_transport/kcptun/conn.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include <koru_common/sync/wake.hpp>
#include "koru_transport/kcptun/cipher.hpp"
#include "koru_transport/kcptun/fec.hpp"
#include "koru_transport/kcptun/kcp.hpp"

namespace koru_transport::kcptun {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

constexpr std::string_view kConnTarget = "koru_transport::kcptun::conn";
constexpr std::size_t kQueueLimit = 512;
constexpr std::size_t kMaxDatagram = 1500;

bool time_came(std::uint32_t now, std::uint32_t at) { return static_cast<std::int32_t>(now - at) >= 0; }

std::uint32_t until(std::uint32_t now, std::uint32_t at) {
  const auto d = static_cast<std::int32_t>(at - now);
  return d > 0 ? static_cast<std::uint32_t>(d) : 0;
}

// An ICMP port-unreachable of an earlier datagram, as a connected UDP socket reports it.
bool refused(const IoError& e) {
  // Errors of asio's own category arrive as Other with the system's text.
  return e.kind() == IoErrorKind::ConnectionRefused || e.raw_os_error() == ECONNREFUSED ||
         e.message().starts_with(std::strerror(ECONNREFUSED));
}

IoError kcp_io(const KcpError& e) { return IoError(IoErrorKind::Other, e.message()); }

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

IoError cancelled_error() { return IoError(IoErrorKind::Interrupted, "kcp: operation cancelled"); }

}  // namespace

std::uint32_t kcp_ms(const koru_common::time::TimeSource& time) noexcept {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.now().time_since_epoch()).count());
}

std::array<std::uint8_t, 32> session_key(std::string_view password) {
  static constexpr std::string_view kSalt = "kcp-go";
  std::array<std::uint8_t, 32> out{};
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), password.size(),
                         reinterpret_cast<const std::uint8_t*>(kSalt.data()), kSalt.size(), 4096, out.size(),
                         out.data());
  return out;
}

struct KcpConn::Core : std::enable_shared_from_this<KcpConn::Core> {
  Core(const asio::any_io_executor& ex, koru_common::DatagramSocketPtr sock, KcpCipher c, std::uint32_t conv,
       std::size_t d, std::size_t p, bool fec,
       std::shared_ptr<koru_common::time::TimeSource> clk)
      : executor(ex),
        socket(std::move(sock)),
        cipher(std::move(c)),
        kcp(conv, [this](std::span<const std::uint8_t> pkt) { return offer(pkt); }),
        decoder(fec ? d : 1, fec ? p : 1),
        time(std::move(clk)),
        timer(ex) {
    if (fec) encoder.emplace(d, p, cipher.header_size());
    last_refill = std::chrono::steady_clock::now();
  }

  asio::any_io_executor executor;
  koru_common::DatagramSocketPtr socket;
  KcpCipher cipher;
  mutable std::mutex mu;
  Kcp kcp;
  std::optional<FecEncoder> encoder;
  FecDecoder decoder;
  std::shared_ptr<koru_common::time::TimeSource> time;
  std::uint32_t clock() const noexcept { return kcp_ms(*time); }
  std::deque<std::vector<std::uint8_t>> outq;   // KCP packets from the control block
  std::deque<std::vector<std::uint8_t>> sendq;  // sealed datagrams
  std::deque<std::uint8_t> rbuf;
  std::vector<std::uint8_t> msg;
  std::uint64_t rate = 0;
  std::size_t queue_limit = kQueueLimit;
  double tokens = 0;
  std::chrono::steady_clock::time_point last_refill;
  bool closed = false;
  // The peer stopped acknowledging: closed for good, and reads end the
  // stream once the bytes already here are read.
  bool dead = false;
  bool stopped = false;
  bool ack_no_delay = false;
  std::optional<IoError> error;
  KcpConnStats stats;
  asio::steady_timer timer;
  koru_common::sync::Notify kick, read_ready, write_ready;
  asio::cancellation_signal stop_recv, stop_drive;

  std::size_t offer(std::span<const std::uint8_t> pkt) {
    if (outq.size() >= queue_limit) {
      KORU_LOG(Trace, kKcpTarget, "kcp: output sink full — datagram dropped (KCP retransmits)");
      return pkt.size();
    }
    outq.emplace_back(pkt.begin(), pkt.end());
    return pkt.size();
  }

  void wake_all() {
    read_ready.notify();
    write_ready.notify();
  }

  void pump_outbox() {
    while (!outq.empty()) {
      auto pkt = std::move(outq.front());
      outq.pop_front();
      if (sendq.size() >= queue_limit) {
        KORU_LOG(Trace, kConnTarget, "kcp: outbox full — datagram dropped (KCP retransmits)");
        continue;
      }
      if (!encoder) {
        std::vector<std::uint8_t> dg(cipher.header_size() + pkt.size(), 0);
        std::copy(pkt.begin(), pkt.end(), dg.begin() + static_cast<std::ptrdiff_t>(cipher.header_size()));
        cipher.seal(dg);
        sendq.push_back(std::move(dg));
      } else {
        for (auto& dg : encoder->encode(pkt)) {
          cipher.seal(dg);
          sendq.push_back(std::move(dg));
        }
      }
    }
  }

  // Moves whole messages into the read buffer up to the flow-control limit.
  bool fill_read_buffer() {
    const std::size_t limit = std::max<std::size_t>(kcp.mss(), std::size_t{kcp.rcv_wnd()} * kcp.mss());
    bool moved = false;
    while (rbuf.size() < limit) {
      auto size = kcp.peek_size();
      if (!size) break;
      msg.resize(*size);
      auto n = kcp.recv(msg);
      if (!n) break;
      rbuf.insert(rbuf.end(), msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(*n));
      moved = true;
    }
    return moved;
  }

  void process(std::span<std::uint8_t> datagram) {
    ++stats.datagrams_received;
    auto opened = cipher.open(datagram);
    if (!opened) {
      ++stats.datagrams_rejected;
      return;
    }
    auto bytes = *opened;
    (void)kcp.update(clock());
    const bool fec_packet =
        bytes.size() >= 6 && (static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8)) == kFecData ||
                              static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8)) == kFecParity);
    if (!fec_packet) {
      (void)kcp.input(bytes, true, ack_no_delay);
    } else if (bytes.size() >= 8) {
      auto out = decoder.decode(bytes);
      if (out.immediate) (void)kcp.input(*out.immediate, true, ack_no_delay);
      for (auto& pkt : out.rebuilt) {
        ++stats.rebuilt;
        (void)kcp.input(pkt, false, ack_no_delay);
      }
    }
    pump_outbox();
  }

  // Steps 1 to 4 of a tick; the error ends the session's progress.
  std::optional<IoError> tick_locked(std::uint32_t& deadline_ms) {
    const std::uint32_t now = clock();
    if (auto r = kcp.update(now); !r)
      return IoError(IoErrorKind::Other, "kcp update: " + r.error().message());
    const std::uint32_t now2 = clock();
    std::uint32_t flush_at = kcp.ts_flush();
    if (static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(now2 - flush_at))) >= 10000)
      flush_at = now2;
    std::optional<std::uint32_t> earliest;
    bool due = time_came(now2, flush_at);
    for (const auto& seg : kcp.snd_buf()) {
      if (seg.acked || seg.xmit < 1) continue;
      const std::uint32_t left = until(now2, seg.resendts);
      if (!earliest || left < *earliest) earliest = left;
      if (left == 0) due = true;
    }
    if (due) {
      if (auto r = kcp.flush(); !r) return kcp_io(r.error());
    }
    if (kcp.state() != 0) {
      closed = true;
      dead = true;
      return IoError(IoErrorKind::TimedOut, "kcp: link dead (resend limit exceeded)");
    }
    pump_outbox();
    if (time_came(now2, flush_at)) {
      deadline_ms = 0;
    } else {
      deadline_ms = std::min(until(now2, flush_at), kcp.interval());
      if (earliest) deadline_ms = std::min(deadline_ms, *earliest);
    }
    return std::nullopt;
  }

  void fail_all(IoError e) {
    if (!error) error = std::move(e);
    wake_all();
  }

  asio::awaitable<void> receive_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(kMaxDatagram);
    for (;;) {
      auto n = co_await socket->recv(buf);
      std::lock_guard g(mu);
      if (stopped) co_return;
      // A connected UDP socket reports an ICMP port-unreachable of an earlier
      // datagram as a refused receive: the server is not up yet or restarts.
      // KCP resends; the link-dead limit ends the session if it stays away.
      if (!n && refused(n.error())) continue;
      if (!n) {
        fail_all(n.error());
        co_return;
      }
      if (*n == 0) continue;
      process(std::span(buf.data(), *n));
      fill_read_buffer();
      wake_all();
      kick.notify();
    }
  }

  asio::awaitable<void> drive_loop() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    for (;;) {
      std::uint32_t deadline = 0;
      std::vector<std::vector<std::uint8_t>> batch;
      {
        std::lock_guard g(mu);
        if (stopped || error) co_return;
        if (auto e = tick_locked(deadline)) {
          if (dead) {
            KORU_LOG(Debug, kConnTarget, e->message());
            wake_all();
          } else {
            fail_all(std::move(*e));
          }
          co_return;
        }
        if (rate != 0) {
          const auto now = std::chrono::steady_clock::now();
          const double secs = std::chrono::duration<double>(now - last_refill).count();
          tokens = std::min(tokens + secs * static_cast<double>(rate), static_cast<double>(rate));
          last_refill = now;
        }
        while (!sendq.empty() && (rate == 0 || tokens > 0)) {
          if (rate != 0) tokens -= static_cast<double>(sendq.front().size());
          stats.max_datagram = std::max(stats.max_datagram, sendq.front().size());
          batch.push_back(std::move(sendq.front()));
          sendq.pop_front();
        }
        if (rate != 0 && tokens <= 0 && !sendq.empty()) {
          const double wait = std::ceil(-tokens / static_cast<double>(rate) * 1000.0);
          deadline = std::min<std::uint32_t>(deadline,
                                             static_cast<std::uint32_t>(std::clamp(wait, 1.0, 4294967295.0)));
        }
      }
      for (auto& dg : batch) {
        auto r = co_await socket->send(dg);
        std::lock_guard g(mu);
        if (stopped) co_return;
        if (!r && refused(r.error())) continue;  // as on receive
        if (!r) {
          fail_all(r.error());
          co_return;
        }
        ++stats.datagrams_sent;
      }
      if (!batch.empty()) {
        std::lock_guard g(mu);
        wake_all();
      }
      if (deadline == 0 && !batch.empty()) continue;
      timer.expires_after(std::chrono::milliseconds(std::max<std::uint32_t>(deadline, 1)));
      asio::error_code ec;
      (void)co_await (kick.wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    }
  }

  void start() {
    asio::co_spawn(executor, receive_loop(), asio::bind_cancellation_slot(stop_recv.slot(), asio::detached));
    asio::co_spawn(executor, drive_loop(), asio::bind_cancellation_slot(stop_drive.slot(), asio::detached));
  }

  void stop() {
    {
      std::lock_guard g(mu);
      stopped = true;
    }
    asio::post(executor, [self = shared_from_this()] {
      self->stop_recv.emit(asio::cancellation_type::all);
      self->stop_drive.emit(asio::cancellation_type::all);
      self->kick.close();
      self->timer.cancel();
    });
  }
};

KcpConn::KcpConn(std::shared_ptr<Core> core) : core_(std::move(core)) { core_->start(); }

KcpConn::~KcpConn() { core_->stop(); }

KcpConnStats KcpConn::stats() const {
  std::lock_guard g(core_->mu);
  auto s = core_->stats;
  s.kcp_mtu = core_->kcp.mtu();
  s.mss = core_->kcp.mss();
  return s;
}

void KcpConn::poke() { core_->kick.notify(); }

asio::awaitable<IoResult<std::size_t>> KcpConn::read(std::span<std::uint8_t> buf) {
  auto& c = *core_;
  for (;;) {
    {
      std::lock_guard g(c.mu);
      if (!c.rbuf.empty() || buf.empty()) {
        const std::size_t n = std::min(buf.size(), c.rbuf.size());
        std::copy_n(c.rbuf.begin(), n, buf.begin());
        c.rbuf.erase(c.rbuf.begin(), c.rbuf.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.fill_read_buffer()) c.kick.notify();
        // A window that reopens is announced at the next tick.
        if (c.kcp.rcv_queue().empty()) c.kick.notify();
        co_return n;
      }
      if (c.error) co_return fail(*c.error);
      if (c.closed) co_return std::size_t{0};
    }
    co_await c.read_ready.wait();
    if (co_await cancelled()) co_return fail(cancelled_error());
  }
}

asio::awaitable<IoResult<std::size_t>> KcpConn::write(std::span<const std::uint8_t> data) {
  auto& c = *core_;
  for (;;) {
    {
      std::lock_guard g(c.mu);
      if (c.closed) co_return fail(IoError(IoErrorKind::BrokenPipe, "kcp: stream closed"));
      if (c.error) co_return fail(*c.error);
      if (data.empty()) co_return std::size_t{0};
      if (c.kcp.wait_snd() < c.kcp.snd_wnd()) {
        auto n = c.kcp.send(data);
        if (!n) co_return fail(kcp_io(n.error()));
        (void)c.kcp.update(c.clock());
        (void)c.kcp.flush();
        c.pump_outbox();
        c.kick.notify();
        co_return *n;
      }
    }
    co_await c.write_ready.wait();
    if (co_await cancelled()) co_return fail(cancelled_error());
  }
}

asio::awaitable<IoResult<void>> KcpConn::flush() {
  auto& c = *core_;
  for (;;) {
    {
      std::lock_guard g(c.mu);
      if (c.error) co_return fail(*c.error);
      (void)c.kcp.update(c.clock());
      (void)c.kcp.flush();
      c.pump_outbox();
      if (c.sendq.empty() || c.closed) co_return IoResult<void>{};
      c.kick.notify();
    }
    co_await c.write_ready.wait();
    if (co_await cancelled()) co_return fail(cancelled_error());
  }
}

asio::awaitable<IoResult<void>> KcpConn::shutdown() {
  auto r = co_await flush();
  if (!r) co_return r;
  std::lock_guard g(core_->mu);
  core_->closed = true;
  core_->wake_all();
  co_return IoResult<void>{};
}

IoResult<std::unique_ptr<KcpConn>> dial(const asio::any_io_executor& executor,
                                        koru_common::DatagramSocketPtr socket, std::uint32_t conv,
                                        const KcptunOptions& o,
                                        std::shared_ptr<koru_common::time::TimeSource> time) {
  socket->configure(o.sockbuf, static_cast<std::uint8_t>(std::min<std::uint32_t>(o.dscp, 255)));
  const auto key = session_key(o.key);
  if (o.crypt == "sm4")
    return fail(IoError(IoErrorKind::InvalidInput, "kcptun: crypt=sm4 is not supported by this build"));
  auto cipher = KcpCipher::from_name(o.crypt, key);
  const std::size_t h = cipher.header_size();
  const bool fec =
      o.datashard >= 1 && o.parityshard >= 1 && o.datashard <= 256 && o.parityshard <= 256 - o.datashard;
  const bool gcm = cipher.kind() == KcpCipher::Kind::Aead;
  const std::size_t m = std::min<std::size_t>(o.mtu, 1500);
  const std::size_t overhead = h + (gcm ? 16 : 0) + (fec ? 8 : 0);
  if (m <= overhead)
    return fail(IoError(IoErrorKind::InvalidInput,
                        fmt::format("kcp: mtu {} leaves no room for {}B overhead", m, overhead)));
  if (!time) time = koru_common::time::steady_time_source();
  auto core = std::make_shared<KcpConn::Core>(executor, std::move(socket), std::move(cipher), conv,
                                              o.datashard, o.parityshard, fec, std::move(time));
  core->kcp.set_nodelay(o.nodelay, o.resend, o.nc, static_cast<std::uint32_t>(std::max(o.interval, 0)));
  core->kcp.set_wndsize(o.sndwnd, o.rcvwnd);
  // One flush may emit a whole send window (and its parity) at once: the
  // queues hold twice that, so a wide window does not drop its own datagrams
  // before they reach the socket. 512 stays the floor.
  const std::size_t window = core->kcp.snd_wnd();
  const std::size_t per_window =
      fec ? window + (window + o.datashard - 1) / o.datashard * o.parityshard : window;
  core->queue_limit = std::max(kQueueLimit, 2 * per_window);
  if (auto r = core->kcp.set_mtu(m - overhead); !r) {
    KORU_LOG(Debug, kKcpTarget, fmt::format("set_mtu mtu={} invalid", m - overhead));
    return fail(kcp_io(r.error()));
  }
  core->rate = o.ratelimit;
  core->tokens = static_cast<double>(o.ratelimit);
  core->ack_no_delay = o.acknodelay;
  return std::make_unique<KcpConn>(std::move(core));
}

}  // namespace koru_transport::kcptun
