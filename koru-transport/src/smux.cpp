#include "koru_transport/smux.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include <koru_common/sync/lock.hpp>

namespace koru_transport::smux {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {

constexpr std::string_view kTarget = "koru_transport::smux";

struct StreamState {
  explicit StreamState(std::uint32_t id) : sid(id) {}
  std::uint32_t sid;
  std::deque<std::uint8_t> buf;
  bool fin_received = false;
  bool fin_sent = false;
  koru_common::sync::Notify ready;
};

std::array<std::uint8_t, kHeader> header(std::uint8_t cmd, std::uint16_t len, std::uint32_t sid) {
  return {kVersion,
          cmd,
          static_cast<std::uint8_t>(len),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(sid),
          static_cast<std::uint8_t>(sid >> 8),
          static_cast<std::uint8_t>(sid >> 16),
          static_cast<std::uint8_t>(sid >> 24)};
}

IoError closed_error() { return IoError(IoErrorKind::BrokenPipe, "smux: session closed"); }

}  // namespace

struct Session::State : std::enable_shared_from_this<Session::State> {
  State(const asio::any_io_executor& ex, koru_common::ProxyStreamPtr c, SessionConfig cfg)
      : executor(ex), carrier(std::move(c)), config(cfg), keepalive_timer(ex) {}

  asio::any_io_executor executor;
  koru_common::ProxyStreamPtr carrier;
  SessionConfig config;
  mutable std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::uint32_t next_id = 1;
  bool closed = false;
  bool orphaned = false;
  std::optional<IoError> error;
  koru_common::sync::AsyncLock write_lock;
  asio::steady_timer keepalive_timer;
  asio::cancellation_signal stop_reader;

  void close() {
    std::vector<std::shared_ptr<StreamState>> all;
    {
      std::lock_guard g(mu);
      if (closed) return;
      closed = true;
      for (auto& [id, st] : streams) all.push_back(st);
    }
    for (auto& st : all) st->ready.notify();
    asio::post(executor, [self = shared_from_this()] {
      self->stop_reader.emit(asio::cancellation_type::all);
      self->keepalive_timer.cancel();
    });
  }

  // Writes one frame whole; frames of concurrent writers never interleave.
  asio::awaitable<IoResult<void>> write_frame(std::uint8_t cmd, std::uint32_t sid,
                                              std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame(kHeader + payload.size());
    const auto h = header(cmd, static_cast<std::uint16_t>(payload.size()), sid);
    std::copy(h.begin(), h.end(), frame.begin());
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeader);
    const bool held = co_await write_lock.lock();
    if (!held) co_return fail(IoError::from_error_code(asio::error::operation_aborted));
    IoResult<void> r = IoResult<void>{};
    {
      std::lock_guard g(mu);
      if (closed) r = fail(error ? *error : closed_error());
    }
    if (r) r = co_await koru_common::write_all(*carrier, frame);
    write_lock.unlock();
    if (!r) {
      {
        std::lock_guard g(mu);
        if (!error) error = r.error();
      }
      close();
    }
    co_return r;
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    std::array<std::uint8_t, kHeader> h{};
    std::vector<std::uint8_t> payload;
    for (;;) {
      auto r = co_await koru_common::read_exact(*carrier, h);
      if (r && h[0] != kVersion)
        r = fail(IoError(IoErrorKind::InvalidData, fmt::format("smux: invalid protocol version {}", h[0])));
      const std::size_t len = h[2] | (h[3] << 8);
      const std::uint32_t sid = h[4] | (h[5] << 8) | (h[6] << 16) | (static_cast<std::uint32_t>(h[7]) << 24);
      if (r) {
        payload.resize(len);
        if (len > 0) r = co_await koru_common::read_exact(*carrier, payload);
      }
      if (!r) {
        KORU_LOG(Debug, kTarget, fmt::format("smux: session ends: {}", r.error().message()));
        {
          std::lock_guard g(mu);
          if (!error) error = r.error();
        }
        close();
        co_return;
      }
      std::shared_ptr<StreamState> st;
      {
        std::lock_guard g(mu);
        if (closed) co_return;
        auto it = streams.find(sid);
        if (it != streams.end()) st = it->second;
        if (st && h[1] == kPsh) st->buf.insert(st->buf.end(), payload.begin(), payload.end());
        if (st && h[1] == kFin) st->fin_received = true;
      }
      if (st && (h[1] == kPsh || h[1] == kFin)) st->ready.notify();
    }
  }

