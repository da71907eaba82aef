#pragma once
// The DNS client of one upstream nameserver: the query, its timeout, the
// checks every response passes before anything above sees it, the address
// sets made from responses, and the exchange over the nameserver's transport
// (direct UDP with a TCP retry of truncated answers, direct TCP with idle
// connections, through a proxy outbound over UDP or TCP, DNS over TLS, and
// DNS over HTTPS on a shared HTTP/2 connection or on HTTP/1.1).
//
//   auto ns = client::DnsClient::new_udp({asio::ip::make_address("192.0.2.53"), 53});
//   auto answers = co_await client::exchange_with_timeout(ns, "example.com", true);
//
// A DnsClient is set up (timeout, proxy, label, clock) before it is shared and
// is immutable afterwards, except for its idle connections, which have their own
// lock. Log target: koru_dns::client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "koru_common/adapter.hpp"
#include "koru_common/io_error.hpp"
#include "koru_common/metadata.hpp"
#include "koru_common/result.hpp"
#include "koru_dns/lookup_result.hpp"
#include "koru_dns/message.hpp"

namespace koru_common::time {
class TimeSource;
}

namespace koru_dns::client {

using Clock = std::chrono::steady_clock;

// The query timeout of every client the resolver builds, and of the clients
// that resolve the nameservers' own host names.
inline constexpr std::chrono::seconds kQueryTimeout{5};
inline constexpr std::chrono::seconds kBootstrapTimeout{3};

// "5s", "250ms", "2.5s": a duration in its short display form.
std::string short_duration(Clock::duration d);

class DnsClientError {
 public:
  enum class Kind : std::uint8_t { Io, Proto, Decode, Timeout, InvalidResponse, Tls, Rcode };

  static DnsClientError io(koru_common::IoError error);
  static DnsClientError proto(std::string text) { return {Kind::Proto, std::move(text)}; }
  static DnsClientError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static DnsClientError timeout(Clock::duration limit);
  static DnsClientError invalid_response(std::string text) {
    return {Kind::InvalidResponse, std::move(text)};
  }
  static DnsClientError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static DnsClientError rcode(std::uint16_t code);

  Kind kind() const noexcept { return kind_; }
  // The I/O error of Io, else nullptr.
  const koru_common::IoError* io_error() const noexcept { return kind_ == Kind::Io ? &io_ : nullptr; }
  // The text of Proto, Decode, InvalidResponse and Tls.
  const std::string& text() const noexcept { return text_; }
  Clock::duration timeout_limit() const noexcept { return limit_; }
  std::uint16_t rcode_value() const noexcept { return code_; }

  // "io: ...", "dns proto: ...", "dns decode: ...", "query timed out after
  // 5s", "invalid response: ...", "tls: ...", "upstream returned rcode
  // SERVFAIL".
  std::string message() const;
  std::string to_string() const { return message(); }

 private:
  DnsClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  koru_common::IoError io_;
  Clock::duration limit_{};
  std::uint16_t code_ = 0;
};

template <class T>
using ClientResult = koru_common::Result<T, DnsClientError>;

// The transport of a client and its data.
struct UpstreamTransport {
  enum class Kind : std::uint8_t { Udp, Tcp, Tls, Https, Rcode };
  Kind kind = Kind::Udp;
  koru_common::SocketAddr server;  // all but Rcode
  std::string server_name;         // Tls: TLS server name; Https: TLS server name and HTTP authority
  std::string path;                // Https
  std::uint16_t rcode = 0;         // Rcode: the fixed response code
};

// Where the direct exchanges get their sockets. One factory can be installed
// for the process; the default binds UDP sockets and connects TCP streams
// through the socket layer's protected paths.
class UpstreamSocketFactory {
 public:
  virtual ~UpstreamSocketFactory() = default;
  // A UDP socket suited to reach `server`.
  virtual asio::awaitable<koru_common::IoResult<asio::ip::udp::socket>> bind_udp(
      asio::ip::address server) = 0;
  // A TCP stream connected to `server`.
  virtual asio::awaitable<koru_common::IoResult<asio::ip::tcp::socket>> connect_tcp(
      koru_common::SocketAddr server) = 0;
};
void install_socket_factory(std::shared_ptr<UpstreamSocketFactory> factory);  // nullptr: the default again
std::shared_ptr<UpstreamSocketFactory> socket_factory();

// The process-wide network generation. Connections noted with an older value
// are not reused. Nothing advances it yet.
std::uint64_t network_generation() noexcept;

class TcpIdleList;
class TlsIdleList;
struct DohShared;

class DnsClient;
using ClientPtr = std::shared_ptr<DnsClient>;

class DnsClient {
 public:
  static ClientPtr new_udp(koru_common::SocketAddr server);
  static ClientPtr new_tcp(koru_common::SocketAddr server);
  static ClientPtr new_tls(koru_common::SocketAddr server, std::string server_name);
  static ClientPtr new_https(koru_common::SocketAddr server, std::string host, std::string path);
  static ClientPtr new_rcode(std::uint16_t rcode);
  ~DnsClient();
  DnsClient(const DnsClient&) = delete;
  DnsClient& operator=(const DnsClient&) = delete;

