#include "internal_http/internal_http.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/deadline_read.hpp>
#include <koru_common/http_head.hpp>
#include <koru_common/log.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/url.hpp>
#include <koru_common/user_agent.hpp>
#include <koru_transport/tls/tls_layer.hpp>
#include <koru_transport/tls/tls_options.hpp>

namespace koru_config::internal_http {
namespace {

using koru_common::fail;
namespace log = koru_common::log;

constexpr std::string_view kTarget = "koru_config::internal_http";
constexpr std::size_t kReadBuffer = 131072;
// An in-memory body's first buffer, and how much each growth multiplies it.
// Capacity not yet written costs no memory, only address space; every growth
// copies what has arrived into fresh pages, so few large steps beat many
// doublings.
constexpr std::size_t kFirstBodyCapacity = 1048576;
constexpr std::size_t kBodyGrowth = 8;

FetchError error(std::string text) { return FetchError{false, std::move(text)}; }
FetchError dial_error(std::string text) { return FetchError{true, std::move(text)}; }

std::string render(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool iequals(std::string_view a, std::string_view b) {
  return koru_common::unicode_text::iequals_ascii(a, b);
}

std::string_view trim(std::string_view s) { return koru_common::http_head::trim_http_space(s); }

constexpr std::string_view kReserved[] = {"host",
                                          "connection",
                                          "proxy-authorization",
                                          "content-length",
                                          "keep-alive",
                                          "te",
                                          "transfer-encoding",
                                          "proxy-connection",
                                          "trailer",
                                          "accept-encoding",
                                          "proxy-authenticate",
                                          "upgrade"};
constexpr std::string_view kCredentials[] = {"authorization", "proxy-authorization", "cookie", "cookie2",
                                             "www-authenticate"};

template <std::size_t N>
bool named_in(std::string_view name, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view n) { return iequals(n, name); });
}

using koru_common::within;

// Reads through one buffer; a byte budget, when set, makes reads beyond it
// see the end of the stream.
class Reader {
 public:
  Reader(koru_common::ProxyStream& stream, std::size_t buffer) : stream_(stream), buf_(buffer) {}

  void set_budget(std::uint64_t budget) { budget_ = budget; }
  // Body bytes go to `sink` instead of memory, and each read waits at most
  // `idle` for data.
  void stream_to(const BodySink* sink, std::chrono::milliseconds idle) {
    sink_ = sink;
    idle_ = idle;
  }

  // The most an in-memory body may hold; its buffer never grows beyond it.
  void set_body_limit(std::size_t max_body) { body_limit_ = max_body; }

  // Up to `n` body bytes: appended to `out`, or handed to the sink. `out`
  // grows with the bytes that arrive, never ahead of them from a length the
  // server announces.
  asio::awaitable<koru_common::Result<std::size_t, std::string>> append_body(std::vector<std::uint8_t>& out,
                                                                             std::uint64_t n) {
    return transfer(out, n, true);
  }

  // One byte, or none at the end. Errors are the stream's texts.
  asio::awaitable<koru_common::Result<std::optional<std::uint8_t>, std::string>> byte() {
    if (pos_ == len_) {
      auto filled = co_await fill();
      if (!filled) co_return fail(std::move(filled.error()));
      if (!*filled) co_return std::optional<std::uint8_t>{};
    }
    if (budget_) --*budget_;
    co_return std::optional<std::uint8_t>{buf_[pos_++]};
  }

  // Up to `max` bytes up to and including the next LF; shorter at the end of
  // the stream or when `max` is reached.
  asio::awaitable<koru_common::Result<std::string, std::string>> line(std::size_t max) {
    std::string out;
    while (out.size() < max) {
      auto b = co_await byte();
      if (!b) co_return fail(std::move(b.error()));
      if (!*b) break;
      out.push_back(static_cast<char>(**b));
      if (**b == '\n') break;
    }
    co_return out;
  }

  // Appends up to `n` bytes; fewer only at the end of the stream.
  asio::awaitable<koru_common::Result<std::size_t, std::string>> append(std::vector<std::uint8_t>& out,
                                                                        std::uint64_t n) {
    return transfer(out, n, false);
  }

