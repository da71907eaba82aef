#pragma once
// The house's one HTTP/1.1 client. A request goes out on a fresh connection
// (a connect hook opens it: direct, through an outbound, through a proxy),
// with TLS through the TLS front for https; the response head is read under
// its limits, the body framed by Content-Length, chunked or the end of the
// stream and handed out piece by piece under a cap; redirects are followed
// when a policy approves them. An exchange on a stream the caller keeps (a
// DNS-over-HTTPS connection used again) is the same reader without the
// connect.
//
//   http::ClientSettings settings;
//   settings.head.user_agent = "koru";
//   http::Client client(std::move(settings));
//   auto response = co_await client.send({.url = "https://example.com/"});
//   while (auto piece = co_await response->next_piece()) { if (piece->empty()) break; ... }
//
// Failures are a Failure with the facts a caller needs to word them; the
// callers keep their own texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <koru_common/http_head.hpp>
#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/uninit_allocator.hpp>
#include <koru_common/url.hpp>

namespace koru_transport::http {

using HeaderPairs = koru_common::http_head::HeaderPairs;
using Clock = std::chrono::steady_clock;

enum class Failure : std::uint8_t {
  // Before anything is sent.
  Url,     // the URL does not parse (detail: the parser's text)
  Target,  // no http or https URL with a host (detail: "unsupported URL scheme 'ftp'", "URL has no host")
  Header,  // a request header that may not be sent (detail: its name, quoted)
  Setup,   // the connect hook could not build the request (detail: its text)
  // The connection (the connect hook's failures, and TLS).
  Resolve,         // the host name did not resolve (detail, host)
  PeerRefused,     // an address was refused before the connect (detail, host)
  Connect,         // detail: the hook's text; via_proxy when an outbound or proxy failed
  ConnectTimeout,  // detail: the hook's text
  TlsName,         // the TLS layer refused the server name (detail)
  TlsHandshake,    // detail: the handshake's text
  TlsTimeout,
  // The exchange.
  Write,           // detail and io: the stream's error
  Read,            // detail and io: the stream's error
  Timeout,         // the request's whole time passed (ClientSettings::timeout)
  ResponseTimeout, // the response's time passed (ClientSettings::response_timeout)
  Stalled,         // a read brought nothing within ClientSettings::idle_timeout
  ReadLimit,       // more than Limits::max_read bytes came
  HeadTooLarge,    // the head reached Limits::max_head bytes
  HeadCut,         // the stream ended inside the head
  HeadEmpty,       // (lenient heads) nothing before the blank line
  HeadInvalid,     // detail: the parser's text ("invalid HTTP version", "not UTF-8"...)
  BadLength,       // a Content-Length that is no number
  ConflictingLength,
  TooLarge,        // the body passes Limits::max_body (announced or counted)
  BodyCut,         // the stream ended inside a body of announced length
  BodyLong,        // (strict_length) bytes after a body of announced length
  ChunkSizeCut,    // the stream ended inside a chunk-size line (detail: the line's fault)
  ChunkSize,       // a bad chunk-size line (detail)
  ChunkDataCut,    // the stream ended inside chunk data
  ChunkEndCut,     // the stream ended between chunk data and its CR LF
  ChunkEnd,        // chunk data not followed by CR LF
  TrailerCut,      // the trailers did not end with an empty line
  // Redirects.
  BadLocation,      // a Location the URL parser refused (detail: why)
  LocationNotUtf8,  // a Location that is not UTF-8
  RedirectTarget,   // a Location to no http or https URL with a host (detail)
  RedirectRefused,  // the redirect policy said no (detail: its text)
};

struct Error {
  Failure failure = Failure::Read;
  std::string detail;
  std::string host;                        // the host of the hop that failed, as its URL shows it
  std::uint16_t port = 0;                  // ... and its port
  std::optional<koru_common::IoError> io;  // the stream's own error (Read, Write)
  bool body = false;       // the head had arrived: the failure is the body's
  bool via_proxy = false;  // (Connect, ConnectTimeout) the hop through an outbound or proxy failed
  std::size_t hop = 0;     // 0 for the first request, n after n redirects
};

template <class T>
using Result = koru_common::Result<T, Error>;

// ---- One response -------------------------------------------------------------

// How heads are read.
enum class HeadRules : std::uint8_t {
  // Line by line (LF alone ends a line, leading empty lines skipped) and
  // checked by koru_common::http_head::parse_response_head.
  Strict,
  // Up to the first CR LF CR LF; must be UTF-8; a line without a colon is
  // passed over, the status is the second word (0 when there is none), the
  // last Content-Length counts, Transfer-Encoding is chunked when its last
  // coding is.
  Lenient,
};

struct Limits {
  std::size_t max_head = 65536;      // the head, and each trailer line
  std::size_t max_headers = 128;
  std::size_t max_chunk_line = 8192;
  std::optional<std::uint64_t> max_body;  // the most body bytes; one more fails with TooLarge
  std::optional<std::uint64_t> max_read;  // the most bytes read from the stream in all
  std::size_t read_buffer = 131072;       // the most one read takes
};

struct ResponseRules {
  HeadRules head = HeadRules::Strict;
  Limits limits;
  // Interim heads (1xx other than 101) are read past to the final one.
  bool skip_interim = false;
  // A body of announced length must be followed by the end of the stream.
  bool strict_length = false;
};

// Bytes whose growth leaves the new room unwritten (the reads fill it), so a
// large body is not first zeroed.
using koru_common::UninitAllocator;
using BodyBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const noexcept;
  // The final head's header lines: names as received, values raw.
  const HeaderPairs& headers() const noexcept;
  // The first header of that name (any case), its value trimmed of spaces and tabs.
  std::optional<std::string_view> header(std::string_view name) const;
  // The URL that answered (after redirects); empty for an exchange on a kept stream.
  const boost::urls::url& url() const noexcept;
  // HTTP/1.1 without "Connection: close" and a body that ends by its framing:
  // the stream may carry the next request once the body is read.
  bool reusable() const noexcept;

