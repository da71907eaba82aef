/*
 * Pools multiplexed sessions and opens TCP streams and UDP flows on them. A dial picks a
 * destination, choose_entry() reserves a place on a pooled session or has setup_session() dial and
 * build a new one, and open_on_entry() opens on it, trying another session on failure. The result
 * is wrapped in a MuxStream or CountedPacketConn, whose destructor gives the place back. A
 * MuxStream can also move to a new session, replaying what it sent, while the server has not yet
 * answered it. Pool choices are serialised by pool_lock_, and the pool's data is guarded by
 * pool_mu_.
 */
#include "mux/client.hpp"

#include <openssl/rand.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_transport/smux.hpp>

#include "mux/brutal.hpp"
#include "mux/h2mux.hpp"
#include "mux/muxcool/session.hpp"
#include "mux/padding.hpp"
#include "mux/yamux.hpp"

namespace koru_proxy::mux {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
namespace smux = koru_transport::smux;

namespace {

constexpr std::string_view kLogTarget = "koru_proxy::mux";

// Gives nullopt for text that is not an IP literal, which callers take to mean a domain name. The
// error_code overload keeps such text from throwing.
std::optional<asio::ip::address> ip_literal(std::string_view text) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// The smux kind: the session of the multiplexing client's fixed configuration.
class SmuxSession final : public MuxSession {
 public:
  explicit SmuxSession(smux::SessionPtr s) : s_(std::move(s)) {}
  MuxProtocol protocol() const noexcept override { return MuxProtocol::Smux; }
  bool is_closed() const noexcept override { return s_->is_closed(); }
  void close() override { s_->shutdown(); }
  asio::awaitable<IoResult<ProxyStreamPtr>> open_stream(std::string_view destination, std::uint16_t port,
                                                        bool udp) override {
    // Encoded before the stream is opened, so a name too long to encode fails without using up a
    // stream.
    auto header = encode_stream_request(destination, port, udp);
    if (!header) co_return fail(std::move(header.error()));
    auto opening = smux::Session::open_stream(s_);
    auto stream = co_await std::move(opening);
    if (!stream) co_return stream;
    if (auto w = co_await koru_common::write_all(**stream, *header); !w) co_return fail(std::move(w.error()));
    if (auto f = co_await (*stream)->flush(); !f) co_return fail(std::move(f.error()));
    co_return stream;
  }

 private:
  smux::SessionPtr s_;
};

// Writes the stream request on a freshly opened stream of a sing-mux kind.
asio::awaitable<IoResult<ProxyStreamPtr>> with_request(IoResult<ProxyStreamPtr> stream,
                                                       std::string_view destination, std::uint16_t port,
                                                       bool udp, bool flush) {
  // Takes the open's result as it is, error included, so a failed open passes straight through.
  if (!stream) co_return stream;
  auto header = encode_stream_request(destination, port, udp);
  if (!header) co_return fail(std::move(header.error()));
  if (auto w = co_await koru_common::write_all(**stream, *header); !w) co_return fail(std::move(w.error()));
  // Without the flush the header may still sit in the stream's buffer when this returns, so
  // success does not mean that the server has seen it.
  if (flush) {
    if (auto f = co_await (*stream)->flush(); !f) co_return fail(std::move(f.error()));
  }
  co_return stream;
}

// The yamux and h2mux kinds: a stream of the session carries the request
// header first. yamux flushes it; h2mux sends it with the stream's first
// data (one CONNECT request per stream). A session that received go-away
// (GOAWAY) takes no new streams and leaves the pool; both tell a stream the
// server refused unseen (ConnectionRefused), which opens again elsewhere.
template <class Session, MuxProtocol kProtocol, bool kFlushRequest>
class RequestMuxSession final : public MuxSession {
 public:
  explicit RequestMuxSession(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  MuxProtocol protocol() const noexcept override { return kProtocol; }
  bool is_closed() const noexcept override { return s_->closed(); }
  // Separate from is_closed(): streams already running may go on in a session that takes no new
  // ones. choose_entry() drops such an entry from the pool without closing it.
  bool exhausted() const noexcept override { return !s_->usable(); }
  void close() override { s_->close(); }
  bool tells_refused() const noexcept override { return true; }
  bool took_streams() const noexcept override {
    // Detected at compile time, so a Session type without this member still fits the template and
    // reports false.
    if constexpr (requires { s_->took_streams(); })
      return s_->took_streams();
    else
      return false;
  }
  asio::awaitable<IoResult<ProxyStreamPtr>> open_stream(std::string_view destination, std::uint16_t port,
                                                        bool udp) override {
    // Used only as a check, ahead of the open; with_request() encodes the header again once there
    // is a stream to write it to.
    if (auto header = encode_stream_request(destination, port, udp); !header)
      co_return fail(std::move(header.error()));
    auto opening = s_->open_stream();
    auto stream = co_await std::move(opening);
    // The destination goes on as a view, so the caller's string has to outlive this await. The
    // openers in MuxClient refer to a string in their own coroutine frame, which is suspended
    // meanwhile.
    auto requesting = with_request(std::move(stream), destination, port, udp, kFlushRequest);
    co_return co_await std::move(requesting);
  }

 private:
  std::shared_ptr<Session> s_;
};
using YamuxMuxSession = RequestMuxSession<yamux::Session, MuxProtocol::Yamux, true>;
using H2muxMuxSession = RequestMuxSession<h2mux::Session, MuxProtocol::H2mux, false>;

// The mux.cool kind: destinations travel in its own frames, so no request
// header and no status byte; a session out of ids, or whose requests the
// server has left unanswered (a carrier gone dead without a word), leaves
// the pool.
class MuxcoolMuxSession final : public MuxSession {
 public:
  explicit MuxcoolMuxSession(muxcool::SessionPtr s) : s_(std::move(s)) {}
  MuxProtocol protocol() const noexcept override { return MuxProtocol::Muxcool; }
  bool is_closed() const noexcept override { return s_->closed(); }
  bool exhausted() const noexcept override { return s_->ids_exhausted() || s_->unanswered(); }
  void close() override { s_->close(); }
  // With no status byte, MuxStream hands the first byte it reads to the caller as data.
  bool answers_status() const noexcept override { return false; }
  // The UDP flag is ignored here; UDP flows of this kind go through open_packet_conn().
  asio::awaitable<IoResult<ProxyStreamPtr>> open_stream(std::string_view destination, std::uint16_t port,
                                                        bool) override {
    auto opening = s_->open_stream(std::string(destination), port);
    co_return co_await std::move(opening);
  }
  asio::awaitable<IoResult<koru_common::PacketConnPtr>> open_packet_conn(
      std::string_view destination, std::uint16_t port, koru_common::SocketAddr source) override {
    auto opening = s_->open_packet_conn(std::string(destination), port, source);
    co_return co_await std::move(opening);
  }

