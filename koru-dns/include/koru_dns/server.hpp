#pragma once
// The core's DNS server: queries answered locally (response rules, hosts,
// fake-IP, the answer cache) with replies written byte by byte, everything
// else forwarded through the resolver, over UDP and over TCP.
//
//   auto handle = std::make_shared<ResolverHandle>(resolver);
//   DnsServer server = local_dns_handler(std::move(udp), handle);  // or a socket from the TUN inbound
//   server.sockets = *bind_udp_group(executors, listen);            // one socket per I/O thread
//   server.tcp_listener.emplace(std::move(tcp));
//   co_await serve(std::move(server));
//
// The synchronous front (`handle_query`) never waits and never goes to the
// network; a query it cannot answer comes back as `Forward`, and the caller
// runs `handle_packet` for it in a task of its own. Each server lets 512
// forwarded queries run at once (UDP drops beyond that, TCP waits) and serves
// at most 128 TCP connections, closing those that stay idle between queries.
// Each UDP socket has a loop of its own, which reads only that socket; the
// sockets of a group share one port, and the system hands each datagram to
// the socket of the CPU that received it, so one client's queries meet one
// loop and clients on several CPUs spread over the I/O threads; while few
// loops are busy, a loop's thread keeps off the CPUs its clients send from.
// A loop reads many datagrams in one call and sends the local answers of a
// batch in one call; a cached answer allocates nothing.
// Every UDP reply passes `limit_udp_response`:
// a client without EDNS never gets more than 512 bytes.
//
// Log target: koru_dns::server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <koru_common/dns_serving.hpp>
#include <koru_common/io_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_dns/answer_hook.hpp>
#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/message.hpp>

