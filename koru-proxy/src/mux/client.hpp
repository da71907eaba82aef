#pragma once
// The multiplexing client of an outbound: a small pool of carrier sessions
// (proxy connections that speak one multiplexing protocol), each carrying
// many streams. A stream of the smux, yamux and h2mux kinds starts with a
// request header naming its destination, and the server answers it with one
// status byte before any data.
//
//   preface:        version(0 | 1) protocol(0 smux, 1 yamux, 2 h2mux) [1 len(2, BE) random(len)]
//   stream request: flags(2, BE: 0 TCP, 1 UDP) atyp(1 IPv4 | 3 name | 4 IPv6) addr port(2, BE)
//   status:         one byte, 0 accepted, anything else refused

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/metadata.hpp>
#include <koru_common/proxy_error.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_proxy/mux_options.hpp>
#include <koru_transport/stream_inbox.hpp>

namespace koru_proxy::mux {

// The destination every sing-mux carrier is requested for.
inline constexpr std::string_view kCarrierHost = "sp.mux.sing-box.arpa";
inline constexpr std::uint16_t kCarrierPort = 444;

inline constexpr std::chrono::seconds kSetupDeadline{5};
inline constexpr std::uint64_t kIdleMs = 60000;

using ProxyResult = koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>;
// Opens one new carrier through the owning outbound (its server, transport,
// TLS and its own request for the carrier destination).
using CarrierDialer = std::function<asio::awaitable<ProxyResult>()>;

// The request header of a stream; a name over 255 bytes is refused
// (InvalidInput "mux address fqdn exceeds 255 bytes: <name>").
koru_common::IoResult<std::vector<std::uint8_t>> encode_stream_request(std::string_view destination,
                                                                       std::uint16_t port, bool udp);
// The first bytes of a sing-mux carrier; with padding the length is 256 to
// 767 and the bytes are random.
std::vector<std::uint8_t> encode_preface(MuxProtocol protocol, bool padding);

// One carrier session of any protocol.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  virtual MuxProtocol protocol() const noexcept = 0;
  // Read without locking; a closed session leaves the pool.
  virtual bool is_closed() const noexcept = 0;
  // True when the session can open no more streams (its id space is spent).
  virtual bool exhausted() const noexcept { return false; }
  // Closes the session actively (a pool reset).
  virtual void close() = 0;
  // Opens one stream; the sing-mux kinds write the request header and flush.
  virtual asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> open_stream(
      std::string_view destination, std::uint16_t port, bool udp) = 0;
  // A UDP flow carried in the protocol's own frames (mux.cool); the other
  // kinds carry UDP as records on a stream and fail with Unsupported.
  virtual asio::awaitable<koru_common::IoResult<koru_common::PacketConnPtr>> open_packet_conn(
      std::string_view destination, std::uint16_t port, koru_common::SocketAddr source);
  // True when the server answers each stream with a status byte.
  virtual bool answers_status() const noexcept { return true; }
  // True when a stream the server refused unseen fails with
  // ConnectionRefused, so that it may be opened again elsewhere.
  virtual bool tells_refused() const noexcept { return false; }
  // True when the server said it took streams of this session though none
  // may have been answered yet (h2mux: its GOAWAY's last stream id is one
  // of ours). Its refusals are those of a server draining its carriers,
  // not of one that takes nothing.
  virtual bool took_streams() const noexcept { return false; }
};

using MuxSessionPtr = std::shared_ptr<MuxSession>;

// Builds a session over a carrier that already carries the preface (and the
// padding layer, when asked for); given to a client, it replaces the
// sessions of `options.protocol`.
using SessionBuilder = std::function<koru_common::Result<MuxSessionPtr, koru_common::ProxyError>(
    const asio::any_io_executor&, koru_common::ProxyStreamPtr, const MuxOptions&,
    const std::shared_ptr<koru_common::time::TimeSource>&)>;