 private:
  muxcool::SessionPtr s_;
};

// A packet connection of a pooled session, counted as one of its streams.
class CountedPacketConn final : public koru_common::PacketConn {
 public:
  CountedPacketConn(koru_common::PacketConnPtr inner, PoolEntryPtr entry)
      : inner_(std::move(inner)), entry_(std::move(entry)) {}
  // Gives back the place that choose_entry() reserved. close() leaves the count alone, so a closed
  // connection that is still held goes on counting as a stream of its session.
  ~CountedPacketConn() override { entry_->streams.fetch_sub(1, std::memory_order_acq_rel); }
  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    return inner_->recv_from(buf);
  }
  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           koru_common::SocketAddr target) override {
    return inner_->send_to(data, target);
  }
  IoResult<koru_common::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  Result<void, ProxyError> close() override { return inner_->close(); }

 private:
  koru_common::PacketConnPtr inner_;
  PoolEntryPtr entry_;
};

// `share`: the receive bound of the pool's sessions (smux and mux.cool, whose
// streams have no window of their own).
asio::awaitable<Result<MuxSessionPtr, ProxyError>> build_protocol_session(
    const asio::any_io_executor& ex, ProxyStreamPtr carrier, const MuxOptions& options,
    const std::shared_ptr<koru_common::time::TimeSource>& time,
    const std::shared_ptr<koru_transport::InboxShare>& share) {
  // Only h2mux has a start that is awaited and can fail here; the other kinds return a session at
  // once, and trouble on their carrier shows up later, when a stream is opened or used.
  switch (options.protocol) {
    case MuxProtocol::Smux: {
      smux::SessionConfig cfg = smux::SessionConfig::mux_client();
      // Each smux session gets the same share object, so the receive bound covers the pool as a
      // whole and not one session.
      cfg.receive_share = share;
      co_return MuxSessionPtr(
          std::make_shared<SmuxSession>(smux::Session::create(ex, std::move(carrier), cfg, time)));
    }
    case MuxProtocol::Yamux:
      co_return MuxSessionPtr(
          std::make_shared<YamuxMuxSession>(yamux::Session::start(ex, std::move(carrier))));
    case MuxProtocol::H2mux: {
      auto starting = h2mux::Session::start(std::move(carrier));
      auto started = co_await std::move(starting);
      if (!started) co_return fail(ProxyError::io(std::move(started.error())));
      co_return MuxSessionPtr(std::make_shared<H2muxMuxSession>(std::move(*started)));
    }
    case MuxProtocol::Muxcool:
      co_return MuxSessionPtr(
          std::make_shared<MuxcoolMuxSession>(muxcool::Session::create(ex, std::move(carrier), time, share)));
  }
  co_return fail(ProxyError::proxy("mux: unknown protocol"));
}

}  // namespace