  asio::awaitable<void> keepalive() {
    auto self = shared_from_this();
    for (;;) {
      keepalive_timer.expires_after(config.keepalive_interval);
      asio::error_code ec;
      co_await keepalive_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard g(mu);
        if (closed) co_return;
      }
      if (!(co_await write_frame(kNop, 0, {}))) co_return;
    }
  }

  void forget(std::uint32_t sid) {
    bool close_now = false;
    {
      std::lock_guard g(mu);
      streams.erase(sid);
      close_now = orphaned && streams.empty();
    }
    if (close_now) close();
  }
};

namespace {

class SmuxStream final : public koru_common::ProxyStream {
 public:
  SmuxStream(std::shared_ptr<Session::State> s, std::shared_ptr<StreamState> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  ~SmuxStream() override {
    bool send_fin = false;
    {
      std::lock_guard g(s_->mu);
      send_fin = !st_->fin_sent && !s_->closed;
      st_->fin_sent = true;
    }
    if (send_fin) {
      asio::co_spawn(
          s_->executor,
          [s = s_, sid = st_->sid]() -> asio::awaitable<void> {
            (void)co_await s->write_frame(kFin, sid, {});
            s->forget(sid);
          },
          asio::detached);
    } else {
      s_->forget(st_->sid);
    }
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      {
        std::lock_guard g(s_->mu);
        if (!st_->buf.empty() || buf.empty()) {
          const std::size_t n = std::min(buf.size(), st_->buf.size());
          std::copy_n(st_->buf.begin(), n, buf.begin());
          st_->buf.erase(st_->buf.begin(), st_->buf.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (st_->fin_received || s_->closed) co_return std::size_t{0};
      }
      co_await st_->ready.wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return fail(IoError(IoErrorKind::Interrupted, "smux: read cancelled"));
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    {
      std::lock_guard g(s_->mu);
      if (st_->fin_sent) co_return fail(IoError(IoErrorKind::BrokenPipe, "smux: stream closed"));
    }
    if (data.empty()) co_return std::size_t{0};
    const std::size_t frame = std::clamp<std::size_t>(s_->config.frame_size, 1, 65535);
    const std::size_t n = std::min(data.size(), frame);
    auto r = co_await s_->write_frame(kPsh, st_->sid, data.first(n));
    if (!r) co_return fail(r.error());
    co_return n;
  }

  asio::awaitable<IoResult<void>> flush() override { co_return co_await s_->carrier->flush(); }

  asio::awaitable<IoResult<void>> shutdown() override {
    {
      std::lock_guard g(s_->mu);
      if (st_->fin_sent) co_return IoResult<void>{};
      st_->fin_sent = true;
    }
    auto r = co_await s_->write_frame(kFin, st_->sid, {});
    if (!r) co_return r;
    co_return co_await s_->carrier->flush();
  }

 private:
  std::shared_ptr<Session::State> s_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace

IoResult<std::shared_ptr<Session>> Session::create(const asio::any_io_executor& executor,
                                                   koru_common::ProxyStreamPtr carrier,
                                                   SessionConfig config) {
  if (config.frame_size == 0)
    return fail(IoError(IoErrorKind::InvalidInput, "smux: max frame size must be positive"));
  auto state = std::make_shared<State>(executor, std::move(carrier), config);
  asio::co_spawn(executor, state->reader(),
                 asio::bind_cancellation_slot(state->stop_reader.slot(), asio::detached));
  if (config.keepalive_interval.count() > 0) asio::co_spawn(executor, state->keepalive(), asio::detached);
  return std::make_shared<Session>(std::move(state));
}

Session::~Session() {
  bool close_now = false;
  {
    std::lock_guard g(state_->mu);
    state_->orphaned = true;
    close_now = state_->streams.empty();
  }
  if (close_now) state_->close();
}

asio::awaitable<IoResult<koru_common::ProxyStreamPtr>> Session::open_stream() {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard g(state_->mu);
    if (state_->closed) co_return fail(state_->error ? *state_->error : closed_error());
    state_->next_id += 2;
    st = std::make_shared<StreamState>(state_->next_id);
    state_->streams.emplace(st->sid, st);
  }
  auto r = co_await state_->write_frame(kSyn, st->sid, {});
  if (!r) {
    state_->forget(st->sid);
    co_return fail(r.error());
  }
  co_return std::make_unique<SmuxStream>(state_, std::move(st));
}

void Session::close() { state_->close(); }

bool Session::is_closed() const noexcept {
  std::lock_guard g(state_->mu);
  return state_->closed;
}

std::size_t Session::stream_count() const {
  std::lock_guard g(state_->mu);
  return state_->streams.size();
}

}  // namespace koru_transport::smux