 private:
  // Moves up to `n` bytes out of the buffer, filling it as needed; fewer
  // only at the end of the stream. Body bytes go to the sink when there is
  // one, else into `out` (grown as they arrive); other bytes go into `out`.
  asio::awaitable<koru_common::Result<std::size_t, std::string>> transfer(std::vector<std::uint8_t>& out,
                                                                          std::uint64_t n, bool body) {
    std::uint64_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        auto filled = co_await fill();
        if (!filled) co_return fail(std::move(filled.error()));
        if (!*filled) break;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, len_ - pos_));
      if (body && sink_ != nullptr) {
        auto taken = (*sink_)(std::span<const std::uint8_t>(buf_.data() + pos_, take));
        if (!taken) co_return fail(std::move(taken.error()));
      } else {
        if (body) make_room(out, take);
        out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
      }
      pos_ += take;
      got += take;
      if (budget_) *budget_ -= take;
    }
    co_return static_cast<std::size_t>(got);
  }

  // Capacity for `more` bytes after the body's end: the first buffer, then
  // kBodyGrowth times the last, at least what is needed and at most the
  // body limit.
  void make_room(std::vector<std::uint8_t>& out, std::size_t more) const {
    const std::size_t need = out.size() + more;
    if (need <= out.capacity()) return;
    std::size_t next =
        out.capacity() > body_limit_ / kBodyGrowth ? body_limit_ : out.capacity() * kBodyGrowth;
    next = std::min(std::max(next, kFirstBodyCapacity), body_limit_);
    out.reserve(std::max(next, need));
    // Large pages for the part not yet written: one fault per 2 MiB instead
    // of one per 4 KiB page, which is most of the cost of a large body. Only
    // a hint; where the system declines it, small pages serve as before.
    constexpr std::uintptr_t kLarge = 2097152;
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
    const auto end = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
    const std::uintptr_t from = (begin + kLarge - 1) & ~(kLarge - 1), to = end & ~(kLarge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }

  // False at the end of the stream (or of the budget).
  asio::awaitable<koru_common::Result<bool, std::string>> fill() {
    // The end is remembered: a stream is not read again once it has ended.
    if (eof_ || (budget_ && *budget_ == 0)) co_return false;
    std::size_t want = buf_.size();
    if (budget_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *budget_));
    koru_common::IoResult<std::size_t> n = std::size_t{0};
    if (idle_) {
      auto bounded = co_await within(stream_.read(std::span<std::uint8_t>(buf_.data(), want)),
                                     std::chrono::steady_clock::now() + *idle_);
      if (!bounded) co_return fail(fmt::format("response read made no progress for {}", render(*idle_)));
      n = std::move(*bounded);
    } else {
      n = co_await stream_.read(std::span<std::uint8_t>(buf_.data(), want));
    }
    if (!n) co_return fail(n.error().message());
    pos_ = 0;
    len_ = *n;
    if (*n == 0) eof_ = true;
    co_return *n > 0;
  }

  koru_common::ProxyStream& stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::optional<std::uint64_t> budget_;
  bool eof_ = false;
  const BodySink* sink_ = nullptr;
  std::optional<std::chrono::milliseconds> idle_;
  std::size_t body_limit_ = 0;
};

using Target = koru_common::url::HttpTarget;

struct Outcome {
  std::optional<HttpResponse> response;
  std::optional<std::string> location;
};