  // The next piece of the body (a view valid until the next call); empty at
  // its end. Trailers are read and dropped.
  asio::awaitable<Result<std::span<const std::uint8_t>>> next_piece();
  // The rest of the body as text.
  asio::awaitable<Result<std::string>> text();
  // The rest of the body, room for an announced length taken at once (at
  // most max_body): a body of known length is read from the stream straight
  // into it. Not to be mixed with next_piece().
  asio::awaitable<Result<BodyBytes>> bytes();

  struct State;
  explicit Response(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// ---- Requests -------------------------------------------------------------------

// Where one request goes: the URL's target, or one a caller builds.
using Target = koru_common::url::HttpTarget;

struct HeadSettings {
  std::string user_agent;       // sent unless the request names its own; empty: none
  std::string accept = "*/*";   // sent as Accept; empty: none
  bool own_accept_replaces = true;  // a request's own Accept header is sent instead of `accept`
  bool keep_alive = false;          // false: "Connection: close"
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderPairs headers;  // reserved ones (Host, Connection, framing...) are dropped
  std::string body;     // sent with Content-Length when not empty or the method is POST or PUT
  std::optional<std::uint64_t> max_body;  // overrides the client's Limits::max_body
};

// Whether the client writes a header of that name itself and drops a
// request's own: Host, Connection, Content-Length, Transfer-Encoding,
// Accept-Encoding, TE, Upgrade, Keep-Alive, Trailer and the proxy headers.
bool reserved_header(std::string_view name) noexcept;

// The request head: the request line, Host (with the port unless it is the
// scheme's), User-Agent, Accept, "Accept-Encoding: identity", Connection,
// `extra` (lines ending in CR LF, e.g. a forward proxy's credentials), the
// request's headers less the reserved ones, Content-Length, the blank line.
// `request_target` replaces the target's path and query (a forward proxy's
// absolute form).
std::string request_head(std::string_view method, const Target& target, const HeaderPairs& headers,
                         std::size_t body_size, const HeadSettings& settings, std::string_view extra = {},
                         std::string_view request_target = {});

// Time bounds of one exchange.
struct Bounds {
  std::optional<Clock::time_point> deadline;         // every write and read ends by it (Timeout)
  std::optional<std::chrono::milliseconds> response; // from the request written, head and body (ResponseTimeout)
  std::optional<std::chrono::milliseconds> idle;     // each read (Stalled)
};

// Writes `wire` (a request head and its body) on a stream the caller keeps
// and reads the response head. The stream must outlive the response.
asio::awaitable<Result<Response>> exchange(koru_common::ProxyStream& stream, std::span<const std::uint8_t> wire,
                                           std::string_view method, ResponseRules rules, Bounds bounds = {});

// Reads a response head off `stream` (the request already written) and
// frames the body that follows for a request with `method`.
asio::awaitable<Result<Response>> receive(koru_common::ProxyStreamPtr stream, std::string_view method,
                                          boost::urls::url url, ResponseRules rules, Bounds bounds = {});

// ---- The client -------------------------------------------------------------------

// The guarded connect: a host name to its addresses (port-less), the error
// the resolver's text.
using Resolver =
    std::function<asio::awaitable<koru_common::Result<std::vector<koru_common::IpAddr>, std::string>>(
        std::string host)>;
// The system resolver on the blocking pool.
Resolver system_resolver();
// True approves one address of the host (no brackets) before any is connected.
using PeerApproval = std::function<bool(std::string_view host, const koru_common::SocketAddr& address)>;

struct Guard {
  Resolver resolver;     // empty: the socket layer's own lookup (and no approval)
  PeerApproval approve;  // empty: every address
};

// A TCP stream to host:port (host as a URL shows it): an IP literal as it
// is, a name through the guard's resolver, every address approved before
// any is connected; the connect within `timeout` and the deadline.
// Failures: Resolve and PeerRefused (detail: the resolver's text, "address
// {} of {} refused"), Timeout (the deadline passed during the lookup),
// ConnectTimeout, Connect (detail: the socket's text); host and port set.
asio::awaitable<Result<koru_common::ProxyStreamPtr>> connect_tcp(std::string host, std::uint16_t port,
                                                                 Guard guard,
                                                                 std::optional<Clock::time_point> deadline,
                                                                 std::chrono::milliseconds timeout);

// What the connect hook is asked for.
struct Hop {
  const Target& target;
  const boost::urls::url& url;
  std::size_t index = 0;                      // 0, then 1 after the first redirect...
  std::optional<Clock::time_point> deadline;  // the request's, when it has one
};

struct Connection {
  koru_common::ProxyStreamPtr stream;
  // The stream reaches an HTTP proxy that takes the request itself: the
  // target is written in absolute form, with `proxy_headers` (lines ending
  // in CR LF) after the client's own, and no TLS is started.
  bool forward = false;
  std::string proxy_headers;
};

// Opens the connection for one hop (TLS is the client's); failures are
// Resolve, PeerRefused, Connect, ConnectTimeout or Setup.
using Connect = std::function<asio::awaitable<Result<Connection>>(const Hop& hop)>;

// Asked before each redirect is followed with the next URL and the URLs
// already requested (the first one and every one followed); a refusal text
// ends the request with RedirectRefused.
using RedirectPolicy = std::function<koru_common::Result<void, std::string>(
    const boost::urls::url& next, std::span<const boost::urls::url> earlier)>;

struct ClientSettings {
  Connect connect;  // empty: connect_tcp to the URL's host with `guard` and connect_timeout
  Guard guard;
  HeadSettings head;
  ResponseRules response;
  std::chrono::milliseconds connect_timeout{30000};  // the TCP connect and the TLS handshake, each
  // The whole request, every hop and the body included; none is unbounded.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> response_timeout;  // see Bounds::response
  std::optional<std::chrono::milliseconds> idle_timeout;      // see Bounds::idle
  RedirectPolicy redirect;  // empty: a redirect is the answer
  // Every 3xx with a Location is a redirect, not only 301, 302, 303, 307 and 308.
  bool redirect_any_3xx = false;
  // Trust anchors (DER) beside the built-in roots.
  std::vector<std::vector<std::uint8_t>> additional_roots;
};

class Client {
 public:
  explicit Client(ClientSettings settings);

  asio::awaitable<Result<Response>> send(Request request) const;

  const ClientSettings& settings() const noexcept { return *settings_; }

 private:
  std::shared_ptr<const ClientSettings> settings_;
};

// The URL's host for a connect or a server name: without IPv6 brackets.
inline std::string_view bare_host(std::string_view host) noexcept { return koru_common::url::bare_host(host); }

}  // namespace koru_transport::http
