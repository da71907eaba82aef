#pragma once
// Moving the bytes of a proxied TCP connection.
//
// Once a connection is routed and registered the TCP handler dials the
// outbound and writes the bytes the inbound had already read from the client
// (open_relay_upstream), then runs relay_bidirectional until the relay ends
// and reports the ending (report_relay_ending). Every byte is counted after its write succeeded, into the
// connection's counters, its linked per-name record and the tunnel's totals.
//
// The copy loop starts each direction on a 4096-byte buffer lent by the
// caller and moves to an owned 32 KiB buffer once that direction has moved
// 128 KiB (client-to-proxy: 64 KiB reads handed whole to the upstream's
// WriteBytes path when it offers one, behind the headroom it asks for).
// Between two plain TCP sockets it waits for the reader to be readable before
// taking its buffer, and past 128 KiB it moves the bytes through a pipe with
// splice(2), without copying them through the process (32 KiB buffers when
// no pipe can be had). A reader that lends what it received (ReadLending, the
// TUN stack's connection) towards a plain socket takes no buffer at all: up to
// 256 KiB of its bytes go to the socket in one vectored write from where they
// lie, and only what the socket took counts as read. Into a writer that lends
// its own buffers (WriteBytes::lend_buffer, the TUN stack's connection) each
// read past 128 KiB goes into a lent buffer, handed over whole. It ends when both sides have
// finished, when one has finished and the other moved nothing for 30 seconds (a normal end), when the
// tunnel's idle timeout passes without a byte ("relay idle timeout", TimedOut), or on the first error of
// either direction (labelled "client-to-proxy: " or "proxy-to-client: "). A client that tells what its
// peer did without a read (koru_common::PeerWatch: a plain socket, the TUN stack's connection) is
// watched from the upload's first write: its reset ends the relay even while neither direction reads
// it, and its FIN behind an upload the server does not take counts as a half-close. Both directions run on the
// caller's executor, which must be a strand (or a single-threaded context): the inbounds run each
// connection's task on a strand of its own or on a runtime context's single thread, so a direction
// never runs in parallel with the other. Each
// yields after 64 buffers or 256 KiB so that other connections get their turn.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/group_scope.hpp>
#include <koru_common/http_head.hpp>
#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>

#include "koru_tunnel/conn_table.hpp"
#include "koru_tunnel/routing_snapshot.hpp"
#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel::relay {

inline constexpr std::size_t kInitialBuffer = 4096;
inline constexpr std::size_t kGrownBuffer = 32768;
inline constexpr std::uint64_t kGrowAfter = 128 * 1024;
inline constexpr std::chrono::seconds kHalfCloseQuiet{30};
inline constexpr std::size_t kYieldBuffers = 64;
inline constexpr std::uint64_t kYieldBytes = 256 * 1024;

// The two 4096-byte buffers a relay starts with, the first for
// client-to-proxy, the second for proxy-to-client. A direction takes its
// buffer when it first has bytes to move; when its reader is a plain socket
// or a stream that can wait for bytes without one (StreamReadiness), it gives
// the buffer back whenever the reader has nothing more, so an idle connection
// holds none. Buffers come from a small cache of the
// thread, so taking one seldom allocates.
class RelayBuffers {
 public:
  RelayBuffers() = default;
  ~RelayBuffers();
  RelayBuffers(const RelayBuffers&) = delete;
  RelayBuffers& operator=(const RelayBuffers&) = delete;

  // The direction's buffer (0 or 1), zero-filled when newly taken.
  std::span<std::uint8_t> take(int direction);
  void give_back(int direction) noexcept;
  bool held(int direction) const noexcept { return slots_[direction] != nullptr; }

 private:
  std::uint8_t* slots_[2]{};
};

struct RelayTotals {
  std::uint64_t up = 0;    // client-to-proxy bytes written
  std::uint64_t down = 0;  // proxy-to-client bytes written
  bool closed = false;     // ended by the connection's close (the API, a reload)
};

// Where one direction's bytes are counted.
struct CounterSinks {
  std::shared_ptr<ConnCounters> connection;  // may be null
  TrafficTotals* totals = nullptr;           // the tunnel's, may be null

  void add_upload(std::uint64_t n) const noexcept;
  void add_download(std::uint64_t n) const noexcept;
};

// How a relay ended, for its caller's report, whatever its result: whose
// stream failed when it ended with a direction's error, whether the upstream
// had ended its sending, and the bytes each way.
struct RelayEnding {
  enum class Failed : std::uint8_t { None, Client, Upstream };
  Failed failed = Failed::None;  // the stream whose read, write, flush or shutdown failed
  bool upstream_ended = false;   // the upstream's reads reached their end
  std::uint64_t up = 0;          // client-to-proxy bytes written
  std::uint64_t down = 0;        // proxy-to-client bytes written
  bool client_ended_first = false;  // the client's reads ended while the upstream's went on
  bool carrier_proven = false;      // the upstream's connection had carried the server's answers
};

