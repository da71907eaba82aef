#pragma once
// DNS over TLS and DNS over HTTPS: the TLS dial, the idle TLS connections of
// a client, the HTTP/1.1 exchange, and the one HTTP/2 connection that all
// queries of a DNS-over-HTTPS client share (with the single-flight dial that
// makes it).
//
// Order of attempts for one query (tls_exchange): the shared HTTP/2
// connection (HTTPS only), then one idle TLS connection, then a new
// connection; concurrent first queries of an HTTPS client wait for one
// leader's dial instead of dialling themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/transport.hpp"
#include "koru_transport/tls/tls_layer.hpp"

namespace koru_dns::client {

// The largest DNS-over-HTTPS response is one byte less.
inline constexpr std::size_t kDohResponseLimit = 81920;

// One TLS connection to a nameserver. A direct connection also keeps the
// descriptor of its TCP socket (owned by the stream), which the liveness
// probe peeks at; -1 through a proxy.
struct TlsConn {
  koru_common::ProxyStreamPtr stream;
  int fd = -1;
};

// The budget of a reused connection with proven round-trip time `rtt`:
// min(max(4 x rtt, 250 ms), timeout / 2), or none when rtt does not fit in it.
std::optional<Clock::duration> reuse_cap(Clock::duration timeout, Clock::duration rtt) noexcept;

// ---- Idle TLS connections --------------------------------------------------

// At most 4 idle connections, the newest taken first, none reused after 30
// seconds idle or once the generation pair has moved on. The lock is held
// only to filter, take or append.
class TlsIdleList {
 public:
  static constexpr std::size_t kCapacity = 4;
  static constexpr std::chrono::seconds kIdleLimit{30};

  struct Entry {
    TlsConn conn;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    Clock::duration rtt{};
    Clock::time_point stored{};
  };

  TlsIdleList();

  // Moves stale and expired entries into `evicted` (the caller closes them
  // after the lock is gone), then takes the newest one left.
  std::optional<Entry> take(std::vector<TlsConn>& evicted);
  // Appends the connection when there is room and its pair is current;
  // otherwise gives it back for the caller to close.
  std::optional<TlsConn> put(TlsConn conn, std::uint64_t generation, std::uint64_t epoch, Clock::duration rtt);

  std::size_t size() const { return pool_.size(); }
  std::uint64_t epoch() const { return epoch_; }
  Clock::time_point now() const { return pool_.now(); }
  // Tests drive the idle time with their own clock.
  void set_time(std::shared_ptr<koru_common::time::TimeSource> time) { pool_.set_time(std::move(time)); }

 private:
  struct Kept {
    TlsConn conn;
    Clock::duration rtt{};
  };
  using Stamp = std::pair<std::uint64_t, std::uint64_t>;

  koru_common::sync::IdlePool<Kept, Stamp> pool_;
  const std::uint64_t epoch_ = 0;
};

// Alive when the TLS layer holds no unread input and a one-byte peek at the
// socket would wait. Never waits.
bool probe_idle_tls(const TlsConn& conn);
// TLS close-notify given at most 100 ms; the outcome is ignored.
asio::awaitable<void> close_idle_tls(TlsConn conn, koru_common::time::TimeSource& time);
// Keeps the connection in the list, or closes it when the list refuses it.
asio::awaitable<void> return_idle_tls(const DnsClient& client, TlsConn conn, std::uint64_t generation,
                                      std::uint64_t epoch, Clock::duration rtt);

// ---- One exchange on a TLS connection --------------------------------------

struct TlsAnswer {
  message::Message response;
  bool reusable = false;
};

// DNS over TLS: the 2-byte framing. DNS over HTTPS: one HTTP/1.1 POST.
asio::awaitable<ClientResult<TlsAnswer>> tls_message_exchange(const DnsClient& client,
                                                              koru_common::ProxyStream& stream,
                                                              std::span<const std::uint8_t> query_bytes,
                                                              const message::Message& query);

// The host as DNS over HTTPS writes it: an IPv6 literal in brackets, never
// a port.
std::string doh_host(std::string_view server_name);
// The HTTP/1.1 request head of a query of `body_len` bytes.
std::string doh_http1_request_head(std::string_view host, std::string_view path, std::size_t body_len);
// The HTTP/1.1 exchange: request, response head and body, then the check
// against the query. `reusable` is HTTP/1.1 without "Connection: close" and
// a body that did not run to the end of the stream.
asio::awaitable<ClientResult<TlsAnswer>> doh_http1_exchange(std::string_view host, std::string_view path,
                                                            koru_common::ProxyStream& stream,
                                                            std::span<const std::uint8_t> query_bytes,
                                                            const message::Message& query);

// ---- Dial ------------------------------------------------------------------

// The TLS layer of a dial: verification of chain and name on (an IP server
// name is checked against the IP SANs), no REALITY; "invalid SNI '...': ..."
// when the TLS front refuses the options.
ClientResult<koru_transport::tls::TlsLayerPtr> build_tls_layer(
    const std::string& server_name, std::vector<std::string> alpn,
    const std::vector<std::vector<std::uint8_t>>& roots);
// TCP (through the proxy outbound, or the socket factory) and the TLS
// handshake offering "dot", or "h2" and "http/1.1".
asio::awaitable<ClientResult<TlsConn>> tls_dial_handshake(ClientPtr client);

// The whole exchange of a Tls or Https client.
asio::awaitable<ClientResult<message::Message>> tls_exchange(ClientPtr client, message::Bytes query_bytes,
                                                             const message::Message& query);

// ---- Shared HTTP/2 connection ---------------------------------------------

class H2Session;

// The shared HTTP/2 connection record. Releasing the last reference ends the
// connection (its driver is cancelled).
struct SharedH2Conn {
  std::shared_ptr<H2Session> session;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;