// Layout: a zero byte, the UDP flag, an address type (1 IPv4, 4 IPv6, 3 name with a length byte),
// the address, then the port with its high byte first. A TCP request for the name "ab" on port 443
// is 00 00 03 02 61 62 01 BB.
IoResult<std::vector<std::uint8_t>> encode_stream_request(std::string_view destination, std::uint16_t port,
                                                          bool udp) {
  std::vector<std::uint8_t> out{0, static_cast<std::uint8_t>(udp ? 1 : 0)};
  if (auto ip = ip_literal(destination)) {
    if (ip->is_v4()) {
      out.push_back(1);
      const auto b = ip->to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(4);
      const auto b = ip->to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    // The length has to fit the single byte written below; a longer name would be cut to its low
    // eight bits and misframe the rest of the header.
    if (destination.size() > 255)
      return fail(IoError(IoErrorKind::InvalidInput,
                          fmt::format("mux address fqdn exceeds 255 bytes: {}", destination)));
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(destination.size()));
    out.insert(out.end(), destination.begin(), destination.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

// Without padding this is two bytes, 0 and the protocol. The enumerator's numeric value goes on
// the wire, so renumbering MuxProtocol changes what the server reads.
std::vector<std::uint8_t> encode_preface(MuxProtocol protocol, bool padding) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(padding ? 1 : 0),
                                static_cast<std::uint8_t>(protocol)};
  if (!padding) return out;
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  // The mask leaves 0 to 511, so the padding is 256 to 767 bytes long and its length needs both
  // bytes below. With 300 the length bytes are 01 2C, and the whole preface takes 5 + 300 bytes.
  const std::size_t n = 256 + (r & 0x1ff);
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  const std::size_t at = out.size();
  out.resize(at + n);
  RAND_bytes(out.data() + at, static_cast<int>(n));
  return out;
}

// The fallback for kinds that carry UDP on ordinary streams. open_on_entry() turns Unsupported
// into a not_supported error at once instead of trying another session.
asio::awaitable<IoResult<koru_common::PacketConnPtr>> MuxSession::open_packet_conn(std::string_view,
                                                                                   std::uint16_t,
                                                                                   koru_common::SocketAddr) {
  co_return fail(IoError(IoErrorKind::Unsupported, "mux: this protocol carries UDP on its streams"));
}

// ---- MuxStream ----

MuxStream::~MuxStream() {
  // The bandwidth exchange uses a stream with no entry, which has no place to give back.
  if (entry_) entry_->streams.fetch_sub(1, std::memory_order_acq_rel);
}

// Takes the stream and its epoch together under the lock. The shared pointer keeps the stream
// alive while a read or write is suspended inside it, even if reopen_after() replaces it
// meanwhile; the epoch later tells whether that happened.
std::pair<std::shared_ptr<koru_common::ProxyStream>, std::uint64_t> MuxStream::current() const {
  std::lock_guard g(mu_);
  return {inner_, epoch_};
}

bool MuxStream::carrier_proven() const noexcept {
  std::lock_guard g(mu_);
  return entry_ && entry_->answered.load();
}

int MuxStream::reopened() const noexcept {
  std::lock_guard g(mu_);
  return reopens_;
}

bool MuxStream::replayable(const IoError& error) const {
  // Only a refusal; whether it can be replayed, reopen_after() decides.
  return error.kind() == IoErrorKind::ConnectionRefused;
}

// Once this has run, reopen_after() gives up, as there is nothing left to replay. Swapping with an
// empty vector releases the memory, which clear() would not.
void MuxStream::stop_keeping() {
  std::lock_guard g(mu_);
  keeping_ = false;
  std::vector<std::uint8_t>().swap(sent_);
}

asio::awaitable<void> MuxStream::settled() {
  // The lock's wait is a local of this frame, not a temporary in the
  // condition: GCC 12 miscompiles a co_await on a temporary there.
  auto locking = reopen_lock_.lock();
  // Taking the lock means that a reopening in progress has ended; it is let go at once because
  // only the waiting matters.
  if (co_await std::move(locking)) reopen_lock_.unlock();
}

// Returns true when the stream of `epoch` has been replaced, by this call or by another, and the
// caller should repeat its operation on the new one. Returns false when the caller should report
// its own error. The lock lets one reopening run at a time, since a read and a write may both meet
// the same refusal.
asio::awaitable<bool> MuxStream::reopen_after(std::uint64_t epoch) {
  auto locking = reopen_lock_.lock();
  if (!(co_await std::move(locking))) co_return false;
  koru_common::sync::AsyncLockGuard guard(reopen_lock_);
  {
    std::lock_guard g(mu_);
    if (epoch_ != epoch) co_return true;  // the other side reopened it already
  }
  // Clearing reopening_ matters on failure as well: the epoch has not changed, and a left-over
  // flag would make write() treat bytes the stream accepted as lost.
  const auto give_up = [this] {
    std::lock_guard g(mu_);
    reopening_ = false;
    return false;
  };
  // Each new stream may be refused in turn while the replay goes out on it
  // (its session went away too): then the next one, within the bounds.
  bool proven = false;
  {
    std::lock_guard g(mu_);
    // Streams on a proven session count only towards kMaxDrainReopens; the others are also held to
    // kMaxReopens.
    proven = entry_ && entry_->proven();
  }
  for (;;) {
    std::vector<std::uint8_t> replay;
    bool shut = false;
    {
      std::lock_guard g(mu_);
      if (!keeping_ || reopens_ >= kMaxDrainReopens || (!proven && unproven_reopens_ >= kMaxReopens)) {
        KORU_LOG(Debug, kLogTarget, "mux: a stream the server refused cannot be opened again",
                 {{"reopened", reopens_}, {"kept", keeping_}});
        reopening_ = false;
        co_return false;
      }
      ++reopens_;
      if (!proven) ++unproven_reopens_;
      KORU_LOG(Debug, kLogTarget, "mux: the server refused a stream unseen; opening it again",
               {{"reopening", reopens_}});
      // Set in the same locked section that copies sent_. A write that finished before is in the
      // copy; one that finishes later sees the flag and sends its bytes again. Splitting the two
      // would lose or double bytes.
      reopening_ = true;
      replay = sent_;
      shut = shut_;
    }
    auto opening = reopen_();
    auto opened = co_await std::move(opening);
    if (!opened) {
      // The sessions it tried went away under the opening too (a server
      // draining its carriers refuses what crossed each go-away): the
      // next, within the bounds.
      if (const IoError* io = opened.error().io_error(); io && replayable(*io)) continue;
      KORU_LOG(Debug, kLogTarget, "mux: a stream the server refused failed to open again",
               {{"error", opened.error().message()}});
      co_return give_up();
    }
    auto& [stream, entry] = *opened;
    IoResult<void> sent{};
    if (!replay.empty()) {
      auto writing = koru_common::write_all(*stream, replay);
      if (auto w = co_await std::move(writing); !w) sent = fail(std::move(w.error()));
    }
    if (sent) {
      // If the writer had already ended its side, the end is repeated on the new stream too;
      // otherwise the replay is just flushed.
      auto ending = shut ? stream->shutdown() : stream->flush();
      sent = co_await std::move(ending);
    }
    if (!sent) {
      // The new entry was never stored in entry_, so its place has to be given back here and not
      // by the destructor. The next round is judged by whether this latest session was proven.
      proven = entry->proven();
      entry->streams.fetch_sub(1, std::memory_order_acq_rel);
      if (replayable(sent.error())) continue;
      co_return give_up();
    }
    // The refused stream (and with it its session, once nothing else holds
    // it) goes when no read or write is inside it any more.
    std::shared_ptr<koru_common::ProxyStream> refused;
    // Declared outside the locked block, so that whatever the old stream and entry run when they
    // are destroyed runs without mu_ held.
    PoolEntryPtr old;
    {
      std::lock_guard g(mu_);
      refused = std::exchange(inner_, std::move(stream));
      old = std::exchange(entry_, std::move(entry));
      // Changes together with inner_, so current() cannot pair the new stream with the old epoch.
      ++epoch_;
      reopening_ = false;
    }
    // Only the old place is returned. The one reserved for the new entry now belongs to this
    // MuxStream and goes with its destructor.
    if (old) old->streams.fetch_sub(1, std::memory_order_acq_rel);
    co_return true;
  }
}

// The first read also consumes the status byte where the protocol has one, and a status other than
// 0 makes this and later reads fail. The status flags are used without mu_, so two reads must not
// overlap: the second would take a data byte for the status.
asio::awaitable<IoResult<std::size_t>> MuxStream::read(std::span<std::uint8_t> buf) {
  if (remote_error_) co_return fail(IoError(IoErrorKind::Other, "mux: remote stream error"));
  for (;;) {
    auto [inner, epoch] = current();
    if (status_pending_) {
      std::uint8_t status = 0;
      auto r = co_await koru_common::read_exact(*inner, std::span(&status, 1),
                                                "mux: stream closed before response status");
      if (!r) {
        // The refusal came before any byte reached the caller, so starting over on another stream
        // is invisible to it.
        if (replayable(r.error()) && co_await reopen_after(epoch)) continue;
        co_return fail(std::move(r.error()));
      }
      status_pending_ = false;
      // The server has answered, so the copy of the sent bytes has no more use.
      stop_keeping();
      {
        std::lock_guard g(mu_);
        if (entry_) entry_->answered.store(true);
      }
      if (status != 0) {
        remote_error_ = true;
        co_return fail(IoError(IoErrorKind::Other, "mux: remote stream error"));
      }
    }
    auto r = co_await inner->read(buf);
    // End of stream (0 bytes) does not count as an answer. For a protocol without a status byte
    // this is where the session is first marked.
    if (r && *r > 0) {
      std::lock_guard g(mu_);
      if (entry_) entry_->answered.store(true);
    }
    co_return r;
  }
}

// May accept only part of `data`, as the inner stream does; the caller goes on from the returned
// count.
asio::awaitable<IoResult<std::size_t>> MuxStream::write(std::span<const std::uint8_t> data) {
  for (;;) {
    auto [inner, epoch] = current();
    auto w = co_await inner->write(data);
    if (!w) {
      if (replayable(w.error()) && co_await reopen_after(epoch)) continue;
      co_return w;
    }
    {
      std::lock_guard g(mu_);
      // Both conditions are needed: the epoch shows a replacement already made, the flag one whose
      // replay has been copied but whose stream is not yet in place.
      if (epoch_ == epoch && !reopening_) {
        if (keeping_) {
          // Past the limit the whole copy is dropped, since a replay that lacks some bytes would
          // be of no use. The stream itself goes on, but can no longer be reopened.
          if (sent_.size() + *w > kReplayLimit) {
            keeping_ = false;
            std::vector<std::uint8_t>().swap(sent_);
          } else {
            // Only the accepted bytes are kept, not all of `data`.
            sent_.insert(sent_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*w));
          }
        }
        co_return w;
      }
    }
    // The stream these bytes went to was refused while they were on their
    // way, after the replay was taken: they go to the new one.
    co_await settled();
    // Offers again only what the old stream had accepted. If it took 600 of 1000 bytes, those 600
    // go to the new stream; should that one take 400, 400 is returned and the caller continues
    // from there.
    data = data.first(*w);
  }
}