asio::awaitable<koru_common::Result<Outcome, FetchError>> read_response(Reader& reader, std::size_t max_body,
                                                                        const Limits& limits) {
  // B9: the head.
  std::string head;
  bool seen_line = false;
  for (;;) {
    if (head.size() >= limits.max_head_bytes)
      co_return fail(error(fmt::format("HTTP response headers exceed {} bytes", limits.max_head_bytes)));
    auto line = co_await reader.line(limits.max_head_bytes - head.size());
    if (!line) co_return fail(error(std::move(line.error())));
    head += *line;
    if (line->empty() || line->back() != '\n') {
      if (head.size() >= limits.max_head_bytes)
        co_return fail(error(fmt::format("HTTP response headers exceed {} bytes", limits.max_head_bytes)));
      co_return fail(error("incomplete HTTP response (no header terminator)"));
    }
    const bool empty = *line == "\n" || *line == "\r\n";
    if (empty && seen_line) break;
    if (!empty) seen_line = true;
  }
  auto parsed = koru_common::http_head::parse_response_head(head, limits.max_response_headers);
  if (!parsed) {
    if (parsed.error() == "incomplete")
      co_return fail(error("incomplete HTTP response (no header terminator)"));
    co_return fail(error(fmt::format("response parse error: {}", parsed.error())));
  }
  const int status = parsed->status;
  if (status == 0) co_return fail(error("response missing status code"));

  // B10.
  if (status >= 300 && status <= 399) {
    for (const auto& [name, value] : parsed->headers) {
      if (!iequals(name, "location")) continue;
      if (!koru_common::unicode_text::is_utf8(value))
        co_return fail(error("non-UTF-8 Location header: invalid UTF-8 sequence"));
      Outcome out;
      out.location = value;
      co_return out;
    }
    co_return fail(error(fmt::format("HTTP {} redirect without Location header", status)));
  }
  if (status < 200 || status > 299) co_return fail(error(fmt::format("HTTP {}", status)));

  // B11.
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : parsed->headers) {
    if (!iequals(name, "content-length")) continue;
    std::optional<std::uint64_t> n;
    if (koru_common::unicode_text::is_utf8(value)) n = koru_common::http_head::parse_unsigned(trim(value), 10);
    if (!n) co_return fail(error("invalid Content-Length header"));
    if (*n > max_body)
      co_return fail(error(fmt::format("response exceeds max body size ({} bytes)", max_body)));
    if (length && *length != *n) co_return fail(error("conflicting Content-Length headers"));
    length = n;
  }
  HttpResponse response;
  for (const auto& [name, value] : parsed->headers) {
    if (!koru_common::unicode_text::is_utf8(value)) continue;
    response.headers.emplace_back(name, std::string(trim(value)));
  }

  if (koru_common::http_head::has_chunked(parsed->headers)) {
    const std::uint64_t sum =
        max_body > UINT64_MAX - limits.max_head_bytes ? UINT64_MAX : max_body + limits.max_head_bytes;
    reader.set_budget(sum > head.size() ? sum - head.size() : 0);
    for (;;) {
      auto line = co_await reader.line(limits.max_chunk_line);
      if (!line) co_return fail(error(std::move(line.error())));
      const auto size = koru_common::http_head::parse_chunk_size_line(*line);
      if (!size) co_return fail(error(std::move(size.error())));
      if (*size == 0) {
        for (;;) {
          auto trailer = co_await reader.line(limits.max_head_bytes);
          if (!trailer) co_return fail(error(std::move(trailer.error())));
          if (!trailer->ends_with("\r\n")) co_return fail(error("incomplete chunked response trailers"));
          if (*trailer == "\r\n") break;
        }
        break;
      }
      if (*size > max_body - response.body.size())
        co_return fail(error(fmt::format("response exceeds max body size ({} bytes)", max_body)));
      auto got = co_await reader.append_body(response.body, *size);
      if (!got) co_return fail(error(std::move(got.error())));
      if (*got < *size) co_return fail(error("incomplete chunk data"));
      std::vector<std::uint8_t> crlf;
      auto end = co_await reader.append(crlf, 2);
      if (!end) co_return fail(error(std::move(end.error())));
      if (*end < 2) co_return fail(error("early eof"));
      if (crlf[0] != '\r' || crlf[1] != '\n') co_return fail(error("incomplete chunk data"));
    }
  } else if (length) {
    auto got = co_await reader.append_body(response.body, *length);
    if (!got) co_return fail(error(std::move(got.error())));
    auto extra = co_await reader.byte();
    if (!extra) co_return fail(error(std::move(extra.error())));
    if (*got < *length || *extra) co_return fail(error("response body length does not match Content-Length"));
  } else {
    auto got = co_await reader.append_body(response.body, max_body);
    if (!got) co_return fail(error(std::move(got.error())));
    if (*got == max_body) {
      auto extra = co_await reader.byte();
      if (!extra) co_return fail(error(std::move(extra.error())));
      if (*extra) co_return fail(error(fmt::format("response exceeds max body size ({} bytes)", max_body)));
    }
  }
  Outcome out;
  out.response = std::move(response);
  co_return out;
}