// Both directions until the relay ends. `idle` of zero means no idle
// timeout. `ending`, when given, is filled in when the relay ends.
// `unanswered`, when given, is let go once the upstream's first read has
// completed (the server's first byte, its end or an error), or with the
// relay's end: the dial's count by the client's listener (CountedDial)
// lasts that long. A reader that can be waited on without a buffer (a plain
// socket, a StreamReadiness) is waited on once before its direction starts,
// so its reads carry no check; any other reader's reads look at it until it
// is gone.
asio::awaitable<koru_common::IoResult<RelayTotals>> relay_bidirectional(
    koru_common::ProxyStream& client, koru_common::ProxyStream& upstream, RelayBuffers& buffers,
    CounterSinks sinks, std::chrono::seconds idle, std::shared_ptr<koru_common::time::TimeSource> time,
    RelayEnding* ending = nullptr, std::shared_ptr<void> unanswered = nullptr);

// The same with the connection's counters and the tunnel's totals, idle
// timeout and clock.
asio::awaitable<koru_common::IoResult<RelayTotals>> relay_bidirectional(
    koru_common::ProxyStream& client, koru_common::ProxyStream& upstream, RelayBuffers& buffers,
    const ConnectionGuard& connection, tunnel::Tunnel& tunnel, RelayEnding* ending = nullptr,
    std::shared_ptr<void> unanswered = nullptr);

// Why a relay that ended so failed on the outbound's side, for the warning
// that names the node: the upstream's stream failed (a read, a protocol
// error such as an authentication failure, a reset), or the server sent
// nothing back to a client that had sent something (it closed, went quiet
// or the idle timeout passed). None for an ending of the client's own (it
// reset or closed after an answer) and for a normal exchange. `hint`
// (refusal_hint) follows the cause only where the server closed or reset
// the connection before anything worked on it: no reply, and no answer of
// the server's carried before on the connection beneath (`carrier_proven`).
std::optional<std::string> outbound_failure(const koru_common::IoResult<RelayTotals>& result,
                                            const RelayEnding& ending, std::string_view hint);

// Whether the relay ended because the upstream's stream failed (the server
// reset, a protocol error, the carrier beneath lost) rather than ended: the
// client is then to see its connection cut (ProxyStream::abort), never a
// clean end that would pass a cut transfer off as a whole one.
bool upstream_cut(const koru_common::IoResult<RelayTotals>& result, const RelayEnding& ending) noexcept;

// Whether the server answered nothing to a client that sent something: the
// client's bytes went upstream and none came back, however the relay ended.
// The group that picked the member hears of such an ending
// (group::tell_member_silent).
bool server_silent(const RelayEnding& ending) noexcept;

// The outbound dial of a routed connection, bounded by the dial deadline,
// inside a group dial scope: `scope` (a fresh one when none is given) holds
// the members the groups picked once the dial is over.
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_outbound(
    const koru_common::AdapterPtr& adapter, const koru_common::Metadata& metadata,
    koru_common::GroupDialScopePtr scope = nullptr);

// The outbound a connection was dialled through, as its dial scope recorded
// it: the adapter's name and, for a group, " → " and the member that carried
// the dial (through nested groups, the innermost one's); the kind is that
// member's (the adapter's own without a pick).
struct DialledNode {
  std::string label;
  koru_common::AdapterType type = koru_common::AdapterType::Direct;
};
DialledNode dialled_node(const koru_common::AdapterPtr& adapter, const koru_common::GroupDialScope& scope);

// Whether a connection through an outbound of this kind is refused by the
// core itself (REJECT, REJECT-DROP): its ending is no server's failure.
bool refused_locally(koru_common::AdapterType type) noexcept;

// What a server that closed the connection before any reply most likely
// meant, for the warning: empty unless its protocol can refuse a client only
// by closing (Shadowsocks, VMess, VLESS, Trojan, Snell, AnyTLS). A server
// that closed only once the client had ended its side (it kept a client it
// did not let in waiting): ": wrong password or cipher?"; one that closed by
// itself (`server_first`), which is also how it says that it cannot resolve
// or reach the destination: ": wrong password or cipher, or the server
// cannot reach <destination>?".
std::string refusal_hint(koru_common::AdapterType type, const koru_common::Metadata& metadata,
                         bool server_first);