asio::awaitable<IoResult<void>> MuxStream::flush() {
  for (;;) {
    auto [inner, epoch] = current();
    auto f = co_await inner->flush();
    if (!f && replayable(f.error()) && co_await reopen_after(epoch)) continue;
    co_return f;
  }
}

asio::awaitable<IoResult<void>> MuxStream::shutdown() {
  {
    std::lock_guard g(mu_);
    // Recorded before the inner shutdown is awaited, so a reopening started meanwhile by a read
    // also ends the new stream.
    if (keeping_) shut_ = true;
  }
  for (;;) {
    auto [inner, epoch] = current();
    auto s = co_await inner->shutdown();
    if (!s && replayable(s.error()) && co_await reopen_after(epoch)) continue;
    co_return s;
  }
}

// ---- MuxClient ----

MuxClient::MuxClient(MuxOptions options, CarrierDialer dialer,
                     std::shared_ptr<koru_common::time::TimeSource> time, SessionBuilder builder)
    : options_(options), dialer_(std::move(dialer)), time_(std::move(time)), builder_(std::move(builder)) {
  // Looks at the member, because the parameter has already been moved from.
  custom_builder_ = static_cast<bool>(builder_);
  // One receive bound for all the pool's sessions: streams opened at once
  // may each land on a session of their own, and their stalled readers
  // hold no more together than on one session.
  if (options_.protocol == MuxProtocol::Smux)
    receive_share_ = std::make_shared<koru_transport::InboxShare>(smux::SessionConfig::mux_client().receive_budget);
  else if (options_.protocol == MuxProtocol::Muxcool)
    receive_share_ = std::make_shared<koru_transport::InboxShare>(muxcool::kSessionHoldBytes);
}