namespace koru_dns::server {

using message::Bytes;
using answer_hook::AnswerHookEvent;
using resolver::DnsResolver;
using resolver::DnsResolverPtr;

// ---- The synchronous front ----------------------------------------------------

// The one question of a query, read in place.
struct ParsedQuestion {
  std::string name;     // labels joined by ".", no trailing dot, case kept; root: ""
  std::uint16_t qtype = 0;
  std::size_t end = 0;  // first byte after QCLASS, counted from the end of the header
};

// The question in the bytes after the 12-byte header. Fails with "DNS question
// truncated", "DNS question label uses pointer/extended encoding", "DNS label
// truncated" or "DNS question type/class truncated".
koru_common::Result<ParsedQuestion, std::string> parse_question(std::span<const std::uint8_t> after_header);
// The same into `into`, whose name keeps its capacity from call to call.
koru_common::Result<void, std::string> parse_question(std::span<const std::uint8_t> after_header,
                                                      ParsedQuestion& into);

struct Drop {};
struct Forward {};
struct Reply {
  Bytes bytes;
  std::optional<AnswerHookEvent> event;  // hand it to the hook before sending
};
using QueryOutcome = std::variant<Drop, Forward, Reply>;

// One whole DNS message (a datagram, or a TCP message without its length):
// dropped, forwarded, or answered here. No I/O, no waiting.
QueryOutcome handle_query(std::span<const std::uint8_t> query, const DnsResolver& resolver);

// `handle_query` in storage the caller keeps from query to query: the
// question is read into `question` and a reply written into `reply`, both
// keeping their capacity, so that an answer from the cache, hosts or fake-IP
// allocates nothing. `Answered` means the reply is in `reply`.
struct Answered {
  std::optional<AnswerHookEvent> event;  // hand it to the hook before sending
};
using FrontOutcome = std::variant<Drop, Forward, Answered>;
FrontOutcome answer_in_place(std::span<const std::uint8_t> query, const DnsResolver& resolver,
                             ParsedQuestion& question, Bytes& reply);

// Hand-built replies. `flags` are the query's flags in host order; `opt` adds
// the OPT record (payload 512), which the query's non-zero ARCOUNT asks for;
// `end` is the question's end (ParsedQuestion::end).
Bytes notimp_reply(std::uint16_t id, std::uint16_t flags, bool opt);
Bytes formerr_reply(std::uint16_t id, std::uint16_t flags, bool opt);
Bytes nodata_reply(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                   std::size_t end);
Bytes nxdomain_reply(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                     std::size_t end);
Bytes servfail_reply(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                     std::size_t end);
Bytes address_reply(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags,
                    std::size_t end, std::uint16_t qtype, const asio::ip::address& address,
                    std::uint32_t ttl);

// The whole query decoded, or the reply to send instead (FORMERR for a
// message that does not decode or is a response, BADVERS for an EDNS version
// other than 0, SERVFAIL when BADVERS cannot be encoded).
std::variant<message::Message, Bytes> decode_query(std::span<const std::uint8_t> query, std::size_t end);

// A reply to `request` without records: its ID, opcode, RD, CD and questions,
// QR and RA set, and EDNS (payload 1232, DO copied) when the request had it.
message::Message response_from_request(const message::Message& request, std::uint16_t rcode);

// What a response rule answered.
struct RuleReply {
  Bytes bytes;
  std::optional<asio::ip::address> address;  // the address of the answer record, if one was added
  std::uint32_t ttl = 0;
};

// The reply of the first matching response rule; none when no rule matches
// or the rule forwards.
std::optional<RuleReply> apply_response_rules(std::span<const std::uint8_t> query, std::size_t end,
                                              std::string_view name, std::uint16_t qtype,
                                              const DnsResolver& resolver);
// The reply of one rule action to a decoded request; none for "forward" and
// for "fake-ip" on types other than A and AAAA.
std::optional<RuleReply> rule_reply(const message::Message& request, std::uint16_t flags,
                                    std::string_view name, std::uint16_t qtype, const resolver::ResponseRule& rule,
                                    const DnsResolver& resolver);

// The reply cut for UDP: 512 bytes without EDNS, else the advertised size
// within 512..2048. Records go from the end of the additional, then the
// authority, then the answer section, with TC set, until it fits. A reply
// that does not decode, or does not encode again, goes unchanged.
Bytes limit_udp_response(const message::Message& query, Bytes reply);
// The same from the raw query: a reply of at most 512 bytes is never touched;
// a query that does not decode counts as one without EDNS.
Bytes limit_udp_reply(std::span<const std::uint8_t> query, Bytes reply);

// The answer when no resolver can take the query: nothing for what is not an
// answerable query, NOTIMP, FORMERR, else SERVFAIL with the question echoed.
std::optional<Bytes> handle_query_for_adapter(std::span<const std::uint8_t> query);

// The event for an answered address: none without an installed hook or for
// a fake-IP address.
std::optional<AnswerHookEvent> answer_hook_event(const DnsResolver& resolver, std::string_view name,
                                                 const asio::ip::address& address, std::chrono::nanoseconds ttl);

// A library name as dotted text: labels as UTF-8 (invalid bytes replaced),
// no trailing dot; the root is "".
std::string name_to_text(const message::Name& name);

// ---- Forwarded queries ---------------------------------------------------------

// The full handler: local answers again, the resolver for A and AAAA, the
// nameserver groups for other types; upstream failures become SERVFAIL. Fails
// only on malformed input ("DNS packet too short", "response packet received
// on the query socket", "No questions in DNS query", or a question error).
asio::awaitable<koru_common::Result<Bytes, std::string>> handle_packet(Bytes query, DnsResolverPtr resolver);

// ---- Serving -------------------------------------------------------------------

// The current resolver of a server; a reload replaces it. Readers hold the
// lock only to answer locally or to take a reference.
class ResolverHandle {
 public:
  explicit ResolverHandle(DnsResolverPtr resolver = nullptr) : resolver_(std::move(resolver)) {}
  // A handle over a resolver kept elsewhere (the tunnel's): `source` is asked
  // on every read and set() has no effect.
  static std::shared_ptr<ResolverHandle> follow(std::function<DnsResolverPtr()> source) {
    auto handle = std::make_shared<ResolverHandle>();
    handle->source_ = std::move(source);
    return handle;
  }
  DnsResolverPtr get() const {
    if (source_) return source_();
    std::shared_lock lock(mu_);
    return resolver_;
  }
  void set(DnsResolverPtr resolver) {
    std::unique_lock lock(mu_);
    resolver_ = std::move(resolver);
  }
  // Runs `f(const DnsResolver*)` under the read lock (nullptr while empty).
  template <class F>
  auto with_read(F&& f) const {
    if (source_) {
      const DnsResolverPtr held = source_();
      return f(static_cast<const DnsResolver*>(held.get()));
    }
    std::shared_lock lock(mu_);
    return f(static_cast<const DnsResolver*>(resolver_.get()));
  }

 private:
  mutable std::shared_mutex mu_;
  DnsResolverPtr resolver_;
  std::function<DnsResolverPtr()> source_;
};
using ResolverHandlePtr = std::shared_ptr<ResolverHandle>;

// The resolver a configuration load built, as the server's resolver; fails
// when it was not made by this library's factory.
koru_common::Result<DnsResolverPtr, std::string> server_resolver(const resolver::ResolverPtr& resolver);

// A counting semaphore for forwarded queries: UDP takes a permit without
// waiting, TCP waits for one. Shared by reference counting with the permits
// it hands out.
class QueryPermits : public koru_common::DnsQueryPermits, public std::enable_shared_from_this<QueryPermits> {
 public:
  static constexpr std::size_t kDefault = 512;
  static std::shared_ptr<QueryPermits> create(asio::any_io_executor ex, std::size_t permits = kDefault);

  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<QueryPermits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    explicit operator bool() const noexcept { return owner_ != nullptr; }

   private:
    void release() noexcept;
    std::shared_ptr<QueryPermits> owner_;
  };

  // A permit, or an empty one when none is free.
  Permit try_acquire();
  // Waits for a permit.
  asio::awaitable<Permit> acquire();
  std::size_t capacity() const noexcept { return capacity_; }

  struct State;
  QueryPermits(std::shared_ptr<State> state, std::size_t capacity);
  ~QueryPermits() override;

 private:
  std::shared_ptr<State> state_;
  std::size_t capacity_;
};
using QueryPermitsPtr = std::shared_ptr<QueryPermits>;