std::string request_head(const Target& t, const Headers& headers, std::optional<FetchError>& invalid) {
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: {}", t.request_target, t.host);
  if (!t.default_port) head += fmt::format(":{}", t.port);
  head += "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
  const bool own_agent = std::any_of(headers.begin(), headers.end(),
                                     [](const auto& h) { return iequals(h.first, "user-agent"); });
  if (!own_agent) head += fmt::format("User-Agent: {}\r\n", *koru_common::user_agent::default_user_agent());
  for (const auto& [name, value] : headers) {
    if (!valid_header(name, value)) {
      invalid = error(fmt::format("invalid HTTP header {}", quote_name(name)));
      return {};
    }
    if (named_in(name, kReserved)) {
      log::debug(kTarget, fmt::format("ignoring reserved provider header {}", quote_name(name)));
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, FetchError>> connect(
    const Target& t, const koru_common::AdapterPtr& proxy, const Limits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.dial_timeout;
  if (proxy) {
    koru_common::Metadata md;
    md.network = koru_common::NetworkType::Tcp;
    md.destination_port = t.port;
    std::error_code ec;
    if (t.host.starts_with('[')) {
      const auto ip = asio::ip::make_address(std::string_view(t.host).substr(1, t.host.size() - 2), ec);
      if (!ec) md.destination_ip = ip;
    }
    if (!t.host.starts_with('[') || ec) md.host = t.host;
    auto dialed = co_await within(proxy->dial_tcp(md), deadline);
    if (!dialed)
      co_return fail(dial_error(
          fmt::format("dial via proxy '{}' timed out after {}", proxy->name(), render(limits.dial_timeout))));
    if (!*dialed)
      co_return fail(
          dial_error(fmt::format("dial via proxy '{}': {}", proxy->name(), dialed->error().message())));
    co_return std::move(**dialed);
  }
  std::string host = t.host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  auto connected = co_await within(koru_common::socket_protect::connect_host_port(host, t.port), deadline);
  if (!connected)
    co_return fail(error(
        fmt::format("connect to {}:{} timed out after {}", t.host, t.port, render(limits.dial_timeout))));
  if (!*connected)
    co_return fail(error(fmt::format("connect to {}:{}: {}", t.host, t.port, connected->error().message())));
  co_return koru_common::ProxyStreamPtr(
      std::make_unique<koru_common::TcpProxyStream>(std::move(**connected)));
}

asio::awaitable<koru_common::Result<Outcome, FetchError>> exchange_once(
    const boost::urls::url& url, const Headers& headers, const koru_common::AdapterPtr& proxy,
    std::size_t max_body, const Limits& limits, const BodySink* sink) {
  auto t = koru_common::url::http_target(url);
  if (!t) co_return fail(error(std::move(t.error())));
  auto stream = co_await connect(*t, proxy, limits);
  if (!stream) co_return fail(std::move(stream.error()));
  std::optional<FetchError> invalid;
  const std::string head = request_head(*t, headers, invalid);
  if (invalid) co_return fail(std::move(*invalid));
  koru_common::ProxyStreamPtr conn = std::move(*stream);
  if (t->tls) {
    std::string name = t->host;
    if (name.starts_with('[')) name = name.substr(1, name.size() - 2);
    koru_transport::tls::TlsOptions options;
    options.sni = name;
    options.additional_roots = limits.additional_roots;
    auto layer = koru_transport::tls::TlsLayer::create(options);
    if (!layer)
      co_return fail(
          error(fmt::format("invalid TLS server name '{}': {}", t->host, layer.error().message())));
    auto deadline = std::chrono::steady_clock::now() + limits.dial_timeout;
    auto tls = co_await within((*layer)->connect(std::move(conn)), deadline);
    if (!tls)
      co_return fail(
          error(fmt::format("TLS handshake to {} timed out after {}", t->host, render(limits.dial_timeout))));
    if (!*tls) co_return fail(error(fmt::format("TLS handshake to {}: {}", t->host, tls->error().message())));
    conn = std::move(**tls);
  }
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  while (!rest.empty()) {
    auto n = co_await conn->write(rest);
    if (!n) co_return fail(error(n.error().message()));
    if (*n == 0) co_return fail(error("write returned zero bytes"));
    rest = rest.subspan(*n);
  }
  if (auto flushed = co_await conn->flush(); !flushed) co_return fail(error(flushed.error().message()));

  // Lines are bounded by their own limits; the buffer only sets how much one
  // read may take, and bodies come fastest in large reads.
  Reader reader(*conn, std::max<std::size_t>(limits.max_chunk_line, kReadBuffer));
  reader.set_body_limit(max_body);
  if (sink != nullptr) {
    reader.stream_to(sink, limits.response_timeout);
    auto outcome = co_await within(read_response(reader, max_body, limits),
                                   std::chrono::steady_clock::now() + limits.whole_timeout);
    if (!outcome)
      co_return fail(
          error(fmt::format("response read did not finish within {}", render(limits.whole_timeout))));
    co_return std::move(*outcome);
  }
  const auto deadline = std::chrono::steady_clock::now() + limits.response_timeout;
  auto outcome = co_await within(read_response(reader, max_body, limits), deadline);
  if (!outcome)
    co_return fail(error(fmt::format("response read timed out after {}", render(limits.response_timeout))));
  co_return std::move(*outcome);
}

}  // namespace

std::string quote_name(std::string_view name) { return koru_common::unicode_text::debug_quoted(name); }

namespace {

asio::awaitable<FetchResult<HttpResponse>> fetch_with(std::string url_text, Headers headers,
                                                      koru_common::AdapterPtr proxy, std::size_t max_body,
                                                      bool allow_direct_retry, const BodySink* sink,
                                                      Limits limits) {
  auto url = koru_common::url::parse(url_text);
  if (!url) co_return fail(error(fmt::format("invalid URL: {}", url.error())));
  Headers current = headers;
  int redirects = 0;
  for (;;) {
    auto outcome = co_await exchange_once(*url, current, proxy, max_body, limits, sink);
    if (!outcome) {
      if (allow_direct_retry && redirects == 0 && outcome.error().proxy_dial && proxy) {
        log::warn(kTarget, fmt::format("{}; falling back to a direct fetch", outcome.error().text));
        co_return co_await fetch_with(std::move(url_text), std::move(headers), nullptr, max_body, false, sink,
                                      std::move(limits));
      }
      co_return fail(std::move(outcome.error()));
    }
    if (outcome->response) co_return std::move(*outcome->response);
    auto normal = koru_common::url::resolve(*url, *outcome->location);
    if (!normal) co_return fail(error(fmt::format("bad redirect Location: {}", normal.error())));
    if (url->scheme() == "https" && normal->scheme() == "http")
      co_return fail(error("redirect from https to http refused"));
    if (koru_common::url::origin_of(*normal) != koru_common::url::origin_of(*url))
      std::erase_if(current, [](const auto& h) { return named_in(h.first, kCredentials); });
    url = std::move(normal);
    if (redirects >= limits.max_redirects)
      co_return fail(error(fmt::format("too many redirects (> {})", limits.max_redirects)));
    ++redirects;
  }
}

}  // namespace

asio::awaitable<FetchResult<HttpResponse>> fetch(std::string url, Headers headers,
                                                 koru_common::AdapterPtr proxy, std::size_t max_body,
                                                 bool allow_direct_retry, Limits limits) {
  co_return co_await fetch_with(std::move(url), std::move(headers), std::move(proxy), max_body,
                                allow_direct_retry, nullptr, std::move(limits));
}

asio::awaitable<FetchResult<HttpResponse>> fetch_to(std::string url, Headers headers,
                                                    koru_common::AdapterPtr proxy, std::size_t max_body,
                                                    bool allow_direct_retry, BodySink sink, Limits limits) {
  co_return co_await fetch_with(std::move(url), std::move(headers), std::move(proxy), max_body,
                                allow_direct_retry, &sink, std::move(limits));
}

asio::awaitable<FetchResult<std::vector<std::uint8_t>>> fetch_body(std::string url, Headers headers,
                                                                   koru_common::AdapterPtr proxy,
                                                                   Limits limits) {
  auto got = co_await fetch(std::move(url), std::move(headers), std::move(proxy), kDefaultMaxBody, false,
                            std::move(limits));
  if (!got) co_return fail(std::move(got.error()));
  co_return std::move(got->body);
}

}  // namespace koru_config::internal_http