// The client has to be owned by a shared_ptr: reset() uses shared_from_this() and open_stream()
// uses weak_from_this().
std::shared_ptr<MuxClient> MuxClient::create(MuxOptions options, CarrierDialer dialer,
                                             std::shared_ptr<koru_common::time::TimeSource> time,
                                             SessionBuilder builder) {
  return std::shared_ptr<MuxClient>(
      new MuxClient(options, std::move(dialer), std::move(time), std::move(builder)));
}

std::uint64_t MuxClient::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time_->now().time_since_epoch()).count());
}

std::vector<std::uint64_t> MuxClient::pool_counts() const {
  std::lock_guard g(pool_mu_);
  std::vector<std::uint64_t> out;
  for (const auto& e : pool_) out.push_back(e->streams.load());
  return out;
}

// The caller holds pool_lock_ but not pool_mu_, which is taken here. Stale sessions are moved out
// first and closed after pool_mu_ is released, so close() does not run under it.
void MuxClient::purge_generation_locked() {
  const std::uint64_t gen = generation_.load(std::memory_order_acquire);
  std::vector<PoolEntryPtr> stale;
  {
    std::lock_guard g(pool_mu_);
    for (auto it = pool_.begin(); it != pool_.end();) {
      if ((*it)->generation != gen) {
        stale.push_back(std::move(*it));
        it = pool_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : stale) e->session->close();
}

// Raising the generation comes first: from then on a set-up in flight finds its number outdated
// and closes its session, and older pool entries are due for removal whichever branch runs below.
void MuxClient::reset() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // This is no coroutine and cannot wait for the lock, so a busy lock leaves the purge to a
  // spawned task.
  if (pool_lock_.try_lock()) {
    purge_generation_locked();
    pool_lock_.unlock();
    return;
  }
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard g(executor_mu_);
    ex = executor_;
  }
  // With no executor recorded yet there is nothing to spawn on; the next choose_entry() purges
  // before it looks at the pool.
  if (!ex) return;
  // The client is passed as a parameter and not captured: parameters are stored in the coroutine
  // frame, while captures would be gone with the lambda when reset() returns. It also keeps the
  // client alive until the purge is done.
  auto purge = [](std::shared_ptr<MuxClient> self) -> asio::awaitable<void> {
    auto locking = self->pool_lock_.lock();
    if (!(co_await std::move(locking))) co_return;
    koru_common::sync::AsyncLockGuard guard(self->pool_lock_);
    self->purge_generation_locked();
  };
  asio::co_spawn(*ex, purge(shared_from_this()), asio::detached);
}

// Dials a carrier, writes the preface where the protocol has one, builds the session on top and,
// if configured, runs the bandwidth exchange. It does not touch the pool; setup_session() adds the
// result.
asio::awaitable<Result<MuxSessionPtr, ProxyError>> MuxClient::build_session() {
  if (options_.brutal && options_.protocol == MuxProtocol::Muxcool)
    co_return fail(
        ProxyError::proxy("mux: brutal-opts is sing-mux only (smux/yamux/h2mux); `protocol: muxcool` has no "
                          "bandwidth exchange"));
  // With the bandwidth exchange the dial runs under a capture cell, which
  // keeps the TCP socket beneath whatever the outbound wraps around it.
  koru_common::socket_protect::CarrierCapturePtr capture;
  if (options_.brutal) capture = std::make_shared<koru_common::socket_protect::CarrierCapture>();
  auto dialing = capture ? koru_common::socket_protect::with_carrier_capture(capture, dialer_()) : dialer_();
  auto carrier = co_await std::move(dialing);
  if (!carrier) co_return fail(std::move(carrier.error()));
  auto ex = co_await asio::this_coro::executor;
  if (options_.protocol == MuxProtocol::Muxcool) {
    // The session's own frames from the first byte: no preface, no padding.
    if (custom_builder_) co_return builder_(ex, std::move(*carrier), options_, time_);
    auto building = build_protocol_session(ex, std::move(*carrier), options_, time_, receive_share_);
    co_return co_await std::move(building);
  }
  // Written on the bare carrier before PaddingStream wraps it, so the preface itself is not framed
  // as padded data. The order must stay.
  const auto preface = encode_preface(options_.protocol, options_.padding);
  if (auto w = co_await koru_common::write_all(**carrier, preface); !w)
    co_return fail(ProxyError::io(w.error()));
  ProxyStreamPtr stream = std::move(*carrier);
  if (options_.padding) stream = std::make_unique<padding::PaddingStream>(std::move(stream));
  Result<MuxSessionPtr, ProxyError> built = MuxSessionPtr{};
  if (custom_builder_) {
    built = builder_(ex, std::move(stream), options_, time_);
  } else {
    auto building = build_protocol_session(ex, std::move(stream), options_, time_, receive_share_);
    built = co_await std::move(building);
  }
  if (!built || !options_.brutal) co_return built;
  // The bandwidth exchange on a stream of the new session; a failure drops
  // the session, which never reaches the pool.
  MuxSessionPtr session = std::move(*built);
  auto opening = session->open_stream(brutal::kExchangeHost, 0, false);
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return fail(ProxyError::proxy("mux: brutal exchange: " + ProxyError::io(opened.error()).message()));
  // The null entry keeps this stream out of the pool's counts, and with no reopen function a
  // refusal cannot move it to another session. The wrapper still takes off the status byte ahead
  // of the answer.
  MuxStream exchange_stream(std::move(*opened), nullptr, session->answers_status());
  auto exchanging = brutal::exchange(exchange_stream, options_.brutal->up, options_.brutal->down, *capture);
  auto agreed = co_await std::move(exchanging);
  if (!agreed) co_return fail(std::move(agreed.error()));
  co_return session;
}

