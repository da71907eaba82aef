#pragma once
// HTTP/1 request heads as a local proxy client sends them: reading a head off
// the client stream, the byte grammar of the request line and header lines,
// how the body is framed (Content-Length, chunked, none), which Connection
// and Upgrade combinations pass, the request-target helpers, Basic proxy
// credentials, and the scanner that finds where a request body ends.
//
//   auto head = co_await http_head::read_request_head(client);      // bytes + early body bytes
//   auto req = http_head::parse_request_head(head->head);            // views into head->head
//   if (!req) reply 400;
//
// Every refusal is a fixed English text (an I/O error of kind InvalidData or
// UnexpectedEof where a stream is involved).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "koru_common/io_error.hpp"
#include "koru_common/metadata.hpp"
#include "koru_common/result.hpp"
#include "koru_common/stream.hpp"

namespace koru_common::http_head {

inline constexpr std::size_t kMaxHead = 8192;

// The tchar set of RFC 9110.
bool is_tchar(std::uint8_t c) noexcept;

struct HeaderLine {
  std::string_view name;   // before the first colon, case kept
  std::string_view value;  // after it, untrimmed
  std::string_view line;   // the whole line without CR LF
};

struct NoBody {};
struct ContentLength {
  std::uint64_t length = 0;
};
struct Chunked {};
using BodyFraming = std::variant<NoBody, ContentLength, Chunked>;

struct ParsedRequest {
  std::string_view method;
  std::string_view target;
  std::string_view version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<HeaderLine> headers;
  BodyFraming framing;
  bool upgrade = false;
};

struct RequestHead {
  std::vector<std::uint8_t> head;  // request line through the final CR LF CR LF
  std::vector<std::uint8_t> rest;  // bytes that arrived after the head
};

// A request head taken in as its bytes arrive, up to CR LF CR LF; at most
// 8192 bytes of head.
class RequestHeadReader {
 public:
  RequestHeadReader() { buf_.reserve(1024); }
  // Takes bytes read from the client (none: the client closed). The head
  // once its end is in, an error for a bad or unfinished head, else nothing
  // (more bytes are needed).
  std::optional<IoResult<RequestHead>> add(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t checked_ = 0;
};

// Reads 1024 bytes at a time until CR LF CR LF; at most 8192 bytes of head.
// `reader` may already hold the first bytes.
asio::awaitable<IoResult<RequestHead>> read_request_head(ProxyStream& client, RequestHeadReader reader = {});

// The head must end with CR LF CR LF; the result's texts view `head`.
Result<ParsedRequest, std::string_view> parse_request_head(std::string_view head);
inline Result<ParsedRequest, std::string_view> parse_request_head(std::span<const std::uint8_t> head) {
  return parse_request_head(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
}

Result<BodyFraming, std::string_view> request_framing(const std::vector<HeaderLine>& headers,
                                                      std::string_view version);
Result<void, std::string_view> check_connection_header(const std::vector<HeaderLine>& headers);
Result<bool, std::string_view> upgrade_requested(const std::vector<HeaderLine>& headers,
                                                 const BodyFraming& framing, std::string_view version);
Result<void, std::string_view> validate_upgrade_protocols(std::string_view value, bool& found);
bool connection_has_token(const std::vector<HeaderLine>& headers, std::string_view token);

// The scheme of an absolute-form target, matched without regard to case.
enum class TargetScheme : std::uint8_t { None, Http, Ws, Https };
TargetScheme target_scheme(std::string_view target) noexcept;
// The target without its scheme prefix ("http://", "ws://", "https://", any case).
std::string_view strip_scheme(std::string_view target) noexcept;
// The authority text of the target: after the scheme, up to the first "/",
// "?" or "#" (empty for an origin-form target).
std::string_view authority_text(std::string_view target) noexcept;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// The authority split with default port 443 for https targets, else 80.
HostPort authority_of_target(std::string_view target);
HostPort split_host_port(std::string_view authority, std::uint16_t default_port);
// The single Host header's value, trimmed; none for zero or several, empty
// or non-UTF-8 values.
std::optional<std::string_view> find_host_header(const std::vector<HeaderLine>& headers);
// A dotted-decimal IPv4 (no leading zeros) or an IPv6 address, brackets allowed.
std::optional<IpAddr> parse_host_ip(std::string_view host);

struct BasicCredentials {
  std::string user;
  std::string password;
};
// The first Proxy-Authorization header when it is a well-formed Basic one.
std::optional<BasicCredentials> proxy_authorization_basic(const std::vector<HeaderLine>& headers);

// Finds the end of a request body in the bytes that follow the head.
class BodyBoundary {
 public:
  static BodyBoundary from_framing(const BodyFraming& framing);
  // How many of `bytes` belong to the body; stops right after the last one.
  IoResult<std::size_t> advance(std::span<const std::uint8_t> bytes);
  bool is_done() const noexcept { return state_ == State::Done; }

 private:
  enum class State : std::uint8_t {
    ChunkSize,
    ChunkData,
    ChunkDataCr,
    ChunkDataLf,
    Trailers,
    ContentLength,
    Done
  };
  State state_ = State::Done;
  bool in_extension_ = false;
  bool saw_cr_ = false;
  std::uint32_t digits_ = 0;
  std::size_t line_len_ = 0;
  std::size_t total_ = 0;
  std::uint64_t size_ = 0;  // chunk size being read, or bytes remaining
};

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b) noexcept;

// ---- Response heads and chunked bodies, as an HTTP client reads them -----------

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The text without spaces, tabs, CRs and LFs at either end.
std::string_view trim_http_space(std::string_view s) noexcept;

struct ResponseHead {
  int status = 0;
  HeaderPairs headers;  // names as received, raw values (not checked for UTF-8, not trimmed)
};

// Parses a response head (status line, header lines, the blank line; leading
// empty lines skipped; LF alone ends a line too). Errors: "incomplete" for a
// head without its blank line, "invalid HTTP version", "invalid status line",
// "invalid status code", "too many headers", "invalid header line",
// "invalid header name".
Result<ResponseHead, std::string> parse_response_head(std::string_view head, std::size_t max_headers);

// An unsigned number in the base, with an optional leading "+"; none for
// anything else or an overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base);

// Whether a request header may be sent: token name, value without control
// bytes other than tab.
bool valid_header(std::string_view name, std::string_view value);

// Whether a Transfer-Encoding header lists "chunked".
bool has_chunked(const HeaderPairs& headers);

// The size of a chunk from its size line, CR LF included (extensions after
// ";" ignored). Errors: "incomplete chunk-size line", "non-UTF-8 chunk size:
// invalid UTF-8 sequence", "invalid chunk size: '{}' is not a hexadecimal size".
Result<std::uint64_t, std::string> parse_chunk_size_line(std::string_view line);

}  // namespace koru_common::http_head