// How long a TCP connection may wait for its next query (the first byte of
// its length) before the server closes it, and how long the rest of a query
// may take once its first byte has come.
inline constexpr std::chrono::seconds kTcpIdleLimit{5};

// Limits of one server; tests shorten them.
struct ServeOptions {
  std::chrono::steady_clock::duration tcp_exchange_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration tcp_idle_limit = kTcpIdleLimit;
  std::chrono::steady_clock::duration tcp_stall_limit = kTcpIdleLimit;
  // Connections served at once. At the limit a new client takes the place
  // of the connection that has waited on its client the longest (for its
  // next query or for the rest of one); while every one is having a query
  // answered or its reply written, it waits in the listener's backlog.
  std::size_t max_tcp_clients = 128;
  std::size_t in_flight = QueryPermits::kDefault;
  // The clock the TCP limits run on; null: the steady clock.
  std::shared_ptr<koru_common::time::TimeSource> time;
};

// DNS over TCP on one stream, one query after the other, each exchange within
// the limit. Ends normally when the client closes between queries (after
// shutting down the sending side), when it sends no next query within the
// idle limit (the server shuts down its sending side and closes), or a query
// gets no reply; otherwise with "DNS TCP query length", "early eof", "DNS TCP
// response length", "DNS TCP exchange" (timed out: the exchange limit, or
// the stall limit inside a query), "DNS TCP query", or the stream's error.
asio::awaitable<koru_common::IoResult<void>> serve_tcp_connection(
    koru_common::ProxyStream& stream, ResolverHandlePtr resolver, QueryPermitsPtr in_flight,
    ServeOptions options = {});

// One TCP-carried query to its reply: bytes, none (dropped), or "DNS TCP
// query" when the forwarded handling failed.
asio::awaitable<koru_common::IoResult<std::optional<Bytes>>> handle_tcp_query(Bytes query, DnsResolverPtr resolver,
                                                                             QueryPermits& in_flight);

// What `serve` runs: UDP sockets, an optional TCP listener and the resolver.
struct DnsServer {
  // Read by a loop each, on the socket's executor; usually one, or the
  // sockets of `bind_udp_group`.
  std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets;
  // Whether the system hands the sockets' datagrams out by CPU (what
  // `bind_udp_group` reports). With each socket on an executor of its own,
  // a loop's thread then keeps off the CPUs whose datagrams reach its socket
  // while few loops are busy: there its clients run.
  bool steered_by_cpu = false;
  std::optional<asio::ip::tcp::acceptor> tcp_listener;
  ResolverHandlePtr resolver;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  ServeOptions options;
};

// A server over one bound UDP socket, without TCP (the TUN inbound's loopback
// DNS).
DnsServer local_dns_handler(asio::ip::udp::socket socket, ResolverHandlePtr resolver);

// UDP sockets on one address, one on each executor. With more than one they
// share the port (SO_REUSEPORT): the first binds the address as given (port
// 0: one the system chooses), the others the port it got, and a steering
// program hands each datagram to the socket numbered by the receiving CPU
// modulo their count (the order of the vector; where the system refuses the
// program, a warning, and it goes by the client's address). A single socket
// is bound plainly. `steered_by_cpu`, when given, tells whether the program
// took. Fails with the system's error; none are kept then.
koru_common::Result<std::vector<std::shared_ptr<asio::ip::udp::socket>>, asio::error_code> bind_udp_group(
    const std::vector<asio::any_io_executor>& executors, const asio::ip::udp::endpoint& at,
    bool* steered_by_cpu = nullptr);

// Serves until cancelled; survives every receive, accept and query error.
// Forwarded queries still running when it ends finish on their own but can no
// longer send.
asio::awaitable<void> serve(DnsServer server);

// Sends one datagram without waiting: a full send buffer counts one in
// `dropped`; any other error is logged ("DNS send error: {}").
koru_common::IoResult<std::size_t> try_send_reply(asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes,
                                                  const asio::ip::udp::endpoint& peer,
                                                  std::atomic<std::uint64_t>& dropped);

// ---- The dns outbound's serving ------------------------------------------------

// DNS over TCP for the dns outbound: queries of 12 to 16384 bytes, answered
// through the resolver in `handle` (or `handle_query_for_adapter` while it is
// empty), until the stream ends.
asio::awaitable<koru_common::IoResult<void>> serve_adapter_tcp(koru_common::ProxyStream& stream,
                                                               ResolverHandlePtr handle, QueryPermitsPtr permits);
// One datagram query for the dns outbound: the answer cut for UDP, or none.
asio::awaitable<std::optional<Bytes>> answer_adapter_datagram(Bytes query, ResolverHandlePtr handle,
                                                              QueryPermitsPtr permits);

// The dns outbound's serving over the resolver in a configuration's slot
// (koru_common::ResolverSlot): `serve_adapter_tcp` and
// `answer_adapter_datagram` with the slot's current resolver, or error
// answers while the slot holds none.
koru_common::DnsServingPtr adapter_serving();

}  // namespace koru_dns::server