// One dial as the client's listener counts it: a node's connections that
// its server has not answered yet may hold only a share of the listener's
// places. start() asks for the dial of `adapter` (of the member a group
// would dial): false when the connection is to end instead, with a note
// saying why. dialled() tells that the dial is over and hands the count on:
// the caller gives it to the relay (relay_bidirectional's `unanswered`),
// which lets it go at the server's first byte, so that a server that
// accepts and never answers (a protocol with no answer of its own, such as
// Shadowsocks, ends its dial at once) keeps its connections counted. DIRECT's
// count ends with its dial: its server is each connection's own destination,
// whose silence says nothing of the others'. A stream handed over before its
// connection to the server is set up keeps a share of the count until that
// set-up ends too. Null when nothing is handed on (the dial failed, DIRECT,
// the listener has no limit). A guard that goes first (the dial cancelled)
// ends the count.
class CountedDial {
 public:
  explicit CountedDial(koru_common::ProxyStream& client) noexcept : client_(client) {}
  CountedDial(const CountedDial&) = delete;
  CountedDial& operator=(const CountedDial&) = delete;
  ~CountedDial() { client_.dial_ended(); }

  asio::awaitable<bool> start(const koru_common::Metadata& metadata, const koru_common::AdapterPtr& adapter);
  // `upstream`: the dial's stream, null when it failed.
  [[nodiscard]] std::shared_ptr<void> dialled(koru_common::ProxyStream* upstream) noexcept;

 private:
  koru_common::ProxyStream& client_;
  bool direct_ = false;  // the node dialled is DIRECT
};

// A routed connection's upstream as open_relay_upstream leaves it: the
// stream (null when the connection ends there) and the dial's count, for
// the relay to let go at the server's first byte (CountedDial).
struct OpenedUpstream {
  koru_common::ProxyStreamPtr stream;
  std::shared_ptr<void> unanswered;
};

// The two ends of a routed connection's relay, which the TCP handler runs in
// its own frame around relay_bidirectional (one frame fewer waiting while the
// connection relays).
//
// open_relay_upstream dials through `adapter`, once the client's listener
// lets the node have one more connection its server has not answered,
// inside the dial `scope`, and writes `prefix`; `snapshot` is released once
// the dial has finished. A failed dial is one warning naming the node. No
// stream when the connection ends there (the close signal won, or the dial
// or the prefix write failed); dropping the wait abandons the dial.
asio::awaitable<OpenedUpstream> open_relay_upstream(koru_common::ProxyStream& client,
                                                    const koru_common::Metadata& metadata,
                                                    const koru_common::AdapterPtr& adapter,
                                                    const koru_common::GroupDialScopePtr& scope,
                                                    SnapshotPtr& snapshot, const ConnectionGuard& connection,
                                                    tunnel::Tunnel& tunnel,
                                                    std::span<const std::uint8_t> prefix);

// report_relay_ending reports a relay's end in the log and the connection's
// notes, unless the connection's close or the caller's cancellation ended
// it: an ending on the outbound's side (outbound_failure) is one warning
// naming the node `scope` recorded; other endings are debug lines. A silent
// server's ending (server_silent) is told to the group that picked the node.
// `prefix` is the count of the prefix's bytes, added to the upload.
asio::awaitable<void> report_relay_ending(const koru_common::IoResult<RelayTotals>& result, RelayEnding& ending,
                                          const koru_common::Metadata& metadata,
                                          const koru_common::AdapterPtr& adapter,
                                          const koru_common::GroupDialScope& scope,
                                          const ConnectionGuard& connection, std::size_t prefix);

// Forwards one plain HTTP request (the inbound has parsed and routed it)
// and its response, raced against the connection's close signal (which ends
// it at once, without a reply). `early_bytes` are the client bytes read
// with the head. A failed dial, or a relay error before any response byte
// reached the client, is answered with the canned 502 reply; an https
// absolute-form target is answered 400 and never forwarded in clear. The
// end of the request is no end of the upstream's input: the client's own
// end, once it comes behind the whole request, is passed on as a tunnel
// passes it on.
asio::awaitable<koru_common::IoResult<void>> relay_http_single_request(
    koru_common::ProxyStream& client, const koru_common::http_head::ParsedRequest& request,
    std::vector<std::uint8_t> early_bytes, koru_common::AdapterPtr adapter, SnapshotPtr& snapshot,
    const koru_common::Metadata& metadata, std::string host, std::uint16_t port,
    const ConnectionGuard& connection, tunnel::Tunnel& tunnel);

// The member a group would use now for this metadata, followed through
// nested groups at most 16 hops; null for a plain outbound.
koru_common::AdapterPtr leaf_adapter(const koru_common::AdapterPtr& adapter, const koru_common::Metadata& m);

// "TimedOut", "WriteZero", "ConnectionReset", ...
std::string_view kind_name(koru_common::IoErrorKind kind) noexcept;

}  // namespace koru_tunnel::relay