  // Proven round-trip time and last use change together.
  mutable std::mutex mu;
  std::optional<Clock::duration> rtt;
  Clock::time_point last_used{};

  SharedH2Conn() = default;
  SharedH2Conn(const SharedH2Conn&) = delete;
  SharedH2Conn& operator=(const SharedH2Conn&) = delete;
  ~SharedH2Conn();
  // True once the connection's driver has ended.
  bool driver_finished() const noexcept;
};
using SharedH2ConnPtr = std::shared_ptr<SharedH2Conn>;

// The single-flight announcement of one dial of the shared connection: the
// leader alone sets `dial_yourself` and closes it; the waiting queries are
// woken by either.
class SharedH2Dial {
 public:
  // Waits until the announcement changes or closes; true when the leader
  // said that it brings no shared connection.
  asio::awaitable<bool> wait_change();
  void set_dial_yourself();
  void close();
  bool closed() const;

 private:
  struct Waiter;
  mutable std::mutex mu_;
  bool dial_yourself_ = false;
  bool closed_ = false;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

struct SharedH2Slot {
  struct Empty {};
  struct Dialing {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    std::shared_ptr<SharedH2Dial> dial;
  };
  struct Weak {
    std::weak_ptr<SharedH2Conn> conn;
  };
  struct Strong {
    SharedH2ConnPtr conn;
  };
  std::variant<Empty, Dialing, Weak, Strong> state;

  // Called with the slot's lock held: the usable connection (driver still
  // running, pair current, last use less than 30 s before `now`), or none;
  // a slot holding an unusable or vanished connection becomes Empty.
  SharedH2ConnPtr lookup(std::uint64_t generation, std::uint64_t epoch, Clock::time_point now);
  // True when the slot refers to `conn` (Weak or Strong).
  bool holds(const SharedH2Conn* conn) const;
};

// The client's shared HTTP/2 state behind its short lock.
struct DohShared {
  std::mutex mu;
  SharedH2Slot slot;
  std::shared_ptr<koru_common::time::TimeSource> clock;  // tests drive the idle time
  Clock::time_point now() const { return clock ? clock->now() : Clock::now(); }
};

// "https://host/path" (an IPv6 host in brackets, no port), or none when the
// text is no valid request target.
std::optional<std::string> doh_h2_uri(std::string_view server_name, std::string_view path);
// One POST on its own stream; the response body.
asio::awaitable<ClientResult<message::Bytes>> doh_h2_request(const DnsClient& client, SharedH2Conn& conn,
                                                             std::span<const std::uint8_t> query_bytes);
// The request and the response check; a success stores the round-trip time
// and, on the connection's first success, makes the slot own the connection.
asio::awaitable<ClientResult<message::Message>> doh_h2_exchange_measured(
    ClientPtr client, SharedH2ConnPtr conn, std::span<const std::uint8_t> query_bytes,
    const message::Message& query);
// The exchange on the connection the slot offered, under its reuse cap: the
// response, an answer-level error, or none (dial fresh; the slot released).
asio::awaitable<std::optional<ClientResult<message::Message>>> doh_h2_exchange_shared(
    ClientPtr client, SharedH2ConnPtr conn, std::span<const std::uint8_t> query_bytes,
    const message::Message& query);
// The HTTP/2 client handshake over a new TLS connection and its driver.
asio::awaitable<ClientResult<SharedH2ConnPtr>> doh_h2_connect(TlsConn conn, ClientPtr client,
                                                              std::uint64_t generation, std::uint64_t epoch);
// Stores a new connection as Weak unless the slot already has a usable one,
// the pair moved on, or another task leads the current dial.
void publish_shared_conn(DnsClient& client, SharedH2ConnPtr conn, bool leader);

}  // namespace koru_dns::client