  // Set-up, before the client is shared.
  void set_timeout(Clock::duration timeout) noexcept { timeout_ = timeout; }
  void set_proxy(koru_common::AdapterPtr proxy) { proxy_ = std::move(proxy); }
  // The server's host name and port, for a proxy that resolves the name.
  void set_proxy_host(std::string host, std::uint16_t port);
  void set_label(std::string label) { label_ = std::move(label); }
  // Trust anchors (DER certificates) that every TLS dial of this client adds
  // to the built-in roots. Verification of chain and name stays on.
  void set_tls_roots(std::vector<std::vector<std::uint8_t>> roots) { tls_roots_ = std::move(roots); }
  // The clock of the query deadline, the reuse budgets and the idle limits
  // of its connections; nullptr: the steady clock (the default).
  void set_time(std::shared_ptr<koru_common::time::TimeSource> time);

  Clock::duration timeout() const noexcept { return timeout_; }
  koru_common::time::TimeSource& time() const noexcept { return *time_; }
  const UpstreamTransport& transport() const noexcept { return transport_; }
  const koru_common::AdapterPtr& proxy() const noexcept { return proxy_; }
  struct HostPort {
    std::string host;
    std::uint16_t port = 0;
  };
  const std::optional<HostPort>& proxy_host() const noexcept { return proxy_host_; }
  // The name of the nameserver in log events and results: the configured
  // label, else transport and server address ("udp://192.0.2.53:53"),
  // followed by " via " and the outbound's name when it has a proxy.
  std::string label() const;
  TcpIdleList& tcp_idle() const noexcept { return *tcp_idle_; }
  const std::vector<std::vector<std::uint8_t>>& tls_roots() const noexcept { return tls_roots_; }
  // The idle TLS connections (DNS over TLS, DNS over HTTPS on HTTP/1.1) and
  // the shared HTTP/2 connection of DNS over HTTPS.
  TlsIdleList& tls_idle() const noexcept { return *tls_idle_; }
  DohShared& doh() const noexcept { return *doh_; }

 private:
  explicit DnsClient(UpstreamTransport transport);
  UpstreamTransport transport_;
  Clock::duration timeout_ = kQueryTimeout;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  koru_common::AdapterPtr proxy_;
  std::optional<HostPort> proxy_host_;
  std::optional<std::string> label_;
  std::vector<std::vector<std::uint8_t>> tls_roots_;
  std::unique_ptr<TcpIdleList> tcp_idle_;
  std::unique_ptr<TlsIdleList> tls_idle_;
  std::unique_ptr<DohShared> doh_;
};

// The answer of one nameserver for the addresses of one name.
struct FamilyAnswers {
  resolver::FamilySlot v4;
  resolver::FamilySlot v6;
  std::vector<asio::ip::address> addresses;  // IPv4 first
  std::optional<resolver::Ttl> ttl;          // the smaller of the slots' TTLs
};

// True when a TLS handshake error text contains "ECH_REJECTED" (exact case).
bool is_ech_rejected(std::string_view error_text) noexcept;

// A fresh query ID from a cryptographically strong generator.
std::uint16_t next_query_id();

// One question under the client's timeout; the response message unchanged
// (an error response code is not an error here), or Timeout.
asio::awaitable<ClientResult<message::Message>> query_upstream(ClientPtr client, message::Name name,
                                                               std::uint16_t qtype);
// Builds the query and exchanges it, without a timeout of its own. An Rcode
// client answers at once without any socket.
asio::awaitable<ClientResult<message::Message>> send_query(ClientPtr client, message::Question question);
// A question given as text: an internationalised name first, then plain
// ASCII; neither gives "invalid query name" and nothing is sent. No timeout.
asio::awaitable<ClientResult<message::Message>> query_by_name(ClientPtr client, std::string name,
                                                              std::uint16_t qtype);
// The same name parse, then query_upstream (under the client's timeout).
asio::awaitable<ClientResult<message::Message>> lookup_name(ClientPtr client, std::string name,
                                                            std::uint16_t qtype);
// The addresses of `host` under one deadline: A only, or A and AAAA together.
// With both, a family still pending at the deadline counts as failed with
// Timeout and both go through merge_family_answers, so an A answer survives.
asio::awaitable<ClientResult<FamilyAnswers>> exchange_with_timeout(ClientPtr client, std::string host,
                                                                   bool both_families);

// Sends an encoded query over the client's transport and returns the
// response, checked against `query`.
asio::awaitable<ClientResult<message::Message>> exchange(ClientPtr client, message::Bytes query_bytes,
                                                         const message::Message& query);

// Decodes and checks a response against its query: ID, QR, opcode, exactly
// one question, its name (ASCII case folded), type and class.
ClientResult<message::Message> check_response(std::span<const std::uint8_t> response,
                                              const message::Message& query);

// What a response means for an address lookup: NOERROR with addresses of the
// asked type along the CNAME chain, NOERROR without (NoData), NXDOMAIN, or
// Failed for any other response code. Negative TTLs come from the authority
// section's SOA records (0 without one).
resolver::FamilySlot answer_addresses(const message::Message& response);

// The A and the AAAA outcome of one name merged, each slot from
// answer_addresses, addresses IPv4 first, TTL the smaller of the slots'.
// NXDOMAIN for A makes the whole result NXDOMAIN (both slots), and so does
// NXDOMAIN for AAAA when the A query failed. When neither gave an address and
// at least one failed, the result is an error: the failed one's, or with both
// failed the AAAA error, unless only the A error is out-of-memory. A failed
// family next to one with addresses is a Failed slot.
ClientResult<FamilyAnswers> merge_family_answers(ClientResult<message::Message> v4,
                                                 ClientResult<message::Message> v6);

}  // namespace koru_dns::client