// Makes a second attempt only when reset() ran during the first; a failed build or a timeout is
// returned at once. Each attempt has the full deadline.
asio::awaitable<Result<PoolEntryPtr, ProxyError>> MuxClient::setup_session() {
  using namespace asio::experimental::awaitable_operators;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::uint64_t gen = generation_.load(std::memory_order_acquire);
    const auto deadline = koru_common::time::deadline_after(time_->now(), kSetupDeadline);
    // Nobody notifies this, so the wait below ends only at the deadline or by cancellation.
    koru_common::sync::Notify never;
    auto building = build_session();
    auto expiry = time_->wait_until(deadline, never);
    // The operator cancels the side that loses, so a build that overruns is cancelled and its
    // partly built carrier released with it.
    auto race = std::move(building) || std::move(expiry);
    auto raced = co_await std::move(race);
    if (raced.index() == 1) {
      co_return fail(ProxyError::io(IoError(IoErrorKind::TimedOut, "mux: session setup timed out")));
    }
    auto built = std::move(std::get<0>(raced));
    if (!built) co_return fail(std::move(built.error()));
    // The generation was read before the dial, so a reset at any point in between shows here, and
    // a session from before it is not pooled.
    if (generation_.load(std::memory_order_acquire) == gen) {
      // No place is reserved here or by choose_entry() for the stream that asked for the session,
      // so the entry's initial count has to stand for it: open_on_entry() gives one back if the
      // open fails.
      auto entry = std::make_shared<PoolEntry>();
      entry->session = std::move(*built);
      entry->last_used_ms.store(now_ms());
      entry->generation = gen;
      {
        std::lock_guard g(pool_mu_);
        pool_.push_back(entry);
      }
      co_return entry;
    }
    (*built)->close();
  }
  co_return fail(
      ProxyError::io(IoError(IoErrorKind::ConnectionAborted, "mux: session pool reset during setup")));
}

void MuxClient::setup_ended() {
  std::vector<std::shared_ptr<koru_common::sync::Notify>> waiters;
  {
    std::lock_guard g(pool_mu_);
    setting_up_ = false;
    ++setups_ended_;
    // The list is emptied together with clearing the flag, so a chooser either is in this list or
    // sees that no set-up is running. The count lets a woken waiter tell an ended set-up from its
    // own timeout.
    waiters.swap(setup_waiters_);
  }
  for (auto& w : waiters) w->notify();
}

// Returns an entry on which a place is already reserved; the caller has to pass it on or give it
// back. `last` is the error of an earlier try and is merged into a failure here.
asio::awaitable<Result<PoolEntryPtr, ProxyError>> MuxClient::choose_entry(std::optional<ProxyError>& last) {
  // A chooser waits for each set-up in flight at most as long as a set-up
  // of its own could take: one that ends (a session pooled or a set-up
  // given up) starts its wait afresh, so a stream behind a queue of set-ups
  // that each end in time is not failed for their sum.
  auto deadline = koru_common::time::deadline_after(time_->now(), kSetupDeadline);
  for (;;) {
    auto locking = pool_lock_.lock();
    if (!(co_await std::move(locking)))
      co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "mux: stream open cancelled")));
    PoolEntryPtr chosen;
    std::shared_ptr<koru_common::sync::Notify> waiting;
    std::uint64_t ended_before = 0;
    {
      koru_common::sync::AsyncLockGuard guard(pool_lock_);
      // Has to come before pool_mu_ is taken below, since it locks that mutex itself.
      purge_generation_locked();
      const std::uint64_t now = now_ms();
      std::lock_guard g(pool_mu_);
      // An erased entry lives on while a stream holds it; it just gets no new ones. Idle time runs
      // from the last successful open. The `now >=` test guards the unsigned subtraction: 5000 -
      // 5003 would wrap to a huge number and look like a long idle time.
      std::erase_if(pool_, [&](const PoolEntryPtr& e) {
        if (e->session->is_closed() || e->session->exhausted()) return true;
        return e->streams.load() == 0 && now >= e->last_used_ms.load() &&
               now - e->last_used_ms.load() >= kIdleMs;
      });
      // With the bandwidth exchange streams go to the first pooled session whatever its load; the
      // connection and stream limits are not consulted.
      if (options_.brutal && !pool_.empty()) {
        chosen = pool_.front();
        chosen->streams.fetch_add(1, std::memory_order_acq_rel);
      } else if (!pool_.empty()) {
        PoolEntryPtr best;
        for (const auto& e : pool_)
          if (!best || e->streams.load() < best->streams.load()) best = e;
        std::uint64_t n = best->streams.load();
        // Streams end without taking these locks, so the count may change at any moment. A failed
        // exchange reloads n, and the rule is applied again to the fresh value.
        for (;;) {
          bool share = false;
          if (n == 0) {
            share = true;
          } else if (options_.max_connections > 0) {
            // With max_connections 4 and min_streams 2, a least loaded session with 2 streams
            // leads to a new session while the pool has fewer than 4, and is shared once it has 4.
            share = pool_.size() >= options_.max_connections || n < options_.min_streams;
          } else {
            // The larger of the two limits decides: with min_streams 0 and max_streams 8, a
            // session with 7 streams is shared and one with 8 is not. If both are 0, only a
            // session without streams is.
            share = n < options_.min_streams || n < options_.max_streams;
          }
          if (!share) break;
          if (best->streams.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
            chosen = best;
            break;
          }
        }
      }
      if (!chosen) {
        if (setting_up_) {
          // The session being set up may be the one this stream is to share.
          waiting = std::make_shared<koru_common::sync::Notify>();
          // Added in the same locked section that read setting_up_, so setup_ended() cannot empty
          // the list in between and leave this waiter behind.
          setup_waiters_.push_back(waiting);
          ended_before = setups_ended_;
        } else {
          setting_up_ = true;
        }
      }
    }
    if (chosen) co_return chosen;
    if (waiting) {
      // Tested only after another look at the pool, so a session that became free just as the wait
      // ran out is still used.
      if (time_->now() >= deadline)
        co_return fail(ProxyError::merge_preferring(
            std::move(last),
            ProxyError::io(IoError(IoErrorKind::TimedOut, "mux: session setup timed out"))));
      auto pause = time_->wait_until(deadline, *waiting);
      co_await std::move(pause);
      // The wait returns no result to check, so cancellation is read from the coroutine's state;
      // without this a cancelled open would loop on.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return fail(ProxyError::io(IoError(IoErrorKind::Interrupted, "mux: stream open cancelled")));
      bool ended = false;
      {
        std::lock_guard g(pool_mu_);
        ended = setups_ended_ != ended_before;
      }
      if (ended) deadline = koru_common::time::deadline_after(time_->now(), kSetupDeadline);
      continue;
    }
    // This chooser sets the new session up, with the lock let go; however
    // it ends (cancelled too), the waiters choose again.
    struct Ended {
      MuxClient* self;
      // Runs after setup_session() has pooled its entry, so the woken choosers find the new
      // session there.
      ~Ended() { self->setup_ended(); }
    } ended{this};
    auto setting_up = setup_session();
    auto made = co_await std::move(setting_up);
    if (!made) co_return fail(ProxyError::merge_preferring(std::move(last), std::move(made.error())));
    co_return std::move(*made);
  }
}