struct PoolEntry {
  MuxSessionPtr session;
  std::atomic<std::uint64_t> streams{1};
  std::atomic<std::uint64_t> last_used_ms{0};
  std::uint64_t generation = 0;
  // A stream of the session has had the server's answer (its status or data).
  std::atomic<bool> answered{false};
  // The server answered a stream of the session, or said it took some: a
  // stream it refused counts only against the drain bound when reopened.
  bool proven() const noexcept { return answered.load() || (session && session->took_streams()); }
};

using PoolEntryPtr = std::shared_ptr<PoolEntry>;

// The stream handed to the outbound's caller. Its first read consumes the
// server's status byte; a refusal fails it and every later read with
// "mux: remote stream error".
//
// Given a way to reopen, the stream keeps what its caller wrote until the
// server answers (at most kReplayLimit bytes): a stream the server refused
// unseen (a yamux reset before its acknowledgement, as a server that sent
// go-away answers the streams that crossed it) is opened again on a session
// the pool chooses afresh, what was written goes out on it again, and the
// caller never sees the refusal. Once the server has answered, the kept
// bytes go.
class MuxStream final : public koru_common::ProxyStream {
 public:
  // A fresh stream of the pool for the same destination: its protocol
  // stream (request header written) and its entry, stream counted.
  using Reopen = std::function<asio::awaitable<
      koru_common::Result<std::pair<koru_common::ProxyStreamPtr, PoolEntryPtr>, koru_common::ProxyError>>()>;
  static constexpr std::size_t kReplayLimit = 16 * 1024;
  // A stream refused again and again gives up after this many reopens
  // refused by sessions that had answered no stream and said they took
  // none (a server that takes nothing), or after kMaxDrainReopens in all:
  // a server draining its carriers (go-away after a few streams each)
  // refuses the streams that raced onto each one, and under a burst one
  // stream can cross many.
  static constexpr int kMaxReopens = 8;
  static constexpr int kMaxDrainReopens = 64;

  MuxStream(koru_common::ProxyStreamPtr inner, PoolEntryPtr entry, bool status_pending, Reopen reopen = {})
      : inner_(std::move(inner)),
        entry_(std::move(entry)),
        status_pending_(status_pending),
        reopen_(std::move(reopen)),
        keeping_(static_cast<bool>(reopen_) && status_pending) {}
  ~MuxStream() override;

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;
  bool carrier_proven() const noexcept override;

  // Times the stream was opened again after a refusal.
  int reopened() const noexcept;

 private:
  // The protocol stream in use and its number (raised by each reopening);
  // a read or write holds it while inside it, so a refused one goes with
  // the last of them.
  std::pair<std::shared_ptr<koru_common::ProxyStream>, std::uint64_t> current() const;
  // The stream of `epoch` was refused: open another once (the reader and
  // the writer may both see the refusal; the first reopens, the other
  // waits for it). False when it cannot be done: the error stands.
  asio::awaitable<bool> reopen_after(std::uint64_t epoch);
  // Waits until a reopening under way has ended.
  asio::awaitable<void> settled();
  bool replayable(const koru_common::IoError& error) const;
  void stop_keeping();

  mutable std::mutex mu_;  // guards everything below that the reader and writer share
  std::shared_ptr<koru_common::ProxyStream> inner_;
  PoolEntryPtr entry_;
  bool status_pending_;
  bool remote_error_ = false;
  Reopen reopen_;
  bool keeping_;                   // writes are kept for a replay
  std::vector<std::uint8_t> sent_;  // what was written while keeping_
  bool shut_ = false;               // shutdown ran while keeping_
  bool reopening_ = false;
  std::uint64_t epoch_ = 0;
  int reopens_ = 0;         // every reopening
  int unproven_reopens_ = 0;  // those refused by sessions not proven (PoolEntry::proven)
  koru_common::sync::AsyncLock reopen_lock_;
};

class MuxClient : public std::enable_shared_from_this<MuxClient> {
 public:
  static std::shared_ptr<MuxClient> create(
      MuxOptions options, CarrierDialer dialer,
      std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source(),
      SessionBuilder builder = {});

  const MuxOptions& options() const noexcept { return options_; }

  // A stream to the metadata's destination on a pooled or new session.
  // `tag` is the owning protocol's short name in error texts.
  asio::awaitable<ProxyResult> dial_tcp(const koru_common::Metadata& metadata, std::string tag);
  // A packet connection over one stream, or null when this pool does not
  // carry the request (TCP only, or a named target mux.cool cannot carry).
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata, std::string tag);
  // The common road of both: at most two attempts.
  asio::awaitable<
      koru_common::Result<std::pair<koru_common::ProxyStreamPtr, PoolEntryPtr>, koru_common::ProxyError>>
  open_stream(std::string destination, std::uint16_t port, bool udp);
  // Retires every pooled session; streams open on them go on.
  void reset();

  // The open-stream counts of the pooled sessions, front first.
  std::vector<std::uint64_t> pool_counts() const;

 private:
  MuxClient(MuxOptions options, CarrierDialer dialer, std::shared_ptr<koru_common::time::TimeSource> time,
            SessionBuilder builder);
  std::uint64_t now_ms() const;
  void purge_generation_locked();
  // Ends the set-up in flight and wakes the choosers waiting for it.
  void setup_ended();
  asio::awaitable<koru_common::Result<PoolEntryPtr, koru_common::ProxyError>> setup_session();
  // Takes a pooled session or sets one up, its stream count raised by one.
  // Only the choice holds the pool lock: a stream that can share a session
  // never waits for a carrier being set up for another one.
  asio::awaitable<koru_common::Result<PoolEntryPtr, koru_common::ProxyError>> choose_entry(
      std::optional<koru_common::ProxyError>& last);
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> open_packet_conn(
      std::string destination, std::uint16_t port, koru_common::SocketAddr source);
  // Opens something on a session, keeping what it opened itself.
  using EntryOpener = std::function<asio::awaitable<koru_common::IoResult<void>>(MuxSession&)>;
  // At most two attempts of `open`, each on a session chosen or set up for
  // it; a failed one gives its stream count back. `went_away`, when given,
  // tells a failure in which every session tried went away under the open.
  asio::awaitable<koru_common::Result<PoolEntryPtr, koru_common::ProxyError>> open_on_entry(
      const EntryOpener& open, bool* went_away = nullptr);
  asio::awaitable<koru_common::Result<MuxSessionPtr, koru_common::ProxyError>> build_session();
  // A protocol stream on a chosen or new session, not yet wrapped.
  asio::awaitable<
      koru_common::Result<std::pair<koru_common::ProxyStreamPtr, PoolEntryPtr>, koru_common::ProxyError>>
  open_protocol_stream(std::string destination, std::uint16_t port, bool udp, bool* went_away = nullptr);

  MuxOptions options_;
  CarrierDialer dialer_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  SessionBuilder builder_;
  bool custom_builder_ = false;
  // The receive bound the smux and mux.cool sessions of the pool share.
  std::shared_ptr<koru_transport::InboxShare> receive_share_;
  koru_common::sync::AsyncLock pool_lock_;  // held to purge and choose, never across a set-up
  mutable std::mutex pool_mu_;  // guards the deque itself for readers outside the lock, and the two below
  std::deque<PoolEntryPtr> pool_;
  // A carrier is being set up (by one chooser at a time, outside the lock);
  // the choosers the rule sends to a new session meanwhile wait for its end
  // and choose again.
  bool setting_up_ = false;
  std::uint64_t setups_ended_ = 0;  // set-ups that ended, however
  std::vector<std::shared_ptr<koru_common::sync::Notify>> setup_waiters_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex executor_mu_;
  std::optional<asio::any_io_executor> executor_;
};

using MuxClientPtr = std::shared_ptr<MuxClient>;

// The packet connection of one UDP stream: each datagram travels as a
// 2-byte big-endian length and its bytes, to and from the destination the
// stream was opened for.
koru_common::PacketConnPtr make_packet_conn(koru_common::ProxyStreamPtr stream,
                                            koru_common::SocketAddr source);

}  // namespace koru_proxy::mux