// Runs `open` on a chosen session and returns the entry with its place still reserved. `went_away`
// is written only when the tries run out, so the caller has to set it to false beforehand.
asio::awaitable<Result<PoolEntryPtr, ProxyError>> MuxClient::open_on_entry(const EntryOpener& open,
                                                                         bool* went_away) {
  {
    auto ex = co_await asio::this_coro::executor;
    std::lock_guard g(executor_mu_);
    // Kept for reset(), which is not a coroutine and has no executor of its own.
    if (!executor_) executor_ = ex;
  }
  std::optional<ProxyError> last;
  // Two tries; a session that went away between its choice and the open
  // (go-away crossed the request) leaves the pool and is not counted, up
  // to a bound. One whose go-away said it took streams went away whether
  // its carrier is still open or already closed after it.
  int failures = 0;
  for (int tries = 0; failures < 2 && tries < 2 + MuxStream::kMaxReopens; ++tries) {
    auto choosing = choose_entry(last);
    auto entry = co_await std::move(choosing);
    if (!entry) co_return fail(std::move(entry.error()));
    PoolEntryPtr chosen = std::move(*entry);
    auto opening = open(*chosen->session);
    auto opened = co_await std::move(opening);
    if (opened) {
      chosen->last_used_ms.store(now_ms());
      co_return chosen;
    }
    // The failed open gives its place back before the next choice, or the session would look
    // busier than it is.
    chosen->streams.fetch_sub(1, std::memory_order_acq_rel);
    const bool gone = chosen->session->exhausted() &&
                      (!chosen->session->is_closed() || chosen->session->took_streams());
    // Two real failures end the loop. Sessions that went away do not count as such, but the limit
    // on tries still stops a server that keeps sending them away.
    if (!gone) ++failures;
    // Not tried again: other sessions in the pool speak the same protocol and would answer alike.
    if (opened.error().kind() == IoErrorKind::Unsupported)
      co_return fail(ProxyError::not_supported(fmt::format("mux stream open: {}", opened.error().message())));
    last = ProxyError::merge_preferring(std::move(last), ProxyError::io(std::move(opened.error())));
  }
  if (went_away != nullptr) *went_away = failures == 0;
  if (last) co_return fail(std::move(*last));
  co_return fail(ProxyError::proxy("mux: failed to open stream"));
}

asio::awaitable<Result<koru_common::PacketConnPtr, ProxyError>> MuxClient::open_packet_conn(
    std::string destination, std::uint16_t port, koru_common::SocketAddr source) {
  koru_common::PacketConnPtr conn;
  // The captures are references into this frame and the coroutine reaches them through `open`, so
  // `open` has to stay a named local until the await below is done.
  const EntryOpener open = [&](MuxSession& session) -> asio::awaitable<IoResult<void>> {
    auto opening = session.open_packet_conn(destination, port, source);
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail(std::move(opened.error()));
    conn = std::move(*opened);
    co_return IoResult<void>{};
  };
  auto trying = open_on_entry(open);
  auto chosen = co_await std::move(trying);
  if (!chosen) co_return fail(std::move(chosen.error()));
  // From here on the connection's destructor gives back the reserved place.
  co_return koru_common::PacketConnPtr(std::make_shared<CountedPacketConn>(std::move(conn), std::move(*chosen)));
}

// Returns the bare protocol stream along with a reserved place that no object owns yet. The caller
// must put both into a MuxStream or lower the count itself, as reopen_after() does on a failed
// replay.
asio::awaitable<Result<std::pair<ProxyStreamPtr, PoolEntryPtr>, ProxyError>> MuxClient::open_protocol_stream(
    std::string destination, std::uint16_t port, bool udp, bool* went_away) {
  ProxyStreamPtr stream;
  const EntryOpener open = [&](MuxSession& session) -> asio::awaitable<IoResult<void>> {
    auto opening = session.open_stream(destination, port, udp);
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail(std::move(opened.error()));
    stream = std::move(*opened);
    co_return IoResult<void>{};
  };
  auto trying = open_on_entry(open, went_away);
  auto chosen = co_await std::move(trying);
  if (!chosen) co_return fail(std::move(chosen.error()));
  co_return std::make_pair(std::move(stream), std::move(*chosen));
}

asio::awaitable<Result<std::pair<ProxyStreamPtr, PoolEntryPtr>, ProxyError>> MuxClient::open_stream(
    std::string destination, std::uint16_t port, bool udp) {
  // The name is passed as a copy because the reopen function below needs it again.
  auto trying = open_protocol_stream(destination, port, udp);
  auto opened = co_await std::move(trying);
  if (!opened) co_return fail(std::move(opened.error()));
  auto& [stream, entry] = *opened;
  const bool status = entry->session->answers_status();
  // A refused stream opens again through the pool, while the client lives.
  MuxStream::Reopen reopen;
  if (status && entry->session->tells_refused()) {
    // Holds the client weakly, so open streams do not keep it and its pool alive. The locked
    // pointer inside keeps the client for the length of one reopening.
    reopen = [weak = weak_from_this(), destination, port, udp]()
        -> asio::awaitable<Result<std::pair<ProxyStreamPtr, PoolEntryPtr>, ProxyError>> {
      auto self = weak.lock();
      if (!self) co_return fail(ProxyError::proxy("mux: the client is gone"));
      bool went_away = false;
      auto again = self->open_protocol_stream(destination, port, udp, &went_away);
      auto reopened = co_await std::move(again);
      // Every session tried went away under the opening too: refused as
      // the stream was, so that it may be opened again.
      if (!reopened && went_away)
        co_return fail(ProxyError::io(IoError(IoErrorKind::ConnectionRefused,
                                              "mux: every session tried went away under the open")));
      co_return reopened;
    };
  }
  // The entry is copied into the stream, which owns the one reserved place. The pointer returned
  // next to it carries no place of its own, and a caller may simply drop it.
  ProxyStreamPtr out = std::make_unique<MuxStream>(std::move(stream), entry, status, std::move(reopen));
  co_return std::make_pair(std::move(out), std::move(entry));
}

namespace {

Result<std::pair<std::string, std::uint16_t>, ProxyError> destination_of(const koru_common::Metadata& m,
                                                                         std::string_view tag) {
  // The host wins over the address when both are set, so name resolution is left to the far side.
  if (!m.host.view().empty()) return std::make_pair(std::string(m.host.view()), m.destination_port);
  if (m.destination_ip) return std::make_pair(m.destination_ip->to_string(), m.destination_port);
  return fail(ProxyError::proxy(fmt::format("{} mux: metadata has no destination host", tag)));
}

}  // namespace

asio::awaitable<ProxyResult> MuxClient::dial_tcp(const koru_common::Metadata& metadata, std::string tag) {
  auto dest = destination_of(metadata, tag);
  if (!dest) co_return fail(std::move(dest.error()));
  auto opening = open_stream(std::move(dest->first), dest->second, false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(std::move(opened.error()));
  co_return std::move(opened->first);
}

asio::awaitable<Result<koru_common::PacketConnPtr, ProxyError>> MuxClient::dial_udp(
    const koru_common::Metadata& metadata, std::string tag) {
  // Success with a null connection, not an error; callers have to test the pointer. The same value
  // is returned below for a name without an address under mux.cool.
  if (options_.only_tcp) co_return koru_common::PacketConnPtr{};
  const bool named = !metadata.host.view().empty() && !ip_literal(metadata.host.view());
  if (named && !metadata.destination_ip) {
    if (options_.protocol == MuxProtocol::Muxcool) co_return koru_common::PacketConnPtr{};
    // Caught here so that the caller gets not_supported before a session is chosen or dialled; the
    // request encoder would reject the same name only later, as an io error.
    if (metadata.host.view().size() > 255)
      co_return fail(
          ProxyError::not_supported(fmt::format("{} mux: domain UDP target exceeds 255 bytes", tag)));
  }
  auto dest = destination_of(metadata, tag);
  if (!dest) co_return fail(std::move(dest.error()));
  // Uses the literal host if there is one, else the metadata's address; a bare name leaves the
  // unspecified IPv4 address with the destination port.
  koru_common::SocketAddr source{asio::ip::address_v4::any(), dest->second};
  if (auto ip = ip_literal(dest->first))
    source.ip = *ip;
  else if (metadata.destination_ip)
    source.ip = *metadata.destination_ip;
  if (options_.protocol == MuxProtocol::Muxcool) {
    auto flowing = open_packet_conn(std::move(dest->first), dest->second, source);
    co_return co_await std::move(flowing);
  }
  auto opening = open_stream(std::move(dest->first), dest->second, true);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(std::move(opened.error()));
  co_return make_packet_conn(std::move(opened->first), source);
}

}  // namespace koru_proxy::mux
